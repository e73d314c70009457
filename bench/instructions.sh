#!/usr/bin/env bash
# Instruction counts of the bridge's event-loop thread under valgrind's callgrind, per
# telemetry pass, ECHO round trip, command of a burst and service request, and a robot's day's
# instructions a second beside its C floor's. Unlike CPU times
# they repeat from run to run and mean something under emulation too.
#   bench/instructions.sh [build dir]   (default: build; bench/run.sh runs it as well)
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
cmake --build "$build" -j "$(nproc)" --target halvane-bench >/dev/null
bench=$build/bin/halvane-bench
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Shortens a C++ symbol for a table: template arguments and parameter lists go.
shorten() {
  sed -E -e ':a' -e 's/<[^<>]*>//g' -e 'ta' -e ':b' -e 's/\([^()]*\)//g' -e 'tb' \
    -e 's/ \[clone \.actor\]/ (coroutine)/; s/ \[clone \.[a-z]+\]//; s/\[abi:cxx11\]//g; s/::::/::/g'
}

# callgrind_out <name> <mode> <args...>: runs one mode under callgrind; prints the dump file.
callgrind_out() {
  local name=$1
  shift
  local dir=$work/$name
  mkdir -p "$dir"
  if ! valgrind --tool=callgrind --separate-threads=yes --callgrind-out-file="$dir/cg.%p" \
      "$bench" "$@" >"$dir/out" 2>"$dir/log"; then
    echo "callgrind run '$*' failed; its output:" >&2
    tail -5 "$dir/log" "$dir/out" >&2
    return 1
  fi
  # Dumps made by a client request hold the counts of the thread that made it: the bridge's.
  local dumps=("$dir"/cg.*.1-*)
  [[ -f ${dumps[0]} ]] || { echo "callgrind run '$*' left no dump" >&2; return 1; }
  echo "${dumps[0]}"
}

instructions() { sed -n 's/^summary: //p' "$1"; }

top_functions() {
  callgrind_annotate --threshold=100 --auto=no "$1" 2>/dev/null | sed -n '/file:function/,$p' |
    sed -nE 's/^ *[0-9,]+ +\( *([0-9.]+%)\) +(.*)$/\1\t\2/p' | grep -v '^100.0%' | sed -n "1,$2p" |
    while IFS=$'\t' read -r pct rest; do
      rest=${rest% \[*\]}
      file=${rest%%:*}
      func=$(printf '%s' "${rest#*:}" | shorten)
      printf '      %7s  %s  [%s]\n' "$pct" "$func" "${file##*/}"
    done
}

# inclusive_shares <dump> <label=function>...: the share of the count spent in each function
# and what it calls synchronously (a function listed under several source files: its largest
# entry), then the rest. The functions given must not call one another.
inclusive_shares() {
  local dump=$1 table pair share total=0
  shift
  table=$(callgrind_annotate --inclusive=yes --threshold=100 --auto=no "$dump" 2>/dev/null |
    sed -n '/file:function/,$p' | sed -nE 's/^ *[0-9,]+ +\( *([0-9.]+)%\) +[^:]*:(.*)$/\1\t\2/p' |
    sed -E 's/ \[[^]]*\]$//' | shorten)
  for pair in "$@"; do
    share=$(awk -F'\t' -v fn="${pair#*=}" '$2 == fn && $1 + 0 > max { max = $1 + 0 } END { printf "%.1f", max }' <<<"$table")
    total=$(awk -v a="$total" -v b="$share" 'BEGIN { print a + b }')
    printf '      %6.1f%%  %s\n' "$share" "${pair%%=*}"
  done
  awk -v t="$total" 'BEGIN { printf "      %6.1f%%  everything else: event loop, coroutine frames and wake-ups, allocation, routing\n", 100 - t }'
}

printf '\n== Instruction counts: valgrind callgrind on x86-64, the bridge'"'"'s event-loop thread only ==\n'
if ! command -v valgrind >/dev/null 2>&1; then
  echo "  valgrind not installed"
else
  telemetry=$(callgrind_out telemetry callgrind-telemetry 20)
  echo_rt=$(callgrind_out echo callgrind-echo 50)
  burst=$(callgrind_out burst callgrind-burst 1000)
  service_10=$(callgrind_out service10 callgrind-service 1000 10)
  service_2000=$(callgrind_out service2000 callgrind-service 1000 2000)
  row() { awk -v what="$1" -v n="$2" -v ir="$3" 'BEGIN { printf "  %-58s %6d %12.0f\n", what, n, ir / n }'; }
  printf '  %-58s %6s %12s\n' "" "count" "Ir each"
  row "telemetry pass, 100 KB image (status update + frame)" 20 "$(instructions "$telemetry")"
  row "ECHO round trip, one at a time (sample skills plugin)" 50 "$(instructions "$echo_rt")"
  row "long command in a burst of 1000 (MOVE 0 s, node and DDS)" 1000 "$(instructions "$burst")"
  row "service request, 10 pending" 1000 "$(instructions "$service_10")"
  row "service request, 2000 pending" 1000 "$(instructions "$service_2000")"
  cat <<'EOF'
  Counted: user-space instructions (Ir) of the bridge's event-loop thread, between two client
  requests (CALLGRIND_ZERO_STATS, CALLGRIND_DUMP_STATS) made on that thread, divided by the count:
    pass:    from the start of pass 20 to the start of pass 40 (where the bridge asks for the
             simulated status): status update and frame built, encoded, framed, masked and written,
             the pause timer, the event loop, and the log line of every 10th pass;
    ECHO:    from the bridge handing command 100 to the skills to handing it command 150: reading
             and parsing the command, its log lines, routing, the plugin, the response written;
    burst:   from just before the Gateway sends the burst to just after it has the last answer
             (MOVE of duration 0 by the sample skills: two velocities each to the simulated robot
             over DDS, whose writes on this thread count);
    service: the steady-state window with exactly that many requests in flight.
  Not counted: the kernel (the socket calls themselves) and the test Gateway's thread.
EOF
  echo "  a robot's day (bench/src/day.cpp: 640x480 JPEG at 15 fps, odometry 50 Hz, INTERVAL 0.1, a MOVE"
  echo "  a second; all threads of each process, user space, over 20 s, the processes under callgrind):"
  if ! "$bench" day-instructions 20 >"$work/day" 2>"$work/day.log"; then
    echo "  the day under callgrind failed:" && tail -3 "$work/day.log"
  fi
  cat "$work/day"
  echo "  where a telemetry pass goes (functions' own instructions, share of the pass):"
  top_functions "$telemetry" 5
  command_parts=(
    "log lines (Logger::write: time stamp, escaping)=halvane_ros2_bridge::Logger::write"
    "JSON parse of the command (wire::parse)=halvane_ros2_bridge::wire::parse"
    "JSON of the response (outbound::command_response)=halvane_ros2_bridge::outbound::command_response"
    "WebSocket read (Beast read_some_op)=boost::beast::websocket::stream::read_some_op::operator"
    "WebSocket write (Beast write_some_op)=boost::beast::websocket::stream::write_some_op::operator")
  echo "  where an ECHO round trip goes (with what each calls, share of the round trip):"
  inclusive_shares "$echo_rt" "${command_parts[@]}"
  echo "  where a long command in a burst goes:"
  inclusive_shares "$burst" "${command_parts[@]}" \
    "its two velocities (DdsCmdVel::publish, Cyclone's write)=halvane_ros2_bridge::robot::DdsCmdVel::publish"
fi

