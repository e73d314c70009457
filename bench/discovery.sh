#!/usr/bin/env bash
# What the bridge's Cyclone DDS discovery settings cost on an idle graph (the bridge alone on
# its domain): its CPU, its resident memory and the packets per second on loopback; how soon
# a robot on Fast DDS (Fast DDS's defaults: multicast discovery only) that starts after the
# bridge is found; and how soon that robot sees the bridge's readers go when the bridge exits.
# The settings are added one at a time to the configuration the bridge had before them;
# "built-in" is the bridge's own (no CYCLONEDDS_URI).
#   bench/discovery.sh [build dir]   (default: build; bench/run.sh runs it as well)
# It runs in a network namespace of its own (unshare -n, as root), so that the packet counts
# are its own; elsewhere it says so and stops. DDS domain 224; about four minutes.
set -euo pipefail

build=$(cd "${1:-build}" && pwd)
if [[ -z ${HALVANE_BENCH_NETNS:-} ]]; then
  if ! unshare -n true 2>/dev/null; then
    echo "  skipped: needs a network namespace of its own (unshare -n, as root)"
    exit 0
  fi
  exec unshare -n env HALVANE_BENCH_NETNS=1 "$0" "$build"
fi
ip link set lo up
ip link set lo multicast on

bin=$build/bin
if [[ ! -x $bin/halvane-fastdds-robot ]]; then
  echo "  skipped: $bin/halvane-fastdds-robot not built (scripts/install-deps-fastdds.sh)"
  exit 0
fi
domain=224
trials=${DISCOVERY_TRIALS:-5}
window=10
work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The configuration the bridge had before (halvane_ros2_msgs/src/participant.cpp), with
# $1 for AllowMulticast, $2 for MaxAutoParticipantIndex and $3, $4 added to Discovery and
# Internal.
config() {
  printf '%s' '<CycloneDDS xmlns="https://cdds.io/config"><Domain id="any">' \
    "<General><Interfaces><NetworkInterface name=\"lo\"/></Interfaces><AllowMulticast>$1</AllowMulticast></General>" \
    "<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>$2</MaxAutoParticipantIndex>" \
    "<Peers><Peer address=\"127.0.0.1\"/></Peers>$3</Discovery>" \
    '<SharedMemory><Enable>false</Enable></SharedMemory>' \
    "<Internal><MultipleReceiveThreads>false</MultipleReceiveThreads>$4</Internal>" \
    '<Sizing><ReceiveBufferSize>256KiB</ReceiveBufferSize></Sizing></Domain></CycloneDDS>'
}
keyhash='<GenerateKeyhash>true</GenerateKeyhash>'
names=("before" "+ GenerateKeyhash" "+ MaxAutoParticipantIndex 60" "+ SPDPInterval 1 s" "+ SPDPInterval 0.5 s"
  "+ multicast SPDP on lo" "built-in (+ SPDPInterval 0.8 s)")
configs=("$(config false 20 '' '')" "$(config false 20 '' "$keyhash")" "$(config false 60 '' "$keyhash")"
  "$(config false 60 '<SPDPInterval>1s</SPDPInterval>' "$keyhash")"
  "$(config false 60 '<SPDPInterval>0.5s</SPDPInterval>' "$keyhash")" "$(config spdp 60 '' "$keyhash")" "")

