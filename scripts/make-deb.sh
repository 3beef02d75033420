#!/usr/bin/env bash
# Builds mossgate_<version>_<arch>.deb from a built binary: stages `make install-files` under
# /usr (the unit under /lib/systemd/system, as Debian 12 keeps them), strips the binary,
# compresses the manual page and the changelog, adds the copyright file, README.Debian and
# the maintainer scripts of packaging/debian, and packs the tree with dpkg-deb. Offline and
# without root: the files are owned by root in the package whoever builds it.
#
#   scripts/make-deb.sh BINARY OUTDIR     prints the path of the package it wrote
set -euo pipefail

if [ $# -ne 2 ]; then
  echo "usage: $0 BINARY OUTDIR" >&2
  exit 2
fi
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
binary="$(realpath "$1")"
mkdir -p "$2"
outdir="$(realpath "$2")"
cd "$root"

version="$(sed -n 's/^project(mossgate VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
arch="$(dpkg --print-architecture)"
changelog_version="$(sed -n '1s/^mossgate (\([^)]*\)).*/\1/p' packaging/debian/changelog)"
if [ -z "$version" ] || [ "$version" != "$changelog_version" ]; then
  echo "make-deb: the version in CMakeLists.txt ($version) is not the one at the top of" \
    "packaging/debian/changelog ($changelog_version)" >&2
  exit 1
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/mossgate-deb-XXXXXX")"
trap 'rm -rf "$work"' EXIT
stage="$work/stage"
umask 022
make --no-print-directory -s install-files BINARY="$binary" DESTDIR="$stage" PREFIX=/usr \
  UNITDIR=/lib/systemd/system

strip --remove-section=.comment --remove-section=.note --strip-unneeded \
  "$stage/usr/sbin/mossgate"
gzip -9n "$stage/usr/share/man/man8/mossgate.8"
doc="$stage/usr/share/doc/mossgate"
install -d "$doc"
install -m 0644 packaging/debian/copyright packaging/debian/README.Debian "$doc/"
gzip -9nc packaging/debian/changelog >"$doc/changelog.gz"
chmod 0644 "$doc/changelog.gz"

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
(cd "$stage" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
  xargs -0 md5sum) >"$stage/DEBIAN/md5sums"
chmod 0644 "$stage/DEBIAN/control" "$stage/DEBIAN/md5sums"

deb="$outdir/mossgate_${version}_${arch}.deb"
dpkg-deb --root-owner-group -Zxz --build "$stage" "$deb" >/dev/null
echo "$deb"
