#!/usr/bin/env bash
# What a robot fleet and a plugin author get, checked on the builds and packages that
# `make package` left (build/, build-armhf/), each step timed:
#   1. cmake --install into a temporary prefix: its files, the library's SONAME and exports
#   2. the example plugin and the sample plugin's sources, as the -dev package ships them, built
#      against that prefix alone; the installed bridge with the installed sample plugin and the
#      example beside it, a command of each answered
#   3. colcon build of every package in a workspace that holds this repository
#   4. both architectures' packages: their contents; the amd64 one unpacked and run
#   5. systemd-analyze verify on the unit as the package installs it
#   scripts/check-install.sh [native build dir] [armhf build dir]
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
build=$(realpath "${1:-build}")
armhf=$(realpath "${2:-build-armhf}")
jobs=${JOBS:-$(nproc)}
work=$(mktemp -d /tmp/halvane-check-install.XXXXXX)
trap 'rm -rf "$work"' EXIT

started=$SECONDS
step_started=
step() {
  [ -z "$step_started" ] || printf 'check-install: done in %d s\n' $((SECONDS - step_started))
  step_started=$SECONDS
  printf '\n== check-install: %s\n' "$1"
}
fail() {
  echo "check-install: FAILED: $*" >&2
  exit 1
}
# A wss:// connection gets as far as TCP, to a closed port on loopback: the bridge found and
# opened its TLS module. Only these settings, whatever the caller's environment holds.
# $1: the executable, $2: what it is.
check_tls_module() {
  local log
  log=$(env -i PATH="$PATH" DEVICE_ID=check GATEWAY_URL=wss://127.0.0.1:1 API_KEY=check MODE=sim \
    timeout -k 5 3 "$1" 2>&1 || true)
  [[ $log == *"Disconnected: cannot connect to 127.0.0.1:1"* ]] || fail "$2 over wss://: ${log:0:400}"
}
# MODE rclpy starts the ROS 2 node on a loopback-only domain of its own (Cyclone's
# configuration is the bridge's default without CYCLONEDDS_URI): the bridge found and opened
# its ROS 2 module. $1: the executable, $2: what it is.
check_ros2_module() {
  local log
  log=$(env -i PATH="$PATH" DEVICE_ID=check GATEWAY_URL=ws://127.0.0.1:1 API_KEY=check MODE=rclpy ROS_DOMAIN_ID=228 \
    timeout -k 5 3 "$1" 2>&1 || true)
  [[ $log == *"ROS 2 node on DDS domain 228"* ]] || fail "$2 in MODE rclpy: ${log:0:400}"
}
check_modules() {
  check_tls_module "$@"
  check_ros2_module "$@"
}
# The file must exist (a directory, a file or a link).
expect() { [ -e "$1" ] || [ -L "$1" ] || fail "missing ${1#"$work"/}"; }

version=$(sed -n 's/^set(HALVANE_VERSION \(.*\))$/\1/p' cmake/halvane_cmakeConfig.cmake)
IFS=. read -r major minor _ <<<"$version"
if [ "$major" -eq 0 ]; then soversion=$major.$minor; else soversion=$major; fi
library=libhalvane_ros2_bridge.so.$version

step "cmake --install into a prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in bin/halvane-bridge "lib/$library" "lib/libhalvane_ros2_bridge.so.$soversion" lib/libhalvane_ros2_bridge.so \
  lib/halvane_ros2_bridge/libhalvane_ros2_skills.so lib/halvane_ros2_bridge/libhalvane_bridge_tls.so \
  lib/halvane_ros2_bridge/libhalvane_bridge_ros2.so include/halvane_ros2_bridge/skills/plugin.hpp \
  include/halvane_ros2_bridge/robot/shared_state.hpp lib/cmake/halvane_ros2_bridge/halvane_ros2_bridgeConfig.cmake \
  lib/cmake/halvane_ros2_bridge/halvane_ros2_bridgeConfigVersion.cmake share/doc/halvane-bridge-dev/skills.md \
  share/doc/halvane-bridge-dev/examples/example_plugin/CMakeLists.txt \
  share/doc/halvane-bridge-dev/examples/sample_plugin/src/commands.cpp; do
  expect "$prefix/$f"
done
[ ! -e "$prefix/etc" ] && [ ! -e "$prefix/lib/systemd" ] || fail "a plain install must leave the service files to the package"
soname=$(readelf -d "$prefix/lib/$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libhalvane_ros2_bridge.so.$soversion" ] || fail "SONAME is '$soname'"
[ "$("$prefix/bin/halvane-bridge" --version)" = "halvane-bridge $version" ] || fail "--version of the installed bridge"
# OpenSSL is the TLS module's, DDS and the JPEG encoder the ROS 2 module's: the library itself
# must not load them.
needed=$(readelf -d "$prefix/lib/$library" | grep NEEDED) || fail "readelf on the installed library"
! grep 'lib\(ssl\|crypto\|ddsc\|turbojpeg\)' <<<"$needed" || fail "the library links what only a module needs"
check_modules "$prefix/bin/halvane-bridge" "the installed bridge"
nm -DC --defined-only "$prefix/lib/$library" >"$work/exports.txt"
echo "exported symbols: $(wc -l <"$work/exports.txt") (of which boost::asio: $(grep -c 'boost::asio' "$work/exports.txt"))"
# Into a file, not through `head`: a reader that stops early would end the pipe with SIGPIPE,
# which pipefail turns into "nothing found".
grep -E 'halvane_ros2_bridge::(transport|detail|outbound)::|boost::beast::[a-z_:]*\(' "$work/exports.txt" |
  grep -v 'boost::asio' >"$work/internals.txt" || true
