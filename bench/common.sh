# SPDX-License-Identifier: Apache-2.0
# Shared by the pellwick-patch benchmarks (sourced). Builds pellwick-patch pointed at a loopback mirror
# server (every host is 127.0.0.1:$PKV_BENCH_PORT, trusted through a CA made here), makes the
# installation and downloads under $work, and serves them with mirror-server.py, directly or behind
# rtt-proxy.py (which then takes $PKV_BENCH_PORT, the server moving to $serve_port).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
port=${PKV_BENCH_PORT:-18543}
work=${PKV_BENCH_DIR:-/tmp/pkv-bench}
build="$src/build/bench"
host="127.0.0.1:$port"
serve_port=$port  # where start_server listens
mkdir -p "$work"

# Every server and proxy a benchmark starts is stopped when it ends, however it ends.
started=()
stop_started() {
  local p
  for p in "${started[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${started[@]}"; do wait "$p" 2>/dev/null || true; done
}
trap stop_started EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# A port already taken would let the benchmark talk to someone else's server.
require_free_port() {
  if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then
    echo "port $1 is already in use (set PKV_BENCH_PORT to move the benchmark's ports)" >&2
    exit 1
  fi
}

# wait_for_https URL [CURL OPTIONS...]: returns once the URL answers (at most 20 s).
wait_for_https() {
  local url=$1
  shift
  for _ in $(seq 200); do
    curl -s -o /dev/null --cacert "$work/ca.pem" "$@" "$url" && return
    sleep 0.1
  done
  echo "nothing answers at $url" >&2
  exit 1
}

make_ca() {
  [ -s "$work/ca.pem" ] && return
  openssl req -x509 -newkey rsa:2048 -nodes -days 30 -subj "/CN=pkv bench CA" \
    -keyout "$work/ca.key" -out "$work/ca.pem" 2>/dev/null
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$work/server.key" -out "$work/server.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' > "$work/san.ext"
  openssl x509 -req -in "$work/server.csr" -CA "$work/ca.pem" -CAkey "$work/ca.key" -CAcreateserial -days 30 \
    -extfile "$work/san.ext" -out "$work/server.pem" 2>/dev/null
}

build_patch_tool() {
  cmake -S "$src" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPKV_BUILD_TESTS=OFF \
    -DPKV_WEB_HOST="$host" -DPKV_DOWNLOAD_HOST="$host" -DPKV_CDN_HOST="$host" \
    -DPKV_SITE_HOST="$host" -DPKV_STATUS_HOST="$host" -DPKV_EXTRA_CA_FILE="$work/ca.pem" >/dev/null
  cmake --build "$build" --target pellwick-patch -j2 >/dev/null
  tool="$build/src/tools/patch/pellwick-patch"
}

# start_server DIR [BYTES_PER_SECOND]: serves the documents (api/mirrors, content/patchmanifest.txt,
# files/...), paced to the rate when one is given.
start_server() {
  require_free_port "$serve_port"
  python3 "$here/mirror-server.py" "$1" "$serve_port" "$work/server.pem" "$work/server.key" ${2:+"$2"} &
  started+=("$!")
  wait_for_https "https://127.0.0.1:$serve_port/api/mirrors"
}

# start_rtt_proxy LISTEN_PORT TARGET_PORT RTT_MS: relays LISTEN_PORT to TARGET_PORT with that round
# trip; the caller waits for an answer through it.
start_rtt_proxy() {
  require_free_port "$1"
  python3 "$here/rtt-proxy.py" "$1" "$2" "$3" &
  started+=("$!")
}

# start_h2_mirror DIR PORT: serves DIR over HTTP/2 only (TLS, ALPN h2) with nghttpd.
start_h2_mirror() {
  require_free_port "$2"
  nghttpd -a 127.0.0.1 -d "$1" "$2" "$work/server.key" "$work/server.pem" &
  started+=("$!")
}

# write_heads_config DIR MIRROR_URL OUT: a curl config making a HEAD request of every download that
# DIR/serve/content/patchmanifest.txt names, at the mirror's base URL (ending in "/").
write_heads_config() {
  python3 - "$1/serve/content/patchmanifest.txt" "$2" "$3" <<'PY'
import json, sys
manifest, base, out = sys.argv[1:4]
with open(out, "w") as f:
    for entry in json.load(open(manifest)).values():
        f.write('url = "%s%s"\noutput = "/dev/null"\n' % (base, entry["dl"]))
PY
}

# hash_files LIST: `openssl dgst -sha1` over the files LIST names (one a line), split over 2 processes.
hash_files() {
  local n
  n=$(wc -l < "$1")
  xargs -P2 -n $(( (n + 1) / 2 )) openssl dgst -sha1 < "$1"
}

# wall_seconds CMD...: runs the command, prints its wall time in seconds.
wall_seconds() {
  local start end
  start=$(date +%s.%N)
  "$@" >/dev/null
  end=$(date +%s.%N)
  awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f\n", e - s}'
}

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }

load_average() { cut -d' ' -f1-3 /proc/loadavg; }

# make_small_installation DIR FILES: an up-to-date installation of FILES files of about 8 KiB in 40
# folders, with stand-in downloads (only their length is asked for), made once.
make_small_installation() {
  local mib=$(( $2 * 8 / 1024 ))
  [ "$mib" -ge 1 ] || mib=1
  [ -f "$1/serve/content/patchmanifest.txt" ] || python3 "$here/make-installation.py" "$1" "$2" "$mib" verify 40
}

# make_fresh_installation DIR FILES MIB: the content and its downloads for a fresh install, made once.
make_fresh_installation() {
  if [ ! -f "$1/serve/content/patchmanifest.txt" ]; then
    echo "compressing $3 MiB with bzip2 -9 (once)..."
    python3 "$here/make-installation.py" "$1" "$2" "$3" fresh
  fi
}
