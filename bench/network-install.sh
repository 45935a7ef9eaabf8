#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs and updates as players on real connections meet them: a game of 2,000 files / 256 MiB (six
# of 10-50 MiB, the rest 2-256 KiB) published with pellwick-publish, fetched through bench/rtt-proxy.py
# (a round trip, and where named a link of limited rate shared by all connections), pellwick-patch and
# the reference tools on 2 cores (taskset -c 0,1; the servers and proxies run on the other cores).
#
#   bench/network-install.sh [rtt-ms] [cap-Mbit/s] [runs]
#
# Each work is measured against, in the same run:
#   curl   `curl --parallel --parallel-max 16` fetching the downloads, then `lbzip2 -d -n2` decoding them
#   aria2  `aria2c -j16 -x4` fetching them, then `lbzip2 -d -n2`
#   floor  4 round trips (connection, TLS, the documents) + max(transfer, decoding): the transfer is the
#          bytes at the link's rate (without a cap: curl's fetch alone), decoding is lbzip2 -d -n2 alone
# Works: fresh install without a cap and at the cap; an update of 200 changed files (v1 installed, no
# patches published, so every tool fetches the same 200 downloads); one 138 MB download whose
# connection is reset once at 90 % of its bytes, from one mirror and from two (pellwick-patch), against
# aria2c, which resumes with a Range request. Prints `ratio NAME = X` lines with each floor beside.
source "$(dirname "$0")/common.sh"
rtt=${1:-20}; cap_mbit=${2:-100}; runs=${3:-1}
rate=$(( cap_mbit * 1000000 / 8 ))
dir="$work/network"
client=(taskset -c 0,1)
servers=(taskset -c "2-$(( $(nproc) - 1 ))")
[ "$(nproc)" -ge 4 ] || { echo "needs 4 processors or more: 2 for the clients, the rest for the servers" >&2; exit 1; }
command -v aria2c >/dev/null || { echo "needs aria2c (Debian's aria2; scripts/install-deps installs it)" >&2; exit 1; }

make_ca
build_patch_tool
cmake --build "$build" --target pellwick-publish -j2 >/dev/null
publish="$build/src/tools/publish/pellwick-publish"
if [ ! -f "$dir/rbig/patchmanifest.txt" ]; then
  echo "making and publishing the game (once)..."
  python3 "$here/make-game.py" "$dir"
  for v in 1 2; do "$publish" --only linux "$dir/v$v" "$dir/r$v" >/dev/null; done
  "$publish" --only linux "$dir/big" "$dir/rbig" >/dev/null
fi
mkdir -p "$dir/serve/api" "$dir/serve/content"
for r in r1 r2 rbig; do ln -sfn "../$r" "$dir/serve/$r"; done
echo '[]' > "$dir/serve/api/mirrors"

docs_port=$port; server_port=$((port + 1)); m1_port=$((port + 2)); m2_port=$((port + 3))
serve_port=$server_port
require_free_port "$serve_port"
"${servers[@]}" python3 "$here/mirror-server.py" "$dir/serve" "$serve_port" "$work/server.pem" "$work/server.key" &
started+=("$!")
wait_for_https "https://127.0.0.1:$serve_port/api/mirrors"

# proxy PORT [OPTIONS...]: a proxy of the round trip to the server on PORT; its pid in $proxy_pid.
proxy() {
  local p=$1
  shift
  require_free_port "$p"
  "${servers[@]}" python3 "$here/rtt-proxy.py" "$p" "$server_port" "$rtt" "$@" &
  proxy_pid=$!
  started+=("$proxy_pid")
  wait_for_https "https://127.0.0.1:$p/api/mirrors"  # a small probe: --reset-after counts its bytes too
}
stop_proxy() { kill "$1"; wait "$1" 2>/dev/null || true; }
# release R MIRROR...: the documents name release R and these mirrors.
release() {
  local r=$1
  shift
  cp "$dir/$r/patchmanifest.txt" "$dir/serve/content/patchmanifest.txt"
  python3 -c 'import json, sys; print(json.dumps(sys.argv[1:]))' "$@" > "$dir/serve/api/mirrors"
}
# downloads R [FROM]: the download URLs at $docs_port of release R (those that release FROM lacks).
downloads() {
  python3 - "$dir/$1/patchmanifest.txt" "${2:+$dir/$2/patchmanifest.txt}" "https://$host/$1/" <<'PY'
import json, sys
new = json.load(open(sys.argv[1]))
old = json.load(open(sys.argv[2])) if sys.argv[2] else {}
for name, entry in new.items():
    if old.get(name, {}).get("dl") != entry["dl"]:
        print(sys.argv[3] + entry["dl"])
PY
}
fetch_curl() {  # URL-LIST OUT-DIR
  rm -rf "$2"; mkdir -p "$2"
  awk -v d="$2" '{printf "url = \"%s\"\noutput = \"%s/%05d.bz2\"\n", $0, d, NR}' "$1" > "$2.curl"
  "${client[@]}" curl -s --no-progress-meter --fail --cacert "$work/ca.pem" --parallel --parallel-max 16 -K "$2.curl"
}
fetch_aria2() {  # URL-LIST OUT-DIR [OPTIONS...]
  local list=$1 out=$2
  shift 2
  rm -rf "$out"; mkdir -p "$out"
  awk -v d="$out" '{printf "%s\n  out=%05d.bz2\n", $0, NR}' "$list" > "$out.aria2"
  "${client[@]}" aria2c -q -j16 -x4 --ca-certificate="$work/ca.pem" --allow-overwrite=true --auto-file-renaming=false \
    --console-log-level=error --summary-interval=0 "$@" -d "$out" -i "$out.aria2"
}
decode() { find "$1" -name '*.bz2' -print0 | "${client[@]}" xargs -0 lbzip2 -d -f -n2; }
ours() {  # INSTALL [fresh]
  [ "${2-}" = fresh ] && { rm -rf "$1"; mkdir -p "$1"; }
  PATCHER_BASE="$1" "${client[@]}" /usr/bin/time -f "%M" -o "$dir/peak" "$tool"
}
then_decode() { "$1" "$2" "$3" && decode "$3"; }
# local_sizes URL-LIST R: the bytes of those downloads of release R, on disk.
local_sizes() { sed "s|https://$host/$2/|$dir/$2/|" "$1" | xargs stat -c %s | awk '{n += $1} END {print n}'; }

