# Shared by the pellwick-patch benchmarks (sourced). Builds pellwick-patch pointed at a loopback mirror
# server (every host is 127.0.0.1:$PKV_BENCH_PORT, trusted through a CA made here), makes the
# installation and downloads under $work, and serves them with mirror-server.py.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
src=$(cd "$here/.." && pwd)
port=${PKV_BENCH_PORT:-18543}
work=${PKV_BENCH_DIR:-/tmp/pkv-bench}
build="$src/build/bench"
host="127.0.0.1:$port"
mkdir -p "$work"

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
  python3 "$here/mirror-server.py" "$1" "$port" "$work/server.pem" "$work/server.key" ${2:+"$2"} &
  server_pid=$!
  trap 'kill "$server_pid" 2>/dev/null || true' EXIT
  for _ in $(seq 100); do
    curl -s -o /dev/null --cacert "$work/ca.pem" "https://$host/api/mirrors" && return
    sleep 0.1
  done
  echo "mirror server did not start" >&2
  exit 1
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

# make_fresh_installation DIR FILES MIB: the content and its downloads for a fresh install, made once.
make_fresh_installation() {
  if [ ! -f "$1/serve/content/patchmanifest.txt" ]; then
    echo "compressing $3 MiB with bzip2 -9 (once)..."
    python3 "$here/make-installation.py" "$1" "$2" "$3" fresh
  fi
}
