#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The HEAD phase of a patcher's construction with 10,000 managed files (tiny, up to date): from the
# "Checking for the latest updates" status to the first progress line of pellwick-patch, against curl
# making the same 10,000 HEAD requests one after another over one kept-alive connection (goal: ratio <=
# 1.2). pellwick-patch sends them together over up to 16 connections; bench/up-to-date-check.sh measures
# that against curl doing the same, behind a network's round trip.
#
#   bench/head-requests.sh [files] [runs]
source "$(dirname "$0")/common.sh"
count=${1:-10000}; runs=${2:-3}
dir="$work/heads-$count"
make_ca
build_patch_tool
[ -f "$dir/serve/content/patchmanifest.txt" ] || python3 "$here/make-installation.py" "$dir" "$count" 1 verify
start_server "$dir/serve"
python3 - "$dir" "$host" <<'PY'
import json, sys
d, host = sys.argv[1:3]
manifest = json.load(open(d + "/serve/content/patchmanifest.txt"))
with open(d + "/heads.conf", "w") as f:
    for entry in manifest.values():
        f.write('url = "https://%s/%s"\noutput = "/dev/null"\n' % (host, entry["dl"]))
PY

# Seconds from the status sent before the first HEAD to the first progress line (the first file done).
head_phase() {
  PATCHER_BASE="$dir/install" "$tool" | while IFS= read -r line; do
    case "$line" in
      "Checking for the latest updates"*) start=$(date +%s.%N) ;;
      *"% Updated "*) end=$(date +%s.%N); awk -v s="$start" -v e="$end" 'BEGIN {printf "%.3f\n", e - s}'; cat >/dev/null; break ;;
    esac
  done
}
heads() { curl -s -I --http1.1 --cacert "$work/ca.pem" -K "$dir/heads.conf"; }

echo "load average before: $(load_average)   cpus: $(nproc)   files: $count"
o=(); c=()
for i in $(seq "$runs"); do
  o+=("$(head_phase)"); c+=("$(wall_seconds heads)")
done
om=$(median "${o[@]}"); cm=$(median "${c[@]}")
echo "runs: $runs (medians)   load average after: $(load_average)"
printf '  pellwick-patch HEAD phase            %7.3f s\n' "$om"
printf '  curl, %d HEADs on one connection  %7.3f s\n' "$count" "$cm"
awk -v o="$om" -v c="$cm" 'BEGIN {printf "  ratio pellwick-patch / curl = %.2f  (goal <= 1.20)\n", o / c}'
