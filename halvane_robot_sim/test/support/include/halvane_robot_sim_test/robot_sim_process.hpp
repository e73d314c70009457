#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace halvane_robot_sim::test {

// One of our executables as a child process, for tests across processes: `args`, this
// process's environment less CYCLONEDDS_URI (so that DDS stays on loopback) with the
// "NAME=value" entries of `environment` added in place of any of the same name, and its
// standard error in a file. Killed if still running when this goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& executable, const std::vector<std::string>& args,
               const std::vector<std::string>& environment = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Its exit code once it ended within `limit` (128 + signal when a signal ended it);
  // -1 when it had not, and then it is killed.
  int wait_exit(std::chrono::milliseconds limit);
  // SIGTERM, then wait_exit(limit).
  int stop(std::chrono::milliseconds limit);
  // Whether it has ended, without waiting: for polls on an event loop that must keep running
  // while the child shuts down. Then wait_exit() gives its exit code at once.
  bool exited();
  void terminate();  // SIGTERM, without waiting

  // What it wrote to standard error so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  std::string log_path_;
};

// build/bin/halvane-robot-sim with `args` (give it a --domain-id of the test's own).
class RobotSimProcess : public ChildProcess {
 public:
  explicit RobotSimProcess(const std::vector<std::string>& args);
  // On DDS domain `domain_id`, with the other options in `args`.
  static std::unique_ptr<RobotSimProcess> on_domain(std::uint32_t domain_id, std::vector<std::string> args = {});
};

}  // namespace halvane_robot_sim::test
