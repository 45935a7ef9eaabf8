#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Applying a BSDIFF40 patch to a 64 MiB file: our applier (pkv-apply-patch, the patcher's path after the
# download) against Debian's bspatch, same files, alternating runs. Prints wall time and peak memory of
# each and the ratios ours / bspatch (goals: time <= 1.0, memory <= 1.1; stretch time <= 0.67). CPU time
# (user + system) is printed too: on a shared machine the wall time mostly measures the other load.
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
  python3 "$(dirname "$0")/make-pair.py" "$work" 64
  bsdiff "$work/old" "$work/new" "$work/patch"
fi
ls -l "$work/old" "$work/new" "$work/patch" | awk '{print "  " $5 " bytes  " $9}'

measure() {  # prints "wall-seconds kilobytes cpu-seconds"
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$work/time"
}

ours_t=(); ours_m=(); ours_c=(); ref_t=(); ref_m=(); ref_c=()
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)   cpus: $(nproc)"
for i in $(seq "$runs"); do
  sync; read -r t m c < <(measure bspatch "$work/old" "$work/out.ref" "$work/patch"); ref_t+=("$t"); ref_m+=("$m"); ref_c+=("$c")
  sync; read -r t m c < <(measure "$ours" "$work/old" "$work/out.ours" "$work/patch"); ours_t+=("$t"); ours_m+=("$m"); ours_c+=("$c")
done
cmp -s "$work/out.ref" "$work/new" || { echo "bspatch output differs from the new file" >&2; exit 1; }
cmp -s "$work/out.ours" "$work/new" || { echo "our output differs from the new file" >&2; exit 1; }

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
rt=$(median "${ref_t[@]}"); rm_=$(median "${ref_m[@]}"); rc=$(median "${ref_c[@]}")
ot=$(median "${ours_t[@]}"); om=$(median "${ours_m[@]}"); oc=$(median "${ours_c[@]}")
echo "runs: $runs (medians)   load average after: $(cut -d' ' -f1-3 /proc/loadavg)"
printf '  bspatch          %6.2f s wall  %6.2f s cpu  %8d KiB peak\n' "$rt" "$rc" "$rm_"
printf '  pkv-apply-patch  %6.2f s wall  %6.2f s cpu  %8d KiB peak\n' "$ot" "$oc" "$om"
awk -v ot="$ot" -v rt="$rt" -v om="$om" -v rm="$rm_" -v oc="$oc" -v rc="$rc" 'BEGIN {
  printf "  ratio wall time ours/bspatch = %.2f  (goal <= 1.00, stretch <= 0.67)\n", ot / rt
  printf "  ratio cpu time  ours/bspatch = %.2f\n", oc / rc
  printf "  ratio memory    ours/bspatch = %.2f  (goal <= 1.10)\n", om / rm }'
