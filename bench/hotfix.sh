#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# A 3-file hotfix with pellwick-publish: a game of one large archive and 200 small files is published
# (v1), then v2 --from v1, v2 changing 100 bytes in the middle of the archive and two small files.
# Prints each publish's wall time and peak memory (/usr/bin/time -v): the first one, one with nothing
# new (v1 again) and the hotfix (the median of `runs`, each from the state after v1); then the diff of
# the archive alone (pkv-make-patch, the generator and compression that the publish runs for it) and the
# ratio of the hotfix to its goal, the diff + 5 s. Everything runs under `taskset -c CPUS` with
# --jobs set to their number, so the figures do not follow the load on the other processors.
#
#   bench/hotfix.sh [archive-MB] [runs] [cpus]    (defaults: 399, 3, 2-7)
# Needs about 5 times the archive's size under $PKV_BENCH_DIR (default /tmp/pkv-bench-hotfix), which
# is removed at the end; builds a Release tree under build/bench-publish.
set -euo pipefail
usage="usage: bench/hotfix.sh [archive-MB] [runs] [cpus]"
case ${1:-} in -h | --help) echo "$usage"; exit 0 ;; esac
[ $# -le 3 ] && [[ ${1:-1} =~ ^[1-9][0-9]*$ && ${2:-1} =~ ^[1-9][0-9]*$ && ${3:-0} =~ ^[0-9,-]+$ ]] ||
  { echo "$usage" >&2; exit 2; }
here=$(cd "$(dirname "$0")" && pwd)
src=$(cd "$here/.." && pwd)
mb=${1:-399}; runs=${2:-3}; cpus=${3:-2-7}
work=${PKV_BENCH_DIR:-/tmp/pkv-bench-hotfix}
build="$src/build/bench-publish"
jobs=$(taskset -c "$cpus" nproc)
trap 'rm -rf "$work"' EXIT
rm -rf "$work"; mkdir -p "$work"

cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPKV_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target pellwick-publish pkv-make-patch -j "$jobs" >/dev/null
publish="$build/src/tools/publish/pellwick-publish"
makepatch="$build/bench/pkv-make-patch"
python3 "$here/make-hotfix-game.py" "$work" "$mb"
export XDG_CACHE_HOME="$work/cache"  # the publisher's cache, empty at first

# measure NAME CMD...: runs the command on the chosen processors; prints "seconds kilobytes".
measure() {
  local name=$1
  shift
  sync
  if ! /usr/bin/time -v -o "$work/time.$name" taskset -c "$cpus" "$@" >"$work/out.$name" 2>&1; then
    cat "$work/out.$name" >&2
    exit 1
  fi
  awk -F': ' '/Elapsed \(wall clock\)/ {n = split($2, t, ":"); s = 0; for (i = 1; i <= n; i++) s = s * 60 + t[i]}
              /Maximum resident/ {k = $2} END {printf "%.2f %d\n", s, k}' "$work/time.$name"
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

echo "== $mb MB archive, 200 small files; taskset -c $cpus, --jobs $jobs; load average $(cut -d' ' -f1-3 /proc/loadavg)"
read -r first_s first_k < <(measure first "$publish" --jobs "$jobs" "$work/v1" "$work/out")
read -r same_s same_k < <(measure same "$publish" --jobs "$jobs" "$work/v1" "$work/out")
# Each hotfix starts from what v1 left: its outputs as they are (a copy or a link would change their
# stamps, which the cache checks), the hotfix's removed, the manifests and the cache put back.
(cd "$work/out" && { find files patches -type f 2>/dev/null || true; } | sort) > "$work/v1.outputs"
tar -C "$work/out" -cf "$work/v1.manifests.tar" patchmanifest.txt manifests
cp -a "$work/cache" "$work/cache.v1"
times=(); kbs=()
for _ in $(seq "$runs"); do
  (cd "$work/out" && { find files patches -type f 2>/dev/null || true; } | sort | comm -13 "$work/v1.outputs" - | xargs -r rm --)
  rm -rf "$work/out/patchmanifest.txt" "$work/out/manifests" "$work/cache"
  tar -C "$work/out" -xf "$work/v1.manifests.tar"
  cp -a "$work/cache.v1" "$work/cache"
  read -r s k < <(measure hotfix "$publish" --jobs "$jobs" --from "$work/v1" "$work/v2" "$work/out")
  times+=("$s"); kbs+=("$k")
done
grep -q "and 1 patch(es)" "$work/out.hotfix" || { cat "$work/out.hotfix" >&2; echo "the hotfix published no patch of the archive" >&2; exit 1; }
diffs=(); dkbs=()
for _ in $(seq "$runs"); do
  read -r s k < <(measure diff "$makepatch" "$work/v1/data/assets.pak" "$work/v2/data/assets.pak" "$work/patch")
  diffs+=("$s"); dkbs+=("$k")
done
hot=$(median "${times[@]}"); hotk=$(median "${kbs[@]}"); diff=$(median "${diffs[@]}"); diffk=$(median "${dkbs[@]}")
printf '  first publish            %7.2f s  %8d KiB peak\n' "$first_s" "$first_k"
printf '  publish, nothing new     %7.2f s  %8d KiB peak\n' "$same_s" "$same_k"
printf '  3-file hotfix            %7.2f s  %8d KiB peak  (runs: %s)\n' "$hot" "$hotk" "${times[*]}"
printf '  diff of the archive      %7.2f s  %8d KiB peak  (runs: %s)\n' "$diff" "$diffk" "${diffs[*]}"
awk -v h="$hot" -v d="$diff" -v hk="$hotk" -v dk="$diffk" 'BEGIN {
  printf "  ratio hotfix / (diff + 5 s) = %.3f  (goal <= 1; the goal is %.2f s)\n", h / (d + 5), d + 5
  printf "  ratio hotfix memory / diff memory = %.3f\n", hk / dk }'
