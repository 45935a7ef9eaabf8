#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Verifying an up-to-date installation (default 300 files, 1024 MiB; page cache warm): pellwick-patch --verify's
# wall time against the limit for the same work, which is `openssl dgst -sha1` over the same files in 2
# parallel processes plus curl making the same HEAD requests over one kept-alive connection (goal:
# ratio <= 1.0).
#
#   bench/verify-installed.sh [files] [MiB] [runs]
source "$(dirname "$0")/common.sh"
count=${1:-300}; mib=${2:-1024}; runs=${3:-3}
dir="$work/verify-$count-$mib"
make_ca
build_patch_tool
[ -f "$dir/serve/content/patchmanifest.txt" ] || python3 "$here/make-installation.py" "$dir" "$count" "$mib" verify
start_server "$dir/serve"

find "$dir/install" -type f | sort > "$dir/files.txt"
python3 - "$dir" "$host" <<'PY'
import json, sys
d, host = sys.argv[1:3]
manifest = json.load(open(d + "/serve/content/patchmanifest.txt"))
with open(d + "/heads.conf", "w") as f:
    for entry in manifest.values():
        f.write('url = "https://%s/%s"\noutput = "/dev/null"\n' % (host, entry["dl"]))
PY
cat $(cat "$dir/files.txt") > /dev/null  # warm the page cache

per=$(( (count + 1) / 2 ))
hash_files() { xargs -P2 -n "$per" openssl dgst -sha1 < "$dir/files.txt"; }
heads() { curl -s -I --http1.1 --cacert "$work/ca.pem" -K "$dir/heads.conf"; }
ours() { PATCHER_BASE="$dir/install" "$tool" --verify; }  # every file read, whatever the digest records say

ours || { echo "pellwick-patch failed" >&2; exit 1; }
echo "load average before: $(load_average)   cpus: $(nproc)   files: $count   MiB: $mib"
o=(); h=(); c=()
for i in $(seq "$runs"); do
  o+=("$(wall_seconds ours)"); h+=("$(wall_seconds hash_files)"); c+=("$(wall_seconds heads)")
done
om=$(median "${o[@]}"); hm=$(median "${h[@]}"); cm=$(median "${c[@]}")
echo "runs: $runs (medians)   load average after: $(load_average)"
printf '  pellwick-patch (up to date)        %7.3f s\n' "$om"
printf '  openssl dgst -sha1, 2 processes    %7.3f s\n' "$hm"
printf '  curl, %d HEADs on one connection  %7.3f s\n' "$count" "$cm"
awk -v o="$om" -v h="$hm" -v c="$cm" 'BEGIN {printf "  ratio pellwick-patch / (openssl + curl) = %.2f  (goal <= 1.00)\n", o / (h + c)}'
