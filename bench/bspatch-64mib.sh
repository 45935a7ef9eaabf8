#!/usr/bin/env bash
# Applying a BSDIFF40 patch to a 64 MiB file: our applier (pkv-apply-patch, the patcher's path after the
# download) against Debian's bspatch, same files, alternating runs. Prints wall time and peak memory of
# each and the ratios ours / bspatch (goals: time <= 1.0, memory <= 1.1; stretch time <= 0.67).
#
#   bench/bspatch-64mib.sh [build-dir] [runs]     (build-dir defaults to build/dev)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/dev}
runs=${2:-5}
ours="$build/bench/pkv-apply-patch"
[ -x "$ours" ] || { echo "build the pkv-apply-patch target first ($ours)" >&2; exit 1; }
work=${PKV_BENCH_DIR:-/tmp/pkv-bench-bspatch}
mkdir -p "$work"

# Inputs are made once and kept: bsdiff on 64 MiB takes minutes.
if [ ! -s "$work/patch" ]; then
  echo "making a 64 MiB old file, an edited new one and the patch (bsdiff)..."
  python3 - "$work" <<'PY'
import random, sys
random.seed(64)
work = sys.argv[1]
words = [b"pellwick ", b"oskaval ", b"wickmoor ", b"lantern\n", b"\x00\x00\x00\x01", b"{\"k\": 1} "]
parts, size = [], 0
while size < 48 << 20:
    w = random.choice(words); parts.append(w); size += len(w)
old = bytearray(b"".join(parts)[:48 << 20] + random.randbytes(16 << 20))
new = bytearray(old)
for _ in range(3000):
    at = random.randrange(len(new))
    kind = random.randrange(3)
    if kind == 0:
        for k in range(at, min(len(new), at + 64)): new[k] ^= 0x5a
    elif kind == 1:
        new[at:at] = random.randbytes(random.randrange(1, 4096))
    else:
        del new[at:at + random.randrange(1, 4096)]
open(work + "/old", "wb").write(old)
open(work + "/new", "wb").write(new)
PY
  bsdiff "$work/old" "$work/new" "$work/patch"
fi
ls -l "$work/old" "$work/new" "$work/patch" | awk '{print "  " $5 " bytes  " $9}'

measure() {  # prints "seconds kilobytes"
  /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
  cat "$work/time"
}

ours_t=(); ours_m=(); ref_t=(); ref_m=()
for i in $(seq "$runs"); do
  sync; read -r t m < <(measure bspatch "$work/old" "$work/out.ref" "$work/patch"); ref_t+=("$t"); ref_m+=("$m")
  sync; read -r t m < <(measure "$ours" "$work/old" "$work/out.ours" "$work/patch"); ours_t+=("$t"); ours_m+=("$m")
done
cmp -s "$work/out.ref" "$work/new" || { echo "bspatch output differs from the new file" >&2; exit 1; }
cmp -s "$work/out.ours" "$work/new" || { echo "our output differs from the new file" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rt=$(median "${ref_t[@]}"); rm_=$(median "${ref_m[@]}"); ot=$(median "${ours_t[@]}"); om=$(median "${ours_m[@]}")
echo "runs: $runs (medians)"
printf '  bspatch          %6.2f s  %8d KiB peak\n' "$rt" "$rm_"
printf '  pkv-apply-patch  %6.2f s  %8d KiB peak\n' "$ot" "$om"
awk -v ot="$ot" -v rt="$rt" -v om="$om" -v rm="$rm_" 'BEGIN {
  printf "  ratio time   ours/bspatch = %.2f  (goal <= 1.00, stretch <= 0.67)\n", ot / rt
  printf "  ratio memory ours/bspatch = %.2f  (goal <= 1.10)\n", om / rm }'
