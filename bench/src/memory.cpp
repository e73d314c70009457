#include <signal.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "bench.hpp"

namespace halvane_bench {

using namespace std::chrono_literals;

namespace {

struct Status {
  std::uint64_t rss_kb = 0, hwm_kb = 0, anon_kb = 0, file_kb = 0;
};

std::uint64_t number_after(const std::string& line, std::string_view key) {
  std::uint64_t value = 0;
  std::istringstream(line.substr(key.size())) >> value;
  return value;
}

// Proportional and private resident sizes, from smaps_rollup.
std::pair<std::uint64_t, std::uint64_t> pss_and_private(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  std::uint64_t pss = 0, private_kb = 0;
  while (std::getline(in, line)) {
    if (line.starts_with("Pss:")) pss = number_after(line, "Pss:");
    if (line.starts_with("Private_Clean:")) private_kb += number_after(line, "Private_Clean:");
    if (line.starts_with("Private_Dirty:")) private_kb += number_after(line, "Private_Dirty:");
  }
  return {pss, private_kb};
}

// Resident kilobytes per mapped file ("[anonymous]" for the rest), largest first.
std::vector<std::pair<std::string, std::uint64_t>> rss_by_mapping(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
  std::map<std::string, std::uint64_t> by_name;
  std::string line, name;
  while (std::getline(in, line)) {
    const auto dash = line.find('-');
    if (dash != std::string::npos && dash > 0 && std::isxdigit(static_cast<unsigned char>(line[0])) &&
        line.find(' ') > dash) {
      // "start-end perms offset dev inode [path]"
      std::istringstream fields(line);
      std::string range, perms, offset, dev, inode;
      fields >> range >> perms >> offset >> dev >> inode;
      std::getline(fields, name);
      name.erase(0, name.find_first_not_of(' '));
      if (name.empty() || name.starts_with("[")) name = "[anonymous]";
      else name = std::filesystem::path(name).filename().string();
    } else if (line.starts_with("Rss:")) {
      by_name[name] += number_after(line, "Rss:");
    }
  }
  std::vector<std::pair<std::string, std::uint64_t>> sorted(by_name.begin(), by_name.end());
  std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  return sorted;
}

Status read_status(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  if (!in) throw std::runtime_error("cannot read /proc/<pid>/status of the bridge");
  Status status;
  std::string line;
  const auto take = [&](std::string_view key, std::uint64_t& into) {
    if (!line.starts_with(key)) return;
    std::istringstream(line.substr(key.size())) >> into;
  };
  while (std::getline(in, line)) {
    take("VmRSS:", status.rss_kb);
    take("VmHWM:", status.hwm_kb);
    take("RssAnon:", status.anon_kb);
    take("RssFile:", status.file_kb);
  }
  return status;
}

// The real executable as a child, with only its settings in the environment and its log
// in a file.
class Child {
 public:
  Child(const std::string& executable, const std::vector<std::string>& environment, const std::string& log_path) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv{const_cast<char*>(executable.c_str()), nullptr};
    std::vector<char*> envp;
    for (const auto& entry : environment) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    const int rc = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) throw std::runtime_error("cannot start " + executable);
  }
  ~Child() { stop(); }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const noexcept { return pid_; }
  bool running() {
    if (exited_) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      exited_ = true;
      exit_status_ = status;
    }
    return !exited_;
  }
  // SIGTERM, as an operator would; SIGKILL when it does not end within 10 s.
  int stop() {
    if (!running()) return exit_status_;
    kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + 10s;
    while (running() && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
    if (running()) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
      exited_ = true;
      exit_status_ = status;
    }
    return exit_status_;
  }

 private:
  pid_t pid_ = -1;
  bool exited_ = false;
  int exit_status_ = 0;
};

