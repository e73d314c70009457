#!/usr/bin/env bash
# Installs what `make check-format`, `make format` and `make tidy` need: Debian's clang-format
# and clang-tidy 14.
set -euo pipefail
"$(dirname "$0")/install-packages.sh" clang-format-14 clang-tidy-14
