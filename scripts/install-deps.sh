#!/usr/bin/env bash
# Installs the Debian 12 packages that building and testing need; only what is missing.
# The sanitizer runtimes (libasan8, libubsan1, libtsan2) come with g++-12. tinyproxy-bin is
# tinyproxy's executable alone (no service): the tests run it as an HTTP proxy on 127.0.0.1.
set -euo pipefail

packages=(
  build-essential g++-12 cmake make pkg-config
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev openssl ca-certificates libturbojpeg0-dev
  cyclonedds-dev cyclonedds-tools
  libgtest-dev libgmock-dev libbenchmark-dev valgrind
  tinyproxy-bin
)

"$(dirname "$0")/install-packages.sh" "${packages[@]}"
