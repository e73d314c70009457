#!/usr/bin/env bash
# Installs what `make fuzz` needs beyond the normal build: Debian's clang 14, its runtime
# libraries (libclang-rt-14-dev brings libFuzzer and clang's sanitizer runtimes; clang only
# recommends it), and Python 3 for the differential check against Python's json.
set -euo pipefail
here="$(dirname "$0")"

"$here/install-deps.sh"
"$here/install-packages.sh" clang-14 libclang-rt-14-dev python3
