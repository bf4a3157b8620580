#!/usr/bin/env bash
# Builds kavro twice, from two copies of the source tree in different
# folders with build folders of different names, and checks that the two
# binaries are byte-identical.
# Usage: scripts/check-reproducible.sh [extra CMake arguments...]
#   e.g. scripts/check-reproducible.sh -DCMAKE_CXX_COMPILER=clang++
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-repro.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The tree as the repository sees it: tracked and new files, nothing ignored
# (build folders). Without git, everything but .git and build*.
copy_tree() {
  local to=$1
  mkdir -p "$to"
  if git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    local file
    git -C "$root" ls-files -z --cached --others --exclude-standard |
      while IFS= read -r -d '' file; do
        if [[ -e $root/$file ]]; then printf '%s\0' "$file"; fi  # not deleted ones
      done | tar -C "$root" --null -T - -cf - | tar -C "$to" -xf -
  else
    tar -C "$root" --exclude=./.git --exclude='./build*' -cf - . | tar -C "$to" -xf -
  fi
}

build() {
  local source=$1 build=$2
  shift 2
  cmake -S "$source" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DKAVRO_TESTS=OFF -DKAVRO_BENCH=OFF "$@" >"$build.log" 2>&1 &&
    cmake --build "$build" --target kavro >>"$build.log" 2>&1 || {
      cat "$build.log" >&2
      echo "check-reproducible: the build in $build failed" >&2
      return 1
    }
}

first_source=$work/one/kavro
second_source=$work/second-copy/elsewhere/src-tree
copy_tree "$first_source"
copy_tree "$second_source"
build "$first_source" "$work/one/build" "$@"
build "$second_source" "$work/second-copy/out-of-tree-build" "$@"

first=$work/one/build/kavro
second=$work/second-copy/out-of-tree-build/kavro
sha256sum "$first" "$second"
if cmp -s "$first" "$second"; then
  echo "check-reproducible: the two kavro binaries are byte-identical"
else
  echo "check-reproducible: the two kavro binaries differ:" >&2
  cmp -l "$first" "$second" | head -20 >&2 || true
  exit 1
fi
