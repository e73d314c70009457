/*
 * Runs the bridge executable as a child process against a test Gateway in this process, with a
 * simulated robot as a second child if the plan asks for one. The constructor starts the watcher
 * on the Gateway's thread, then the robot, then the bridge, and blocks until the shared
 * DeviceWatch shows the connection and, with a robot, its status. Commands then go out through
 * send_to_device, and the counters are read from the same watch.
 */
#include "bridge_process.hpp"

#include <sys/wait.h>

#include <filesystem>
#include <stdexcept>
#include <thread>

#include <boost/asio/co_spawn.hpp>

namespace halvane_bench {

using namespace std::chrono_literals;

namespace {

std::string temp_path(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

}  // namespace

std::vector<std::string> robot_with_100_kb_camera() {
  return {"--width", "1280", "--height", "720", "--quality", "80", "--grain", "10", "--fps", "10"};
}

BridgeProcessRun::BridgeProcessRun(EventLoop& gateway_loop, const BridgeProcessPlan& plan)
    : gateway_loop_(gateway_loop),
      gateway_(gateway_loop),
      watch_(std::make_shared<DeviceWatch>()),
      log_path_(temp_path("halvane-bench-bridge.log")) {
  watching_ = gateway_loop.spawn(watch_device(gateway_.gateway(), watch_));
  const std::string domain = std::to_string(bench_domain_id);
  if (plan.robot) {
    std::vector<std::string> args{"--domain-id", domain};
    args.insert(args.end(), plan.robot->begin(), plan.robot->end());
    robot_ = std::make_unique<ChildProcess>(HALVANE_ROBOT_SIM_EXECUTABLE, args, std::vector<std::string>{},
                                            temp_path("halvane-bench-robot.log"));
  }
  std::vector<std::string> env{"DEVICE_ID=bench-robot",
                               "GATEWAY_URL=" + gateway_.base_url(),
                               "API_KEY=bench-key",
                               "MODE=" + plan.mode,
                               "INTERVAL=" + std::to_string(plan.interval),
                               "ROS_DOMAIN_ID=" + domain,
                               "SKILLS_LIBRARY=" HALVANE_PROCESS_SKILLS_PLUGIN};
  if (!plan.cyclone_config.empty()) env.push_back("CYCLONEDDS_URI=" + plan.cyclone_config);
  env.insert(env.end(), plan.environment.begin(), plan.environment.end());
  if (plan.wrapper.empty()) {
    bridge_ = std::make_unique<ChildProcess>(HALVANE_BRIDGE_EXECUTABLE, std::vector<std::string>{}, env, log_path_);
  } else {
    // The wrapper's first entry is the program and the rest its arguments, with the bridge put
    // last: {"valgrind", "--tool=callgrind"} runs valgrind with --tool=callgrind and then the
    // bridge's path.
    std::vector<std::string> args(plan.wrapper.begin() + 1, plan.wrapper.end());
    args.emplace_back(HALVANE_BRIDGE_EXECUTABLE);
    bridge_ = std::make_unique<ChildProcess>(plan.wrapper.front(), args, env, log_path_);
  }

  // A bridge under a wrapper starts far more slowly, hence the longer limit. The flags are set on
  // the Gateway's thread and polled here.
  const auto deadline = Clock::now() + (plan.wrapper.empty() ? 20s : 60s);
  while (!(watch_->connected && (!plan.robot || watch_->robot_seen)) && Clock::now() < deadline) {
    if (!bridge_->running()) throw std::runtime_error("the bridge executable exited; its log: " + log_path_);
    std::this_thread::sleep_for(10ms);
  }
  // The loop also ends at the deadline, so the flags are read again to tell success from a timeout
  // and to name the step that failed.
  if (!watch_->connected) throw std::runtime_error("the bridge executable did not connect; its log: " + log_path_);
  if (plan.robot && !watch_->robot_seen) throw std::runtime_error("no status from the robot; the log: " + log_path_);
}

BridgeProcessRun::~BridgeProcessRun() {
  try {
    stop();
  } catch (...) {
    // Reported by stop() when called on purpose; here the run is being abandoned anyway.
  }
}

void BridgeProcessRun::start_stream(int fps) {
  send(R"({"type": "command", "data": {"command_type": "CAMERA_STREAM_START", "command_id": 1, "fps": )" +
       std::to_string(fps) + "}}");
}

void BridgeProcessRun::send(std::string text, std::function<void()> sending) {
  send_to_device(gateway_loop_, watch_, std::move(text), std::move(sending));
}

std::uint64_t BridgeProcessRun::responses() const noexcept { return watch_->responses; }

void BridgeProcessRun::run_for(std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  // The exit check comes every 20 ms, so the wait can overrun a little: 50 ms takes three sleeps,
  // about 60 ms.
  while (Clock::now() < until) {
    if (!bridge_->running()) throw std::runtime_error("the bridge executable exited early; its log: " + log_path_);
    std::this_thread::sleep_for(20ms);
  }
}

std::uint64_t BridgeProcessRun::frames() const noexcept { return watch_->frames; }
std::uint64_t BridgeProcessRun::frame_bytes() const noexcept { return watch_->frame_bytes; }

void BridgeProcessRun::stop() {
  if (stopped_) return;
  // Set before the steps that can throw, so the destructor does not repeat a stop that failed
  // halfway.
  stopped_ = true;
  watch_->stop = true;
  const int status = bridge_->stop();
  if (robot_) robot_->stop();
  // The watcher works on a reference to the Gateway and has to end before gateway_ is destroyed.
  get_within(watching_, 5s, "watching the bridge executable");
  gateway_loop_.call([&] { watch_->session.reset(); });
  // WEXITSTATUS means something only after a normal exit, so a child ended by a signal is caught
  // by the first test.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the bridge executable did not exit cleanly on SIGTERM; its log: " + log_path_);
}

}  // namespace halvane_bench
