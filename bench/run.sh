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
artefacts=(bin/halvane-bridge LIBDIR/libhalvane_ros2_bridge.so LIBDIR/halvane_ros2_bridge/libhalvane_ros2_skills.so)
libdir_of() { sed -n 's/^CMAKE_INSTALL_LIBDIR:[A-Z]*=//p' "$1/CMakeCache.txt" 2>/dev/null; }
stripped_size() {  # <strip tool> <file>
  if [[ ! -f $2 ]]; then
    echo "-"
    return
  fi
  "$1" -o "$work/stripped" "$2"
  printf '%s KB (%s KB)' "$(($(stat -c %s "$work/stripped") / 1024))" "$(($(stat -L -c %s "$2") / 1024))"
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
  if ((have_armhf)); then a=$(stripped_size arm-linux-gnueabihf-strip "$armhf/${f/LIBDIR/$armhf_libdir}"); else a="-"; fi
  printf '  %-46s %-24s %-24s\n' "${f#LIBDIR/}" "$a" "$(stripped_size strip "$build/${f/LIBDIR/$build_libdir}")"
done
((have_armhf)) || echo "  build-armhf not built (make test-armhf)"

printf '\nbench: done in %d s\n' $((SECONDS - started))
