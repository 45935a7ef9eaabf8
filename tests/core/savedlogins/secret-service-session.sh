#!/bin/sh
# SPDX-License-Identifier: Apache-2.0
# Runs a test program against the real secret service, or where none can be reached.
#   secret-service-session.sh keyring     PROGRAM [ARGS...]  gnome-keyring in a private D-Bus session,
#                                                            unlocked with a test password
#   secret-service-session.sh no-bus      PROGRAM [ARGS...]  the session bus address leads nowhere
#   secret-service-session.sh no-address  PROGRAM [ARGS...]  no session bus address and no X display
#   secret-service-session.sh no-service  PROGRAM [ARGS...]  a private session bus without a secret service
#   secret-service-session.sh keyring-prompt     PROGRAM [ARGS...]  gnome-keyring in a private D-Bus session
#                                                   with no keyring yet, on a virtual display: storing a
#                                                   secret shows a "new keyring password" prompt nobody answers
#   secret-service-session.sh no-address-display PROGRAM [ARGS...]  no session bus address, but an X display
#                                                   (where D-Bus would start a bus of its own); fails when one
#                                                   was started
# Everything it starts ends with it; the keyring and runtime files live in a directory removed at the end.
# A mode whose tools are not installed is skipped (exit 77), naming their Debian packages.
set -u
mode=$1
shift

# Exits 77 naming the first of the programs ($1, package $2, ...) that is not installed.
needs() {
    while [ $# -gt 0 ]; do
        command -v "$1" >/dev/null 2>&1 || { echo "skipped: needs $1 (Debian package $2), which is not installed"; exit 77; }
        shift 2
    done
}
case "$mode" in
keyring) needs dbus-run-session dbus dbus-send dbus gnome-keyring-daemon gnome-keyring ;;
keyring-prompt) needs dbus-run-session dbus dbus-send dbus gnome-keyring-daemon gnome-keyring Xvfb xvfb ;;
no-address-display) needs Xvfb xvfb ;;
no-service) needs dbus-run-session dbus ;;
esac

tmp=$(mktemp -d)
xvfb=
trap '[ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null; rm -rf "$tmp"' EXIT

# A virtual display for the program (and the keyring's prompter); waits for it at most a minute.
start_display() {
    # -noreset: a reset when the last client leaves would drop the connections that arrive meanwhile.
    Xvfb -displayfd 5 -screen 0 800x600x24 -nolisten tcp -noreset 5>"$tmp/display" 2>"$tmp/xvfb.log" &
    xvfb=$!
    tries=0
    while [ ! -s "$tmp/display" ] && [ $tries -lt 600 ]; do sleep 0.1; tries=$((tries + 1)); done
    [ -s "$tmp/display" ] || { echo "Xvfb did not start" >&2; exit 1; }
    DISPLAY=":$(head -n1 "$tmp/display")"
    export DISPLAY
}
mkdir -p "$tmp/home" "$tmp/data" "$tmp/config" "$tmp/cache"
mkdir -m 700 "$tmp/runtime"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/data" XDG_CONFIG_HOME="$tmp/config" XDG_CACHE_HOME="$tmp/cache"
export XDG_RUNTIME_DIR="$tmp/runtime"
unset DISPLAY WAYLAND_DISPLAY XDG_CURRENT_DESKTOP DESKTOP_SESSION GNOME_KEYRING_CONTROL

case "$mode" in
keyring | keyring-prompt)
    # Inside the session: start (and unlock) the keyring, run the program, then end the keyring by its id
    # and make sure it is gone.
    if [ "$mode" = keyring-prompt ]; then
        start_display
        export PKV_KEYRING_PROMPT=1
    fi
    dbus-run-session -- sh -c '
        if [ -n "${PKV_KEYRING_PROMPT:-}" ]; then
            gnome-keyring-daemon --start --components=secrets >/dev/null
        else
            printf "test-password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
        fi
        # The daemon claims its bus name shortly after the unlock returns: wait for it, at most a minute.
        pid= tries=0
        while [ -z "$pid" ] && [ $tries -lt 600 ]; do
            pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus / \
                  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets 2>/dev/null |
                  awk "{print \$2}")
            [ -n "$pid" ] || sleep 0.1
            tries=$((tries + 1))
        done
        case "$pid" in ""|*[!0-9]*) echo "secret service did not start" >&2; exit 1 ;; esac
        PKV_KEYRING_SESSION=1 PKV_KEYRING_PID=$pid "$@"
        rc=$?
        kill -CONT "$pid" 2>/dev/null
        kill "$pid" 2>/dev/null
        tries=0
        while kill -0 "$pid" 2>/dev/null && [ $tries -lt 300 ]; do sleep 0.1; tries=$((tries + 1)); done
        if kill -0 "$pid" 2>/dev/null; then
            echo "gnome-keyring-daemon $pid did not end" >&2
            kill -KILL "$pid" 2>/dev/null
            rc=1
        fi
        exit $rc
    ' sh "$@"
    ;;
no-bus)
    DBUS_SESSION_BUS_ADDRESS="unix:path=$tmp/no-bus-here" PKV_NO_SECRET_SERVICE=1 "$@"
    ;;
no-address)
    unset DBUS_SESSION_BUS_ADDRESS
    PKV_NO_SECRET_SERVICE=1 "$@"
    ;;
no-address-display)
    unset DBUS_SESSION_BUS_ADDRESS
    start_display
    PKV_NO_SECRET_SERVICE=1 "$@"
    rc=$?
    # D-Bus's X11 autolaunch leaves the new bus's address under the home directory.
    if [ -e "$HOME/.dbus/session-bus" ]; then
        echo "a session bus was started: $(cat "$HOME"/.dbus/session-bus/* 2>/dev/null)" >&2
        rc=1
    fi
    exit $rc
    ;;
no-service)
    cat >"$tmp/session.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/runtime</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
    dbus-run-session --config-file="$tmp/session.conf" -- env PKV_NO_SECRET_SERVICE=1 "$@"
    ;;
*)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
