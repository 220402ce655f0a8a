#!/usr/bin/env bash
# `make run` starts the core from the build folder it was given, relative to the checkout or
# absolute, and says which folder lacks it when it is not built. A stand-in server reports
# where it was started from.
#
# Usage: run_script_test.sh SOURCE_DIR
set -uo pipefail
source_dir=$(cd "$1" && pwd)
tmp=$(mktemp -d /tmp/qv-run-script-XXXXXX)
trap 'rm -rf "$tmp"' EXIT
failures=0

stand_in() {  # FOLDER: a build folder whose server prints its resource folder
    mkdir -p "$1/bin"
    printf '#!/bin/sh\necho "started with resources in $QUORVELLE_RESOURCE_DIR"\n' >"$1/bin/quorvelle_server"
    chmod +x "$1/bin/quorvelle_server"
}
check() {  # NAME EXPECTED-STATUS EXPECTED-TEXT BUILD-ARGUMENT
    local out status
    out=$(cd "$tmp" && env -u QUORVELLE_RESOURCE_DIR HOME="$tmp/home" bash "$source_dir/scripts/run.sh" "$4" 2>&1)
    status=$?
    if [[ $status != "$2" || $out != *"$3"* ]]; then
        echo "FAIL $1: status $status, printed: $out" >&2
        failures=$((failures + 1))
    fi
}

stand_in "$tmp/absolute-build"
check "absolute folder" 0 "started with resources in $tmp/absolute-build/resources" "$tmp/absolute-build"
check "absolute folder without a server" 1 "not built yet in $tmp/missing/bin" "$tmp/missing"
# A relative folder lies in the checkout, whatever the working folder.
relative="build-run-script-test-$$"
stand_in "$source_dir/$relative"
check "folder in the checkout" 0 "started with resources in $source_dir/$relative/resources" "$relative"
rm -rf "${source_dir:?}/$relative"

[[ $failures == 0 ]] && echo "run script: all cases passed"
exit $((failures > 0))
