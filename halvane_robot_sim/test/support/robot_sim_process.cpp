/*
 * Starts an executable with posix_spawn and follows it until waitpid has collected it. The
 * constructor creates the log file first, since the child's standard error is opened on that path.
 * wait_exit() polls exited(), which records the exit code, and stop() sends SIGTERM before that
 * wait. They share reaped_: once it is set, pid_ is not signalled or waited for again, because the
 * system may give the number to another process.
 */
#include "halvane_robot_sim_test/robot_sim_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string_view>
#include <thread>

extern char** environ;

namespace halvane_robot_sim::test {

namespace {

std::string log_path_for_child() {
  std::string path = "/tmp/halvane-child-XXXXXX";
  // mkstemp writes the unique name over the X's in place, so `path` afterwards names the file
  // created.
  const int fd = ::mkstemp(path.data());
  if (fd < 0) throw std::runtime_error("cannot create a log file for a child process");
  ::close(fd);
  return path;
}

// NAME of a "NAME=value" entry, with its "=".
std::string_view name_of(std::string_view entry) { return entry.substr(0, entry.find('=') + 1); }

}  // namespace

ChildProcess::ChildProcess(const std::string& executable, const std::vector<std::string>& args,
                           const std::vector<std::string>& environment)
    : log_path_(log_path_for_child()) {
  std::vector<std::string> argv_text{executable};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete; growing it later could move the strings
  // and leave them dangling.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view name = name_of(*e);
    const bool replaced = std::any_of(environment.begin(), environment.end(),
                                      [&](const std::string& given) { return name_of(given) == name; });
    // Only the inherited CYCLONEDDS_URI is dropped; one given in `environment` still reaches the
    // child.
    if (name != "CYCLONEDDS_URI=" && !replaced) env_text.emplace_back(*e);
  }
  env_text.insert(env_text.end(), environment.begin(), environment.end());
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const int rc = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number, so the text comes from rc and not from errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start ") + argv[0] + ": " + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  ::unlink(log_path_.c_str());
}

bool ChildProcess::exited() {
  int status = 0;
  if (!reaped_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
    reaped_ = true;
    // A child ended by SIGTERM (15) gives 143.
    exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return reaped_;
}

void ChildProcess::terminate() {
  if (!reaped_) ::kill(pid_, SIGTERM);
}

int ChildProcess::wait_exit(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // The child is checked before the deadline, so even a zero limit returns the code of one that
  // has already ended.
  while (!exited()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &status, 0);
      // exit_code_ keeps its initial -1, so later calls return -1 too.
      reaped_ = true;
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return exit_code_;
}

int ChildProcess::stop(std::chrono::milliseconds limit) {
  terminate();
  return wait_exit(limit);
}

std::string ChildProcess::log() const {
  std::ifstream in(log_path_);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

RobotSimProcess::RobotSimProcess(const std::vector<std::string>& args)
    : ChildProcess(HALVANE_ROBOT_SIM_EXECUTABLE, args) {}

std::unique_ptr<RobotSimProcess> RobotSimProcess::on_domain(std::uint32_t domain_id, std::vector<std::string> args) {
  args.insert(args.begin(), {"--domain-id", std::to_string(domain_id)});
  return std::make_unique<RobotSimProcess>(args);
}

}  // namespace halvane_robot_sim::test
