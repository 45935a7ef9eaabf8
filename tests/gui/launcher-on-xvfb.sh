#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts the real launcher on a virtual X display and checks it end to end:
#   0. without a compositing manager (Xvfb alone has none) and then with one (xcompmgr), the window is
#      shaped to its picture: the desktop shows through the transparent corners and the strip below
#      the frame, which do not take the pointer;
#   1. the first window appears; a screenshot of it is saved as <out>/screenshot.png;
#   2. the close button ends the process with status 0;
#   3. Ctrl-C in the console ends the process with status 0, without a box or a crash report;
#   4. an unusable base directory is reported in a box;
#   5. QT_SCALE_FACTOR=2, QT_SCREEN_SCALE_FACTORS=2 and the desktop's Xft.dpi of 192 draw the same window,
#      text and controls alike; Xft.dpi 144 scales it by 1.5;
#   6. a session bus that does not answer (its daemon stopped) does not keep the window from appearing;
#   7. under a window manager (openbox), which moves the window itself when asked, a drag moves it as
#      exactly as the launcher's own following does without one (step 1);
#   8. one launcher per user and game folder: a second start brings the first's minimised window back
#      and ends with status 0, before it writes a run log; two started at once leave one window; a
#      launcher on another game folder starts as usual.
# Without a D-Bus session bus, as on a bare X session, the launcher starts none of its own.
# Every wait is bounded; everything started here is stopped by its process id.
set -euo pipefail

launcher=$1
source_dir=$2
out=$3
title="Pellwick Oskaval Launcher"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; kill -CONT "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/stderr" ] && sed 's/^/  launcher: /' "$work/stderr" >&2; exit 1; }

