#!/usr/bin/env bash
# Runs inside dbus-run-session for the session helper's tests:
#   keyring_session.sh MODE DIR
# MODE "unlocked": gnome-keyring with a login collection unlocked by a test password;
# "no-login": gnome-keyring without any collection; "bare": no Secret Service at all.
# Writes the bus address to DIR/bus once clients may connect, then holds the session
# open until standard input closes, and stops the keyring daemon by its pid.
set -u
mode=$1
dir=$2
keyring_pid=

stop_keyring() {
    if [[ -n $keyring_pid ]]; then
        kill "$keyring_pid" 2>/dev/null
        wait "$keyring_pid" 2>/dev/null
        keyring_pid=
    fi
}
trap stop_keyring EXIT

case $mode in
    unlocked)
        printf %s 'quorvelle-test-password' |
            gnome-keyring-daemon --foreground --unlock --components=secrets >"$dir/keyring.log" 2>&1 &
        keyring_pid=$!
        ;;
    no-login)
        gnome-keyring-daemon --foreground --components=secrets </dev/null >"$dir/keyring.log" 2>&1 &
        keyring_pid=$!
        ;;
    bare) ;;
    *) echo "unknown mode $mode" >&2; exit 2 ;;
esac

# Clients must not reach the bus before the daemon owns the name, or the bus would
# start a second daemon for them, one without the login collection.
if [[ -n $keyring_pid ]]; then
    owned=
    for _ in $(seq 1 200); do
        if gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
            --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; then
            owned=1
            break
        fi
        kill -0 "$keyring_pid" 2>/dev/null || break
        sleep 0.05
    done
    [[ -n $owned ]] || { echo "gnome-keyring-daemon did not start" >&2; exit 1; }
fi

printf '%s\n' "$DBUS_SESSION_BUS_ADDRESS" >"$dir/bus.tmp" && mv "$dir/bus.tmp" "$dir/bus"
read -r _ || true
