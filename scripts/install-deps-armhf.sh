#!/usr/bin/env bash
# Installs what cross-building for Debian armhf and running the suite under qemu-user need:
# the cross compiler, the armhf -dev packages through multiarch, qemu-user. Only what is missing.
set -euo pipefail
here="$(dirname "$0")"

"$here/install-deps.sh"

if ! dpkg --print-foreign-architectures | grep -qx armhf; then
  if [ "$(id -u)" -eq 0 ]; then sudo=(); else sudo=(sudo); fi
  echo "Adding the armhf architecture"
  "${sudo[@]}" dpkg --add-architecture armhf
  # install-packages.sh runs apt-get update before it installs, which picks up the new lists.
fi

"$here/install-packages.sh" \
  crossbuild-essential-armhf qemu-user \
  libboost1.81-dev:armhf libboost-json1.81-dev:armhf \
  libssl-dev:armhf libturbojpeg0-dev:armhf libgtest-dev:armhf \
  cyclonedds-dev:armhf
# The Fast DDS test robot, cross-built too: Debian's armhf Fast DDS co-installs.
ARMHF=1 "$here/install-deps-fastdds.sh"
