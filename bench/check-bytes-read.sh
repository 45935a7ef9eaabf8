#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# What a check of an up-to-date installation reads (default 200 files, 1024 MiB), with no added latency
# (the mirror served directly on loopback):
#  - the first check with no records (.pkv-digests removed before each run), page cache warm:
#    pellwick-patch's wall time against its floor, `openssl dgst -sha1` over the files in 2 processes
#    plus curl making every HEAD over 16 kept-alive HTTP/1.1 connections;
#  - the bytes read by a check right after an up-to-date run (which leaves the records), and by
#    `pellwick-patch --verify`, which must read everything, when pellwick-patch has that option.
#
#   bench/check-bytes-read.sh [files] [MiB] [runs]
#
# The bytes are the process's rchar: whatever its read calls returned, socket and pipe reads included
# (the mirror list, the manifest, the HEAD answers), so the figure bounds the game files' bytes from
# above. Reads through a memory map are not counted: the --verify figure, which must reach the
# installation's size, shows that the files are read with read calls.
source "$(dirname "$0")/common.sh"
count=${1:-200}; mib=${2:-1024}; runs=${3:-3}
dir="$work/verify-$count-$mib"  # the installation bench/verify-installed.sh makes, shared with it
make_ca
build_patch_tool
[ -f "$dir/serve/content/patchmanifest.txt" ] || python3 "$here/make-installation.py" "$dir" "$count" "$mib" verify
start_server "$dir/serve"
find "$dir/install" -name '*.bin' -type f | sort > "$dir/files.txt"
write_heads_config "$dir" "https://$host/" "$dir/heads.conf"
size_mib=$(xargs stat -c %s < "$dir/files.txt" | awk '{s += $1} END {printf "%.1f", s / 1048576}')

cat $(cat "$dir/files.txt") > /dev/null  # warm the page cache
ours() { PATCHER_BASE="$dir/install" "$tool" "$@"; }
first_check() { rm -f "$dir/install/.pkv-digests"; ours; }
hashes() { hash_files "$dir/files.txt"; }
heads() { curl -s -f --no-progress-meter -I --http1.1 --parallel --parallel-max 16 --cacert "$work/ca.pem" -K "$dir/heads.conf"; }

# bytes_read [OPTIONS]: the rchar of one pellwick-patch run, taken from /proc/PID/io once the process
# has exited but before it is reaped (waitid with WNOWAIT): every thread's reads to the very end count,
# which polling the file while it runs would miss.
bytes_read() {
  PATCHER_BASE="$dir/install" python3 - "$tool" "$@" <<'PY'
import os, subprocess, sys
p = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
os.waitid(os.P_PID, p.pid, os.WEXITED | os.WNOWAIT)
with open("/proc/%d/io" % p.pid) as f:
    io = dict(line.split(": ") for line in f.read().splitlines())
if p.wait() != 0:
    sys.exit("pellwick-patch failed")
print(io["rchar"])
PY
}
mib_of() { awk -v b="$1" 'BEGIN {printf "%.2f", b / 1048576}'; }

ours > /dev/null || { echo "pellwick-patch failed" >&2; exit 1; }
echo "load average before: $(load_average)   cpus: $(nproc)   files: $count   MiB: $mib"
o=(); h=(); c=()
for i in $(seq "$runs"); do
  o+=("$(wall_seconds first_check)"); h+=("$(wall_seconds hashes)"); c+=("$(wall_seconds heads)")
done
ours > /dev/null  # an up-to-date run, which leaves the records
after=$(bytes_read)
verify=""
if "$tool" --help | grep -q -- '--verify'; then verify=$(bytes_read --verify); fi
om=$(median "${o[@]}"); hm=$(median "${h[@]}"); cm=$(median "${c[@]}")
echo "runs: $runs (medians)   load average after: $(load_average)"
printf '  pellwick-patch, first check (no records)     %7.3f s\n' "$om"
awk -v h="$hm" -v c="$cm" 'BEGIN {printf "  floor                                        %7.3f s\n", h + c}'
printf '    openssl dgst -sha1, 2 processes            %7.3f s\n' "$hm"
printf '    curl, %d HEADs over 16 connections        %7.3f s\n' "$count" "$cm"
printf '  installation                                 %s MiB in %d files\n' "$size_mib" "$count"
printf '  read by a check after an up-to-date run      %s MiB  (rchar, an upper bound of the game files read)\n' "$(mib_of "$after")"
if [ -n "$verify" ]; then
  printf '  read by pellwick-patch --verify              %s MiB\n' "$(mib_of "$verify")"
else
  echo "  pellwick-patch has no --verify option (see --help): its full verification was not measured"
fi
awk -v o="$om" -v h="$hm" -v c="$cm" -v a="$after" 'BEGIN {
  printf "ratio first-check/floor = %.2f\n", o / (h + c)
  printf "ratio bytes-read-after-up-to-date-run/1MiB = %.2f\n", a / 1048576 }'
