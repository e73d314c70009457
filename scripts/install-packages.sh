#!/usr/bin/env bash
# Installs the given Debian packages (name or name:arch) that are not installed yet,
# with apt-get, through sudo when not root. Quick when nothing is missing.
set -euo pipefail

# A name without an architecture means the native one (or "all"): libssl-dev:armhf alone
# must not count as libssl-dev.
native="$(dpkg --print-architecture)"
installed() {
  local name="${1%%:*}" arch="${1#*:}"
  [ "$arch" = "$1" ] && arch="$native"
  dpkg-query -W -f='${Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -Eq "^install ok installed ($arch|all)\$"
}

missing=()
for p in "$@"; do
  installed "$p" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  sudo=()
elif command -v sudo >/dev/null; then
  sudo=(sudo)
else
  echo "Missing packages: ${missing[*]}; install them as root (sudo is not available)" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