echo "load average before: $(load_average)   cpus: $(nproc) (clients on 0,1)   rtt: $rtt ms   cap: $cap_mbit Mbit/s   runs: $runs"
measure_fresh() {  # NAME TRANSFER-FLOOR-FROM (curl|rate)
  local name=$1 o=() c=() a=() f=() dd=() m=()
  downloads r1 > "$dir/r1.urls"
  local bytes; bytes=$(local_sizes "$dir/r1.urls" r1)
  for _ in $(seq "$runs"); do
    o+=("$(wall_seconds ours "$dir/install" fresh)"); m+=("$(cat "$dir/peak")")
    f+=("$(wall_seconds fetch_curl "$dir/r1.urls" "$dir/dl")")
    dd+=("$(wall_seconds decode "$dir/dl")")
    c+=("$(wall_seconds then_decode fetch_curl "$dir/r1.urls" "$dir/dl")")
    a+=("$(wall_seconds then_decode fetch_aria2 "$dir/r1.urls" "$dir/dl")")
  done
  PATCHER_BASE="$dir/install" "$tool" >/dev/null || { echo "the installation is not up to date" >&2; exit 1; }
  local om cm am fm dm mm transfer
  om=$(median "${o[@]}"); cm=$(median "${c[@]}"); am=$(median "${a[@]}"); fm=$(median "${f[@]}"); dm=$(median "${dd[@]}"); mm=$(median "${m[@]}")
  transfer=$fm
  [ "$2" = rate ] && transfer=$(awk -v b="$bytes" -v r="$rate" 'BEGIN {printf "%.3f", b / r}')
  awk -v n="$name" -v o="$om" -v c="$cm" -v a="$am" -v f="$fm" -v d="$dm" -v t="$transfer" -v r="$rtt" -v m="$mm" -v b="$bytes" 'BEGIN {
    floor = 4 * r / 1000 + (t > d ? t : d)
    printf "  %s: pellwick-patch %.2f s (%.1f MiB peak); curl+lbzip2 %.2f s; aria2c+lbzip2 %.2f s; %d bytes\n", n, o, m / 1024, c, a, b
    printf "  %s: floor %.2f s = 4 round trips + max(transfer %.2f s, lbzip2 -d -n2 %.2f s); curl alone %.2f s\n", n, floor, t, d, f
    printf "ratio %s/curl-then-lbzip2 = %.2f  (floor %.2f s)\n", n, o / c, floor
    printf "ratio %s/aria2-then-lbzip2 = %.2f  (floor %.2f s)\n", n, o / a, floor
    printf "ratio %s/floor = %.2f  (floor %.2f s)\n", n, o / floor, floor }'
}

# Fresh install, no cap: the documents and the mirror behind one proxy.
proxy "$docs_port"; docs_proxy=$proxy_pid
release r1 "https://$host/r1/"
measure_fresh fresh-install curl

# Update: v1 installed (and recorded) before each run, then v2 with 200 files changed.
downloads r2 r1 > "$dir/r2.urls"
o=(); c=(); a=(); f=(); dd=()
for _ in $(seq "$runs"); do
  release r1 "https://$host/r1/"; PATCHER_BASE="$dir/install" "$tool" >/dev/null
  release r2 "https://$host/r2/"
  o+=("$(wall_seconds ours "$dir/install")")
  f+=("$(wall_seconds fetch_curl "$dir/r2.urls" "$dir/dl")")
  dd+=("$(wall_seconds decode "$dir/dl")")
  c+=("$(wall_seconds then_decode fetch_curl "$dir/r2.urls" "$dir/dl")")
  a+=("$(wall_seconds then_decode fetch_aria2 "$dir/r2.urls" "$dir/dl")")
