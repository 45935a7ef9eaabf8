#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The check of an up-to-date installation behind a network's round trip (default 2,000 small files in
# 40 folders, 20 ms, HTTP/1.1 mirror): pellwick-patch's wall time, the median of `runs` runs after one
# run that warms up (and leaves whatever the patcher remembers between runs), against its floor in the
# same run: hashing every file with `openssl dgst -sha1` in 2 processes, plus the documents' round trips
# as curl makes them through the same proxy (the mirror list and the manifest over one connection:
# connect, TLS, 2 requests). The HEAD requests are not in the floor; curl making them (16 kept-alive
# connections over HTTP/1.1, or one HTTP/2 connection) is printed beside it to show what they cost.
#
#   bench/up-to-date-check.sh [files] [rtt-ms] [h1|h2] [runs]
#
# Every host of the build is 127.0.0.1:$PKV_BENCH_PORT, where bench/rtt-proxy.py adds the round trip in
# front of mirror-server.py (port + 1), which serves the mirror list, the manifest and, with h1, the
# downloads. With h2 the mirror list names a mirror served by nghttpd (HTTP/2 only, TLS) on port + 3,
# behind a proxy of its own on port + 2; a client that cannot speak HTTP/2 cannot use it.
# At 0 ms there is no proxy: the servers listen on those front ports themselves. The proxy adds no
# latency then, only a process hop to every request (0.15 to 0.35 ms a request made one after the other
# on this machine, and CPU the check would otherwise have; bench/rtt-proxy-cost.sh measures it).
source "$(dirname "$0")/common.sh"
count=${1:-2000}; rtt=${2:-20}; mode=${3:-h1}; runs=${4:-3}
case "$mode" in h1 | h2) ;; *) echo "mode must be h1 or h2, not $mode" >&2; exit 2 ;; esac
dir="$work/uptodate-$count"

make_ca
build_patch_tool
make_small_installation "$dir" "$count"
find "$dir/install" -name '*.bin' -type f | sort > "$dir/files.txt"

h2_proxy_port=$((port + 2))
if awk -v r="$rtt" 'BEGIN {exit !(r + 0 == 0)}'; then
  proxied=""; via=" (no proxy)"; h2_port=$h2_proxy_port
else
  proxied=yes; via=""; serve_port=$((port + 1)); h2_port=$((port + 3))
fi
if [ "$mode" = h1 ]; then
  mirror="https://$host/"
  curl_heads=(--http1.1 --parallel --parallel-max 16)
  heads_how="16 connections, HTTP/1.1"
else
  mirror="https://127.0.0.1:$h2_proxy_port/"
  # nghttpd lets 100 streams run at once on a connection
  curl_heads=(--http2 --parallel --parallel-max 100)
  heads_how="one connection, HTTP/2"
fi
printf '["%s"]\n' "$mirror" > "$dir/serve/api/mirrors"
write_heads_config "$dir" "$mirror" "$dir/heads-$mode.conf"

start_server "$dir/serve"
[ -z "$proxied" ] || start_rtt_proxy "$port" "$serve_port" "$rtt"
wait_for_https "https://$host/api/mirrors"
if [ "$mode" = h2 ]; then
  start_h2_mirror "$dir/serve" "$h2_port"
  [ -z "$proxied" ] || start_rtt_proxy "$h2_proxy_port" "$h2_port" "$rtt"
  wait_for_https "${mirror}api/mirrors" --http2
fi

cat $(cat "$dir/files.txt") > /dev/null  # warm the page cache
ours() { PATCHER_BASE="$dir/install" "$tool"; }
hashes() { hash_files "$dir/files.txt"; }
documents() {
  curl -s -f --http1.1 --cacert "$work/ca.pem" -o /dev/null -o /dev/null \
    "https://$host/api/mirrors" "https://$host/content/patchmanifest.txt"
}
heads() { curl -s -f --no-progress-meter -I "${curl_heads[@]}" --cacert "$work/ca.pem" -K "$dir/heads-$mode.conf"; }

echo "load average before: $(load_average)   cpus: $(nproc)   files: $count   round trip: $rtt ms$via   mirror: $mode"
failed=""
if ! ours > "$dir/warm-up.out" 2>&1; then
  failed="pellwick-patch failed on the $mode mirror: $(tail -n 3 "$dir/warm-up.out" | tr '\n' ' ')"
fi
o=(); h=(); d=(); c=()
for i in $(seq "$runs"); do
  [ -n "$failed" ] || o+=("$(wall_seconds ours)")
  h+=("$(wall_seconds hashes)"); d+=("$(wall_seconds documents)"); c+=("$(wall_seconds heads)")
done
hm=$(median "${h[@]}"); dm=$(median "${d[@]}"); cm=$(median "${c[@]}")
floor=$(awk -v h="$hm" -v d="$dm" 'BEGIN {printf "%.3f", h + d}')
echo "runs: $runs (medians)   load average after: $(load_average)"
if [ -n "$failed" ]; then
  printf '  pellwick-patch (up to date)                  failed\n'
else
  printf '  pellwick-patch (up to date)              %8.3f s\n' "$(median "${o[@]}")"
fi
printf '  floor                                    %8.3f s\n' "$floor"
printf '    openssl dgst -sha1, 2 processes        %8.3f s\n' "$hm"
printf '    curl, mirror list + manifest           %8.3f s  (connect, TLS, 2 requests)\n' "$dm"
printf '  curl, %d HEADs (%s) %8.3f s  (not in the floor)\n' "$count" "$heads_how" "$cm"
goal=""
if [ "$count" = 2000 ]; then
  case "$rtt/$mode" in 20/h1) goal=3.0 ;; 20/h2) goal=1.0 ;; 0/*) goal=0.3 ;; esac
fi
[ -z "$goal" ] || printf '  goal                                     %8.3f s\n' "$goal"
if [ -n "$failed" ]; then
  echo "$failed" >&2
  exit 1
fi
om=$(median "${o[@]}")
awk -v o="$om" -v f="$floor" -v c="$cm" -v g="$goal" -v n=up-to-date-check 'BEGIN {
  printf "ratio %s/floor = %.2f\n", n, o / f
  printf "ratio %s/floor-and-curl-heads = %.2f\n", n, o / (f + c)
  if (g != "") printf "ratio %s/goal = %.2f\n", n, o / g }'
