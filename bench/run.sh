#!/usr/bin/env bash
# The bridge's benchmarks, printed as tables:   bench/run.sh [build dir]   (default: build)
# `make bench` builds build/ and runs this. Everything talks to 127.0.0.1 only; every loop is
# bounded in count and time; the whole run takes about seven minutes.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-build}" && pwd)
started=$SECONDS

targets=(halvane-bench)
# Google Benchmark is optional: the micro benchmarks exist only when it was found.
if cmake --build "$build" --target help 2>/dev/null | grep 'halvane-micro-bench' >/dev/null; then
  targets+=(halvane-micro-bench)
fi
# The Fast DDS test robot exists only where Fast DDS is installed.
if cmake --build "$build" --target help 2>/dev/null | grep 'halvane-fastdds-robot' >/dev/null; then
  targets+=(halvane-fastdds-robot)
fi
cmake --build "$build" -j "$(nproc)" --target "${targets[@]}" >/dev/null

bench=$build/bin/halvane-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
cpu=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo)
echo "halvane_ros2_bridge benchmarks: $build ($build_type), $(nproc) cores, ${cpu:-unknown CPU}, $(uname -sr)"

# ---- telemetry, floors, commands, service requests, memory -----------------------------
"$bench" all

# ---- DDS discovery settings -------------------------------------------------------------
printf '\n== DDS discovery: what the built-in settings cost on an idle graph, and a Fast DDS robot found ==\n'
"$root/bench/discovery.sh" "$build"

# ---- micro benchmarks ------------------------------------------------------------------
if [[ -x $build/bin/halvane-micro-bench ]]; then
  printf '\n== Micro benchmarks (Google Benchmark): the wire pieces of a pass and a command, the line of an inbound message ==\n'
  "$build/bin/halvane-micro-bench" --benchmark_min_time=0.1 2>/dev/null | sed -n '/^Benchmark/,$p' | grep -v '^---' |
    sed 's/^/  /'
fi

# ---- instruction counts -----------------------------------------------------------------
"$root/bench/instructions.sh" "$build"

# ---- sizes ------------------------------------------------------------------------------
printf '\n== Sizes: stripped (as built, in parentheses) ==\n'
# Each build's library directory is its architecture's (lib/<triplet>): LIBDIR stands for it.
# What is installed: the executable, the library, the skills plugin, the TLS and ROS 2 modules.
artefacts=(bin/halvane-bridge LIBDIR/libhalvane_ros2_bridge.so LIBDIR/halvane_ros2_bridge/libhalvane_ros2_skills.so
  LIBDIR/halvane_ros2_bridge/libhalvane_bridge_tls.so LIBDIR/halvane_ros2_bridge/libhalvane_bridge_ros2.so)
libdir_of() { sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null; }
declare -A total=([armhf]=0 [native]=0)
stripped_size() {  # <strip tool> <file> <total's key>
  if [[ ! -f $2 ]]; then
    echo "-"
    return
  fi
  "$1" -o "$work/stripped" "$2"
  local bytes
  bytes=$(stat -c %s "$work/stripped")
  total[$3]=$((total[$3] + bytes))
  printf '%s KB (%s KB)' "$((bytes / 1024))" "$(($(stat -L -c %s "$2") / 1024))"
}
printf '  %-46s %-24s %-24s\n' "" "armhf" "x86-64 ($build_type)"
armhf=$root/build-armhf
have_armhf=1
if [[ ! -f $armhf/bin/halvane-bridge ]] || ! command -v arm-linux-gnueabihf-strip >/dev/null 2>&1; then
  have_armhf=0
fi
armhf_libdir=$(libdir_of "$armhf")
build_libdir=$(libdir_of "$build")
for f in "${artefacts[@]}"; do
  # Not in a subshell: the totals add up here.
  a="-"
  if ((have_armhf)); then stripped_size arm-linux-gnueabihf-strip "$armhf/${f/LIBDIR/$armhf_libdir}" armhf >"$work/size"; a=$(<"$work/size"); fi
  stripped_size strip "$build/${f/LIBDIR/$build_libdir}" native >"$work/size"
  printf '  %-46s %-24s %-24s\n' "${f#LIBDIR/}" "$a" "$(<"$work/size")"
done
printf '  %-46s %-24s %-24s\n' "all of it, stripped (bytes)" "$( ((have_armhf)) && echo "${total[armhf]}" || echo -)" "${total[native]}"
if ((have_armhf)); then
  printf '  armhf goal: under 2 MiB (2,097,152 bytes) stripped: %s\n' "$( ((total[armhf] < 2097152)) && echo met || echo MISSED)"
else
  echo "  build-armhf not built (make test-armhf)"
fi

printf '\nbench: done in %d s\n' $((SECONDS - started))
