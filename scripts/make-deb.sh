#!/usr/bin/env bash
# Builds mossgate_<version>_<arch>.deb from a built binary: stages `make install-files` under
# /usr (the unit under /lib/systemd/system, as Debian 12 keeps them, and the three files the
# service reads in /etc/mossgate, which become conffiles), strips the binary, compresses the
# manual page and the changelog, adds the copyright file, README.Debian, the command and
# interop notes, the lintian override and the maintainer scripts of packaging/debian, and packs the tree with
# dpkg-deb. Offline and without root: the files are owned by root in the package whoever
# builds it. Reproducible: every time stamp is the date of the changelog's top entry
# (SOURCE_DATE_EPOCH, unless the caller set it), so one binary gives one package, byte for byte.
#
#   scripts/make-deb.sh BINARY OUTDIR     prints the path of the package it wrote
#   scripts/make-deb.sh --check-tools     exits 1, naming the package, when a tool is missing
set -euo pipefail

# Each tool `make deb` uses and the Debian package that has it.
check_tools() {
  local tool package
  while read -r tool package; do
    if ! command -v "$tool" >/dev/null 2>&1; then
      echo "make deb needs $tool: install the Debian package $package" >&2
      exit 1
    fi
  done <<'TOOLS'
cmake cmake
g++ g++
dpkg-buildflags dpkg-dev
dpkg-shlibdeps dpkg-dev
dpkg-parsechangelog dpkg-dev
dpkg-deb dpkg
strip binutils
gzip gzip
TOOLS
}

if [ "${1:-}" = --check-tools ] && [ $# -eq 1 ]; then
  check_tools
  exit 0
fi
if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY OUTDIR | $0 --check-tools" >&2
  exit 2
fi
check_tools
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="$(realpath "$1")"
mkdir -p "$2"
outdir="$(realpath "$2")"
cd "$root"

version="$(sed -n 's/^project(mossgate VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
arch="$(dpkg --print-architecture)"
changelog_version="$(dpkg-parsechangelog -l packaging/debian/changelog -S Version)"
if [ -z "$version" ] || [ "$version" != "$changelog_version" ]; then
  echo "make-deb: the version in CMakeLists.txt ($version) is not the one at the top of" \
    "packaging/debian/changelog ($changelog_version)" >&2
  exit 1
fi
export SOURCE_DATE_EPOCH="${SOURCE_DATE_EPOCH:-$(dpkg-parsechangelog -l packaging/debian/changelog -S Timestamp)}"

work="$(mktemp -d "${TMPDIR:-/tmp}/mossgate-deb-XXXXXX")"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
umask 022
make --no-print-directory -s install-files BINARY="$binary" DESTDIR="$stage" PREFIX=/usr \
  SYSCONFDIR=/etc UNITDIR=/lib/systemd/system

strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$stage/usr/sbin/mossgate"
gzip -9n "$stage/usr/share/man/man8/mossgate.8"
doc="$stage/usr/share/doc/mossgate"
install -d "$doc"
install -m 0644 packaging/debian/copyright packaging/debian/README.Debian docs/COMMANDS.md \
  docs/INTEROP.md "$doc/"
gzip -9nc packaging/debian/changelog >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"
install -d "$stage/usr/share/lintian/overrides"
install -m 0644 packaging/debian/lintian-overrides "$stage/usr/share/lintian/overrides/mossgate"

# The shared libraries the binary links, as dpkg-shlibdeps names them (nothing for a static
# one); it wants a debian/control to read, which only needs to name the package.
mkdir -p "$work/src/debian"
printf 'Source: mossgate\n\nPackage: mossgate\nArchitecture: any\n' >"$work/src/debian/control"
shlibs="$(cd "$work/src" && dpkg-shlibdeps -O -e"$stage/usr/sbin/mossgate" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')"
depends="adduser${shlibs:+, $shlibs}"
installed_size="$(du -sk --apparent-size "$stage" | cut -f1)"

install -d "$stage/DEBIAN"
sed -e "s|@VERSION@|$version|" -e "s|@ARCH@|$arch|" -e "s|@DEPENDS@|$depends|" \
  -e "s|@INSTALLED_SIZE@|$installed_size|" packaging/debian/control.in >"$stage/DEBIAN/control"
install -m 0755 packaging/debian/postinst packaging/debian/prerm packaging/debian/postrm \
  "$stage/DEBIAN/"
# The admin's edits of these survive upgrades; dpkg asks before replacing a changed one.
(cd "$stage" && find etc -type f -printf '/%p\n' | LC_ALL=C sort) >"$stage/DEBIAN/conffiles"
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | LC_ALL=C sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/conffiles" "$stage/DEBIAN/md5sums"
# No time stamp of this build ends up in the package: dpkg-deb takes SOURCE_DATE_EPOCH for its
# own members and keeps the files' times, which are set to it here.
find "$stage" -exec touch --no-dereference --date="@$SOURCE_DATE_EPOCH" {} +

deb="$outdir/mossgate_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
