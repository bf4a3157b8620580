#!/usr/bin/env bash
# Checks that C++ files follow .clang-format, changing nothing. With no
# arguments: every C++ file of the repository (src, tests, bench). Lists the
# files that clang-format would change and fails if there are any.
# Usage: scripts/check-format.sh [FILE...]
#   CLANG_FORMAT=clang-format-14 scripts/check-format.sh src/io/*.cpp
#   Apply: clang-format -i FILE...
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
clang_format=${CLANG_FORMAT:-clang-format}

if (($#)); then
  files=("$@")
elif git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -t files < <(git ls-files --cached --others --exclude-standard -- \
    '*.cpp' '*.hpp' '*.h' '*.cc' | sort -u | while IFS= read -r f; do
      if [[ -f $f ]]; then echo "$f"; fi
    done)
else
  mapfile -t files < <(find src tests bench -type f \( -name '*.cpp' -o -name '*.hpp' \) | sort)
fi

"$clang_format" --version
changed=()
for file in "${files[@]}"; do
  if ! "$clang_format" --dry-run --Werror "$file" 2>/dev/null; then
    changed+=("$file")
  fi
done

if ((${#changed[@]})); then
  echo "check-format: clang-format would change ${#changed[@]} of ${#files[@]} files:" >&2
  printf '  %s\n' "${changed[@]}" >&2
  echo "Apply with: $clang_format -i FILE..." >&2
  exit 1
fi
echo "check-format: ${#files[@]} files follow .clang-format"
