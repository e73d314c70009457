// halvane-bridge: keeps this robot connected to the Gateway. Settings come from the
// environment; see --help.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "halvane_ros2_bridge/robot/config.hpp"
#include "halvane_ros2_bridge/bridge/ws_client.hpp"

namespace {

void print_help() {
  std::printf(
      "Usage: halvane-bridge\n\n"
      "Keeps this robot connected to the Gateway: authenticates, streams telemetry and\n"
      "camera frames, runs the Gateway's commands on the skills plugin, reconnects for ever.\n"
      "SIGINT or SIGTERM closes the connection and exits.\n\n"
      "Settings (environment variables):\n");
  for (const auto& setting : halvane_ros2_bridge::settings_help())
    std::printf("  %-19s %s\n  %-19s   default: %s\n", setting.name, setting.meaning, "", setting.default_value);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvane_ros2_bridge;
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      print_help();
      return 0;
    }
    std::fprintf(stderr, "halvane-bridge: unknown argument; settings come from the environment (see --help)\n");
    return 2;
  }
  // A peer or a reader of our standard error that goes away must not kill the bridge.
  std::signal(SIGPIPE, SIG_IGN);

  Config& cfg = Config::shared();
  try {
    DeviceBridge bridge = DeviceBridge::from_env();
    bridge.run();
    return 0;
  } catch (const SettingError& e) {
    cfg.log.error(e.what());
    return 2;
  } catch (const std::exception& e) {
    cfg.log.error(std::string("Bridge stopped: ") + e.what());
    return 1;
  }
}
