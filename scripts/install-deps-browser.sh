#!/usr/bin/env bash
# Installs what the browser test of the web page needs: Debian's chromium, run headless.
# Only what is missing; about 120 MB to download and 410 MB on disk, so `make demo` does
# without it.
set -euo pipefail
"$(dirname "$0")/install-deps.sh"
"$(dirname "$0")/install-packages.sh" chromium
