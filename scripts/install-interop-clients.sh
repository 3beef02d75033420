#!/usr/bin/env bash
# Installs what the interop suite (tests/interop) needs: the real IRC clients, Chromium and
# irc-framework. The interop group of scripts/install-test-tools.sh, which `make test` runs
# whole.
exec "$(dirname "$0")/install-test-tools.sh" interop
