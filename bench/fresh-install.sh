#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A fresh install over loopback HTTPS (default 100 files, 256 MiB): pellwick-patch's wall time against
# decompressing the same downloads with `bzip2 -dc` in 2 parallel processes and with `lbzip2 -d -n2`
# (one file after the other, each on 2 threads), and pellwick-patch's peak memory (it must not grow with
# file size, and stays under 64 MiB).
#
#   bench/fresh-install.sh [files] [MiB] [runs]
source "$(dirname "$0")/common.sh"
count=${1:-100}; mib=${2:-256}; runs=${3:-3}
dir="$work/fresh-$count-$mib"
make_ca
build_patch_tool
make_fresh_installation "$dir" "$count" "$mib"
start_server "$dir/serve"
ls "$dir"/serve/files/*.bz2 > "$dir/downloads.txt"
cat $(cat "$dir/downloads.txt") > /dev/null

per=$(( (count + 1) / 2 ))
decompress() { xargs -P2 -n "$per" bzip2 -dc < "$dir/downloads.txt"; }
lbzip2s() { xargs lbzip2 -d -c -n2 < "$dir/downloads.txt"; }
ours() {
  rm -rf "$dir/install"; mkdir -p "$dir/install"
  PATCHER_BASE="$dir/install" /usr/bin/time -f "%M" -o "$dir/peak" "$tool"
}

echo "load average before: $(load_average)   cpus: $(nproc)   files: $count   MiB: $mib"
o=(); d=(); l=(); m=()
for i in $(seq "$runs"); do
  o+=("$(wall_seconds ours)"); m+=("$(cat "$dir/peak")"); d+=("$(wall_seconds decompress)"); l+=("$(wall_seconds lbzip2s)")
done
PATCHER_BASE="$dir/install" "$tool" > /dev/null || { echo "the installation is not up to date" >&2; exit 1; }
om=$(median "${o[@]}"); dm=$(median "${d[@]}"); lm=$(median "${l[@]}"); mm=$(median "${m[@]}")
echo "runs: $runs (medians)   load average after: $(load_average)"
printf '  pellwick-patch (fresh install)   %7.3f s  %7d KiB peak\n' "$om" "$mm"
printf '  bzip2 -dc, 2 processes           %7.3f s\n' "$dm"
printf '  lbzip2 -d -n2                    %7.3f s\n' "$lm"
lgoal=1.05; [ "$count" -le 4 ] && lgoal=1.00
awk -v o="$om" -v d="$dm" -v l="$lm" -v m="$mm" -v n="$count" -v g="$lgoal" 'BEGIN {
  printf "ratio fresh-install-%d-files/bzip2-2-processes = %.2f  (goal <= 0.80)\n", n, o / d
  printf "ratio fresh-install-%d-files/lbzip2-n2 = %.2f  (goal <= %.2f)\n", n, o / l, g
  printf "ratio fresh-install-%d-files-peak/64MiB = %.2f  (goal <= 1.00; %.1f MiB)\n", n, m / 65536, m / 1024 }'
