#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace halvane_robot_sim::test {

// build/bin/halvane-robot-sim as a child process, with `args` (give it a --domain-id of the
// test's own), this process's environment less CYCLONEDDS_URI, so that it stays on
// loopback, and its standard error in a file. Killed if still running when this goes.
class RobotSimProcess {
 public:
  explicit RobotSimProcess(const std::vector<std::string>& args);
  ~RobotSimProcess();
  RobotSimProcess(const RobotSimProcess&) = delete;
  RobotSimProcess& operator=(const RobotSimProcess&) = delete;

  pid_t pid() const noexcept { return pid_; }

  // Its exit code once it ended within `limit` (128 + signal when a signal ended it);
  // -1 when it had not, and then it is killed.
  int wait_exit(std::chrono::milliseconds limit);
  // SIGTERM, then wait_exit(limit).
  int stop(std::chrono::milliseconds limit);

  // What it wrote to standard error so far.
  std::string log() const;

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  int exit_code_ = -1;
  std::string log_path_;
};

}  // namespace halvane_robot_sim::test
