// halvane-bridge: keeps this robot connected to the Gateway. Settings come from the
// environment; see --help.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "halvane_ros2_bridge/robot/log.hpp"
#include "halvane_ros2_bridge/bridge/ws_client.hpp"
#include "service_manager.hpp"

namespace {

void print_help() {
  std::printf(
      "Usage: halvane-bridge [--help | --version]\n\n"
      "Keeps this robot connected to the Gateway: authenticates, streams telemetry and\n"
      "camera frames, runs the Gateway's commands on the skills plugin, reconnects for ever.\n"
      "SIGINT or SIGTERM closes the connection and exits.\n\n"
      "Settings (environment variables):\n");
  for (const auto& setting : halvane_ros2_bridge::settings_table())
    std::printf("  %-19s %s\n  %-19s   default: %s\n", setting.name, setting.help, "",
                setting.value ? setting.value : setting.unset);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvane_ros2_bridge;
  if (argc > 1) {
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
      print_help();
      return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
      std::printf("halvane-bridge %s\n", HALVANE_VERSION);
      return 0;
    }
    std::fprintf(stderr, "halvane-bridge: unknown argument; settings come from the environment (see --help)\n");
    return 2;
  }
  // A peer or a reader of our standard error that goes away must not kill the bridge.
  std::signal(SIGPIPE, SIG_IGN);

  // The process's one logger, which the bridge and everything it starts write to.
  const auto log = std::make_shared<Logger>();
  const app::ServiceManager service;
  try {
    DeviceBridge bridge = DeviceBridge::from_env(log);
    log->set_threshold(bridge.settings().LOG_LEVEL);
    // systemd: ready once the connection loop runs, not when the Gateway answers, so that
    // an offline robot still starts its service; alive for as long as the event loop turns.
    RunEvents events;
    events.connection_loop_started = [&service] { service.ready(); };
    // The status line carries why skills are missing; the robot still streams.
    std::string skills_problems;
    events.skills_problem = [&service, &skills_problems](const std::string& problem) {
      skills_problems += (skills_problems.empty() ? "" : "; ") + problem;
      service.status(skills_problems);
    };
    // What `systemctl status` shows from then on: the connection, and the problems after it.
    events.status = [&service](const std::string& line) { service.status(line); };
    if (service.heartbeat_interval().count() > 0) {
      events.heartbeat = [&service] { service.alive(); };
      events.heartbeat_interval = service.heartbeat_interval();
      log->debug("Watchdog: alive every " + std::to_string(service.heartbeat_interval().count() / 1000) + " ms");
    }
    bridge.run(std::move(events));
    service.stopping();
    return 0;
  } catch (const SettingError& e) {
    for (const auto& problem : e.problems()) log->error(problem);
    return 2;
  } catch (const std::exception& e) {
    log->error(std::string("Bridge stopped: ") + e.what());
    return 1;
  }
}
