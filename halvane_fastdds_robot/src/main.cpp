// halvane-fastdds-robot: a test robot on Fast DDS with ROS 2's topics (see --help).
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "report.hpp"
#include "robot.hpp"

int main(int argc, char** argv) {
  using namespace halvane_fastdds_robot;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  CommandLine command_line;
  try {
    command_line = parse_command_line(args, std::getenv("ROS_DOMAIN_ID"));
  } catch (const std::invalid_argument& e) {
    std::cerr << "halvane-fastdds-robot: " << e.what() << std::endl;
    return 2;
  }
  if (command_line.help) {
    std::cout << usage();
    return 0;
  }
  // Blocked before Fast DDS starts a thread, so that the signals wait for the main loop's
  // sigtimedwait (the default disposition first: a shell starts background jobs with SIGINT
  // ignored).
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int s : {SIGINT, SIGTERM}) {
    sigaddset(&stop_signals, s);
    std::signal(s, SIG_DFL);
  }
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  Report report;
  try {
    run(command_line.options, report, stop_signals);
  } catch (const std::exception& e) {
    std::cerr << "halvane-fastdds-robot: " << e.what() << std::endl;
    return 1;
  }
  report.line("stopped");
  return 0;
}
