#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# pellwick-publish's --help and manual page: every option is in both, and the page renders without a warning.
set -u
exe=$1
manpage=$2
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

help=$("$exe" --help) || fail "--help exits with $?"
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$manpage" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
page=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -l "$manpage" 2>/dev/null | col -b)

# The options the parser knows, and any other that --help shows.
options="--from --only --only-for --own-name --replace --jobs --max-memory --prune --yes --check --mirror-list --manifest"
options="$options --extra-ca --release-key --quick --sign --release-number --expires-in --dry-run --help --version"
options="$options $(grep -oE -- '^ +(-h, )?--[a-z-]+' <<<"$help" | grep -oE -- '--[a-z-]+' | tr '\n' ' ')"
options=$(tr ' ' '\n' <<<"$options" | sort -u)
for option in $options; do
  grep -qE -- "^ +(-h, )?$option( |$)" <<<"$help" || fail "--help does not list $option"
  grep -qE -- "^ +(-h, )?$option( |$)" <<<"$page" || fail "the manual page does not list $option"
done
for section in "EXIT STATUS" "SERVING A RELEASE" "SIGNED RELEASES" "WHAT PLAYERS GET" "SEE ALSO"; do
  grep -q "^$section" <<<"$page" || fail "the manual page has no section $section"
done
for fact in 'must end in "/"' "/api/mirrors" "/mirrors.txt" "/patches/" "PKVEngine64.exe" "File modes are not carried" \
            "stays on the disks" "patchmanifest.txt.sig" "PKV_RELEASE_KEYS" "openssl genpkey -algorithm ed25519"; do
  grep -qF -- "$fact" <<<"$(tr '\n' ' ' <<<"$page" | tr -s ' ')" || fail "the manual page does not say: $fact"
done
# Each option taking a value that --help names is one the parser takes (not refused as unknown).
for option in --from --only-for --own-name --jobs --max-memory --prune --check --mirror-list --manifest --extra-ca \
              --release-key --sign --release-number --expires-in; do
  out=$("$exe" "$option" 2>&1)
  grep -q "unknown option" <<<"$out" && fail "$option is unknown to the parser"
done

[ "$failures" -eq 0 ] && echo "the help and the manual page name every option"
exit $((failures > 0))
