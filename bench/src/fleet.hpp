#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

namespace halvane_bench {

// A fleet's reconnection after a Gateway restart: each bridge's time from the restart to its
// new connection (as the Gateway's own log of accepted devices shows it), and the most
// connections that came in any 100 ms.
struct FleetFigure {
  std::size_t bridges = 0;
  std::size_t reconnected = 0;
  double min_s = 0, p50_s = 0, p90_s = 0, max_s = 0;
  std::size_t peak_per_100ms = 0;
};

// `bridges` halvane-bridge processes in MODE sim (with the NAME=value `settings` added) against
// one halvane-gateway-sim on 127.0.0.1, which is stopped once they are all connected and
// started again on the same port `down` later. Bounded: throws when the fleet does not
// connect within a minute, and counts whoever has not reconnected after two.
FleetFigure measure_fleet(std::size_t bridges, const std::vector<std::string>& settings,
                          std::chrono::milliseconds down);

}  // namespace halvane_bench
