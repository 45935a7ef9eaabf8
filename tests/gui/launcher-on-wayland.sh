#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts the real launcher as a Wayland client of weston's headless compositor:
#   1. the window appears at 900x680 without a frame, translucent: the desktop shows through its corners;
#   2. Ctrl-C in the console ends it with status 0.
# Every wait is bounded; everything started here is stopped by its process id.
set -euo pipefail

launcher=$1
source_dir=$2
title="Pellwick Oskaval Launcher"
background="rgb(32,64,96)"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/stderr" ] && grep -v '^\[' "$work/stderr" | sed 's/^/  launcher: /' >&2; exit 1; }

wait_until() {
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

mkdir -m 700 "$work/runtime" && mkdir -p "$work/home" "$work/base"
export XDG_RUNTIME_DIR="$work/runtime" HOME="$work/home" WAYLAND_DISPLAY=pkv-test
unset DISPLAY DBUS_SESSION_BUS_ADDRESS
cat >"$work/weston.ini" <<INI
[core]
idle-time=0
[shell]
panel-position=none
background-color=0xff204060
locking=false
animation=none
startup-animation=none
INI
# --debug opens the screenshooter to our own client; the pixman renderer paints without a GPU.
weston --backend=headless-backend.so --use-pixman --width=1280 --height=800 --socket="$WAYLAND_DISPLAY" \
  --config="$work/weston.ini" --debug --log="$work/weston.log" >/dev/null 2>&1 &
pids+=($!)
wait_until 60 test -S "$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY" || fail "weston did not start: $(tail -5 "$work/weston.log")"

# The launcher's Wayland requests go to its standard error, one per line.
WAYLAND_DEBUG=client PATCHER_BASE="$work/base" RESOURCES_BASE="$source_dir" QT_QPA_PLATFORM=wayland \
  "$launcher" >"$work/stdout" 2>"$work/stderr" &
launcher_pid=$!
pids+=("$launcher_pid")

# 1. The window: a frameless toplevel of 900x680, drawn.
wait_until 90 grep -q "xdg_toplevel@[0-9]*\.set_title(\"$title\")" "$work/stderr" || fail "no launcher window"
wait_until 60 grep -q "set_window_geometry(0, 0, 900, 680)" "$work/stderr" || fail "the window is not 900x680"
if grep -q "zxdg_toplevel_decoration" "$work/stderr" && grep -q "set_mode(2)" "$work/stderr"; then
  fail "the window asked for a frame"
fi
# The first paint comes when it comes (a sanitized build on a loaded machine is slow): shoot until the
# window shows or the bound is reached.
drawn() {
  rm -f "$work"/wayland-screenshot-*.png
  (cd "$work" && weston-screenshooter) || return 1
  local shot
  shot=$(ls "$work"/wayland-screenshot-*.png | head -n1)
  bounds=$(convert "$shot" -bordercolor "$background" -border 1 -trim -format '%w %h' info:)
  set -- $bounds
  [ "$1" -gt 800 ] && [ "$1" -lt 900 ] && [ "$2" -gt 480 ] && [ "$2" -lt 680 ]
}
bounds=""
wait_until 60 drawn || fail "the window's drawn part is ${bounds/ /x}: expected a translucent 900x680 window"
echo "window: 900x680, drawn ${bounds/ /x} over the desktop"

# 2. Ctrl-C in the console.
kill -INT "$launcher_pid"
wait_until 60 bash -c "! kill -0 $launcher_pid" || fail "Ctrl-C: the launcher did not end"
status=0
wait "$launcher_pid" || status=$?
[ "$status" = 0 ] || fail "Ctrl-C: exit status $status"
echo "Ctrl-C: exit status 0"
