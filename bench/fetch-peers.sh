#!/usr/bin/env bash
# Fetches the peer IRC servers of the benchmarks (ngircd, inspircd, ircd-hybrid) from Debian's
# archive with apt-get download and unpacks each under bench/.peers/<name> with dpkg-deb -x:
# nothing is installed as a service and nothing outside bench/.peers is touched. Shared libraries
# a peer lacks on this machine (ldd says "not found") are downloaded and unpacked the same way
# into bench/.peers/lib, which the run scripts put on LD_LIBRARY_PATH. Idempotent: a peer already
# unpacked is left alone. A peer that cannot be fetched is reported and skipped; the script still
# exits 0 so that the benchmark run reports it as missing instead of failing.
set -uo pipefail

BENCH_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
PEERS="${BENCH_PEERS_DIR:-$BENCH_DIR/.peers}"
DEBS="$PEERS/debs"
LIBROOT="$PEERS/lib"
mkdir -p "$DEBS" "$LIBROOT"
# apt-get download runs as _apt when it can; let it write here.
chmod 0777 "$DEBS" 2>/dev/null || true

log() { echo "fetch-peers: $*" >&2; }

APT_UPDATED=0
apt_update_once() {
  if [ "$APT_UPDATED" = 0 ]; then
    APT_UPDATED=1
    apt-get update -qq >/dev/null 2>&1 || log "apt-get update failed (offline?)"
  fi
}

# download PKG: leaves PKG's .deb in $DEBS; 0 on success.
download() {
  local pkg="$1"
  if compgen -G "$DEBS/${pkg}_*.deb" >/dev/null; then return 0; fi
  (cd "$DEBS" && apt-get download -qq "$pkg" >/dev/null 2>&1) && return 0
  apt_update_once
  (cd "$DEBS" && apt-get download -qq "$pkg" >/dev/null 2>&1)
}

deb_of() { compgen -G "$DEBS/${1}_*.deb" | head -n 1; }

# name package binary-path-inside-the-package
PEER_LIST=(
  "ngircd ngircd usr/sbin/ngircd"
  "inspircd inspircd usr/sbin/inspircd"
  "ircd-hybrid ircd-hybrid usr/sbin/ircd-hybrid"
)

# Debian package of a shared library, from its soname; the table covers what differs from
# Debian's naming rule (libfoo.so.N is in libfooN).
package_of_soname() {
  case "$1" in
    libltdl.so.7) echo libltdl7 ;;
    libident.so.0) echo libident ;;
    libpam.so.0) echo libpam0g ;;
    libz.so.1) echo zlib1g ;;
    libcrypt.so.1) echo libcrypt1 ;;
    libgnutls.so.30) echo libgnutls30 ;;
    libstdc++.so.6) echo libstdc++6 ;;
    libgcc_s.so.1) echo libgcc-s1 ;;
    *)
      local base="${1%%.so.*}" version="${1##*.so.}"
      if [[ "$base" =~ [0-9]$ ]]; then echo "${base}-${version}"; else echo "${base}${version}"; fi
      ;;
  esac
}

lib_path() {
  find "$LIBROOT" -type d \( -name 'x86_64-linux-gnu' -o -name lib -o -name lib64 \) 2>/dev/null |
    tr '\n' ':'
}

# Every ELF file of a peer that the benchmarks run: the binaries and the modules they load
# (InspIRCd's core modules only: the optional ones need database and directory clients).
elf_files() {
  local dir="$1"
  find "$dir/usr/sbin" "$dir/usr/lib" -type f \( -path '*/usr/sbin/*' -o -name 'core_*.so' \
    -o -path '*/ircd-hybrid/modules/*.so' \) 2>/dev/null |
    while read -r f; do
      if head -c 4 "$f" 2>/dev/null | grep -q 'ELF'; then echo "$f"; fi
    done
}

missing_libs() {
  local dir="$1" path
  path="$(lib_path)"
  elf_files "$dir" | while read -r f; do
    LD_LIBRARY_PATH="$path" ldd "$f" 2>/dev/null | awk '/not found/ {print $1}'
  done | sort -u
}

status=()
for entry in "${PEER_LIST[@]}"; do
  read -r name pkg bin <<<"$entry"
  dest="$PEERS/$name"
  if [ ! -x "$dest/$bin" ]; then
    if ! download "$pkg"; then
      log "$name: apt-get download $pkg failed"
      status+=("$name=unavailable")
      continue
    fi
    rm -rf "$dest"
    mkdir -p "$dest"
    if ! dpkg-deb -x "$(deb_of "$pkg")" "$dest"; then
      log "$name: dpkg-deb -x failed"
      rm -rf "$dest"
      status+=("$name=unavailable")
      continue
    fi
    dpkg-deb -f "$(deb_of "$pkg")" Version >"$dest/VERSION"
  fi
  # Up to three rounds: a library fetched may itself need another one.
  for round in 1 2 3; do
    libs="$(missing_libs "$dest")"
    [ -z "$libs" ] && break
    for soname in $libs; do
      libpkg="$(package_of_soname "$soname")"
      if download "$libpkg"; then
        dpkg-deb -x "$(deb_of "$libpkg")" "$LIBROOT" && log "$name: added $libpkg for $soname"
      else
        log "$name: no package found for $soname (tried $libpkg)"
      fi
    done
  done
  libs="$(missing_libs "$dest")"
  if [ -n "$libs" ]; then
    log "$name: still missing: $(echo $libs)"
  fi
  status+=("$name=$(cat "$dest/VERSION" 2>/dev/null || echo unknown)")
done
# The benchmark runs ircd-hybrid as the unprivileged user nobody (it refuses root).
chmod -R a+rX "$PEERS" 2>/dev/null || true
log "${status[*]}"
exit 0
