#!/usr/bin/env bash
# What set-up prints: one line per step, with apt-get's, dpkg's and npm's own output kept
# in a log that is shown (its last lines and its path) only when the step fails. Runs in a
# small copy of a checkout with noisy stand-ins for dpkg-query, apt-get, sudo and npm.
#
# Usage: setup_output_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
tmp=$(mktemp -d /tmp/qv-setup-output-XXXXXX)
trap 'rm -rf "$tmp"' EXIT

repo="$tmp/repo"
mkdir -p "$repo/scripts/packages.d" "$repo/scripts/setup.d" "$tmp/bin"
cp "$source_dir/scripts/setup.sh" "$source_dir/scripts/logged_step.sh" "$repo/scripts/"
echo 'libfake-dev' >"$repo/scripts/packages.d/core.txt"

# The stand-in dpkg knows a package as installed once the stand-in apt-get installed it.
installed="$tmp/installed"
: >"$installed"
cat >"$tmp/bin/dpkg-query" <<EOF
#!/usr/bin/env bash
[[ "\$1" == -W ]] || exit 1
shift 2
for p in "\$@"; do grep -qx "\$p" "$installed" && echo "\$p install ok installed"; done
exit 0
EOF
# apt-get prints as much as dpkg does on a fresh machine, on both outputs; it fails when
# FAKE_APT_FAILS is set, after its noise, with apt's own last words.
cat >"$tmp/bin/apt-get" <<EOF
#!/usr/bin/env bash
[[ "\$1" == update ]] && { echo "Hit:1 http://deb.example stable InRelease"; exit 0; }
for i in \$(seq 1 300); do echo "Unpacking noise-\$i (1.0) ..."; echo "debconf: noise \$i" >&2; done
if [[ -n "\${FAKE_APT_FAILS:-}" ]]; then
    echo "E: Unable to locate package \${!#}" >&2
    exit 100
fi
for p in "\$@"; do [[ "\$p" == -* || "\$p" == install ]] || echo "\$p" >>"$installed"; done
EOF
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
# npm prints its notices and fails: the pinned assets cannot be fetched here.
cat >"$tmp/bin/npm" <<'EOF'
#!/usr/bin/env bash
for i in $(seq 1 50); do echo "npm notice noise $i" >&2; done
echo "npm error 404 Not Found - GET https://registry.example/$2" >&2
exit 1
EOF
chmod +x "$tmp/bin/"*
export PATH="$tmp/bin:$PATH"

failures=0
fail() {
    echo "FAIL $1" >&2
    sed 's/^/    | /' "$tmp/out" >&2
    failures=$((failures + 1))
}

# run COMMAND...: its status in $status, both outputs together in $tmp/out.
run() {
    "$@" >"$tmp/out" 2>&1
    status=$?
}

# A successful installation prints its one line and nothing of apt-get's.
run bash "$repo/scripts/setup.sh"
[[ $status == 0 && "$(<"$tmp/out")" == "setup: installing 1 Debian package (libfake-dev)" ]] ||
    fail "a successful installation prints one line (status $status)"
grep -q "Unpacking noise-300" "$repo/.cache/setup/apt.log" || fail "apt-get's output is kept in .cache/setup/apt.log"

# With everything present set-up says nothing.
run bash "$repo/scripts/setup.sh"
[[ $status == 0 && ! -s "$tmp/out" ]] || fail "nothing to do prints nothing (status $status)"

# A failing installation shows the end of the log and where the log is, and is not remembered.
echo 'libmissing-dev' >>"$repo/scripts/packages.d/core.txt"
for attempt in first second; do
    FAKE_APT_FAILS=1 run bash "$repo/scripts/setup.sh"
    [[ $status != 0 ]] || fail "$attempt failing installation: exit status 0"
    [[ "$(head -n 1 "$tmp/out")" == "setup: installing 1 Debian package (libmissing-dev)" ]] ||
        fail "$attempt failing installation: the step's line comes first"
    grep -qx "E: Unable to locate package libmissing-dev" "$tmp/out" ||
        fail "$attempt failing installation: apt-get's last words are shown"
    grep -q "failed (exit status 100); the whole output is in $repo/.cache/setup/apt.log" "$tmp/out" ||
        fail "$attempt failing installation: the log is named"
    (($(wc -l <"$tmp/out") <= 22)) || fail "$attempt failing installation: only the log's tail is shown"
done

# Each npm step of setup.d: one line, and on failure npm's last words and the log.
for case in "geist.sh|fetching the caption font (geist@1.7.2)|npm-geist.log" \
    "whisper.sh|fetching whisper.cpp (nodejs-whisper@0.3.1)|npm-whisper.log"; do
    IFS='|' read -r script line log <<<"$case"
    cp "$source_dir/scripts/setup.d/$script" "$repo/scripts/setup.d/"
    run bash "$repo/scripts/setup.d/$script" "$repo"
    [[ $status != 0 ]] || fail "$script with a failing npm: exit status 0"
    [[ "$(head -n 1 "$tmp/out")" == "setup: $line"* ]] || fail "$script: the step's line comes first"
    grep -q "^npm error 404" "$tmp/out" || fail "$script: npm's last words are shown"
    grep -q "notice noise 1$" "$tmp/out" && fail "$script: only the log's tail is shown"
    grep -q "the whole output is in $repo/.cache/setup/$log" "$tmp/out" || fail "$script: the log is named"
    grep -q "notice noise 1$" "$repo/.cache/setup/$log" || fail "$script: npm's whole output is in the log"
    rm "$repo/scripts/setup.d/$script"
done

((failures == 0)) && echo "setup output: all cases passed"
exit $((failures > 0))
