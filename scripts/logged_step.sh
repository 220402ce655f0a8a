# Sourced by scripts/setup.sh and the steps of scripts/setup.d/: a step says in one line
# what it does, and the tools it runs (apt-get, dpkg, npm, a compiler) write into a log
# file instead of the terminal. The log is shown, its last lines and its path, only when
# the step fails.
#
#   logged_step LOG "installing 3 Debian packages" COMMAND [ARGS...]
#
# prints "setup: installing 3 Debian packages" on standard output, runs COMMAND with both
# of its outputs in LOG (a fresh file) and returns its status; on failure standard error
# gets the last 20 lines of LOG and a line naming the step and the log.

logged_step() {
    local log=$1 what=$2
    shift 2
    mkdir -p "$(dirname "$log")"
    echo "setup: $what"
    local status=0
    "$@" >"$log" 2>&1 </dev/null || status=$?
    if ((status != 0)); then
        tail -n 20 "$log" >&2
        echo "setup: $what failed (exit status $status); the whole output is in $log" >&2
    fi
    return "$status"
}
