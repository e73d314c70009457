#!/usr/bin/env bash
# Installs what the browser test of the web page needs, all from Debian: chromium, run
# headless, chromedriver (the same version as chromium, from the same source package) and
# Selenium for Debian's Python. Only what is missing; about 130 MB to download and 440 MB on
# disk, so `make demo` does without it.
set -euo pipefail
"$(dirname "$0")/install-deps.sh"
"$(dirname "$0")/install-packages.sh" chromium chromium-driver python3-selenium