done
awk -v o="$(median "${o[@]}")" -v c="$(median "${c[@]}")" -v a="$(median "${a[@]}")" -v f="$(median "${f[@]}")" \
  -v d="$(median "${dd[@]}")" -v r="$rtt" -v n="$(wc -l < "$dir/r2.urls")" 'BEGIN {
  floor = 4 * r / 1000 + (f > d ? f : d)
  printf "  update (%d downloads): pellwick-patch %.2f s; curl+lbzip2 %.2f s; aria2c+lbzip2 %.2f s; curl alone %.2f s, lbzip2 %.2f s\n", n, o, c, a, f, d
  printf "ratio update-200-files/curl-then-lbzip2 = %.2f  (floor %.2f s)\n", o / c, floor
  printf "ratio update-200-files/floor = %.2f  (floor %.2f s)\n", o / floor, floor }'

# Fresh install at the cap: one link for everything.
stop_proxy "$docs_proxy"
proxy "$docs_port" --rate "$rate"; docs_proxy=$proxy_pid
release r1 "https://$host/r1/"
measure_fresh "fresh-install-${cap_mbit}Mbit" rate
stop_proxy "$docs_proxy"

# One 138 MB download, its connection reset once at 90 %: the documents through a proxy of their own,
# each mirror behind a proxy that counts what it relays.
proxy "$docs_port"; docs_proxy=$proxy_pid
downloads rbig > "$dir/rbig.local"
big=$(local_sizes "$dir/rbig.local" rbig)
sed "s|https://$host/|https://127.0.0.1:$m1_port/|" "$dir/rbig.local" > "$dir/rbig.urls"
reset_at=$(( big * 9 / 10 ))
answered() { awk '$1 == "answered" {print $2}' "$1"; }
reset_run() {  # NAME MIRRORS COMMAND...: prints "seconds bytes-at-all-mirrors outcome"
  local name=$1 mirrors=$2 start end outcome=ok
  shift 2
  proxy "$m1_port" --reset-after "$reset_at" --report "$dir/$name.m1"; local p1=$proxy_pid p2=""
  if [ "$mirrors" = 2 ]; then proxy "$m2_port" --report "$dir/$name.m2"; p2=$proxy_pid; fi
  rm -f "$dir/$name.m1" "$dir/$name.m2"
  start=$(date +%s.%N)
  "$@" >/dev/null 2>&1 || outcome=failed
  end=$(date +%s.%N)
  stop_proxy "$p1"; [ -z "$p2" ] || stop_proxy "$p2"
  # The proxies count the bytes of the wait_for_https probes too: a few hundred.
  echo "$(awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f", e - s}') $(( $(answered "$dir/$name.m1") + $( [ -f "$dir/$name.m2" ] && answered "$dir/$name.m2" || echo 0) )) $outcome"
}
release rbig "https://127.0.0.1:$m1_port/rbig/"
read -r t1 b1 r1out <<< "$(reset_run ours-1 1 ours "$dir/install-big" fresh)"
release rbig "https://127.0.0.1:$m1_port/rbig/" "https://127.0.0.1:$m2_port/rbig/"
read -r t2 b2 r2out <<< "$(reset_run ours-2 2 ours "$dir/install-big" fresh)"
read -r ta ba raout <<< "$(reset_run aria2 1 then_decode fetch_aria2 "$dir/rbig.urls" "$dir/dl-big")"
awk -v big="$big" -v t1="$t1" -v b1="$b1" -v o1="$r1out" -v t2="$t2" -v b2="$b2" -v o2="$r2out" -v ta="$ta" -v ba="$ba" -v oa="$raout" 'BEGIN {
  printf "  reset at 90 %% of %d bytes: pellwick-patch, 1 mirror: %s in %.2f s, %.3f x the bytes\n", big, o1, t1, b1 / big
  printf "  reset at 90 %%: pellwick-patch, 2 mirrors: %s in %.2f s, %.3f x the bytes; aria2c+lbzip2: %s in %.2f s, %.3f x\n", o2, t2, b2 / big, oa, ta, ba / big
  printf "ratio reset-download-1-mirror-bytes/size = %.3f  (%s; floor 1.000)\n", b1 / big, o1
  printf "ratio reset-download-2-mirrors-bytes/size = %.3f  (%s; floor 1.000)\n", b2 / big, o2
  printf "ratio reset-download-2-mirrors/aria2-then-lbzip2 = %.2f  (aria2c %.3f x the bytes)\n", t2 / ta, ba / big }'
echo "load average after: $(load_average)"
