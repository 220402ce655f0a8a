#!/usr/bin/env bash
# scripts/setup.sh remembers a passing check of the packages and pkg-config modules. Here it
# runs in a small copy of a checkout, with stand-ins for dpkg-query, pkg-config and npm
# that count the expensive ownership queries: the check must be skipped when nothing it
# depends on changed, done again when the package lists or the modules the CMake files
# ask for change, and never remembered when it fails.
#
# Usage: setup_cache_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
tmp=$(mktemp -d /tmp/qv-setup-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

repo="$tmp/repo"
mkdir -p "$repo/scripts/packages.d" "$repo/scripts/setup.d" "$repo/src" "$tmp/bin"
cp "$source_dir/scripts/setup.sh" "$source_dir/scripts/logged_step.sh" "$repo/scripts/"
echo 'libfake-dev  # pkg-config: fake' >"$repo/scripts/packages.d/core.txt"
echo 'pkg_check_modules(FAKE REQUIRED IMPORTED_TARGET fake>=1.0)' >"$repo/src/CMakeLists.txt"
# A setup.d step runs on every call, quick or not.
echo 'echo step >>"$1/steps"' >"$repo/scripts/setup.d/step.sh"

queries="$tmp/ownership-queries"
: >"$queries"
cat >"$tmp/bin/dpkg-query" <<EOF
#!/usr/bin/env bash
case "\$1" in
    -W) shift 2; for p in "\$@"; do echo "\$p install ok installed"; done ;;
    -S) echo q >>"$queries"; echo "libfake-dev: \$2" ;;
esac
EOF
cat >"$tmp/bin/pkg-config" <<'EOF'
#!/usr/bin/env bash
case "$1" in
    --exists) [[ "$2" == fake || "$2" == other ]] ;;
    --variable=pcfiledir) echo /usr/lib/pkgconfig ;;
esac
EOF
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/npm"
chmod +x "$tmp/bin/"*
export PATH="$tmp/bin:$PATH"

failures=0
# expect NAME STATUS QUERIES: runs set-up and checks its status and how many ownership
# queries it made.
expect() {
    : >"$queries"
    bash "$repo/scripts/setup.sh" >"$tmp/out" 2>&1
    local status=$? made
    made=$(wc -l <"$queries")
    if [[ $status != "$2" || $made != "$3" ]]; then
        echo "FAIL $1: status $status (want $2), $made ownership queries (want $3)" >&2
        cat "$tmp/out" >&2
        failures=$((failures + 1))
    fi
}

expect "first run checks" 0 1
expect "nothing changed" 0 0
expect "still nothing changed" 0 0
echo 'pkg_search_module(OTHER REQUIRED other)' >"$repo/src/other.cmake"
# A module no listed package names fails, and the failure is not remembered.
expect "a new module without a package" 1 2
expect "the failure again" 1 2
echo 'libother-dev  # pkg-config: other' >>"$repo/scripts/packages.d/core.txt"
# The stand-in says libfake-dev holds every module, so the new one is refused as listed under
# the wrong package: the check ran again, and failed.
expect "a package list change" 1 2
rm "$repo/src/other.cmake"
sed -i '/libother-dev/d' "$repo/scripts/packages.d/core.txt"
# The state that passed before is still the one remembered.
expect "back as it was" 0 0
# A change elsewhere in a CMake file that asks for no other module keeps the record.
echo 'add_library(x STATIC x.cpp)' >>"$repo/src/CMakeLists.txt"
expect "an unrelated CMake edit" 0 0
# A fresh checkout (no record) checks everything.
rm -rf "$repo/.cache"
expect "no record" 0 1

# setup.d runs after every check that passed, remembered or not.
steps=$(wc -l <"$repo/steps")
[[ $steps == 6 ]] || { echo "FAIL setup.d ran $steps times (want 6)" >&2; failures=$((failures + 1)); }
((failures == 0)) && echo "setup cache: all cases passed"
exit $((failures > 0))
