#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The manifest's bytes on every launch, for a game of many files with long names in many scripts: the
# manifest as pellwick-publish writes it, plain and in each coding a web server may send (gzip at
# nginx's default level 1, at 6 and 9; brotli as the sandbox sends it; zstd), and what pellwick-patch
# received for it through the sandbox (bench/rtt-proxy.py counts the bytes, TLS included) against curl
# asking for the plain document over the same proxy. The goal is 0.25 MB a launch.
#
#   bench/manifest-bytes.sh [files] [build-dir]     (defaults: 3000, build/dev)
#
# The game: `files` files of 1 to 48 KiB, text-like, in 60 folders, named with spaces, accents,
# Cyrillic, Greek and Japanese; v2 changes 5 % of them, renames a folder, adds and drops 20; v3 is a
# hotfix of 3 files. Each version is published with pellwick-publish --from every older one, in the
# sandbox's layout (versions/vN, release/vN), and the sandbox serves v3.
usage="usage: bench/manifest-bytes.sh [files] [build-dir]"
case "${1:-3000}" in
  -h | --help) echo "$usage"; exit 0 ;;
  *[!0-9]* | "" | 0) echo "$usage" >&2; exit 2 ;;
esac
[ $# -le 2 ] || { echo "$usage" >&2; exit 2; }
source "$(dirname "$0")/common.sh"
count=${1:-3000}
build=${2:-$src/build/dev}
publish="$build/src/tools/publish/pellwick-publish"
patch="$build/src/tools/patch/pellwick-patch"
sandbox="$build/src/tools/sandbox/pellwick-sandbox"
for t in "$publish" "$patch" "$sandbox"; do
  [ -x "$t" ] || { echo "build $(basename "$t") first ($t)" >&2; exit 1; }
done
work="$work/manifest-$count"
mkdir -p "$work"

if [ ! -s "$work/release/v3/patchmanifest.txt" ]; then
  echo "making and publishing $count files in three versions (once)..."
  rm -rf "$work/versions" "$work/release"
  python3 - "$work/versions" "$count" <<'PY'
import os, random, shutil, sys
root, count = sys.argv[1], int(sys.argv[2])
rng = random.Random(2984)
words = ["Données de l'été", "Карта северного побережья", "Ελληνικά κείμενα", "日本語のテクスチャ",
         "Château fort", "Überschrift", "Набережная", "Σκηνή μάχης", "夜の港", "niveau à étages",
         "Mañana", "Дворец", "Θάλασσα", "城下町", "façade peinte"]
folders = ["%s/%s %02d" % (rng.choice(words), rng.choice(words), i) for i in range(60)]
vocabulary = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
              for _ in range(4000)]
