#!/usr/bin/env bash
# Builds the Windows zip (scripts/windows-package.sh) from two cross builds
# in two folders, a moment apart, and checks that the two are byte-identical;
# that the zip holds exactly kavro.exe, README.md, LICENSE and SHA256SUMS in
# that order, all with the time of SOURCE_DATE_EPOCH; that the sums match;
# that kavro.exe is the build's without its symbol table, its line table
# kept, and keeps its hardening (scripts/check-hardening.py); and that it carries the version information and the application
# manifest with every supported Windows version.
# Usage: scripts/check-windows-package.sh [BUILD_DIR]   (default
#        build-windows-pkg; configured without tests if it has no build.ninja)
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build-windows-pkg}
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 0)
fi
export SOURCE_DATE_EPOCH
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-windows-check.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-windows-package: $*" >&2
  exit 1
}
for tool in zip unzip x86_64-w64-mingw32-windres x86_64-w64-mingw32-strip x86_64-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || fail "$tool is not installed"
done

# Cross-builds kavro.exe in $1 and packs it; prints the zip's path.
package() {
  local folder=$1
  if [[ ! -f $folder/build.ninja ]]; then
    cmake -S . -B "$folder" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
      -DKAVRO_TESTS=OFF >"$work/configure.log" 2>&1 || { cat "$work/configure.log" >&2; return 1; }
  fi
  cmake --build "$folder" --target kavro >"$work/build.log" 2>&1 || { cat "$work/build.log" >&2; return 1; }
  scripts/windows-package.sh "$folder"
}

zip_file=$(package "$build")
sleep 1
second=$(package "$work/second-build")
cmp "$zip_file" "$second" ||
  fail "the zips of two builds with SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH differ"
echo "check-windows-package: $zip_file is reproducible (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"

unzip -Z "$zip_file"
entries=$(unzip -Z1 "$zip_file" | tr '\n' ' ')
[[ $entries == "kavro.exe README.md LICENSE SHA256SUMS " ]] ||
  fail "the zip should hold kavro.exe README.md LICENSE SHA256SUMS in this order, not: $entries"
epoch=$((SOURCE_DATE_EPOCH < 315532800 ? 315532800 : SOURCE_DATE_EPOCH))
time=$(TZ=UTC0 date -d "@$((epoch - epoch % 2))" +%Y%m%d.%H%M%S)
while read -r name stamp; do
  [[ $stamp == "$time" ]] || fail "$name has the time $stamp, not $time"
done < <(unzip -ZT "$zip_file" | awk 'NF >= 8 && $1 ~ /^[-d]/ { print $NF, $(NF - 1) }')

unzip -q "$zip_file" -d "$work/unpacked"
(cd "$work/unpacked" && sha256sum --check --strict SHA256SUMS) || fail "SHA256SUMS does not match"
cmp "$work/unpacked/README.md" README.md || fail "the zip's README.md is not the repository's"
cmp "$work/unpacked/LICENSE" LICENSE || fail "the zip's LICENSE is not the repository's"
# The build's kavro.exe without its symbol table, its line table kept.
SOURCE_DATE_EPOCH=0 x86_64-w64-mingw32-strip -o "$work/stripped.exe" "$build/kavro.exe"
cmp "$work/unpacked/kavro.exe" "$work/stripped.exe" ||
  fail "the zip's kavro.exe is not the build's, stripped"
x86_64-w64-mingw32-objdump -t "$work/unpacked/kavro.exe" | grep -qx 'no symbols' ||
  fail "the zip's kavro.exe has a symbol table"
x86_64-w64-mingw32-objdump -h "$work/unpacked/kavro.exe" | grep -q ' \.kvlines ' ||
  fail "the zip's kavro.exe has no line table (.kvlines)"
# A random image base and no data executed, in the shipped one; the stack
# protector, in the build's (the shipped one has no symbols to show it by).
python3 scripts/check-hardening.py --prefix x86_64-w64-mingw32- "$work/unpacked/kavro.exe" ||
  fail "the zip's kavro.exe lost its hardening"
python3 scripts/check-hardening.py --prefix x86_64-w64-mingw32- --symbols "$build/kavro.exe" ||
  fail "the build's kavro.exe lost its hardening"

# The resources as windres reads them back from the executable.
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
x86_64-w64-mingw32-windres -i "$work/unpacked/kavro.exe" -O rc >"$work/resources.rc" ||
  fail "windres cannot read the resources of kavro.exe"
expect() {
  grep -qF -- "$1" "$work/resources.rc" || fail "kavro.exe's resources lack: $1"
}
expect " FILEVERSION ${version//./, }, 0"
expect " PRODUCTVERSION ${version//./, }, 0"
expect "VALUE \"ProductName\", \"KAVRO\""
expect "VALUE \"ProductVersion\", \"$version\""
expect "VALUE \"FileVersion\", \"$version\""
expect "1 24 /* RT_MANIFEST */"
# Windows Vista, 7, 8, 8.1, and 10 and 11.
for os in e2011457-1546-43c5-a5fe-008deee3d3f0 35138b9a-5d96-4fbd-8e2d-a2440225f93a \
  4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38 1f676c76-80e1-4239-95bb-83d0f6d0da78 \
  8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a; do
  expect "<supportedOS Id=\"\"{$os}\"\"/>"
done
echo "check-windows-package: $zip_file holds its four files, and kavro.exe its version and manifest"
