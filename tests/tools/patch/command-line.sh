#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# pellwick-patch as an operator meets it: help, version, wrong usage, no or a bad installation
# directory (all decided before any network request), and its manual page.
# Usage: command-line.sh TOOL MANPAGE
set -u
tool=$(realpath "$1") manpage=$(realpath "$2")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# run ARGS...: sets $status, $out, $err; the working directory is $work/cwd with PATCHER_BASE unset.
run() {
  mkdir -p "$work/cwd"
  (cd "$work/cwd" && env -u PATCHER_BASE timeout 20 "$tool" "$@" >"$work/out" 2>"$work/err")
  status=$? out=$(cat "$work/out") err=$(cat "$work/err")
}

expect() {  # expect WHAT STATUS STDOUT-PATTERN STDERR-PATTERN
  [ "$status" -eq "$2" ] || fail "$1: exit status $status, not $2 (stderr: $err)"
  [[ "$out" =~ $3 ]] || fail "$1: standard output does not match '$3': $out"
  [[ "$err" =~ $4 ]] || fail "$1: standard error does not match '$4': $err"
}

for option in --help -h; do
  run "$option"
  expect "$option" 0 '^Usage: pellwick-patch .*--base DIR.*--verbose.*--version.*Exit status' '^$'
done
run --version
expect --version 0 '^pellwick-patch [0-9]+\.[0-9]+\.[0-9]+
Patch manifest: +https://[^ ]+/content/patchmanifest\.txt
Mirror list from: +https://[^ ]+/api/mirrors
 +https://[^ ]+/mirrors\.txt
 +https://[^ ]+/patches/
Extra CA file: +[^ ]+
Release keys: +(none \(releases are not checked\)|MCowBQYDK2VwAyEA[A-Za-z0-9+/]{43}=(
 +MCowBQYDK2VwAyEA[A-Za-z0-9+/]{43}=)*)$' '^$'
run --manifest-url cdn.example/m.txt
expect "--manifest-url without a scheme" 2 '^$' "needs an https:// or http:// URL"
run --base "$work" --extra-ca "$work/no such ca.pem"
expect "a missing extra CA file" 1 '^$' "--extra-ca $work/no such ca.pem: no such file"
# A release key that is no Ed25519 public key is refused before anything else, saying why.
openssl genpkey -algorithm ed25519 -out "$work/release key.pem" 2>/dev/null
openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:1024 2>/dev/null | openssl pkey -pubout -out "$work/rsa.pub" 2>/dev/null
run --base "$work" --release-key "$work/no such key.pem"
expect "a missing release key" 1 '^$' "release key $work/no such key.pem: no such file"
run --base "$work" --release-key "$work/release key.pem"
expect "a private key as release key" 1 '^$' "holds a private key; give its public key \(openssl pkey -in KEY -pubout\)"
run --base "$work" --release-key "$work/rsa.pub"
expect "an RSA release key" 1 '^$' "release key $work/rsa.pub: the key is RSA, not Ed25519"
run --base "$work" --release-key
expect "--release-key without a file" 2 '^$' "option --release-key needs a file"
[ ! -e "$work/logs_launcher" ] || fail "a refused release key still opened a run log in $work"
run --bogus
expect --bogus 2 '^$' "unknown option --bogus.*Usage: pellwick-patch"
run extra
expect "a stray argument" 2 '^$' "unexpected argument extra"
run --base
expect "--base without a directory" 2 '^$' "needs a directory"

# Without an installation directory nothing is written, least of all in the current directory.
echo "the operator's own readme" > "$work/cwd/readme.txt"
run
expect "no installation directory" 2 '^$' "no installation directory: give --base DIR or set PATCHER_BASE"
[ "$(ls -A "$work/cwd")" = "readme.txt" ] || fail "files were made in the current directory: $(ls -A "$work/cwd")"
[ "$(cat "$work/cwd/readme.txt")" = "the operator's own readme" ] || fail "readme.txt was changed"

run --base "$work/no such dir/Jürgen"
expect "a missing installation directory" 1 '^$' "the installation directory $work/no such dir/Jürgen does not exist"
echo x > "$work/a file"
run --base="$work/a file"
expect "a file as installation directory" 1 '^$' "is not a directory"
if [ "$(id -u)" != 0 ]; then
  mkdir "$work/read only"; chmod 555 "$work/read only"
  run --base "$work/read only"
  expect "a read-only installation directory" 1 '^$' "is not writable"
fi

# The manual page: renders without a warning and documents every option of --help.
warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$manpage" 2>&1)
[ -z "$warnings" ] || fail "groff warns about the manual page: $warnings"
page=$(LC_ALL=C.UTF-8 MANWIDTH=100 man -l "$manpage" 2>/dev/null | col -b)
for option in --base --verify --manifest-url --mirror-list-url --extra-ca --release-key --verbose --help --version \
              PATCHER_BASE .pkv-release "EXIT STATUS"; do
  grep -q -- "$option" <<<"$page" || fail "the manual page does not mention $option"
done

[ "$failures" -eq 0 ] && echo "all command-line cases pass"
exit $((failures > 0))
