#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A fresh install from a mirror limited to a rate (default 40 MB/s; 4 files, 256 MiB): pellwick-patch's
# wall time against the transfer time alone (the downloads' bytes divided by the rate). Goal: at most
# 1.10, decompression, hashing and writing hidden behind the download.
#
#   bench/rate-limited-install.sh [files] [MiB] [MB/s] [runs]
source "$(dirname "$0")/common.sh"
count=${1:-4}; mib=${2:-256}; rate_mb=${3:-40}; runs=${4:-1}
rate=$(( rate_mb * 1000000 ))
dir="$work/fresh-$count-$mib"
make_ca
build_patch_tool
make_fresh_installation "$dir" "$count" "$mib"
start_server "$dir/serve" "$rate"
bytes=$(cat "$dir"/serve/files/*.bz2 | wc -c)
ours() {
  rm -rf "$dir/install"; mkdir -p "$dir/install"
  PATCHER_BASE="$dir/install" /usr/bin/time -f "%M" -o "$dir/peak" "$tool"
}
echo "load average before: $(load_average)   cpus: $(nproc)   files: $count   MiB: $mib   rate: $rate_mb MB/s"
o=(); m=()
for i in $(seq "$runs"); do o+=("$(wall_seconds ours)"); m+=("$(cat "$dir/peak")"); done
om=$(median "${o[@]}"); mm=$(median "${m[@]}")
echo "runs: $runs (medians)   load average after: $(load_average)"
awk -v o="$om" -v b="$bytes" -v r="$rate" -v m="$mm" -v n="$count" -v mb="$rate_mb" 'BEGIN {
  printf "  pellwick-patch %.3f s, %d KiB peak; transfer alone %.3f s (%d bytes at %d MB/s)\n", o, m, b / r, b, mb
  printf "ratio rate-limited-install-%d-files-%dMBps/transfer-alone = %.2f  (goal <= 1.10)\n", n, mb, o / (b / r) }'
