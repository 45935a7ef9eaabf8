#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Every test command the README, CONTRIBUTING.md and docs/ give (`./test [PRESET] ARGS...` and
# `ctest --preset PRESET ARGS...`) selects at least one test of this build. A command with a placeholder
# (NAME) or without arguments (the whole suite) is not checked.
# Usage: documented-commands.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
src=$1
build=$2

status=0
checked=0
while IFS= read -r command; do
  read -ra words <<<"$command"
  if [ "${words[0]}" = ./test ]; then
    rest=("${words[@]:1}")
    [ ${#rest[@]} -gt 0 ] && [[ ${rest[0]} != -* ]] && rest=("${rest[@]:1}")
  else
    rest=("${words[@]:3}")
  fi
  [ ${#rest[@]} -eq 0 ] && continue
  [[ " ${rest[*]} " =~ \ (NAME|Name)\  ]] && continue
  count=$(cd "$build" && ctest -N "${rest[@]}" | sed -n 's/^Total Tests: //p')
  checked=$((checked + 1))
  if [ "${count:-0}" -eq 0 ]; then
    echo "selects no test: $command"
    status=1
  fi
done < <(grep -ohE '(\./test( [a-z0-9]+)?|ctest --preset [a-z0-9]+)( +-[^`|#]*)?' \
           "$src/README.md" "$src/CONTRIBUTING.md" "$src"/docs/*.md | sed 's/ *$//' | sort -u)
echo "$checked documented test commands checked"
exit "$status"
