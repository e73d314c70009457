#!/usr/bin/env bash
# The demo: builds only what it runs, starts the test Gateway (with its web page), the
# simulated robot and the bridge on 127.0.0.1, and shows what happens until Ctrl-C, which
# stops them all. Robot and bridge meet over DDS on the loopback interface only, on a DDS
# domain of the demo's own, so that no other ROS 2 system on the machine sees them.
#   scripts/demo.sh [build dir]     DEMO_PORT: the port (8765); DEMO_DOMAIN_ID: the DDS domain
#                                   (230); JOBS: build jobs (all cores); DEMO_API_KEY: the
#                                   bridge's key (the Gateway takes only demo-key)
# The build's output goes to <build dir>/demo-build.log, the bridge's log to demo-bridge.log,
# the robot's to demo-robot.log.
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
port=${DEMO_PORT:-8765}
domain=${DEMO_DOMAIN_ID:-230}
jobs=${JOBS:-$(nproc)}
log="$build/demo-bridge.log"
robot_log="$build/demo-robot.log"
build_log="$build/demo-build.log"
gateway_key=demo-key
targets=(halvane-gateway-sim halvane-robot-sim halvane-bridge halvane_ros2_skills)

if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -lt 1 ] || [ "$port" -gt 65535 ]; then
  echo "demo: DEMO_PORT must be a port number from 1 to 65535, not '$port'" >&2
  exit 2
fi
if ! [[ "$domain" =~ ^[0-9]+$ ]] || [ "$domain" -gt 232 ]; then
  echo "demo: DEMO_DOMAIN_ID must be a DDS domain id from 0 to 232, not '$domain'" >&2
  exit 2
fi

port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; }
refuse_port() {
  echo "demo: port $port on 127.0.0.1 is taken by another program." >&2
  echo "demo: DEMO_PORT picks another one, for example: make demo DEMO_PORT=$((port % 65535 + 1))" >&2
  exit 1
}
port_taken && refuse_port

# The build's progress as one line that rewrites itself on a terminal ("[ 42%] Building ..."
# from cmake), and nothing else of its output: that, make's directory lines among it, goes to
# the build's log, whose end is shown when the build fails.
show_progress() {
  local line percent width=${COLUMNS:-$(tput cols 2>/dev/null || echo 80)}
  while IFS= read -r line; do
    [ -t 1 ] || continue
    [[ "$line" =~ ^\[\ *([0-9]+)%\]\ (.*)$ ]] || continue
    percent=${BASH_REMATCH[1]}
    line="demo: building $percent% ${BASH_REMATCH[2]}"
    printf '\r\033[K%s' "${line:0:$((width - 1))}"
  done
  [ -t 1 ] && printf '\r\033[K'
  return 0
}

build_demo() {
  local started=$SECONDS status=0
  # shellcheck disable=SC2086  # CMAKE_FLAGS holds several flags
  if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo ${CMAKE_FLAGS:-} >"$build/demo-configure.log" 2>&1; then
    cat "$build/demo-configure.log" >&2
    exit 1
  fi
  cmake --build "$build" -j "$jobs" --target halvane_demo_programs 2>&1 | tee "$build_log" | show_progress || status=$?
  if [ "$status" -ne 0 ]; then
    echo "demo: the build failed; the end of its log ($build_log):" >&2
    tail -n 40 "$build_log" | sed 's/^/  /' >&2
    exit 1
  fi
  echo "demo: built ${targets[*]} in $((SECONDS - started)) s (the build's log: $build_log)"
}

echo "demo: the web page will be at http://127.0.0.1:$port/"
echo "demo: building ${targets[*]} in $build/"
mkdir -p "$build"
build_demo

gateway=""
robot=""
bridge=""
# All three stop on SIGINT (the bridge after its close frame); what lingers is killed.
stop_all() {
  trap - EXIT INT TERM
  local running=() pid
  for pid in $bridge $robot $gateway; do kill -0 "$pid" 2>/dev/null && running+=("$pid"); done
  if [ ${#running[@]} -gt 0 ]; then
    kill -INT "${running[@]}" 2>/dev/null || true
    for _ in $(seq 50); do
      local alive=()
      for pid in "${running[@]}"; do kill -0 "$pid" 2>/dev/null && alive+=("$pid"); done
      [ ${#alive[@]} -eq 0 ] && break
      sleep 0.1
    done
    for pid in "${running[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  fi
  wait 2>/dev/null || true
  echo "demo: stopped"
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

"$build/bin/halvane-gateway-sim" --port "$port" --api-key "$gateway_key" --demo &
gateway=$!
# Until it listens; it gives up at once when the port was taken since the check above.
for _ in $(seq 100); do
  if ! kill -0 "$gateway" 2>/dev/null; then
    status=0
    wait "$gateway" || status=$?
    gateway=""
    [ "$status" -eq 1 ] && refuse_port
    echo "demo: the test Gateway stopped (exit status $status)" >&2
    exit 1
  fi
  port_taken && break
  sleep 0.05
done

# Cyclone DDS's built-in defaults would use the network: both keep to the loopback-only
# configuration that they have built in, whatever CYCLONEDDS_URI the shell has.
env -u CYCLONEDDS_URI "$build/bin/halvane-robot-sim" --domain-id "$domain" 2>"$robot_log" &
robot=$!
echo "demo: the simulated robot is on DDS domain $domain (loopback only); its log is in $robot_log"

env -u CYCLONEDDS_URI DEVICE_ID=demo-robot GATEWAY_URL="ws://127.0.0.1:$port" API_KEY="${DEMO_API_KEY:-demo-key}" \
  MODE=rclpy INTERVAL=0.5 ROS_DOMAIN_ID="$domain" "$build/bin/halvane-bridge" 2>"$log" &
bridge=$!
echo "demo: the bridge runs as device demo-robot; its log is in $log"

status=0
wait -n "$gateway" "$robot" "$bridge" || status=$?
# They exit with 0 only when a signal stopped them (Ctrl-C reaches them as well as us).
[ "$status" -eq 0 ] && exit 0
if ! kill -0 "$bridge" 2>/dev/null; then
  echo "demo: the bridge stopped (exit status $status); see $log" >&2
elif ! kill -0 "$robot" 2>/dev/null; then
  echo "demo: the simulated robot stopped (exit status $status); the end of its log ($robot_log):" >&2
  tail -n 20 "$robot_log" | sed 's/^/  /' >&2
else
  echo "demo: the test Gateway stopped (exit status $status)" >&2
fi
exit 1
