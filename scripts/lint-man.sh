#!/usr/bin/env bash
# Lints a man page: groff with every warning on, then mandoc -Tlint when
# mandoc is installed. Any warning fails.
# Usage: scripts/lint-man.sh PAGE [GROFF [MANDOC]]
set -euo pipefail

page=${1:?usage: lint-man.sh PAGE [GROFF [MANDOC]]}
groff=${2:-groff}
mandoc=${3:-$(command -v mandoc || true)}

warnings=$(LC_ALL=C.UTF-8 "$groff" -ww -man -Tutf8 "$page" 2>&1 >/dev/null) || {
  printf '%s\n' "$warnings" >&2
  echo "groff failed on $page" >&2
  exit 1
}
if [[ -n $warnings ]]; then
  printf '%s\n' "$warnings" >&2
  echo "groff warns about $page" >&2
  exit 1
fi
echo "groff: no warnings on $page"

if [[ -n $mandoc ]]; then
  "$mandoc" -Tlint -W style "$page"
  echo "mandoc: no warnings on $page"
else
  echo "mandoc not installed: skipped mandoc -Tlint"
fi
