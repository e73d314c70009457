// halvane-robot-sim: a simulated robot on ROS 2 topics over DDS (see --help).
#include <signal.h>

#include <csignal>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "robot_sim.hpp"

namespace {

const char* camera_text(const halvane_robot_sim::CameraOptions& c) {
  using halvane_robot_sim::CameraMode;
  switch (c.mode) {
    case CameraMode::jpeg:
      return "JPEG";
    case CameraMode::raw:
      return "raw rgb8";
    case CameraMode::both:
      return "JPEG and raw rgb8";
    case CameraMode::off:
      break;
  }
  return "off";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace halvane_robot_sim;
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  CommandLine command_line;
  try {
    command_line = parse_command_line(args, std::getenv("ROS_DOMAIN_ID"));
  } catch (const std::invalid_argument& e) {
    std::cerr << "halvane-robot-sim: " << e.what() << std::endl;
    return 2;
  }
  if (command_line.help) {
    std::cout << usage();
    return 0;
  }
  const Options& o = command_line.options;

  // Blocked before any thread starts, so that every thread inherits the mask and the
  // signals wait for the main loop's sigtimedwait. A shell starts background jobs with
  // SIGINT ignored, and POSIX lets an ignored signal be discarded even while blocked
  // (Linux keeps it, an emulator need not): take the default back first, as the bridge
  // does with a handler of its own.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  for (const int s : {SIGINT, SIGTERM}) {
    sigaddset(&stop_signals, s);
    std::signal(s, SIG_DFL);
  }
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::cerr << "halvane-robot-sim: DDS domain " << o.domain_id << "; odometry on " << o.odom_topic
            << " (50 Hz), battery on " << o.battery_topic << " (1 Hz), following " << o.cmd_vel_topic << "; camera "
            << camera_text(o.camera);
  if (o.camera.mode != CameraMode::off) {
    std::cerr << " " << o.camera.width << "x" << o.camera.height << " at " << o.camera.fps << " fps";
    if (o.camera.grain > 0) std::cerr << ", grain " << o.camera.grain;
    if (o.camera.jpeg()) std::cerr << ", quality " << o.camera.quality << " on " << o.camera.jpeg_topic;
    if (o.camera.raw()) std::cerr << ", raw on " << o.camera.raw_topic;
  }
  std::cerr << std::endl;
  try {
    run(o, stop_signals);
  } catch (const std::exception& e) {
    std::cerr << "halvane-robot-sim: " << e.what() << std::endl;
    return 1;
  }
  std::cerr << "halvane-robot-sim: stopped" << std::endl;
  return 0;
}
