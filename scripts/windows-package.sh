#!/usr/bin/env bash
# Packs a Windows build's kavro.exe, stripped of its symbol table (its traces
# read names and lines from the table in its image), with README.md, LICENSE
# and a SHA256SUMS file of the three into
# BUILD_DIR/kavro-<version>-windows-x86_64.zip, the same bytes on every run:
# a fixed order, every file time SOURCE_DATE_EPOCH (by default the last
# commit's time), fixed modes, no extra attributes (zip -X), and times read
# in UTC (a zip stores local times).
# Usage: scripts/windows-package.sh [BUILD_DIR]   (default build-windows;
#        kavro.exe must be built there)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build-windows}" && pwd)
fail() {
  echo "windows-package: $*" >&2
  exit 1
}

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
[[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
[[ -x $strip ]] || fail "no strip of the cross build in $build/CMakeCache.txt"
[[ -f $build/kavro.exe ]] || fail "no $build/kavro.exe: build it first (make windows)"
command -v zip >/dev/null || fail "zip is not installed (apt-get install zip)"

if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 0)
fi
# A zip time counts from 1980 in steps of two seconds.
epoch=$((SOURCE_DATE_EPOCH < 315532800 ? 315532800 : SOURCE_DATE_EPOCH))
epoch=$((epoch - epoch % 2))

stage=$(mktemp -d "${TMPDIR:-/tmp}/kavro-windows-package.XXXXXX")
trap 'rm -rf "$stage"' EXIT
files=(kavro.exe README.md LICENSE SHA256SUMS)
# SOURCE_DATE_EPOCH=0: strip writes no time into the header, as the link
# does not (--no-insert-timestamp).
SOURCE_DATE_EPOCH=0 "$strip" -o "$stage/kavro.exe" "$build/kavro.exe"
cp "$root/README.md" "$root/LICENSE" "$stage/"
(cd "$stage" && sha256sum kavro.exe README.md LICENSE >SHA256SUMS)
chmod 0755 "$stage/kavro.exe"
chmod 0644 "$stage/README.md" "$stage/LICENSE" "$stage/SHA256SUMS"
touch -d "@$epoch" "${files[@]/#/$stage/}"

zip_file=$build/kavro-$version-windows-x86_64.zip
rm -f "$zip_file"  # zip would update an existing archive
(cd "$stage" && TZ=UTC0 zip -X -D -q -9 "$zip_file" "${files[@]}")
echo "$zip_file"
