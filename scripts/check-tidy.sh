#!/usr/bin/env bash
# Runs clang-tidy with .clang-tidy over the program's sources and the unit
# tests, in parallel (run-clang-tidy), from a clang build folder's
# compile_commands.json. Any warning fails.
# Usage: scripts/check-tidy.sh [BUILD_DIR [FILE_REGEX]]
#   BUILD_DIR   default build-clang; configured with clang++ if it has no
#               compile_commands.json yet (nothing is built)
#   FILE_REGEX  default '/(src|tests/unit)/.*\.cpp$', e.g. '/src/io/'
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build-clang}
files=${2:-'/(src|tests/unit)/.*\.cpp$'}
jobs=${JOBS:-$(nproc)}

if [[ ! -f $build/compile_commands.json ]]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++ >/dev/null
fi

clang-tidy --version | head -2
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
run-clang-tidy -quiet -j "$jobs" -p "$build" "$files" >"$log" 2>&1 || status=$?
# run-clang-tidy always colours its output; plain text reads better in logs.
sed -i -e 's/\x1b\[[0-9;]*m//g' "$log"
grep -vE '^[0-9]+ warnings? (generated|treated as errors)\.$|^clang-tidy-[0-9]+ .* -p=' "$log" || true

if ((status)); then
  echo "check-tidy: warnings by file and check:" >&2
  grep -E '(warning|error): .*\[[a-z0-9.,-]+\]$' "$log" |
    sed -E "s#^$root/##; s#:[0-9]+:[0-9]+: (warning|error): .*\[([a-z0-9.-]+)(,-warnings-as-errors)?\]\$# \2#" |
    sort | uniq -c >&2 || true
  echo "check-tidy: clang-tidy failed (exit $status)" >&2
  exit 1
fi
echo "check-tidy: no warnings"
