#!/usr/bin/env bash
# Starts the core server from a build folder, with the development tool folders on hand.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The build folder as make was given it: a relative one lies in the checkout.
build=${1:-build}
[[ "$build" == /* ]] || build="$root/$build"
server="$build/bin/quorvelle_server"
if [[ ! -x "$server" ]]; then
    echo "quorvelle_server is not built yet in $build/bin" >&2
    exit 1
fi
# The build generates the demo recording there, so media.demo works at once.
export QUORVELLE_RESOURCE_DIR=${QUORVELLE_RESOURCE_DIR:-$build/resources}
# The set-up builds the speech recogniser there (scripts/setup.d/whisper.sh).
whisper="$root/.cache/whisper/bin/whisper-cli"
if [[ -z "${QUORVELLE_WHISPER_CLI:-}" && -x "$whisper" ]]; then
    export QUORVELLE_WHISPER_CLI="$whisper"
fi
# Where API clients find the port and token: the core's own rules for the environment
# (a .env file that sets QUORVELLE_CONNECTION_FILE moves it elsewhere).
if [[ -n "${QUORVELLE_CONNECTION_FILE:-}" ]]; then
    connection=$QUORVELLE_CONNECTION_FILE
elif [[ -n "${QUORVELLE_DATA_DIR+set}" ]]; then
    connection=${QUORVELLE_DATA_DIR:-.}/agent-api.json
elif [[ "${XDG_DATA_HOME:-}" == /* ]]; then
    connection=$XDG_DATA_HOME/app.quorvelle.desktop/agent-api.json
else
    connection=${HOME:-.}/.local/share/app.quorvelle.desktop/agent-api.json
fi
echo "Connection file (port and token for API clients): $connection" >&2
exec "$server"
