#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# pellwick-publish --check on a release of 2,000 files / 256 MiB: bench/make-game.py's v1, then a v2 with
# 40 small files and the 50 MiB archive edited in five places each, published --from v1 (41 patches, and
# the old versions' downloads they apply to).
#  - The tree check (`--check OUT_DIR`) against the publish's own verification of the same release: a
#    publish with nothing new and --no-cache, whole (hashing the trees, then verifying every kept download
#    and patch) and its verifying phase alone (from its "compressing and diffing" line to its end). Both
#    with --jobs J on J fixed cores (taskset; PKV_BENCH_CORES, default 0 to J-1), the servers elsewhere.
#    Goal: check <= 1.2 x the publish.
#  - `--check URL --quick` of a mirror serving the release (mirror-server.py, HTTP/1.1; nghttpd, HTTP/2)
#    through rtt-proxy.py with RTT ms added: its wall time in round trips, per 100 files asked.
#    Goal: a few round trips per 100 files.
#
#   bench/check-release.sh [jobs] [rtt-ms] [runs]
usage="usage: bench/check-release.sh [jobs] [rtt-ms] [runs]"
case ${1:-} in -h | --help) echo "$usage"; exit 0 ;; esac
[ $# -le 3 ] && [[ ${1:-1} =~ ^[1-9][0-9]*$ && ${2:-0} =~ ^[0-9]+$ && ${3:-1} =~ ^[1-9][0-9]*$ ]] ||
  { echo "$usage" >&2; exit 2; }
source "$(dirname "$0")/common.sh"
jobs=${1:-6}; rtt=${2:-20}; runs=${3:-5}
cores=${PKV_BENCH_CORES:-0-$((jobs - 1))}
dir="$work/check-release"
client=(taskset -c "$cores")
make_ca
build_patch_tool
cmake --build "$build" --target pellwick-publish -j4 >/dev/null
publish="$build/src/tools/publish/pellwick-publish"
export XDG_CACHE_HOME="$dir/cache"
if [ ! -f "$dir/rel/patchmanifest.txt" ]; then
  echo "making and publishing the game (once)..."
  python3 "$here/make-game.py" "$dir"
  rm -rf "$dir/big" "$dir/v2"
  python3 - "$dir" <<'PY'
import os, random, shutil, sys
d = sys.argv[1]
rng = random.Random(36)
shutil.copytree(d + "/v1", d + "/v2")
small = sorted(os.path.join(r, f) for r, _, fs in os.walk(d + "/v2") for f in fs if f.endswith(".bin"))
for path in rng.sample(small, 40) + [d + "/v2/data/pack_5.pak"]:
    data = bytearray(open(path, "rb").read())
    for _ in range(5):
        at = rng.randrange(len(data) - 20)
        data[at:at + 20] = rng.randbytes(20)
    open(path, "wb").write(bytes(data))
PY
  "$publish" "$dir/v1" "$dir/rel" >/dev/null
  "$publish" --from "$dir/v1" "$dir/v2" "$dir/rel" >/dev/null
fi
cat "$dir"/rel/files/*/*/* "$dir"/rel/patches/*/*/* "$dir"/v1/*/* "$dir"/v2/*/* >/dev/null  # the page cache warm

# Prints the publish's whole time and its verifying phase's, in seconds.
publish_times() {
  "${client[@]}" "$publish" --no-cache --jobs "$jobs" --from "$dir/v1" "$dir/v2" "$dir/rel" | python3 -c '
import sys, time
start = time.monotonic(); phase = None
for line in sys.stdin:
    if line.startswith("compressing and diffing"): phase = time.monotonic()
end = time.monotonic()
print("%.3f %.3f" % (end - start, end - phase))'
}
tree_check() { "${client[@]}" "$publish" --check "$dir/rel" --jobs "$jobs"; }

echo "load average before: $(load_average)   cpus: $(nproc)   jobs: $jobs on cores $cores"
p=(); v=(); c=()
for _ in $(seq "$runs"); do
  read -r whole verifying < <(publish_times)
  p+=("$whole"); v+=("$verifying"); c+=("$(wall_seconds tree_check)")
done
pm=$(median "${p[@]}"); vm=$(median "${v[@]}"); cm=$(median "${c[@]}")
echo "runs: $runs (medians)   load average after: $(load_average)"
printf '  publish with nothing new, --no-cache   %7.3f s (verifying %.3f s)\n' "$pm" "$vm"
printf '  --check OUT_DIR                        %7.3f s\n' "$cm"
awk -v c="$cm" -v p="$pm" -v v="$vm" 'BEGIN {
  printf "  ratio check-tree/publish = %.2f  (goal <= 1.20)\n", c / p
  printf "  ratio check-tree/publish-verifying = %.2f\n", c / v }'

# The quick check of a mirror behind the round trip, over HTTP/1.1 and over HTTP/2.
asked=$(python3 -c 'import json, sys; m = json.load(open(sys.argv[1])); print(sum(1 + len(e.get("patches", {})) for e in m.values()))' "$dir/rel/patchmanifest.txt")
server_port=$((port + 1)); h2_port=$((port + 2)); h2_proxy=$((port + 3))
serve_port=$server_port
require_free_port "$serve_port"
taskset -c "$(( $(nproc) - 4 ))-$(( $(nproc) - 1 ))" \
  python3 "$here/mirror-server.py" "$dir" "$serve_port" "$work/server.pem" "$work/server.key" &
started+=("$!")
wait_for_https "https://127.0.0.1:$serve_port/rel/patchmanifest.txt"
start_rtt_proxy "$port" "$server_port" "$rtt"
wait_for_https "https://127.0.0.1:$port/rel/patchmanifest.txt"
have_h2=0
if command -v nghttpd >/dev/null; then
  start_h2_mirror "$dir" "$h2_port"
  start_rtt_proxy "$h2_proxy" "$h2_port" "$rtt"
  wait_for_https "https://127.0.0.1:$h2_proxy/rel/patchmanifest.txt" --http2
  have_h2=1
fi
quick() {
  "${client[@]}" "$publish" --check "https://127.0.0.1:$1/rel/" --quick --manifest "$dir/rel/patchmanifest.txt" \
    --extra-ca "$work/ca.pem"
}
quick "$port" | grep -q "present with the sizes stated" || { echo "the quick check failed:"; quick "$port"; exit 1; }
report_quick() {
  local what=$1 p=$2 q=()
  for _ in $(seq "$runs"); do q+=("$(wall_seconds quick "$p")"); done
  local qm
  qm=$(median "${q[@]}")
  awk -v q="$qm" -v r="$rtt" -v n="$asked" -v w="$what" 'BEGIN {
    printf "  --check --quick, %s, %d files, %d ms   %7.3f s = %.0f round trips\n", w, n, r, q, q * 1000 / r
    printf "  ratio quick-round-trips-per-100-files/%s = %.2f  (goal: a few)\n", w, q * 1000 / r / (n / 100) }'
}
report_quick h1 "$port"
[ "$have_h2" = 1 ] && report_quick h2 "$h2_proxy"
