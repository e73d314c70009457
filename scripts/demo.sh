#!/usr/bin/env bash
# Starts the test Gateway and the bridge on 127.0.0.1 and shows what reaches the Gateway
# until Ctrl-C. The bridge's own log goes to <build>/demo-bridge.log.
set -euo pipefail
build=${1:-build}
port=${DEMO_PORT:-8765}
log="$build/demo-bridge.log"

"$build/bin/halvane-gateway-sim" --port "$port" --demo &
gateway=$!
trap 'kill -INT $bridge $gateway 2>/dev/null || true; wait 2>/dev/null || true' EXIT INT TERM
sleep 0.5

DEVICE_ID=demo-robot GATEWAY_URL="ws://127.0.0.1:$port" API_KEY="${DEMO_API_KEY:-demo-key}" \
  MODE=rclpy INTERVAL=0.5 "$build/bin/halvane-bridge" 2>"$log" &
bridge=$!
echo "Gateway on ws://127.0.0.1:$port, bridge log in $log. Ctrl-C stops both."
wait $bridge
