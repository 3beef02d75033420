#!/usr/bin/env bash
# Installs the Debian packages the tests use when they are missing. Runs apt-get only as root
# and only when something is missing, so a developer machine that has everything is untouched.
set -euo pipefail
need=()
command -v faketime >/dev/null 2>&1 || need+=(faketime)
command -v cmake >/dev/null 2>&1 || need+=(cmake)
command -v clang-format >/dev/null 2>&1 || need+=(clang-format)
[ -f /usr/include/gtest/gtest.h ] || need+=(libgtest-dev libgmock-dev)
[ -f /usr/include/crypt.h ] || need+=(libcrypt-dev)
if [ ${#need[@]} -eq 0 ]; then
  exit 0
fi
if [ "$(id -u)" -ne 0 ]; then
  echo "missing test tools: ${need[*]} (run this script as root to install them)" >&2
  exit 0
fi
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${need[@]}"
