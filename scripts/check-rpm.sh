#!/usr/bin/env bash
# Builds the RPM package of each processor twice with the same
# SOURCE_DATE_EPOCH and checks that the two are byte-identical, that it
# holds exactly the binary, the gzipped man page and the licence with their
# modes, that its header is right (name, the project's version, the
# processor, its build time SOURCE_DATE_EPOCH and its fixed build host, no
# dependencies, a changelog entry for each release of
# packaging/debian/changelog), that the binary it holds is the build's,
# stripped, with its line table, and for that processor, that rpmlint
# reports nothing but the choices packaging/rpm/rpmlint.toml declares, and
# that it installs into a scratch root, runs from there (the cross ones
# under qemu-user) and is removed without a trace.
# Usage: scripts/check-rpm.sh [ARCH...]   ARCH: x86_64, aarch64 or riscv64
#        (default all three), each built in build-rpm-ARCH (configured
#        without tests or benchmarks if it has no build.ninja yet).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
arches=("$@")
((${#arches[@]})) || arches=(x86_64 aarch64 riscv64)
if [[ -z ${SOURCE_DATE_EPOCH:-} ]]; then
  SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || echo 1)
fi
export SOURCE_DATE_EPOCH
work=$(mktemp -d "${TMPDIR:-/tmp}/kavro-rpm.XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() {
  echo "check-rpm: $*" >&2
  exit 1
}
for tool in rpm rpmbuild rpm2cpio rpmlint cpio; do
  command -v "$tool" >/dev/null || fail "$tool is not installed (apt-get install rpm rpm2cpio rpmlint cpio)"
done

# Debian's rpm warns at each install and removal that dpkg, not rpm, manages
# the system: here rpm manages the scratch root alone.
scratch_rpm() {
  rpm --root "$scratch" --dbpath /var/lib/rpm "$@" 2> >(grep -v -e '^rpm: RPM should not be used directly' \
    -e '^rpm: However assuming you know what you are doing' >&2)
}

# The releases of packaging/debian/changelog, newest first: "version date".
debian_releases=$(dpkg-parsechangelog -l packaging/debian/changelog --all --format rfc822 |
  awk '/^Version: / { version = $2 } /^Date: / { sub(/^Date: /, ""); print version " " $0 }' |
  while read -r version date; do echo "$version-1 $(LC_ALL=C date -u -d "$date" '+%a %b %d %Y')"; done)

check_arch() {
  local arch=$1 configure=() run=() machine
  case $arch in
    x86_64) machine="Advanced Micro Devices X86-64" ;;
    aarch64) configure=(-DCMAKE_TOOLCHAIN_FILE=cmake/aarch64-linux-gnu.cmake) run=(qemu-aarch64)
      machine=AArch64 ;;
    riscv64) configure=(-DCMAKE_TOOLCHAIN_FILE=cmake/riscv64-linux-gnu.cmake) run=(qemu-riscv64)
      machine=RISC-V ;;
    *) echo "check-rpm: no such architecture: $arch (x86_64, aarch64 or riscv64)" >&2; exit 2 ;;
  esac
  local build=build-rpm-$arch
  if [[ ! -f $build/build.ninja ]]; then
    cmake -S . -B "$build" -G Ninja -DKAVRO_TESTS=OFF -DKAVRO_BENCH=OFF "${configure[@]}" >/dev/null
  fi
  local version
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  [[ -n $version ]] || fail "no project version in $build/CMakeCache.txt"
  local package=$build/kavro-$version-1.$arch.rpm
  rm -f "$build"/kavro-*.rpm
  cmake --build "$build" --target rpm >/dev/null
  [[ -f $package ]] || fail "no $package: $(ls "$build"/kavro-*.rpm 2>/dev/null || echo none was written)"
  cp "$package" "$work/first.rpm"

  # A second run a moment later must give the same bytes; if not, the
  # header fields and the files that differ say why.
  sleep 1
  cmake --build "$build" --target rpm >/dev/null
  if ! cmp -s "$work/first.rpm" "$package"; then
    local query='%{BUILDTIME} %{BUILDHOST} %{SIZE} %{SIGMD5}\n[%{FILENAMES} %{FILEMTIMES} %{FILEDIGESTS}\n]'
    diff <(rpm -qp --qf "$query" "$work/first.rpm") <(rpm -qp --qf "$query" "$package") >&2 || true
    fail "two package runs with SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH differ"
  fi
  echo "check-rpm: $package is reproducible (SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH)"

  echo "rpm -qp --dump $package:"
  rpm -qp --dump "$package" | tee "$work/dump"
  local files
  files=$(awk '{ print $1, $5, $6, $7 }' "$work/dump" | LC_ALL=C sort | tr '\n' ' ')
  local expected="/usr/bin/kavro 0100755 root root "
  expected+="/usr/share/licenses/kavro 040755 root root "
  expected+="/usr/share/licenses/kavro/LICENSE 0100644 root root "
  expected+="/usr/share/man/man1/kavro.1.gz 0100644 root root "
  [[ $files == "$expected" ]] || fail "the package should hold exactly $expected, not: $files"
  awk -v epoch="$SOURCE_DATE_EPOCH" '$3 > epoch { exit 1 }' "$work/dump" ||
    fail "a file of the package is newer than SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"

  header() { rpm -qp --qf "%{$1}" "$package"; }
  [[ $(header NAME) == kavro ]] || fail "Name: $(header NAME)"
  [[ $(header VERSION) == "$version" ]] || fail "Version: $(header VERSION), the project's is $version"
  [[ $(header ARCH) == "$arch" ]] || fail "Architecture: $(header ARCH), not $arch"
  [[ $(header LICENSE) == MIT ]] || fail "License: $(header LICENSE)"
  [[ $(header BUILDTIME) == "$SOURCE_DATE_EPOCH" ]] ||
    fail "Build time: $(header BUILDTIME), not SOURCE_DATE_EPOCH=$SOURCE_DATE_EPOCH"
  [[ $(header BUILDHOST) == kavro.build ]] || fail "Build host: $(header BUILDHOST), not kavro.build"
  local requires
  requires=$(rpm -qp --requires "$package" | grep -v '^rpmlib(' || true)
  [[ -z $requires ]] || fail "a static binary has no dependencies, not: $requires"
  local releases
  releases=$(rpm -qp --qf '[%{CHANGELOGNAME}\t%{CHANGELOGTIME:day}\n]' "$package" |
    sed 's/^.* - \([^ \t]*\)\t/\1 /')
  [[ $releases == "$debian_releases" ]] ||
    fail "the changelog's releases are ${releases//$'\n'/; }, packaging/debian/changelog's ${debian_releases//$'\n'/; }"
  [[ $(head -1 <<<"$releases") == "$version-1 "* ]] ||
    fail "the changelog's latest entry is $(head -1 <<<"$releases"), the package is $version-1"

  mkdir -p "$work/unpacked"
  (cd "$work/unpacked" && rpm2cpio "$root/$package" | cpio -idm --quiet)
  local unpacked=$work/unpacked
  zcat "$unpacked/usr/share/man/man1/kavro.1.gz" | cmp - docs/kavro.1 ||
    fail "the packaged man page is not docs/kavro.1"
  cmp "$unpacked/usr/share/licenses/kavro/LICENSE" LICENSE || fail "the packaged licence is not LICENSE"
  # The build's binary without its symbol table, as the Debian package's;
  # the line table that its traces read stays in its image.
  local strip
  strip=$(sed -n 's/^CMAKE_STRIP:FILEPATH=//p' "$build/CMakeCache.txt")
  [[ -x $strip ]] || fail "no strip in $build/CMakeCache.txt"
  "$strip" -o "$work/stripped" "$build/kavro"
  cmp "$unpacked/usr/bin/kavro" "$work/stripped" || fail "the packaged kavro is not the build's kavro, stripped"
  local sections
  sections=$(LC_ALL=C readelf -SW "$unpacked/usr/bin/kavro")
  [[ $sections != *" .symtab "* ]] || fail "the packaged kavro has a symbol table"
  [[ $sections == *" .kavro_lines "* ]] || fail "the packaged kavro has no line table (.kavro_lines)"
  local binary_machine
  binary_machine=$(LC_ALL=C readelf -h "$unpacked/usr/bin/kavro" | sed -n 's/^ *Machine: *//p')
  [[ $binary_machine == "$machine" ]] || fail "the packaged kavro is for $binary_machine, not $arch ($machine)"
  rm -rf "$work/unpacked"

  # Errors and warnings fail (-s) unless a filter of rpmlint.toml declares
  # them. (It also says when it runs as root: nothing to act on.)
  echo "rpmlint -c packaging/rpm/rpmlint.toml $package:"
  rpmlint -s -c packaging/rpm/rpmlint.toml "$package" >"$work/rpmlint" 2>&1 || {
    cat "$work/rpmlint"
    fail "rpmlint reports an error or warning that packaging/rpm/rpmlint.toml does not declare"
  }
  grep -E ' (E|W): |packages and' "$work/rpmlint" || true

  # Installed into a scratch root of its own (its own database; the cross
  # packages are for another processor than the host's), run from there,
  # and removed.
  local scratch=$work/root
  mkdir -p "$scratch"
  scratch_rpm --initdb
  local install=(-i --nodeps)
  [[ $arch == "$(uname -m)" ]] || install+=(--ignorearch)
  scratch_rpm "${install[@]}" "$package" || fail "rpm -i into a scratch root failed"
  scratch_rpm -V kavro || fail "rpm -V: the installed files are not the package's"
  local output
  output=$("${run[@]}" "$scratch/usr/bin/kavro") || fail "the installed kavro exited $?"
  local banner="^(GCC|CLANG): v[0-9]+\\.[0-9]+\\.[0-9]+, KAVRO: v${version//./\\.}"$'\n\n'"TOTAL EXECUTION TIME: "
  [[ $output =~ $banner ]] ||
    fail "unexpected output from the installed kavro: $output"
  scratch_rpm -e kavro || fail "rpm -e kavro failed"
  local left
  left=$(cd "$scratch" && find . -path ./var/lib/rpm -prune -o -type f -print)
  [[ -z $left && ! -e $scratch/usr/share/licenses/kavro ]] ||
    fail "rpm -e left files behind: $left $(cd "$scratch" && find . -path './usr/share/licenses/*')"
  ! scratch_rpm -q kavro >/dev/null || fail "kavro is still installed after rpm -e"
  rm -rf "$scratch"
  echo "check-rpm: $package holds its files, rpmlint accepts it, and it installs, runs and is removed"
}

for arch in "${arches[@]}"; do
  check_arch "$arch"
done
