#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Making a BSDIFF40 patch: our generator (pkv-make-patch, what pellwick-publish runs for each file)
# against Debian's bsdiff on the same pair, made as bench/bspatch-64mib.sh makes its pair (text-like
# data, then noise, then 3000 edits), at each size given. Prints wall time, CPU time and peak memory of
# each, the patch sizes after `bzip2 -9` (what a mirror serves), checks that both patches rebuild the
# new file with bspatch, and the ratios ours / bsdiff. Goals: time <= 0.15 (stretch 0.05), memory
# <= 0.75 (stretch 0.6), compressed size <= 1.02 (stretch 1.0).
#
#   bench/bsdiff-compare.sh [build-dir] [size-MiB]...    (defaults: build/dev, 64 128)
# Debian's bsdiff needs minutes and over 1 GiB for 128 MiB: run it on a quiet machine.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build/dev}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(64 128)
ours="$build/bench/pkv-make-patch"
[ -x "$ours" ] || { echo "build the pkv-make-patch target first ($ours)" >&2; exit 1; }
work=${PKV_BENCH_DIR:-/tmp/pkv-bench-bsdiff}
mkdir -p "$work"

measure() {  # prints "wall-seconds kilobytes cpu-seconds"
  /usr/bin/time -f "%e %M %U %S" -o "$work/time" "$@" >/dev/null
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$work/time"
}

for mib in "${sizes[@]}"; do
  dir="$work/$mib"
  mkdir -p "$dir"
  if [ ! -s "$dir/new" ]; then
    python3 "$(dirname "$0")/make-pair.py" "$dir" "$mib"
  fi
  echo "== $mib MiB pair ($(stat -c %s "$dir/old") -> $(stat -c %s "$dir/new") bytes); load average $(cut -d' ' -f1-3 /proc/loadavg), cpus $(nproc)"
  sync; read -r rt rm_ rc < <(measure bsdiff "$dir/old" "$dir/new" "$dir/patch.ref")
  sync; read -r ot om oc < <(measure "$ours" "$dir/old" "$dir/new" "$dir/patch.ours")
  for p in ref ours; do
    bspatch "$dir/old" "$dir/out.$p" "$dir/patch.$p"
    cmp -s "$dir/out.$p" "$dir/new" || { echo "the $p patch does not rebuild the new file" >&2; exit 1; }
  done
  rs=$(bzip2 -9 -c "$dir/patch.ref" | wc -c); os=$(bzip2 -9 -c "$dir/patch.ours" | wc -c)
  printf '  bsdiff          %7.2f s wall  %7.2f s cpu  %8d KiB peak  %9d bytes patch.bz2\n' "$rt" "$rc" "$rm_" "$rs"
  printf '  pkv-make-patch  %7.2f s wall  %7.2f s cpu  %8d KiB peak  %9d bytes patch.bz2\n' "$ot" "$oc" "$om" "$os"
  awk -v m="$mib" -v ot="$ot" -v rt="$rt" -v om="$om" -v rm="$rm_" -v oc="$oc" -v rc="$rc" -v os="$os" -v rs="$rs" 'BEGIN {
    printf "  ratio wall time %dMiB ours/bsdiff = %.3f  (goal <= 0.15, stretch <= 0.05)\n", m, ot / rt
    printf "  ratio cpu time %dMiB ours/bsdiff = %.3f\n", m, oc / rc
    printf "  ratio memory %dMiB ours/bsdiff = %.3f  (goal <= 0.75, stretch <= 0.6)\n", m, om / rm
    printf "  ratio compressed size %dMiB ours/bsdiff = %.4f  (goal <= 1.02, stretch <= 1.0)\n", m, os / rs }'
done