if [ -s "$work/internals.txt" ]; then
  head -3 "$work/internals.txt"
  fail "the library exports internals"
fi

step "skills plugins built outside against the installed package, beside the sample plugin"
examples=$prefix/share/doc/halvane-bridge-dev/examples
for example in example_plugin sample_plugin; do
  cmake -S "$examples/$example" -B "$work/$example" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_BUILD_TYPE=Release \
    >"$work/$example-configure.log" || { cat "$work/$example-configure.log"; fail "configuring $example"; }
  cmake --build "$work/$example" -j "$jobs" >"$work/$example-build.log" ||
    { cat "$work/$example-build.log"; fail "building $example"; }
done
cmake -S scripts/outside_plugin -B "$work/gateway" -DCMAKE_BUILD_TYPE=Release >"$work/gateway-configure.log" &&
  cmake --build "$work/gateway" -j "$jobs" >"$work/gateway-build.log" || fail "building gateway_once"
# The installed bridge with the installed sample plugin and the example, against a Gateway for
# one connection: ECHO is the sample's, WHERE the example's (the site of the welcome's context).
# $1: the sample plugin, $2: what it is.
check_two_plugins() {
  local answers="$work/answers.txt" bridge_log="$work/two-plugins.log" port gateway_pid bridge_pid
  "$work/gateway/gateway_once" '{"type": "welcome", "data": {"context": {"site": "check-site"}}}' \
    '{"type": "command", "data": {"command_type": "ECHO", "command_id": 1, "text": "from outside"}}' \
    '{"type": "command", "data": {"command_type": "WHERE", "command_id": 2}}' >"$answers" &
  gateway_pid=$!
  for _ in $(seq 100); do [ -s "$answers" ] && break; sleep 0.1; done
  port=$(head -n 1 "$answers")
  env -i PATH="$PATH" DEVICE_ID=check GATEWAY_URL="ws://127.0.0.1:$port" API_KEY=check MODE=sim \
    SKILLS_LIBRARY="$1:$work/example_plugin/libexample_skills.so" "$prefix/bin/halvane-bridge" 2>"$bridge_log" &
  bridge_pid=$!
  wait "$gateway_pid" || { kill "$bridge_pid"; cat "$bridge_log"; fail "$2 and the example: no answers"; }
  kill "$bridge_pid"
  wait "$bridge_pid" || true
  sed 's/^/   /' "$answers"
  grep -q '"command_id": 1, "status": "ok", "echo": {.*"text": "from outside"' "$answers" || fail "$2: ECHO"
  grep -q '"command_id": 2, "status": "ok", "site": "check-site"' "$answers" || fail "the example plugin: WHERE"
  grep -q "Skills plugin example_skills loaded from $work/example_plugin/libexample_skills.so" "$bridge_log" ||
    fail "the example plugin was not logged as loaded"
}
check_two_plugins "$prefix/lib/halvane_ros2_bridge/libhalvane_ros2_skills.so" "the installed sample plugin"
check_two_plugins "$work/sample_plugin/libsample_skills.so" "the sample plugin built from the -dev package"

