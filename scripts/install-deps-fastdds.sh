#!/usr/bin/env bash
# Installs what the Fast DDS test robot (halvane_fastdds_robot/) needs: Debian's Fast DDS 2.9
# library and fastddsgen, which generates its message types from our IDL and runs on Java.
# Only what is missing. With ARMHF=1 the armhf library too (multiarch), for the cross build.
set -euo pipefail
here="$(dirname "$0")"

"$here/install-deps.sh"
packages=(libfastrtps-dev fastddsgen default-jre-headless)
if [ "${ARMHF:-0}" = 1 ]; then
  packages+=(libfastrtps-dev:armhf)
fi
"$here/install-packages.sh" "${packages[@]}"
