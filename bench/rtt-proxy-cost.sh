#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What bench/rtt-proxy.py costs at 0 ms, and what the test servers cost a request: curl directly
# against curl through the proxy, on the up-to-date check's installation (default 2,000 files).
#   - the mirror list and the manifest over one connection (connect, TLS, 2 requests);
#   - every download's HEAD on one kept-alive connection (the server's cost a request, one at a time);
#   - every HEAD over 16 kept-alive HTTP/1.1 connections (mirror-server.py, a thread a connection);
#   - every HEAD over one HTTP/2 connection, 100 streams at once (nghttpd);
#   - one 64 MiB download (the proxy's throughput).
# And how closely the proxy keeps to a 20 ms round trip: 100 HEADs one after the other on one
# connection through it, less the same directly, a HEAD, and the time to a connection's end of TLS
# (TCP's round trip and TLS 1.3's, 40 ms).
#
#   bench/rtt-proxy-cost.sh [files] [runs]
source "$(dirname "$0")/common.sh"
count=${1:-2000}; runs=${2:-3}
dir="$work/uptodate-$count"
make_ca
make_small_installation "$dir" "$count"
[ -s "$dir/serve/big.bin" ] || head -c $((64 << 20)) /dev/urandom > "$dir/serve/big.bin"

serve_port=$((port + 1)); h2_proxy_port=$((port + 2)); h2_port=$((port + 3))
start_server "$dir/serve"
start_rtt_proxy "$port" "$serve_port" 0
start_h2_mirror "$dir/serve" "$h2_port"
start_rtt_proxy "$h2_proxy_port" "$h2_port" 0
start_rtt_proxy "$((port + 4))" "$serve_port" 20
wait_for_https "https://$host/api/mirrors"
wait_for_https "https://127.0.0.1:$h2_proxy_port/api/mirrors" --http2
wait_for_https "https://127.0.0.1:$((port + 4))/api/mirrors"
for p in "$serve_port" "$port" "$h2_port" "$h2_proxy_port" "$((port + 4))"; do
  write_heads_config "$dir" "https://127.0.0.1:$p/" "$dir/heads-$p.conf"
  head -n 200 "$dir/heads-$p.conf" > "$dir/heads-100-$p.conf"
done

c=(-s -f --no-progress-meter --cacert "$work/ca.pem")
documents() { curl "${c[@]}" --http1.1 -o /dev/null -o /dev/null "https://127.0.0.1:$1/api/mirrors" "https://127.0.0.1:$1/content/patchmanifest.txt"; }
heads_one() { curl "${c[@]}" --http1.1 -I -K "$dir/heads-$1.conf"; }
heads_16() { curl "${c[@]}" --http1.1 -I --parallel --parallel-max 16 -K "$dir/heads-$1.conf"; }
heads_h2() { curl "${c[@]}" --http2 -I --parallel --parallel-max 100 -K "$dir/heads-$1.conf"; }
download() { curl "${c[@]}" --http1.1 -o /dev/null "https://127.0.0.1:$1/big.bin"; }
heads_100() { curl "${c[@]}" --http1.1 -I -K "$dir/heads-100-$1.conf"; }
tls_ready() { curl "${c[@]}" --http1.1 -I -o /dev/null -w '%{time_appconnect}\n' "https://127.0.0.1:$1/api/mirrors"; }

echo "load average before: $(load_average)   cpus: $(nproc)   files: $count"
declare -A t
for i in $(seq "$runs"); do
  for w in documents heads_one heads_16 download; do
    t[$w-direct]+=" $(wall_seconds $w "$serve_port")"; t[$w-proxy]+=" $(wall_seconds $w "$port")"
  done
  t[heads_h2-direct]+=" $(wall_seconds heads_h2 "$h2_port")"; t[heads_h2-proxy]+=" $(wall_seconds heads_h2 "$h2_proxy_port")"
  t[heads_100-direct]+=" $(wall_seconds heads_100 "$serve_port")"; t[heads_100-20ms]+=" $(wall_seconds heads_100 "$((port + 4))")"
  t[tls-20ms]+=" $(tls_ready "$((port + 4))")"
done
echo "runs: $runs (medians)   load average after: $(load_average)"
for w in documents heads_one heads_16 heads_h2 download; do
  d=$(median ${t[$w-direct]}); p=$(median ${t[$w-proxy]})
  case $w in
    documents) what="mirror list + manifest, one connection" ;;
    heads_one) what="$count HEADs, one connection (HTTP/1.1)" ;;
    heads_16) what="$count HEADs, 16 connections (HTTP/1.1)" ;;
    heads_h2) what="$count HEADs, one connection (HTTP/2, nghttpd)" ;;
    download) what="64 MiB download" ;;
  esac
  printf '  %-48s direct %7.3f s   through the proxy at 0 ms %7.3f s\n' "$what" "$d" "$p"
  awk -v d="$d" -v p="$p" -v w="${w//_/-}" 'BEGIN {printf "ratio rtt-proxy-0ms/direct-%s = %.2f\n", w, p / d}'
done
awk -v a="$(median ${t[heads_one-direct]})" -v b="$(median ${t[heads_16-direct]})" -v h="$(median ${t[heads_h2-direct]})" -v n="$count" 'BEGIN {
  printf "  per HEAD, directly: %.3f ms one at a time (mirror-server.py and curl), %.3f ms over 16 connections, %.3f ms over HTTP/2 (nghttpd)\n", 1000 * a / n, 1000 * b / n, 1000 * h / n }'
awk -v d="$(median ${t[heads_100-direct]})" -v p="$(median ${t[heads_100-20ms]})" -v tls="$(median ${t[tls-20ms]})" 'BEGIN {
  printf "  through the proxy at 20 ms: %.2f ms a HEAD beyond the same directly; TLS ready after %.1f ms\n", 10 * (p - d), 1000 * tls
  printf "ratio rtt-proxy-20ms-round-trip/20ms = %.3f\n", (p - d) / 100 / 0.020
  printf "ratio rtt-proxy-20ms-tls-ready/40ms = %.3f\n", tls / 0.040 }'
