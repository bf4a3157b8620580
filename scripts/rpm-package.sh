#!/usr/bin/env bash
# Writes BUILD/kavro-<version>-1.<arch>.rpm from packaging/rpm/kavro.rpmspec:
# the build's kavro stripped by the build's strip (as the Debian package's,
# so its stack traces still read the line table in its image), the gzipped
# man page and the licence, the changes in the header's changelog. The
# header's build time and the file times come from SOURCE_DATE_EPOCH (by
# default the last commit's time), so two runs give the same bytes. The
# `rpm` target of a build folder runs it (cmake/Rpm.cmake, `make rpm`).
# Usage: scripts/rpm-package.sh BUILD_DIR VERSION ARCH STRIP
#        ARCH: x86_64, aarch64 or riscv64; STRIP: the build's strip.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
(($# == 4)) || { echo "usage: scripts/rpm-package.sh BUILD_DIR VERSION ARCH STRIP" >&2; exit 2; }
build=$(cd "$1" && pwd)
version=$2 arch=$3 strip=$4
command -v rpmbuild >/dev/null || { echo "rpm-package: rpmbuild is missing (apt-get install rpm)" >&2; exit 1; }
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git -C "$root" log -1 --format=%ct 2>/dev/null || echo 1)
fi
export SOURCE_DATE_EPOCH

# rpmbuild's folders, in the build folder: nothing outside it is written
# (no ~/rpmbuild, no ~/.rpmmacros read: HOME points there too).
top=$build/rpm
rm -rf "$top"
mkdir -p "$top/home" "$top/stage"
"$strip" -o "$top/stage/kavro" "$build/kavro"
HOME=$top/home rpmbuild -bb --quiet --target "$arch-linux" \
  --define "_topdir $top" \
  --define "kavro_version $version" \
  --define "kavro_binary $top/stage/kavro" \
  --define "kavro_source $root" \
  "$root/packaging/rpm/kavro.rpmspec"
name=kavro-$version-1.$arch.rpm
mv "$top/RPMS/$arch/$name" "$build/$name"
rm -rf "$top"
echo "rpm-package: $build/$name"