step "colcon build in a workspace that holds this repository"
ws=$work/ws
mkdir -p "$ws/src/halvane"
# A copy of the sources as git sees them (a clone would miss what is not committed yet).
git ls-files -z --cached --others --exclude-standard | tar --null -T - -cf - | tar -xf - -C "$ws/src/halvane"
# No tests and no optimisation there: this checks that each package builds and installs on
# its own, in the order of its package.xml.
(cd "$ws" && colcon build --paths src/halvane/* --parallel-workers 1 --event-handlers console_direct- \
  --cmake-args -DCMAKE_BUILD_TYPE=None) >"$work/colcon.log" 2>&1 || { tail -n 60 "$work/colcon.log"; fail "colcon build"; }
grep -E '^(Finished|Summary)' "$work/colcon.log" || true
for p in halvane_cmake halvane_ros2_msgs halvane_ros2_bridge halvane_ros2_skills halvane_gateway_sim halvane_robot_sim; do
  expect "$ws/install/$p"
done
[ "$("$ws/install/halvane_ros2_bridge/bin/halvane-bridge" --version)" = "halvane-bridge $version" ] ||
  fail "--version of the colcon-built bridge"
expect "$ws/install/halvane_ros2_skills/lib/halvane_ros2_bridge/libhalvane_ros2_skills.so"
check_modules "$ws/install/halvane_ros2_bridge/bin/halvane-bridge" "the colcon-built bridge"
"$ws/install/halvane_gateway_sim/bin/halvane-gateway-sim" --help >/dev/null || fail "the colcon-built test Gateway"
"$ws/install/halvane_robot_sim/bin/halvane-robot-sim" --help >/dev/null || fail "the colcon-built robot simulator"
# Built only where Fast DDS is installed (make test installs it).
if dpkg-query -W -f='${Status}' libfastrtps-dev 2>/dev/null | grep -q "ok installed"; then
  "$ws/install/halvane_fastdds_robot/bin/halvane-fastdds-robot" --help >/dev/null ||
    fail "the colcon-built Fast DDS test robot"
fi

step "the Debian packages"
for dir in "$build" "$armhf"; do
  arch=$(cd "$dir/packages" && ls halvane-bridge_"$version"_*.deb | sed 's/.*_\(.*\)\.deb/\1/')
  deb=$dir/packages/halvane-bridge_${version}_$arch.deb
  dev=$dir/packages/halvane-bridge-dev_${version}_$arch.deb
  expect "$deb"
  expect "$dev"
  echo "-- $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort >"$work/contents-$arch.txt"
  sed 's/^/   /' "$work/contents-$arch.txt"
  for f in usr/bin/halvane-bridge "usr/lib/$library" "usr/lib/libhalvane_ros2_bridge.so.$soversion" \
    usr/lib/halvane_ros2_bridge/libhalvane_ros2_skills.so usr/lib/halvane_ros2_bridge/libhalvane_bridge_tls.so \
    usr/lib/halvane_ros2_bridge/libhalvane_bridge_ros2.so lib/systemd/system/halvane-bridge.service \
    etc/halvane-bridge/bridge.env; do
    grep -qx "$f" "$work/contents-$arch.txt" || fail "$(basename "$deb") lacks /$f"
  done
  ! grep -q '^usr/include/' "$work/contents-$arch.txt" || fail "headers belong in the -dev package"
  # Listed into a file first: `dpkg-deb -c | grep -q` loses the race when grep stops reading
  # before dpkg-deb has written all, and pipefail reports the SIGPIPE as a missing file.
  dpkg-deb -c "$dev" >"$work/dev-contents-$arch.txt"
  grep -q './usr/lib/cmake/halvane_ros2_bridge/halvane_ros2_bridgeConfig.cmake' "$work/dev-contents-$arch.txt" ||
    fail "$(basename "$dev") lacks the CMake package"
  grep -q './usr/include/halvane_ros2_bridge/skills/plugin.hpp' "$work/dev-contents-$arch.txt" ||
    fail "$(basename "$dev") lacks the headers"
  grep -q './usr/share/doc/halvane-bridge-dev/examples/example_plugin/example_skills.cpp' "$work/dev-contents-$arch.txt" ||
    fail "$(basename "$dev") lacks the example plugin"
  grep -q './usr/share/doc/halvane-bridge-dev/examples/sample_plugin/src/plugin.cpp' "$work/dev-contents-$arch.txt" ||
    fail "$(basename "$dev") lacks the sample plugin's sources"
  echo "-- $(basename "$dev"): $(dpkg-deb -f "$dev" Depends); $(grep -c '\.hpp$' "$work/dev-contents-$arch.txt") headers"
  for lib in libssl3 libboost-json1.81.0 libturbojpeg0 libstdc++6; do
    dpkg-deb -f "$deb" Depends | grep -q "$lib" || fail "$(basename "$deb") does not depend on $lib"
  done
  readelf -h "$dir/bin/halvane-bridge" | grep -q "$([ "$arch" = armhf ] && echo ARM || echo X86-64)" ||
    fail "$(basename "$deb") holds another architecture's executable"
  dpkg-deb -f "$deb" Architecture | grep -qx "$arch" || fail "$(basename "$deb") architecture"
done
[ -e "$armhf/packages/halvane-bridge_${version}_armhf.deb" ] || fail "no armhf package"
root=$work/root
dpkg -x "$build/packages/halvane-bridge_${version}_amd64.deb" "$root"
[ "$("$root/usr/bin/halvane-bridge" --version)" = "halvane-bridge $version" ] || fail "--version from the unpacked package"
echo "unpacked amd64 package: $("$root/usr/bin/halvane-bridge" --version)"
check_modules "$root/usr/bin/halvane-bridge" "the unpacked package's bridge"

step "systemd-analyze verify on the unit"
# The unit as installed, with the executable it names at its place, among this machine's units
# (the targets it is ordered after).
cp -an /lib/systemd/system/. "$root/lib/systemd/system/"
# Warnings (an unknown or malformed setting) fail it too.
verify=$(systemd-analyze verify --root="$root" /lib/systemd/system/halvane-bridge.service 2>&1) ||
  fail "systemd-analyze verify: $verify"
[ -z "$verify" ] || fail "systemd-analyze verify: $verify"
echo "systemd-analyze verify: no findings"
systemd-analyze security --offline=true --root="$root" /lib/systemd/system/halvane-bridge.service 2>/dev/null |
  tail -n 1 || true

printf 'check-install: done in %d s\n\ncheck-install: all passed in %d s\n' $((SECONDS - step_started)) $((SECONDS - started))
