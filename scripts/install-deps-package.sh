#!/usr/bin/env bash
# Installs what `make check-install` needs to judge the Debian packages beyond building them:
# lintian (it brings man-db, whose `man -l` reads the manual page). Only what is missing.
set -euo pipefail
"$(dirname "$0")/install-packages.sh" lintian