def content(size):
    text = " ".join(rng.choice(vocabulary) for _ in range(size // 5 + 1)).encode()
    return text[: size // 2] + rng.randbytes(size - size // 2)
def write(tree, name, data):
    path = os.path.join(root, tree, name)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
files = {}
for i in range(count):
    name = "%s/%s %s %04d.%s" % (rng.choice(folders), rng.choice(words), rng.choice(words), i,
                                 rng.choice(["tex", "mdl", "snd", "lua", "pak"]))
    files[name] = content(rng.randint(1024, 48 * 1024))
v1 = dict(files)
v2 = dict(files)
for name in rng.sample(sorted(v2), count // 20):  # 5 %: a few bytes edited, so patches pay
    data = bytearray(v2[name])
    for _ in range(4):
        at = rng.randrange(len(data))
        data[at:at + 8] = rng.randbytes(8)
    v2[name] = bytes(data)
for name in rng.sample(sorted(v2), 20):
    del v2[name]
for i in range(20):
    v2["%s/added %s %d.tex" % (rng.choice(folders), rng.choice(words), i)] = content(rng.randint(1024, 8192))
renamed = folders[0]
for name in [n for n in v2 if n.startswith(renamed + "/")]:
    v2[name.replace(renamed, renamed + " renamed", 1)] = v2.pop(name)
v3 = dict(v2)
for name in rng.sample(sorted(v3), 3):
    v3[name] = v3[name][:-100] + rng.randbytes(100)
for tree, version in (("v1", v1), ("v2", v2), ("v3", v3)):
    for name, data in version.items():
        write(tree, name, data)
PY
  "$publish" --no-cache "$work/versions/v1" "$work/release/v1" >/dev/null
  "$publish" --no-cache --from "$work/versions/v1" "$work/versions/v2" "$work/release/v2" >/dev/null
  "$publish" --no-cache --from "$work/versions/v1" --from "$work/versions/v2" "$work/versions/v3" \
    "$work/release/v3" >/dev/null
fi

manifest="$work/release/v3/patchmanifest.txt"
python3 - "$manifest" <<'PY'
import json, sys
m = json.load(open(sys.argv[1], encoding="utf-8"))
entries = len(m)
patches = sum(len(e.get("patches", {})) for e in m.values())
names = sum(len(n.encode()) for n in m)
print("manifest: %d entries, %d patches, names %.1f bytes on average (UTF-8)" % (entries, patches, names / entries))
PY
plain=$(stat -c %s "$manifest")
# row LABEL BYTES
row() { awk -v l="$1" -v b="$2" -v p="$plain" 'BEGIN {printf "%-34s %9.1f KB  %5.3f of plain\n", l, b / 1000, b / p}'; }
row plain "$plain"
for level in 1 6 9; do row "gzip -$level" "$(gzip -c -"$level" "$manifest" | wc -c)"; done
for level in 3 19; do row "zstd -$level" "$(zstd -q -c -"$level" "$manifest" | wc -c)"; done

# Through the sandbox, serving v3 (httplib codes it as the client asks), behind a counting proxy.
state="$work/sandbox-state"
rm -rf "$state" "$work/install"
mkdir -p "$work/install"
"$sandbox" --state-dir "$state" --content-dir "$work" --base-port 0 --publish 3 >"$work/sandbox.log" 2>&1 &
started+=("$!")
for _ in $(seq 300); do [ -s "$state/ports.json" ] && break; sleep 0.1; done
port_of() { python3 -c "import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])" "$state/ports.json" "$1"; }
cdn=$(port_of cdn)
web=$(port_of web)
url="https://127.0.0.1:$cdn/content/patchmanifest.txt"
for coding in gzip br; do
  sent=$(curl -s --cacert "$state/ca.pem" -H "Accept-Encoding: $coding" -o /dev/null -w '%{size_download}' "$url")
  row "the sandbox, asked for $coding" "$sent"
done

# proxied CMD...: runs the command against a fresh proxy in front of the CDN; prints the bytes answered.
proxy_port=$(python3 -c "import socket; s=socket.socket(); s.bind(('127.0.0.1', 0)); print(s.getsockname()[1])")
proxied() {
  python3 "$here/rtt-proxy.py" "$proxy_port" "$cdn" 0 --report "$work/report" &
  local proxy=$!
  for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$proxy_port") 2>/dev/null && break; sleep 0.1; done
  "$@" >"$work/proxied.log" 2>&1 || { cat "$work/proxied.log" >&2; kill "$proxy"; exit 1; }
  kill "$proxy"
  wait "$proxy" || true
  awk '$1 == "answered" {print $2}' "$work/report"
}
front="https://127.0.0.1:$proxy_port/content/patchmanifest.txt"
asked_plain=$(proxied curl -s --cacert "$state/ca.pem" -o /dev/null "$front")
# A fresh installation: pellwick-patch fetches the manifest once (no release keys, so no .sig).
received=$(proxied "$patch" --base "$work/install" --manifest-url "$front" \
  --mirror-list-url "https://127.0.0.1:$web/api/mirrors" --extra-ca "$state/ca.pem")
row "curl, plain, via the proxy (TLS)" "$asked_plain"
row "pellwick-patch, via the proxy (TLS)" "$received"
echo "goal: 250.0 KB a launch; pellwick-patch received $(awk -v b="$received" 'BEGIN {printf "%.2f", b / 250000}') of it"