snmp() {  # <protocol> <field>: the counter of this namespace
  awk -v p="$1:" -v f="$2" '$1 == p && !n { for (i = 2; i <= NF; i++) h[i] = $i; n = 1; next }
    $1 == p && n { for (i = 2; i <= NF; i++) if (h[i] == f) print $i }' /proc/net/snmp
}
# CPU time of a process's threads, or only of Cyclone's own with "dds"
dds_threads='^(gc|dq\.|tev|recv|xmit|lease|tsched)'
cpu_ns() {
  local t total=0 name
  for t in /proc/"$1"/task/*; do
    name=$(cat "$t/comm" 2>/dev/null) || continue
    [[ ${2:-} == dds && ! $name =~ $dds_threads ]] && continue
    total=$((total + $(awk '{ print $1 }' "$t/schedstat" 2>/dev/null || echo 0)))
  done
  echo $total
}
rss_kb() { awk '/^VmRSS/ { print $2 }' "/proc/$1/status"; }
now_ms() { echo $(($(date +%s%N) / 1000000)); }
# wait_line <file> <text> <seconds>: 0 once the file holds the text
wait_line() {
  local deadline=$(($(now_ms) + $3 * 1000))
  while (($(now_ms) < deadline)); do
    grep -qF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.02
  done
  return 1
}
median() { sort -n | awk '{ v[NR] = $1 } END { if (NR) print v[int((NR + 1) / 2)]; else print "-" }'; }

"$bin/halvane-gateway-sim" --port 0 >"$work/gateway.log" 2>&1 &
pids+=($!)
wait_line "$work/gateway.log" "Devices connect to" 10 || { echo "the test Gateway did not start"; exit 1; }
port=$(grep -o '127\.0\.0\.1:[0-9]*' "$work/gateway.log" | head -1 | cut -d: -f2)

printf '  %-32s %8s %8s %8s %8s %8s %8s | %-18s %10s\n' "" "CPU" "DDS CPU" "VmRSS" "IP pkt/s" "UDP/s" "ICMP/s" \
  "robot found (ms)" "exit seen"
printf '  %-32s %8s %8s %8s %8s %8s %8s | %-18s %10s\n' "" "ms/s" "ms/s" "KB" "" "" "" "median / max" "ms"
for i in "${!names[@]}"; do
  env=(DEVICE_ID=bench GATEWAY_URL="ws://127.0.0.1:$port" API_KEY=k MODE=rclpy ROS_DOMAIN_ID=$domain
    SKILLS_LIBRARY=/nonexistent)
  [[ -n ${configs[$i]} ]] && env+=(CYCLONEDDS_URI="${configs[$i]}")
  env -i "${env[@]}" "$bin/halvane-bridge" >"$work/bridge.log" 2>&1 &
  bridge=$!
  pids+=($bridge)
  wait_line "$work/bridge.log" "rclpy node ready" 20 || { echo "bridge not ready: $(tail -3 "$work/bridge.log")"; exit 1; }
  sleep 3
  c0=$(cpu_ns $bridge) d0=$(cpu_ns $bridge dds) ip0=$(snmp Ip OutRequests) u0=$(snmp Udp OutDatagrams) i0=$(snmp Icmp OutMsgs)
  sleep $window
  cpu=$(awk -v a="$c0" -v b="$(cpu_ns $bridge)" -v w=$window 'BEGIN { printf "%.2f", (b - a) / 1e6 / w }')
  dds=$(awk -v a="$d0" -v b="$(cpu_ns $bridge dds)" -v w=$window 'BEGIN { printf "%.2f", (b - a) / 1e6 / w }')
  ip=$((($(snmp Ip OutRequests) - ip0) / window)) udp=$((($(snmp Udp OutDatagrams) - u0) / window))
  icmp=$((($(snmp Icmp OutMsgs) - i0) / window))
  rss=$(rss_kb $bridge)

  found=()
  for ((t = 0; t < trials; t++)); do
    sleep "0.$((RANDOM % 10))"  # not in step with the bridge's announcements
    "$bin/halvane-fastdds-robot" --domain-id $domain >"$work/robot.log" 2>&1 &
    robot=$!
    if wait_line "$work/robot.log" "readers /odom 1" 15; then
      found+=("$(grep -F 'readers /odom 1' "$work/robot.log" | head -1 | sed 's/.*: \([0-9]*\) ms:.*/\1/')")
    else
      found+=(15000)
    fi
    kill $robot; wait $robot 2>/dev/null || true
  done
  "$bin/halvane-fastdds-robot" --domain-id $domain >"$work/robot.log" 2>&1 &
  robot=$!
  pids+=($robot)
  seen="-"
  if wait_line "$work/robot.log" "readers /odom 1" 20; then
    t0=$(now_ms)
    kill $bridge; wait $bridge 2>/dev/null || true
    wait_line "$work/robot.log" "readers /odom 0" 25 && seen=$(($(now_ms) - t0))
  fi
  kill $bridge $robot 2>/dev/null || true
  wait $bridge $robot 2>/dev/null || true
  sorted=$(printf '%s\n' "${found[@]}" | median)
  max=$(printf '%s\n' "${found[@]}" | sort -n | tail -1)
  printf '  %-32s %8s %8s %8s %8s %8s %8s | %-18s %10s\n' "${names[$i]}" "$cpu" "$dds" "$rss" "$ip" "$udp" "$icmp" \
    "$sorted / $max" "$seen"
done
printf '  %s\n' "Idle: the bridge alone on its domain, connected to the test Gateway, $window s after 3 s to settle;" \
  "packets of the whole namespace (the bridge's announcements, and ICMP port-unreachable for those to" \
  "unused participant ports). Found: from the robot's start to its /odom writer matching the bridge's" \
  "reader, $trials starts a configuration. Exit seen: from SIGTERM of the bridge to the robot's writer" \
  "losing that reader (the lease, 10 s, when the disposal is dropped)."
