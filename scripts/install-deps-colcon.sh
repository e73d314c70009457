#!/usr/bin/env bash
# Installs Debian's colcon with what building this repository's packages takes: the CMake
# extension, package.xml reading (colcon-ros), crawling for packages, package selection and
# parallel builds. Only what is missing.
set -euo pipefail
"$(dirname "$0")/install-packages.sh" \
  colcon python3-colcon-cmake python3-colcon-ros python3-colcon-recursive-crawl \
  python3-colcon-package-selection python3-colcon-parallel-executor python3-colcon-output
