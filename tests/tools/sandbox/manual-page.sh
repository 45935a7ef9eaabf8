#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# pellwick-sandbox's manual page: it renders without a warning, carries the release date, and documents
# every option that --help lists.
set -u
exe=$1
manpage=$2
date=$3
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

help=$("$exe" --help) || fail "--help exits with $?"
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$manpage" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
grep -q "^\.TH PELLWICK-SANDBOX 1 \"$date\" " "$manpage" || fail "the manual page is not dated $date"
page=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -l "$manpage" 2>/dev/null | col -b)
options=$(grep -oE -- '^ +--[a-z-]+(, --[a-z-]+)?' <<<"$help" | grep -oE -- '--[a-z-]+' | sort -u)
[ "$(wc -l <<<"$options")" -ge 10 ] || fail "--help lists too few options: $options"
for option in $options; do
  grep -qE -- "^ +(-h, )?$option( |$)" <<<"$page" || fail "the manual page does not list $option"
done
for section in "EXIT STATUS" "CONTROL" "SEE ALSO"; do
  grep -q "^$section" <<<"$page" || fail "the manual page has no section $section"
done
[ "$failures" -eq 0 ] && echo "the manual page names every option of --help"
exit $((failures > 0))
