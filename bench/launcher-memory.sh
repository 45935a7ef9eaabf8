#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The launcher's resident memory through one login, as a player meets it: before the login, at its peak
# during a fresh install, and while the game runs with the window hidden. The sandbox build (as ./run)
# against a game of COUNT files and TOTAL_MIB MiB published with pellwick-publish, in Xvfb, logged in
# as alice; the game "plays" for 20 s.
# Usage: bench/launcher-memory.sh [COUNT] [TOTAL_MIB]      (default 500 files, 512 MiB)
# Uses the sandbox's fixed ports 18443-18450: nothing else may use them meanwhile.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
count=${1:-500}
total_mib=${2:-512}
work=${PKV_BENCH_DIR:-/tmp/pkv-bench}/launcher-memory-$count-$total_mib
build=$src/build/sandbox
state=$build/sandbox-state

# Another sandbox (an end-to-end test's) may hold them for a while: waits up to 5 minutes.
ports_taken() {
  local port
  for port in $(seq 18443 18450); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then return 0; fi
  done
  return 1
}

cmake --preset sandbox >/dev/null
cmake --build --preset sandbox -j "${PKV_BENCH_JOBS:-6}" --target pellwick-launcher pellwick-sandbox pellwick-publish >/dev/null

# The game: the demo game's first version and COUNT data files, half text-like and half random.
if [ ! -s "$work/content/release/v1/patchmanifest.txt" ]; then
  rm -rf "$work/content"
  mkdir -p "$work/content/versions"
  cp -r "$build/src/tools/sandbox/demo-game/versions/v1" "$work/content/versions/v1"
  python3 - "$work/content/versions/v1" "$count" "$total_mib" <<'EOF'
import os, random, sys
root, count, total = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]) << 20
rng = random.Random(count * 31 + total)
words = [b"pellwick ", b"oskaval ", b"wickmoor ", b"lantern\n", b"\x00\x00\x00\x01"]
size = total // count
for i in range(count):
    path = os.path.join(root, "data", "phase_%d" % (i % 10), "file_%05d.bin" % i)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    text = bytearray()
    while len(text) < size // 2:
        text += rng.choice(words) * rng.randrange(1, 8)
    with open(path, "wb") as f:
        f.write(bytes(text[: size // 2]) + rng.randbytes(size - size // 2))
EOF
  "$build/src/tools/publish/pellwick-publish" --only-for PKVEngine=linux,darwin \
    --only-for data/d3d-shaders.cache=win32,win64 --own-name readme.txt \
    "$work/content/versions/v1" "$work/content/release/v1" >/dev/null
fi

pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

for _ in $(seq 300); do ports_taken || break; sleep 1; done
if ports_taken; then echo "ports 18443-18450 stay in use (another sandbox?)" >&2; exit 1; fi
mkdir -p "$state"
rm -f "$state/ports.json"
sign=()
[ -f "$state/release-key.pem" ] && sign=(--sign "$state/release-key.pem")
"$build/src/tools/sandbox/pellwick-sandbox" --state-dir "$state" --content-dir "$work/content" --base-port 18443 \
  "${sign[@]}" >"$work/sandbox.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$state/ports.json" ] && break; sleep 0.1; done
[ -s "$state/ports.json" ] || { cat "$work/sandbox.log" >&2; echo "the sandbox did not start" >&2; exit 1; }

display=""
for n in $(seq 130 160); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then display=":$n"; break; fi
done
# -noreset: a reset when the probe below leaves would drop the launcher's connection.
Xvfb "$display" -screen 0 1280x800x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do xdpyinfo -display "$display" >/dev/null 2>&1 && break; sleep 0.1; done
export DISPLAY=$display

base=$work/install
rm -rf "$base"
mkdir -p "$base"
DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-session-bus" PKV_DEMO_SECONDS=20 \
  PATCHER_BASE="$base" RESOURCES_BASE="$src" "$build/src/app/pellwick-launcher" >"$work/launcher.out" 2>&1 &
launcher=$!
pids=("$launcher" "${pids[@]}")

kib() { awk -v k="$1" '$1 == k":" {print $2}' "/proc/$launcher/status"; }
mib() { echo $(($1 / 1024)); }

wid=""
for _ in $(seq 150); do
  wid=$(xdotool search --onlyvisible --name "Pellwick Oskaval Launcher" 2>/dev/null | head -1 || true)
  [ -n "$wid" ] && break
  sleep 0.1
done
[ -n "$wid" ] || { echo "the launcher window did not appear (see $work/launcher.out)" >&2; exit 1; }
sleep 3
before=$(kib VmRSS)

click() { xdotool mousemove --window "$wid" "$1" "$2" click 1; sleep 0.2; }
click 600 337; xdotool key --clearmodifiers ctrl+a; xdotool type --delay 20 alice
click 600 378; xdotool key --clearmodifiers ctrl+a; xdotool type --delay 20 oskaval
click 760 358

log_has() { grep -qF -- "$1" "$base"/logs_launcher/*.log 2>/dev/null; }
for _ in $(seq 3000); do log_has "Patching concluded." && break; sleep 0.1; done
log_has "Patching concluded." || { echo "no patch run ended within 5 minutes" >&2; exit 1; }
peak=$(kib VmHWM)
for _ in $(seq 300); do grep -q "started" "$base/PKVEngine.log" 2>/dev/null && break; sleep 0.1; done
sleep 5  # hidden 0.25 s after the game started; the figure settles
playing=$(kib VmRSS)
cp "/proc/$launcher/smaps" "$work/smaps-while-playing"  # where the pages lie, for a closer look

echo "Launcher resident memory, $count files, $total_mib MiB fresh install:"
echo "  before login:        $(mib "$before") MiB"
echo "  peak of the install: $(mib "$peak") MiB"
echo "  while the game runs: $(mib "$playing") MiB ($((playing * 100 / before)) % of before login;" \
  "$(mib "$(kib RssAnon)") MiB anonymous, $(mib "$(kib RssFile)") MiB of files)"
seconds() { date -d "$(grep -hF "$1" "$base"/logs_launcher/*.log | head -1 | cut -c1-19)" +%s; }
echo "  the patch run took about $(($(seconds "Patching concluded.") - $(seconds "Running patcher."))) s"
grep -hF "Memory after the patch run" "$base"/logs_launcher/*.log | sed 's/^.*PKVLauncher INFO /  launcher log: /'
