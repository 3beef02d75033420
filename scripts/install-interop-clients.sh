#!/usr/bin/env bash
# Installs the real IRC clients and the browser that the interop tests (tests/interop) drive:
# Debian's irssi, weechat-headless (with weechat-plugins for its fifo plugin), ii, python3-irc,
# tmux, chromium and a font for it to draw text with, and npm's irc-framework into
# tests/interop/node_modules from the committed package-lock.json. Only what is missing is
# installed; apt-get runs only as root. Running it again changes nothing. A client that cannot be
# installed makes its tests skip, saying why, so this script never fails the build for it.
set -euo pipefail
cd "$(dirname "$0")/.."

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }

need=()
for package in irssi weechat-headless weechat-plugins ii python3-irc tmux chromium \
  fonts-dejavu-core; do
  installed "$package" || need+=("$package")
done
# npm brings Node.js with it (a Node.js that bundles its own npm needs nothing more).
command -v npm >/dev/null 2>&1 || need+=(npm)

if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing interop clients: ${need[*]} (run this script as root to install them)" >&2
  else
    export DEBIAN_FRONTEND=noninteractive
    apt-get update -q
    # One package at a time, so one that the archive lacks does not keep out the others.
    for package in "${need[@]}"; do
      apt-get install -y -q --no-install-recommends "$package" ||
        echo "could not install $package; the tests that need it will skip" >&2
    done
  fi
fi

# The stamp is the lock file that node_modules was installed from: a changed lock reinstalls.
modules=tests/interop/node_modules
stamp=$modules/.installed-from-package-lock.json
if [ ! -f "$modules/irc-framework/package.json" ] ||
  ! cmp -s tests/interop/package-lock.json "$stamp"; then
  if command -v npm >/dev/null 2>&1; then
    if (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error); then
      cp tests/interop/package-lock.json "$stamp"
    else
      echo "could not install irc-framework; its tests will skip" >&2
    fi
  else
    echo "npm is missing: irc-framework not installed; its tests will skip" >&2
  fi
fi
