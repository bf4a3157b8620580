#!/usr/bin/env bash
# Builds the Debian package twice with the same SOURCE_DATE_EPOCH and checks
# that the two are byte-identical, that it holds exactly the binary, the
# gzipped man page, the copyright file, the gzipped changelog and the lintian
# overrides, that its control fields are right, that lintian reports nothing
# but what the overrides declare, and that the binary it holds is the
# build's, stripped, with its line table, keeps its hardening
# (scripts/check-hardening.py), and runs.
# Usage: scripts/check-package.sh [BUILD_DIR [ARCH]]   (default build-pkg and
#        amd64; configured without tests or benchmarks if it has no
#        build.ninja yet). ARCH arm64: the aarch64 cross build, whose binary
#        runs under qemu-aarch64; riscv64: the riscv64 cross build, under
#        qemu-riscv64; armhf: the arm cross build, under qemu-arm.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
build=${1:-build-pkg}
arch=${2:-amd64}
case $arch in
  amd64) configure=() run=() ;;
  arm64) configure=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake) run=(qemu-aarch64) ;;
  riscv64) configure=(-DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux-gnu.cmake) run=(qemu-riscv64) ;;
  armhf) configure=(-DCMAKE_TOOLCHAIN_FILE=cmake/arm-linux-gnueabihf.cmake) run=(qemu-arm) ;;
  *) echo "check-package: no such architecture: $arch (amd64, arm64, riscv64 or armhf)" >&2; exit 2 ;;
esac
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 1)
fi
export SOURCE_DATE_EPOCH
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-package.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-package: $*" >&2
  exit 1
}

if [[ ! -f $build/build.ninja ]]; then
  cmake -S . -B "$build" -G Ninja -DKAVRO_TESTS=OFF -DKAVRO_BENCH=OFF "${configure[@]}" >/dev/null
fi
rm -f "$build"/kavro_*.deb
cmake --build "$build" --target package >/dev/null
debs=("$build"/kavro_*_"$arch".deb)
[[ ${#debs[@]} -eq 1 && -f ${debs[0]} ]] || fail "expected one kavro_*_$arch.deb in $build"
deb=${debs[0]}
cp "$deb" "$work/first.deb"

# A second run a moment later must give the same bytes.
sleep 1
cmake --build "$build" --target package >/dev/null
cmp "$work/first.deb" "$deb" ||
  fail "two package runs with SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH differ"
echo "check-package: $deb is reproducible (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"

echo "dpkg-deb -c $deb:"
dpkg-deb -c "$deb" | tee "$work/contents"
files=$(awk '$1 !~ /^d/ { print $NF }' "$work/contents" | sort | tr '\n' ' ')
expected="./usr/bin/kavro ./usr/share/doc/kavro/changelog.gz ./usr/share/doc/kavro/copyright "
expected+="./usr/share/lintian/overrides/kavro ./usr/share/man/man1/kavro.1.gz "
[[ $files == "$expected" ]] || fail "the package should hold exactly $expected, not: $files"

# Errors and warnings fail unless overridden. The first run shows the
# overrides with their reasons; the verdict comes from a run without them,
# because lintian counts shown overrides against --fail-on. (It also says
# that it runs as root in CI: nothing to act on.)
command -v lintian >/dev/null || fail "lintian is not installed (apt-get install lintian)"
echo "lintian --show-overrides $deb:"
lintian --show-overrides "$deb" 2>&1 | grep -v '^running with root privileges is not recommended!$' || true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 ||
  fail "lintian reports an error or warning that packaging/debian/lintian-overrides does not declare"

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == kavro ]] || fail "Package: $(field Package)"
[[ $(field Architecture) == "$arch" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Section) == utils ]] || fail "Section: $(field Section)"
[[ -n $(field Maintainer) ]] || fail "no Maintainer"
[[ -n $(field Description) ]] || fail "no Description"
[[ -z $(field Depends) && -z $(field Pre-Depends) ]] || fail "a static binary has no dependencies"

dpkg-deb -x "$deb" "$work/root"
gzip -t "$work/root/usr/share/man/man1/kavro.1.gz" || fail "the man page is no valid gzip file"
zcat "$work/root/usr/share/man/man1/kavro.1.gz" | cmp - docs/kavro.1 ||
  fail "the packaged man page is not docs/kavro.1"
zcat "$work/root/usr/share/doc/kavro/changelog.gz" | cmp - packaging/debian/changelog ||
  fail "the packaged changelog is not packaging/debian/changelog"
changelog_version=$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)
[[ $changelog_version == "$(field Version)" ]] ||
  fail "the changelog's latest entry is $changelog_version, the package is $(field Version)"
# The build's binary without its symbol table; the line table that its
# traces read stays in its image.
strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
[[ -x $strip ]] || fail "no strip in $build/CMakeCache.txt"
"$strip" -o "$work/stripped" "$build/kavro"
cmp "$work/root/usr/bin/kavro" "$work/stripped" ||
  fail "the packaged kavro is not the build's kavro, stripped"
# No data in an executable segment, no segment writable and executable;
# the stack protector in the build's binary (the packaged one has no
# symbols to show it by).
prefix=$(basename "$strip")
prefix=${prefix%strip}
python3 scripts/check-hardening.py --prefix "$prefix" "$work/root/usr/bin/kavro" ||
  fail "the packaged kavro lost its hardening"
python3 scripts/check-hardening.py --prefix "$prefix" --symbols "$build/kavro" ||
  fail "the build's kavro lost its hardening"
sections=$(LC_ALL=C readelf -SW "$work/root/usr/bin/kavro")
[[ $sections != *" .symtab "* ]] || fail "the packaged kavro has a symbol table"
[[ $sections == *" .kavro_lines "* ]] || fail "the packaged kavro has no line table (.kavro_lines)"
output=$("${run[@]}" "$work/root/usr/bin/kavro") || fail "the packaged kavro exited $?"
[[ $output =~ ^(GCC|CLANG):\ v[0-9]+\.[0-9]+\.[0-9]+,\ KAVRO:\ v[0-9.]+$'\n\n'TOTAL\ EXECUTION\ TIME:\  ]] ||
  fail "unexpected output from the packaged kavro: $output"
echo "check-package: $deb holds its files, lintian accepts it, and the binary runs"
