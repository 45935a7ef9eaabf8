#!/usr/bin/env bash
# A fresh install over loopback HTTPS (default 100 files, 256 MiB): pellwick-patch's wall time against
# decompressing the same downloads with `bzip2 -dc` in 2 parallel processes (goal: ratio <= 1.1), and
# pellwick-patch's peak memory (it must not grow with file size).
#
#   bench/fresh-install.sh [files] [MiB] [runs]
source "$(dirname "$0")/common.sh"
count=${1:-100}; mib=${2:-256}; runs=${3:-3}
dir="$work/fresh-$count-$mib"
make_ca
build_patch_tool
if [ ! -f "$dir/serve/content/patchmanifest.txt" ]; then
  echo "compressing $mib MiB with bzip2 -9 (once)..."
  python3 "$here/make-installation.py" "$dir" "$count" "$mib" fresh
fi
start_server "$dir/serve"
ls "$dir"/serve/files/*.bz2 > "$dir/downloads.txt"
cat $(cat "$dir/downloads.txt") > /dev/null

per=$(( (count + 1) / 2 ))
decompress() { xargs -P2 -n "$per" bzip2 -dc < "$dir/downloads.txt"; }
ours() {
  rm -rf "$dir/install"; mkdir -p "$dir/install"
  PATCHER_BASE="$dir/install" /usr/bin/time -f "%M" -o "$dir/peak" "$tool"
}

echo "load average before: $(load_average)   cpus: $(nproc)   files: $count   MiB: $mib"
o=(); d=(); m=()
for i in $(seq "$runs"); do
  o+=("$(wall_seconds ours)"); m+=("$(cat "$dir/peak")"); d+=("$(wall_seconds decompress)")
done
PATCHER_BASE="$dir/install" "$tool" > /dev/null || { echo "the installation is not up to date" >&2; exit 1; }
om=$(median "${o[@]}"); dm=$(median "${d[@]}"); mm=$(median "${m[@]}")
echo "runs: $runs (medians)   load average after: $(load_average)"
printf '  pellwick-patch (fresh install)   %7.3f s  %7d KiB peak\n' "$om" "$mm"
printf '  bzip2 -dc, 2 processes           %7.3f s\n' "$dm"
awk -v o="$om" -v d="$dm" 'BEGIN {printf "  ratio pellwick-patch / bzip2 -dc = %.2f  (goal <= 1.10)\n", o / d}'
