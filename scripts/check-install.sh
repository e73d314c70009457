#!/usr/bin/env bash
# What a robot fleet and a plugin author get, checked on the builds and packages that
# `make package` left (build/, build-armhf/), each step timed:
#   1. cmake --install into a temporary prefix: its files, the library's SONAME and exports
#   2. the example plugin and the sample plugin's sources, as the -dev package ships them, built
#      against that prefix alone; the installed bridge with the installed sample plugin and the
#      example beside it, a command of each answered
#   3. colcon build of every package in a workspace that holds this repository
#   4. both architectures' packages: their contents; the amd64 one unpacked and run
#   5. lintian on all four packages (any error fails), and groff's warnings on the manual page
#   6. the maintainer scripts in a root of their own: a first install leaves the service
#      disabled, an upgrade or a removal keeps it enabled, a purge takes the links away
#   7. systemd-analyze verify on the unit as the package installs it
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

# The library directory that a build installs to (lib/<triplet>, as the packages want it).
libdir_of() { sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$1/CMakeCache.txt"; }
libdir=$(libdir_of "$build")
[ -n "$libdir" ] || fail "no CMAKE_INSTALL_LIBDIR in $build/CMakeCache.txt"

version=$(sed -n 's/^set(HALVANE_VERSION \(.*\))$/\1/p' cmake/halvane_cmakeConfig.cmake)
IFS=. read -r major minor _ <<<"$version"
if [ "$major" -eq 0 ]; then soversion=$major.$minor; else soversion=$major; fi
library=libhalvane_ros2_bridge.so.$version

step "cmake --install into a prefix"
prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log"
for f in bin/halvane-bridge "$libdir/$library" "$libdir/libhalvane_ros2_bridge.so.$soversion" \
  "$libdir/libhalvane_ros2_bridge.so" "$libdir/halvane_ros2_bridge/libhalvane_ros2_skills.so" \
  "$libdir/halvane_ros2_bridge/libhalvane_bridge_tls.so" "$libdir/halvane_ros2_bridge/libhalvane_bridge_ros2.so" \
  include/halvane_ros2_bridge/skills/plugin.hpp include/halvane_ros2_bridge/robot/shared_state.hpp \
  "$libdir/cmake/halvane_ros2_bridge/halvane_ros2_bridgeConfig.cmake" \
  "$libdir/cmake/halvane_ros2_bridge/halvane_ros2_bridgeConfigVersion.cmake" share/man/man8/halvane-bridge.8.gz \
  share/doc/halvane-bridge-dev/skills.md share/doc/halvane-bridge-dev/examples/example_plugin/CMakeLists.txt \
  share/doc/halvane-bridge-dev/examples/sample_plugin/src/commands.cpp; do
  expect "$prefix/$f"
done
# A plain install carries what plugin authors read (share/doc/halvane-bridge-dev), never what
# only the packages own: the unit, the settings file, the service's README, copyright, changelog.
[ ! -e "$prefix/etc" ] && [ ! -e "$prefix/lib/systemd" ] && [ ! -e "$prefix/share/doc/halvane-bridge" ] &&
  [ ! -e "$prefix/share/doc/halvane-bridge-dev/copyright" ] &&
  [ ! -e "$prefix/share/doc/halvane-bridge-dev/changelog.gz" ] ||
  fail "a plain install must leave the service files and the packages' documents to the packages"
soname=$(readelf -d "$prefix/$libdir/$library" | sed -n 's/.*Library soname: \[\(.*\)\]/\1/p')
[ "$soname" = "libhalvane_ros2_bridge.so.$soversion" ] || fail "SONAME is '$soname'"
[ "$("$prefix/bin/halvane-bridge" --version)" = "halvane-bridge $version" ] || fail "--version of the installed bridge"
# OpenSSL is the TLS module's, DDS and the JPEG encoder the ROS 2 module's: the library itself
# must not load them.
needed=$(readelf -d "$prefix/$libdir/$library" | grep NEEDED) || fail "readelf on the installed library"
! grep 'lib\(ssl\|crypto\|ddsc\|turbojpeg\)' <<<"$needed" || fail "the library links what only a module needs"
check_modules "$prefix/bin/halvane-bridge" "the installed bridge"
nm -DC --defined-only "$prefix/$libdir/$library" >"$work/exports.txt"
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
check_two_plugins "$prefix/$libdir/halvane_ros2_bridge/libhalvane_ros2_skills.so" "the installed sample plugin"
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
expect "$ws/install/halvane_ros2_skills/$libdir/halvane_ros2_bridge/libhalvane_ros2_skills.so"
expect "$ws/install/halvane_ros2_bridge/share/man/man8/halvane-bridge.8.gz"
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
  # The library where Debian wants it: the architecture's multiarch directory.
  multiarch=$(dpkg-architecture -a "$arch" -q DEB_HOST_MULTIARCH 2>/dev/null) || fail "no multiarch triplet for $arch"
  lib=usr/lib/$multiarch
  echo "-- $(basename "$deb"): $(dpkg-deb -f "$deb" Depends)"
  dpkg-deb -c "$deb" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort >"$work/contents-$arch.txt"
  sed 's/^/   /' "$work/contents-$arch.txt"
  for f in usr/bin/halvane-bridge "$lib/$library" "$lib/libhalvane_ros2_bridge.so.$soversion" \
    "$lib/halvane_ros2_bridge/libhalvane_ros2_skills.so" "$lib/halvane_ros2_bridge/libhalvane_bridge_tls.so" \
    "$lib/halvane_ros2_bridge/libhalvane_bridge_ros2.so" lib/systemd/system/halvane-bridge.service \
    etc/halvane-bridge/bridge.env usr/share/man/man8/halvane-bridge.8.gz usr/share/doc/halvane-bridge/copyright \
    usr/share/doc/halvane-bridge/changelog.gz; do
    grep -qx "$f" "$work/contents-$arch.txt" || fail "$(basename "$deb") lacks /$f"
  done
  ! grep -q '^usr/include/' "$work/contents-$arch.txt" || fail "headers belong in the -dev package"
  # Listed into a file first: `dpkg-deb -c | grep -q` loses the race when grep stops reading
  # before dpkg-deb has written all, and pipefail reports the SIGPIPE as a missing file.
  dpkg-deb -c "$dev" | awk '{print $6}' | sed 's|^\./||' | grep -v '/$' | sort >"$work/dev-contents-$arch.txt"
  grep -qx "$lib/cmake/halvane_ros2_bridge/halvane_ros2_bridgeConfig.cmake" "$work/dev-contents-$arch.txt" ||
    fail "$(basename "$dev") lacks the CMake package"
  grep -qx 'usr/include/halvane_ros2_bridge/skills/plugin.hpp' "$work/dev-contents-$arch.txt" ||
    fail "$(basename "$dev") lacks the headers"
  for f in "$lib/libhalvane_ros2_bridge.so" usr/share/doc/halvane-bridge-dev/copyright \
    usr/share/doc/halvane-bridge-dev/changelog.gz usr/share/doc/halvane-bridge-dev/examples/example_plugin/example_skills.cpp \
    usr/share/doc/halvane-bridge-dev/examples/sample_plugin/src/plugin.cpp; do
    grep -qx "$f" "$work/dev-contents-$arch.txt" || fail "$(basename "$dev") lacks /$f"
  done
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

step "lintian on the packages, groff on the manual page"
# Every tag lintian shows (overrides named in the package are its own, with their reasons);
# an error fails.
lintian_failed=0
for deb in "$build"/packages/*_"$version"_*.deb "$armhf"/packages/*_"$version"_*.deb; do
  findings=$(lintian --fail-on error --tag-display-limit 0 "$deb" 2>"$work/lintian.err") || lintian_failed=1
  # Beyond its remark that root should not run it.
  grep -v 'running with root privileges' "$work/lintian.err" >&2 || true
  printf -- '-- %s: %d errors, %d warnings\n' "$(basename "$deb")" "$(grep -c '^E:' <<<"$findings" || true)" \
    "$(grep -c '^W:' <<<"$findings" || true)"
  [ -z "$findings" ] || sed 's/^/   /' <<<"$findings"
done
[ "$lintian_failed" -eq 0 ] || fail "lintian found errors in the packages"
# As lintian reads it (its groff-message tags), with any warning shown here.
page=$root/usr/share/man/man8/halvane-bridge.8.gz
warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z "$page" 2>&1 >/dev/null) ||
  fail "man cannot read the manual page: $warnings"
[ -z "$warnings" ] || fail "groff on the manual page: $warnings"
rendered=$(MANWIDTH=80 man -l "$page" 2>/dev/null | col -b)
[[ $rendered == *"halvane-bridge - keeps a ROS 2 robot connected"* && $rendered == *"halvane-bridge $version"* ]] ||
  fail "the manual page's NAME or version: ${rendered:0:400}"
echo "halvane-bridge(8): $(wc -l <<<"$rendered") lines at 80 columns, no groff warnings"

step "the maintainer scripts in a root of their own"
# dpkg installs into a directory with the scripts run from here (DPKG_ROOT set, so that
# they leave this machine's systemd alone); the package's dependencies are not there.
droot=$work/dpkg-root
mkdir -p "$droot/var/lib/dpkg/info" "$droot/var/lib/dpkg/updates" "$droot/var/lib/dpkg/triggers"
touch "$droot/var/lib/dpkg/status" "$droot/var/lib/dpkg/available"
deb=$build/packages/halvane-bridge_${version}_amd64.deb
in_root() {
  dpkg --root="$droot" --force-script-chrootless --force-depends --log=/dev/null "$@" >>"$work/dpkg.log" 2>&1 ||
    { tail -n 20 "$work/dpkg.log"; fail "dpkg $*"; }
}
wants=$droot/etc/systemd/system/multi-user.target.wants/halvane-bridge.service
in_root -i "$deb"
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "a first install enabled the service"
systemctl --root="$droot" --quiet enable halvane-bridge.service 2>/dev/null || fail "systemctl enable in the root"
[ -L "$wants" ] || fail "enabling made no link"
in_root -i "$deb"
[ -L "$wants" ] || fail "an upgrade disabled the service"
in_root -r halvane-bridge
[ -L "$wants" ] || fail "a removal forgot that the service was enabled"
in_root -i "$deb"
[ -L "$wants" ] || fail "an install after a removal disabled the service"
in_root -P halvane-bridge
[ ! -e "$wants" ] && [ ! -L "$wants" ] || fail "a purge left the service enabled"
[ ! -e "$droot/etc/halvane-bridge/bridge.env" ] || fail "a purge left the settings file"
[ -z "$(ls -A "$droot/var/lib/systemd/deb-systemd-helper-enabled" 2>/dev/null)" ] ||
  fail "a purge left deb-systemd-helper's record of the service"
echo "first install: disabled; enabled: kept by an upgrade, a removal and a new install; purge: gone"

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
