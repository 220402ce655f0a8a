#!/usr/bin/env bash
# Installs what the build and the tests need, and nothing that is already here.
# Debian packages come from scripts/packages.d/*.txt (one name a line, '#' comments);
# npm assets are fetched by pinned version and checked before use. Each step prints one
# line; the tools' own output goes to a log shown only when the step fails (logged_step.sh).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(dirname "$here")
source "$here/logged_step.sh"

# The CMake files of the tree, whose pkg-config modules the check below looks at.
cmake_files() {
    find "$root" \( -path "$root/.git" -o -path "$root/.cache" -o -path "$root/build*" -o -name node_modules \) -prune \
        -o \( -name CMakeLists.txt -o -name '*.cmake' \) -type f -print
}

# The full check below costs tens of seconds on a busy machine (dpkg-query -S reads every
# package's file list), yet its answer only changes with the package lists, the modules
# the CMake files ask for, the installed packages (dpkg's status), pkg-config's search
# path, npm's presence and this script. A passing check is remembered under a digest of
# those, and redone only when one of them changes; a fresh clone has no record and checks
# everything.
stamp="$root/.cache/setup/checked"
setup_key() {
    {
        cat "$here"/packages.d/*.txt
        cmake_files | sort | tr '\n' '\0' | xargs -0 -r cat | tr '\n' ' ' | grep -oE 'pkg_(check_modules|search_module)\([^)]*\)' | sort -u || true
        sha256sum /var/lib/dpkg/status 2>/dev/null || echo "no dpkg status"
        printf '%s\n' "${PKG_CONFIG_PATH-}" "${PKG_CONFIG_LIBDIR-}"
        command -v npm || true
        cat "$here/setup.sh" "$here/logged_step.sh"
    } | sha256sum | cut -d' ' -f1
}
key=$(setup_key)

run_setup_d() {
    for script in "$here"/setup.d/*.sh; do
        [[ -e "$script" ]] || continue
        bash "$script" "$root"
    done
}

if [[ -f "$stamp" && "$(<"$stamp")" == "$key" ]]; then
    # Each step of setup.d/ checks its own pinned files, quickly.
    run_setup_d
    exit 0
fi

wanted=$(cat "$here"/packages.d/*.txt | sed 's/#.*//' | awk 'NF {print $1}' | sort -u)
# One dpkg query for the whole list: a query per package costs seconds on a busy machine.
installed=$(dpkg-query -W -f='${Package} ${Status}\n' $wanted 2>/dev/null | awk '$NF == "installed" {print $1}' || true)
missing=($(comm -23 <(printf '%s\n' $wanted | sort -u) <(printf '%s\n' $installed | sort -u)))
# Every pkg-config module a CMake file of the tree asks for must be named by a listed
# package (a trailing "# pkg-config: module ..." comment in packages.d) and resolve. A
# module that only resolves because somebody installed its package by hand would
# otherwise pass here and break the first build on a fresh machine.
check_pkg_config_modules() {
    declare -A provider=()
    local pkg modules module
    while read -r pkg modules; do
        for module in $modules; do provider[$module]=$pkg; done
    done < <(cat "$here"/packages.d/*.txt | sed -nE 's/^[[:space:]]*([^#[:space:]]+)[^#]*#[[:space:]]*pkg-config:(.*)$/\1 \2/p')

    declare -A checked=()
    local failures=0 file asked
    while IFS= read -r file; do
        asked=$(tr '\n' ' ' < "$file" | grep -oE 'pkg_(check_modules|search_module)\([^)]*\)' \
            | sed -E 's/^pkg_(check_modules|search_module)\(//; s/\)$//' \
            | awk '{for (i = 2; i <= NF; i++) print $i}' \
            | grep -vE '^(REQUIRED|QUIET|IMPORTED_TARGET|GLOBAL|NO_CMAKE_PATH|NO_CMAKE_ENVIRONMENT_PATH)$' \
            | sed -E 's/[<>=].*//' || true)
        for module in $asked; do
            # A module asked for by several files is checked once.
            [[ -n "${checked[$module]:-}" ]] && continue
            checked[$module]=1
            if [[ -z "${provider[$module]:-}" ]]; then
                local owner=""
                if pkg-config --exists "$module" 2>/dev/null; then
                    owner=$(dpkg-query -S "$(pkg-config --variable=pcfiledir "$module")/$module.pc" 2>/dev/null | cut -d: -f1 | head -n1)
                fi
                if [[ -n "$owner" ]]; then
                    echo "setup: ${file#$root/} asks for pkg-config module '$module', which no listed package provides: add '$owner  # pkg-config: $module' to scripts/packages.d" >&2
                else
                    echo "setup: ${file#$root/} asks for pkg-config module '$module', which no listed package provides: add the Debian package holding $module.pc to scripts/packages.d with '# pkg-config: $module'" >&2
                fi
                failures=$((failures + 1))
            elif ! pkg-config --exists "$module" 2>/dev/null; then
                echo "setup: pkg-config module '$module' (asked for by ${file#$root/}) does not resolve although ${provider[$module]} is listed: check that package" >&2
                failures=$((failures + 1))
            else
                # The declared package must be the one that holds the module's file: one
                # that only pulls it in as a dependency may stop doing so.
                local owner
                owner=$(dpkg-query -S "$(pkg-config --variable=pcfiledir "$module")/$module.pc" 2>/dev/null | cut -d: -f1 | head -n1)
                if [[ -n "$owner" && "$owner" != "${provider[$module]}" ]]; then
                    echo "setup: pkg-config module '$module' is declared under ${provider[$module]} but $owner provides it: list '$owner  # pkg-config: $module' instead" >&2
                    failures=$((failures + 1))
                fi
            fi
        done
    done < <(cmake_files)
    ((failures == 0)) || exit 1
}

as_root() { if [[ $(id -u) -eq 0 ]]; then "$@"; else sudo "$@"; fi; }
export DEBIAN_FRONTEND=noninteractive
# apt-get and dpkg write hundreds of progress lines on a fresh machine: they go to a log
# that is shown only when the installation fails.
apt_install() {
    as_root apt-get update -qq && as_root apt-get install -y -qq --no-install-recommends "$@"
}
apt_log="$root/.cache/setup/apt.log"
if ((${#missing[@]})); then
    count="${#missing[@]} Debian packages"
    ((${#missing[@]} == 1)) && count="1 Debian package"
    logged_step "$apt_log" "installing $count (${missing[*]})" apt_install "${missing[@]}" || exit 1
    installed_now=1
fi

# The machine's Node.js may come with its own npm, which Debian's npm package conflicts
# with: install Debian's pair only where no npm exists at all.
if ! command -v npm >/dev/null 2>&1; then
    logged_step "$apt_log" "installing npm and Node.js from Debian" apt_install nodejs npm || exit 1
    installed_now=1
fi
# What the check below sees is the system after installing.
if [[ -n "${installed_now:-}" ]]; then key=$(setup_key); fi

check_pkg_config_modules

run_setup_d

# Remembered only once everything above passed.
mkdir -p "$(dirname "$stamp")"
echo "$key" >"$stamp.$$" && mv "$stamp.$$" "$stamp"