# Polls a command every 0.1 s for at most $1 seconds.
wait_until() {
  local limit=$(( $1 * 10 )); shift
  for ((i = 0; i < limit; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}

# No session bus: D-Bus's X11 autolaunch would leave the new bus's address under the home directory.
unset DBUS_SESSION_BUS_ADDRESS
mkdir -p "$work/home" && mkdir -m 700 "$work/runtime"
export HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"

# Room for the window at device pixel ratio 2; -retro paints the desktop with a pattern, so that a corner
# painted black is told from the desktop. -noreset: by default the X server resets when its last client
# leaves, and drops the connections that arrive meanwhile (a launcher started just after xdpyinfo, or
# after the launcher before it, "could not connect to display").
Xvfb -displayfd 5 -screen 0 2048x1536x24 -nolisten tcp -noreset -retro 5>"$work/display" 2>"$work/xvfb.log" &
xvfb_pid=$!
pids+=("$xvfb_pid")
wait_until 30 test -s "$work/display" || fail "Xvfb did not write its display number within 30 s"
export DISPLAY=":$(head -n1 "$work/display")"
wait_until 60 xdpyinfo || fail "Xvfb on $DISPLAY did not accept an X connection (xdpyinfo) within 60 s"

# The X server's state, for a failure's message.
xvfb_state() {
  echo "Xvfb $(kill -0 "$xvfb_pid" 2>/dev/null && echo runs || echo has ended)" \
    "and $(xdpyinfo >/dev/null 2>&1 && echo accepts || echo refuses) connections; its log: $(tail -n 5 "$work/xvfb.log" | tr '\n' ' ')"
}

# Extra variables for the launcher's environment (QT_SCALE_FACTOR=2, ...) come as arguments.
start_launcher() {
  mkdir -p "$work/base"
  env "$@" PATCHER_BASE="$work/base" RESOURCES_BASE="$source_dir" QT_QPA_PLATFORM=xcb "$launcher" >"$work/stdout" 2>"$work/stderr" &
  launcher_pid=$!
  pids+=("$launcher_pid")
  shown_or_ended() { xdotool search --onlyvisible --name "^$title\$" || ! kill -0 "$launcher_pid"; }
  wait_until 120 shown_or_ended || fail "no visible window titled '$title' on $DISPLAY within 120 s (xdotool search)"
  xdotool search --onlyvisible --name "^$title\$" >/dev/null 2>&1 ||
    fail "the launcher ended without a window on $DISPLAY; $(xvfb_state)"
  window=$(xdotool search --onlyvisible --name "^$title\$" | head -n1)
  eval "$(xdotool getwindowgeometry --shell "$window")"
}

# Whether the window's $1 x $2 pixels on the screen are drawn: the launcher's picture has far more colours
# than the desktop's pattern.
painted() {
  [ "$(import -window root -crop "${1}x${2}+$X+$Y" +repage png:- | convert - -format %k info:)" -gt 1000 ]
}

# Ends the launcher started last and waits (bounded) until it is gone.
stop_launcher() {
  kill "$launcher_pid" 2>/dev/null || true
  wait_until 60 bash -c "! kill -0 $launcher_pid" || fail "the launcher did not stop"
  wait "$launcher_pid" 2>/dev/null || true
}

# The colour of one pixel of a picture, as "r,g,b".
pixel() { convert "$1" -format "%[fx:int(255*u.r)],%[fx:int(255*u.g)],%[fx:int(255*u.b)]" -crop "1x1+$2+$3" info: | head -n1; }

# 0. The window's shape; $1 names the desktop, $2 the shape's expected extents (the picture's pixels at
#    least half opaque without a compositing manager, every pixel that shows at all with one).
check_shape() {
  local desktop=$1 extents=$2
  start_launcher
  local shape
  shape_is() {
    shape=$(xwininfo -shape -id "$window" | sed -n 's/^ *Window shape extents: *//p')
    [ "$shape" = "$extents" ]
  }
  wait_until 60 shape_is || fail "$desktop: window shape extents '$shape', expected '$extents'"
  wait_until 60 painted 900 680 || fail "$desktop: the window was not drawn within 60 s"
  import -window root "$work/shaped.png"
  # A press and a drag in the strip reach the desktop, not the window.
  local x0=$X y0=$Y
  xdotool mousemove "$((X + 100))" "$((Y + 640))"
  local under
  under=$(xdotool getmouselocation --shell | sed -n 's/^WINDOW=//p')
  [ "$under" != "$window" ] || fail "$desktop: the strip below the frame takes the pointer"
  xdotool mousedown 1 mousemove "$((X + 140))" "$((Y + 670))" sleep 0.2 mouseup 1
  sleep 0.3
  eval "$(xdotool getwindowgeometry --shell "$window")"
  [ "$X,$Y" = "$x0,$y0" ] || fail "$desktop: a drag in the strip below the frame moved the window to $X,$Y"
  stop_launcher
  # The desktop repainted where the window's body was.
  local body
  body=$(pixel "$work/shaped.png" $((X + 450)) $((Y + 300)))
  repainted() {
    import -window root "$work/desktop.png"
    [ "$(pixel "$work/desktop.png" $((X + 450)) $((Y + 300)))" != "$body" ]
  }
  wait_until 60 repainted || fail "$desktop: the window's body is not drawn, or stays on the screen after its end"
  # The desktop shows through a corner, the strip below the frame and beyond the shadow; not the body.
  for spot in "3 3" "100 640" "450 620" "895 300"; do
    set -- $spot
    [ "$(pixel "$work/shaped.png" $((X + $1)) $((Y + $2)))" = "$(pixel "$work/desktop.png" $((X + $1)) $((Y + $2)))" ] ||
      fail "$desktop: the window hides the desktop at $1,$2"
  done
  echo "$desktop: shaped $shape; the desktop shows through and takes the pointer below the frame"
}

check_shape "without a compositing manager" "870x521+15+25"
xcompmgr -n 2>"$work/xcompmgr.log" &
compositor=$!
pids+=("$compositor")
wait_until 60 bash -c "xwininfo -root -children | grep -q '\"xcompmgr\"'" ||
  fail "no window of xcompmgr on $DISPLAY within 60 s (xwininfo); xcompmgr $(kill -0 "$compositor" 2>/dev/null && echo runs || echo has ended): $(cat "$work/xcompmgr.log")"
check_shape "with a compositing manager" "884x529+8+24"

# Waits (bounded) for the launcher to end; its exit status goes into $status.
wait_for_launcher() {
  wait_until 60 bash -c "! kill -0 $launcher_pid" || fail "the launcher did not end"
  status=0
  wait "$launcher_pid" || status=$?
}

# 1. The first window.
start_launcher
[ "$WIDTH" = 900 ] && [ "$HEIGHT" = 680 ] || fail "window is ${WIDTH}x${HEIGHT}, expected 900x680"
wait_until 60 painted 900 680 || fail "the window was not drawn within 60 s"
import -window root -crop "900x680+$X+$Y" +repage "$out/screenshot.png"
colours=$(convert "$out/screenshot.png" -format %k info:)
[ "$colours" -gt 1000 ] || fail "screenshot looks empty ($colours colours)"
echo "screenshot: $out/screenshot.png ($colours colours)"

# The secret store was asked for while the window was built, without starting a session bus.
[ ! -e "$HOME/.dbus" ] || fail "a D-Bus session bus was started: $(cat "$HOME"/.dbus/session-bus/* 2>/dev/null)"
wait_until 30 grep -q "SavedLogins INFO No secret store on this system (No D-Bus session bus)" "$work"/base/logs_launcher/*.log ||
  fail "the run log does not say that saved logins go to the store file"
echo "no session bus: none started, saved logins in the store file"

# Dragging by the news heading, the status line (both rich text), the version line and the background
# moves the window by the pointer's way; $desktop names the desktop. $1 is how far the window may end from
# that: a window manager's move follows from where the pointer was when it took over, and a motion that
# came before (a loaded machine is slow to pass the press on) is not part of it. The first motion there
# is one pixel, after a pause.
check_drags() {
  local slack=$1 spot x0 y0 dx dy
  for spot in "220 190" "640 168" "150 141" "450 440"; do
    set -- $spot
    x0=$X y0=$Y
    xdotool mousemove "$((X + $1))" "$((Y + $2))" mousedown 1
    if [ "$slack" = 0 ]; then
      xdotool mousemove "$((X + $1 + 20))" "$((Y + $2 + 10))"
    else
      xdotool sleep 0.3 mousemove "$((X + $1 + 1))" "$((Y + $2 + 1))" sleep 0.3
    fi
    xdotool sleep 0.2 mousemove "$((X + $1 + 40))" "$((Y + $2 + 30))" sleep 0.2 mouseup 1
    # The window follows once the launcher (or the window manager) has handled the motions.
    moved() {
      eval "$(xdotool getwindowgeometry --shell "$window")"
      dx=$((X - x0 - 40)) dy=$((Y - y0 - 30))
      [ "${dx#-}" -le "$slack" ] && [ "${dy#-}" -le "$slack" ]
    }
    wait_until 30 moved || fail "$desktop: drag at $spot moved the window from $x0,$y0 to $X,$Y, not by 40,30"
  done
}
desktop="without a window manager"
check_drags 0
echo "dragging by the labels and the background, without a window manager: moved"

# 2. The close button.
xdotool mousemove "$((X + 761))" "$((Y + 70))" click 1
wait_for_launcher
[ "$status" = 0 ] || fail "close button: exit status $status"
echo "close button: exit status 0"

# 3. Ctrl-C in the console.
start_launcher
kill -INT "$launcher_pid"
wait_for_launcher
[ "$status" = 0 ] || fail "Ctrl-C: exit status $status"
grep -q "KeyboardInterrupt" "$work/stderr" || fail "Ctrl-C: no trace on standard error"
if grep -rq "A crash has been encountered" "$work/base/logs_launcher"; then fail "Ctrl-C was reported as a crash"; fi
[ ! -e "$work/base/crash.txt" ] || fail "Ctrl-C wrote crash.txt"
echo "Ctrl-C: exit status 0, no crash report"

# 4. A base directory that cannot be used: the reason on standard error and in an error box; the
#    process ends with status 1 once the box is answered.
PATCHER_BASE="$work/no such base/" RESOURCES_BASE="$source_dir" QT_QPA_PLATFORM=xcb "$launcher" >"$work/stdout" 2>"$work/stderr" &
launcher_pid=$!
pids+=("$launcher_pid")
wait_until 120 xdotool search --onlyvisible --name '^Yipes!$' || fail "no error box for the unusable base directory"
box=$(xdotool search --onlyvisible --name '^Yipes!$' | head -n1)
grep -q "pellwick-launcher: The game folder .*no such base/* does not exist" "$work/stderr" ||
  fail "base directory: no reason on standard error"
kill -0 "$launcher_pid" 2>/dev/null || fail "base directory: the launcher ended before the box was answered"
xdotool windowfocus --sync "$box" 2>/dev/null || true
xdotool key Return
wait_for_launcher
[ "$status" = 1 ] || fail "base directory: exit status $status"
echo "unusable base directory: error box, exit status 1"

# 5. The window at device pixel ratio 2, scaled for every screen, for this screen alone, or by the
#    desktop's DPI (Xft.dpi, which GNOME's and XFCE's scaling set): the same picture, with an account
#    name typed in. Focus then rests on the check box (no blinking cursor).
same_picture() { [ "$(compare -metric AE "$1" "$2" null: 2>&1 || true)" = 0 ]; }
# Sets the desktop's DPI (empty: none set).
desktop_dpi() {
  if [ -n "$1" ]; then xprop -root -format RESOURCE_MANAGER 8s -set RESOURCE_MANAGER "Xft.dpi:	$1"; else xprop -root -remove RESOURCE_MANAGER; fi
}
for way in QT_SCALE_FACTOR QT_SCREEN_SCALE_FACTORS Xft.dpi; do
  if [ "$way" = Xft.dpi ]; then
    desktop_dpi 192
    start_launcher
  else
    start_launcher "$way=2"
  fi
  [ "$WIDTH" = 1800 ] && [ "$HEIGHT" = 1360 ] || fail "$way: window is ${WIDTH}x${HEIGHT}, expected 1800x1360"
  xdotool mousemove "$((X + 1200))" "$((Y + 500))"
  wait_until 60 painted 1800 1360 || fail "$way: the window was not drawn within 60 s"
  xdotool type --delay 20 "Wilhelmina Quigg"
  xdotool key Tab Tab
  # The picture once the launcher has handled the keys: the first way's when three shots a second apart
  # agree, the others' as soon as they match it (the comparison below names a lasting difference).
  settled=0
  for ((shot = 0; shot < 30 && settled < 2; shot++)); do
    sleep 1
    import -window root -crop "1800x1360+$X+$Y" +repage "$work/shot.png"
    if [ "$way" != QT_SCALE_FACTOR ] && same_picture "$work/QT_SCALE_FACTOR.png" "$work/shot.png"; then
      settled=2
    elif [ -f "$work/$way.png" ] && same_picture "$work/shot.png" "$work/$way.png"; then
      settled=$((settled + 1))
    else
      settled=0
    fi
    cp "$work/shot.png" "$work/$way.png"
  done
  stop_launcher
done
for way in QT_SCREEN_SCALE_FACTORS Xft.dpi; do
  differing=$(compare -metric AE "$work/QT_SCALE_FACTOR.png" "$work/$way.png" null: 2>&1 || true)
  [ "$differing" = 0 ] || {
    cp "$work/QT_SCALE_FACTOR.png" "$work/$way.png" "$out/"
    fail "QT_SCALE_FACTOR=2 and $way draw the window differently ($differing pixels; pictures in $out)"
  }
done
echo "QT_SCALE_FACTOR=2, QT_SCREEN_SCALE_FACTORS=2 and Xft.dpi 192: the same window at 1800x1360"
# A fractional scale stays fractional, as the desktop asks (150 %).
desktop_dpi 144
start_launcher
[ "$WIDTH" = 1350 ] && [ "$HEIGHT" = 1020 ] || fail "Xft.dpi 144: window is ${WIDTH}x${HEIGHT}, expected 1350x1020"
stop_launcher
desktop_dpi ""
echo "Xft.dpi 144: the window at 1350x1020"

# 6. A session bus whose daemon is stopped: the window still appears, and the run log says why D-Bus
#    is not used.
rm -rf "$work/base"
dbus-daemon --session --fork --address="unix:path=$work/bus" --print-pid=3 3>"$work/bus.pid" </dev/null >/dev/null 2>&1 ||
  fail "dbus-daemon did not start"
bus_pid=$(cat "$work/bus.pid")
pids+=("$bus_pid")
kill -STOP "$bus_pid"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/bus"
start_launcher
unset DBUS_SESSION_BUS_ADDRESS
kill -CONT "$bus_pid"
wait_until 30 grep -q "root WARNING The D-Bus session bus at unix:path=$work/bus did not answer within" "$work"/base/logs_launcher/*.log ||
  fail "stopped session bus: nothing in the run log"
kill -INT "$launcher_pid"
wait_for_launcher
echo "stopped session bus: window shown, D-Bus not used"

# 7. A window manager that moves windows on request (_NET_WM_MOVERESIZE) moves the launcher's too.
openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
wait_until 60 bash -c "xprop -root _NET_SUPPORTED | grep -q _NET_WM_MOVERESIZE" || fail "openbox did not start"
start_launcher
desktop="under openbox"
check_drags 1
stop_launcher
echo "dragging under a window manager: moved"

# 8. One launcher per user and game folder (openbox still runs: it minimises and restores).
visible_windows() { xdotool search --onlyvisible --name "^$title\$" 2>/dev/null | wc -l; }
windows_shown() { [ "$(visible_windows)" = "$1" ]; }
rm -rf "$work/base"
start_launcher
first_pid=$launcher_pid
xdotool windowminimize "$window"
wait_until 60 windows_shown 0 || fail "one launcher: the window did not minimise"
status=0
second=$(PATCHER_BASE="$work/base" RESOURCES_BASE="$source_dir" QT_QPA_PLATFORM=xcb timeout 120 "$launcher" 2>"$work/second.err") || status=$?
[ "$status" = 0 ] || fail "one launcher: the second start ended with status $status: $(cat "$work/second.err")"
grep -qx "The launcher is already running for this game folder: its window was brought to the front." <<<"$second" ||
  fail "one launcher: the second start said '$second'"
wait_until 60 windows_shown 1 || fail "one launcher: the first window was not brought back"
[ "$(ls "$work/base/logs_launcher" | wc -l)" = 1 ] || fail "one launcher: the second start wrote a run log"
kill -0 "$first_pid" || fail "one launcher: the first launcher ended"
# Another game folder is another installation.
mkdir -p "$work/other base"
PATCHER_BASE="$work/other base" RESOURCES_BASE="$source_dir" QT_QPA_PLATFORM=xcb "$launcher" >"$work/other.out" 2>&1 &
other_pid=$!
pids+=("$other_pid")
wait_until 120 windows_shown 2 || fail "one launcher: a launcher on another game folder showed no window: $(visible_windows) $(cat "$work/other.out")"
kill "$other_pid" "$first_pid"
wait_until 60 windows_shown 0 || fail "one launcher: the launchers did not stop"
# Two started at the same moment: one window stays, the other start ends with status 0.
rm -rf "$work/base" && mkdir -p "$work/base"
for n in 1 2; do
  PATCHER_BASE="$work/base" RESOURCES_BASE="$source_dir" QT_QPA_PLATFORM=xcb "$launcher" >"$work/race$n.out" 2>&1 &
  race[$n]=$!
  pids+=("${race[$n]}")
done
wait_until 120 bash -c "! kill -0 ${race[1]} 2>/dev/null || ! kill -0 ${race[2]} 2>/dev/null" || fail "one launcher: both of two launchers started at once still run"
wait_until 120 windows_shown 1 || fail "one launcher: two launchers started at once show $(visible_windows) windows"
for n in 1 2; do
  if ! kill -0 "${race[$n]}" 2>/dev/null; then
    status=0
    wait "${race[$n]}" || status=$?
    [ "$status" = 0 ] || fail "one launcher: the second of two started at once ended with status $status"
  else
    kill "${race[$n]}"
  fi
done
echo "one launcher per game folder: a second start brings the first window back and ends with status 0"
