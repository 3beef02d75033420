#!/usr/bin/env bash
# Installs what `make test` needs and the machine lacks: Debian packages (the build and its
# format check, OpenSSL's headers and its command line for the TLS tests, faketime, clang's
# fuzzer runtime, the real IRC clients and Chromium for the interop suite, lintian and
# systemd-analyze and mandoc for the packaging tests) and npm's irc-framework in tests/interop/node_modules
# from the committed package-lock.json.
#
#   scripts/install-test-tools.sh [GROUP ...]    GROUP: build e2e fuzz interop package (all)
#
# It first looks, without asking any package manager: a command on PATH, a file or dpkg's
# record of the package. When nothing is missing it does nothing else, so a second run costs
# a few milliseconds. Missing packages are installed with apt-get as root, or through
# `sudo -n` (no password prompt); when neither works it prints one line naming the command
# that installs them and exits 1, so `make test` never goes green on skipped tests.
set -euo pipefail
cd "$(dirname "$0")/.."

# group, Debian package, how to tell it is there: cmd:NAME (a command on PATH, whoever
# installed it), file:PATH, or dpkg (the package itself is installed).
NEEDS='
build    cmake              cmd:cmake
build    g++                cmd:g++
build    git                cmd:git
build    clang-format       cmd:clang-format
build    libgtest-dev       file:/usr/include/gtest/gtest.h
build    libgmock-dev       file:/usr/include/gmock/gmock.h
build    libcrypt-dev       file:/usr/include/crypt.h
build    libssl-dev         file:/usr/include/openssl/ssl.h
build    lld                cmd:ld.lld
build    python3            cmd:python3
e2e      faketime           cmd:faketime
e2e      tmux               cmd:tmux
e2e      openssl            cmd:openssl
fuzz     clang              cmd:clang++
fuzz     libclang-rt-14-dev dpkg
interop  irssi              dpkg
interop  weechat-headless   dpkg
interop  weechat-plugins    dpkg
interop  ii                 dpkg
interop  python3-irc        dpkg
interop  tmux               cmd:tmux
interop  chromium           dpkg
interop  fonts-dejavu-core  dpkg
interop  npm                cmd:npm
package  lintian            cmd:lintian
package  systemd            cmd:systemd-analyze
package  man-db             cmd:man
package  groff-base         cmd:groff
package  mandoc             cmd:mandoc
package  dpkg-dev           cmd:dpkg-shlibdeps
package  binutils           cmd:strip
package  strace             cmd:strace
'

groups=("$@")
[ ${#groups[@]} -gt 0 ] || groups=(build e2e fuzz interop package)
wanted() {
  local g
  for g in "${groups[@]}"; do [ "$g" = "$1" ] && return 0; done
  return 1
}
for g in "${groups[@]}"; do
  case "$g" in
    build | e2e | fuzz | interop | package) ;;
    *)
      echo "usage: $0 [build|e2e|fuzz|interop|package ...]" >&2
      exit 2
      ;;
  esac
done

missing=()
dpkg_probe=()
while read -r group package probe; do
  if [ -z "$group" ] || ! wanted "$group"; then continue; fi
  case "$probe" in
    cmd:*) command -v "${probe#cmd:}" >/dev/null 2>&1 || missing+=("$package") ;;
    file:*) [ -e "${probe#file:}" ] || missing+=("$package") ;;
    dpkg) dpkg_probe+=("$package") ;;
  esac
done <<<"$NEEDS"
if [ ${#dpkg_probe[@]} -gt 0 ]; then
  # One dpkg-query for all of them; a package dpkg has never heard of prints nothing.
  installed="$(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${dpkg_probe[@]}" \
    2>/dev/null | awk '$2 == "ii" { print $1 }' || true)"
  for package in "${dpkg_probe[@]}"; do
    grep -qx -- "$package" <<<"$installed" || missing+=("$package")
  done
fi
# The same package may be named by two groups (tmux).
if [ ${#missing[@]} -gt 0 ]; then
  mapfile -t missing < <(printf '%s\n' "${missing[@]}" | awk '!seen[$0]++')
fi

modules=tests/interop/node_modules
stamp=$modules/.installed-from-package-lock.json
need_modules=0
if wanted interop && { [ ! -f "$modules/irc-framework/package.json" ] ||
  ! cmp -s tests/interop/package-lock.json "$stamp"; }; then
  need_modules=1
fi

[ ${#missing[@]} -eq 0 ] && [ "$need_modules" -eq 0 ] && exit 0

if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -eq 0 ]; then
    as_root=()
  elif command -v sudo >/dev/null 2>&1 && sudo -n true 2>/dev/null; then
    as_root=(sudo -n)
  else
    as_root=(none)
  fi
  if [ "${as_root[0]:-}" = none ] || ! command -v apt-get >/dev/null 2>&1; then
    how="sudo scripts/install-test-tools.sh"
    command -v apt-get >/dev/null 2>&1 || how="the package manager (this machine has no apt-get)"
    what="${missing[*]}"
    [ "$need_modules" -eq 0 ] || what+=" and irc-framework (npm)"
    echo "make test needs $what: install them with $how" >&2
    exit 1
  fi
  echo "install-test-tools: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  if ! "${as_root[@]}" apt-get update -q >/dev/null ||
    ! "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
      --no-install-recommends "${missing[@]}" >/dev/null; then
    echo "install-test-tools: apt-get could not install ${missing[*]}" >&2
    exit 1
  fi
fi

if [ "$need_modules" -eq 1 ]; then
  echo "install-test-tools: installing irc-framework into $modules"
  # Run through sudo, the modules still belong to the user whose tree this is.
  as_user=()
  if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    as_user=(sudo -u "$SUDO_USER" -H)
  fi
  if ! (cd tests/interop && "${as_user[@]}" npm ci --no-audit --no-fund --loglevel=error); then
    echo "install-test-tools: npm ci in tests/interop failed" >&2
    exit 1
  fi
  "${as_user[@]}" cp tests/interop/package-lock.json "$stamp"
fi
