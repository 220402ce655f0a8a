#!/usr/bin/env bash
# Runs the shell examples of README.md and then of docs/api.md, in order, in one shell, as
# a user who pastes them would, against a real core started as `make run` starts it. The
# README's examples first run once alone; then a new core on the data folder the first
# one used runs them all, so no example may count on a new data folder (fixed revisions,
# names, saved files). A command that fails stops the run and names its block, unless the
# example marks the failure as meant with "!". A block right after the line
# "<!-- not run by the example test: REASON -->" is passed over.
#
# Usage: examples_test.sh SOURCE_DIR BUILD_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
build_dir=$(cd "$2" && pwd)

tmp=$(mktemp -d /tmp/qv-examples-XXXXXX)
core_pid=
cleanup() {
    [[ -n "$core_pid" ]] && kill -KILL "$core_pid" 2>/dev/null
    rm -rf "$tmp"
}
trap cleanup EXIT

# The examples' own world: a home of their own (files they save go there, the data folder
# is the default one under it), and `build` where the README's commands expect it.
export HOME="$tmp/home"
unset XDG_DATA_HOME QUORVELLE_DATA_DIR QUORVELLE_CONNECTION_FILE QUORVELLE_ENV_FILE QUORVELLE_HTTP_DEBUG
# The temporary folders the examples make are removed with this one.
export TMPDIR="$tmp/scratch"
mkdir -p "$HOME" "$tmp/work" "$TMPDIR"
ln -s "$build_dir" "$tmp/work/build"
data="$HOME/.local/share/app.quorvelle.desktop"

# The blocks, each preceded by a line that says where it comes from.
extract() {
    awk -v file="$1" '
        /^<!-- not run by the example test: .* -->$/ { skip = 1; next }
        /^```sh$/ { if (!skip) { inside = 1; print "__block \"" file ":" NR + 1 "\"" } skip = 0; next }
        /^```/ { inside = 0; skip = 0; next }
        inside { print; next }
        NF { skip = 0 }
    ' "$source_dir/$1"
}
prologue() {
    echo 'set -e'
    echo '__block() { __where=$1; echo "--- $1 ($SECONDS s)" >&2; }'
    echo "trap 'echo \"examples: the block at \$__where failed\" >&2' ERR"
}
{
    prologue
    extract README.md
} >"$tmp/readme.sh"
script="$tmp/examples.sh"
{
    prologue
    extract README.md
    extract docs/api.md
    # The helper itself, beyond the examples: an error answer is its sentence and status 1.
    echo '__block "the api helper on an error"'
    echo 'out=$(api no.such.method 2>&1) && { echo "api succeeded on an unknown method" >&2; exit 1; }'
    echo '[[ $out == "Unknown API method: no.such.method" ]] || { echo "api printed: $out" >&2; exit 1; }'
} >"$script"
blocks=$(grep -c '^__block' "$script")
((blocks > 40)) || { echo "examples: only $blocks example blocks found" >&2; exit 1; }

start_core() {
    mkfifo "$tmp/listening"
    (
        cd "$tmp/work" || exit 126
        export QUORVELLE_RESOURCE_DIR="$build_dir/resources"
        if [[ -x "$source_dir/.cache/whisper/bin/whisper-cli" ]]; then
            export QUORVELLE_WHISPER_CLI="$source_dir/.cache/whisper/bin/whisper-cli"
        fi
        exec "$build_dir/bin/quorvelle_server" >"$tmp/listening" 2>>"$tmp/core.log"
    ) &
    core_pid=$!
    local line=
    read -r -t 20 line <"$tmp/listening" || true
    rm -f "$tmp/listening"
    if [[ $line != "Quorvelle core listening on http://127.0.0.1:"* ]]; then
        echo "examples: the core did not start: $(cat "$tmp/core.log")" >&2
        exit 1
    fi
}

stop_core() {
    kill -INT "$core_pid"
    local status=0
    wait "$core_pid" || status=$?
    core_pid=
    ((status == 0)) || { echo "examples: the core exited with status $status" >&2; exit 1; }
}

for round in readme all; do
    [[ $round == readme ]] && run="$tmp/readme.sh" || run=$script
    echo "=== $round: $(grep -c '^__block' "$run") blocks" >&2
    start_core
    (cd "$tmp/work" && bash "$run") || { echo "examples: the run of $round failed" >&2; exit 1; }
    stop_core
done

# A user pastes the examples in the checkout with their own home: the files they make go
# into the temporary folder they create, never into either (the programs' own XDG folders
# in the home are theirs).
strays=$(cd "$tmp/work" && find . -mindepth 1 -maxdepth 1 ! -name build
         cd "$HOME" && find . -mindepth 1 -maxdepth 1 ! -name .local ! -name .config ! -name .cache)
[[ -z $strays ]] || { echo "examples: files written outside their temporary folder: $strays" >&2; exit 1; }

# With the core stopped its connection file is gone, and the helper says so.
[[ ! -e "$data/agent-api.json" ]] || { echo "examples: the stopped core left its connection file" >&2; exit 1; }
helper="$tmp/helper.sh"
{
    echo 'set -e'
    awk '/^## Talking to the core/ { on = 1 } on && /^```sh$/ { inside = 1; next } inside && /^```/ { exit }
         inside && !/^api / { print }' "$source_dir/README.md"
    echo 'out=$(api project.get 2>&1) && { echo "api succeeded without a core" >&2; exit 1; }'
    echo '[[ $out == "No core is running: "* ]] || { echo "api printed: $out" >&2; exit 1; }'
} >"$helper"
bash "$helper" || { echo "examples: the helper without a core" >&2; exit 1; }
echo "examples: all $blocks blocks ran" >&2
