#!/usr/bin/env bash
# Runs every fuzz target of a fuzz build for FUZZ_SECONDS (default 60) each, on a working
# corpus in the build directory that grows from the checked-in seeds, with the target's
# dictionary. Any crash, sanitizer report, leak, time-out (FUZZ_TIMEOUT s for one input) or
# memory over FUZZ_RSS_MB ends the run with a failure and leaves the input in
# <build>/findings/<target>/. FUZZ_JOBS > 1 runs that many processes per target.
#   fuzz/run.sh [build dir]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
build="$(cd "${1:-build-fuzz}" && pwd)"
seconds="${FUZZ_SECONDS:-60}"
jobs="${FUZZ_JOBS:-1}"

while read -r name; do
  [ -n "$name" ] || continue
  corpus="$build/corpus/$name"
  findings="$build/findings/$name"
  mkdir -p "$corpus" "$findings"
  args=(-max_total_time="$seconds" -timeout="${FUZZ_TIMEOUT:-10}" -rss_limit_mb="${FUZZ_RSS_MB:-2048}"
        -artifact_prefix="$findings/" -print_final_stats=1)
  [ -f "$here/$name.dict" ] && args+=(-dict="$here/$name.dict")
  [ "$jobs" -gt 1 ] && args+=(-fork="$jobs")
  echo "== $name: ${seconds}s"
  "$build/bin/${name}_fuzz" "${args[@]}" "$corpus" "$here/seeds/$name"
done < "$build/fuzzers.txt"