struct Watch {
  std::atomic<bool> connected{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> frame_bytes{0};
  std::shared_ptr<Session> session;  // on the Gateway's thread only
};

boost::asio::awaitable<void> watch_device(Gateway& gateway, std::shared_ptr<Watch> watch) {
  watch->session = co_await gateway.next_session(20s);
  if (!watch->session) throw std::runtime_error("the bridge executable did not connect within 20 s");
  watch->connected = true;
  while (!watch->stop) {
    auto message = co_await watch->session->next_message(100ms);
    if (message && is_type(message->payload, "frame_data")) {
      ++watch->frames;
      watch->frame_bytes += message->payload.size();
    }
    if (!message && !watch->session->is_open()) co_return;
  }
}

void sleep_while_running(Child& child, std::chrono::milliseconds duration) {
  const auto until = Clock::now() + duration;
  while (Clock::now() < until) {
    if (!child.running()) throw std::runtime_error("the bridge executable exited early");
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

MemoryFigure measure_memory(EventLoop& gateway_loop, const std::string& bridge_executable,
                            std::chrono::milliseconds idle, std::chrono::milliseconds streaming) {
  GatewayRun gateway(gateway_loop);
  auto watch = std::make_shared<Watch>();
  auto watching = gateway_loop.spawn(watch_device(gateway.gateway(), watch));

  const std::string log_path = (std::filesystem::temp_directory_path() / "halvane-bench-bridge.log").string();
  Child child(bridge_executable,
              {"DEVICE_ID=bench-robot", "GATEWAY_URL=" + gateway.base_url(), "API_KEY=bench-key", "MODE=rclpy",
               "INTERVAL=0.1"},
              log_path);
  const auto deadline = Clock::now() + 20s;
  while (!watch->connected && Clock::now() < deadline) {
    if (!child.running()) throw std::runtime_error("the bridge executable exited; its log: " + log_path);
    std::this_thread::sleep_for(10ms);
  }
  if (!watch->connected) throw std::runtime_error("the bridge executable did not connect; its log: " + log_path);

  MemoryFigure figure;
  sleep_while_running(child, idle);
  const Status idle_status = read_status(child.pid());
  figure.idle_rss_kb = idle_status.rss_kb;
  figure.idle_hwm_kb = idle_status.hwm_kb;
  figure.idle_anon_kb = idle_status.anon_kb;
  figure.idle_file_kb = idle_status.file_kb;

  gateway_loop.call([&] {
    auto send = watch->session->send_text(
        R"({"type": "command", "data": {"command_type": "CAMERA_STREAM_START", "command_id": 1, "fps": 10}})");
    boost::asio::co_spawn(gateway_loop.io(), std::move(send), [](const std::exception_ptr&) {});
  });
  sleep_while_running(child, 1000ms);  // the stream settles
  const std::uint64_t frames0 = watch->frames, bytes0 = watch->frame_bytes;
  const auto t0 = Clock::now();
  sleep_while_running(child, streaming);
  const Status stream_status = read_status(child.pid());
  figure.frames = watch->frames - frames0;
  figure.frame_bytes = figure.frames ? (watch->frame_bytes - bytes0) / figure.frames : 0;
  figure.stream_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  figure.stream_rss_kb = stream_status.rss_kb;
  figure.stream_hwm_kb = stream_status.hwm_kb;
  figure.stream_anon_kb = stream_status.anon_kb;
  figure.stream_file_kb = stream_status.file_kb;
  std::tie(figure.stream_pss_kb, figure.stream_private_kb) = pss_and_private(child.pid());
  figure.stream_by_mapping = rss_by_mapping(child.pid());

  watch->stop = true;
  const int status = child.stop();
  get_within(watching, 5s, "watching the bridge executable");
  gateway_loop.call([&] { watch->session.reset(); });
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error("the bridge executable did not exit cleanly on SIGTERM; its log: " + log_path);
  if (figure.frames == 0) throw std::runtime_error("no frames while streaming; the bridge's log: " + log_path);
  return figure;
}

}  // namespace halvane_bench
