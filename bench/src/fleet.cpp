/*
 * Measures how fast a fleet of bridge processes comes back after its Gateway is restarted.
 * measure_fleet starts a test Gateway and the bridges, waits until each device has been seen,
 * stops the Gateway, pauses, and starts another on the same port. The evidence is the Gateway's
 * standard output: a reader thread stamps its connection lines into a list behind a mutex, and the
 * measuring thread polls copies of that list. Those moments, less the restart time, become the
 * percentiles and the peak.
 */
#include "fleet.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "process.hpp"

namespace halvane_bench {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Binding to port 0 makes the kernel pick an unused port. The probe closes on return, which leaves
// the number free for the Gateway to bind.
unsigned short free_port() {
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return probe.local_endpoint().port();
}

// halvane-gateway-sim with its standard output read line by line on a thread of its own:
// each "device connected at /ws/<id>" is kept with the moment it was read.
class GatewayProcess {
 public:
  struct Accepted {
    Clock::time_point at;
    std::string device;
  };

  // The child gets the pipe's write end as its standard output and an empty environment. The
  // parent must close its own copy of that end, or the reader would never see end of file and
  // stop() would hang in join.
  explicit GatewayProcess(unsigned short port) {
    int out[2];
    if (::pipe(out) != 0) throw std::runtime_error("cannot make a pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const std::string executable = HALVANE_GATEWAY_SIM_EXECUTABLE;
    const std::string port_text = std::to_string(port);
    std::vector<char*> argv{const_cast<char*>(executable.c_str()), const_cast<char*>("--port"),
                            const_cast<char*>(port_text.c_str()), nullptr};
    char* envp[] = {nullptr};
    const int rc = posix_spawn(&pid_, executable.c_str(), &actions, nullptr, argv.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
      ::close(out[0]);
      // The destructor does not run when a constructor throws, so the pipe's read end is closed by
      // hand first.
      throw std::runtime_error("cannot start " + executable);
    }
    reader_ = std::thread([this, fd = out[0]] { read_lines(fd); });
  }
  ~GatewayProcess() { stop(); }
  // The reader thread holds `this`, and one object alone may signal and reap the child.
  GatewayProcess(const GatewayProcess&) = delete;
  GatewayProcess& operator=(const GatewayProcess&) = delete;

  // SIGTERM, as systemd stops a service; waits for the exit and the last line.
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    // Marks the child as reaped, so a second stop(), such as the destructor's, returns at once and
    // signals no reused pid.
    pid_ = -1;
    // The child's exit closes the pipe, so the reader drains what is left and ends; after the join
    // the list is final.
    if (reader_.joinable()) reader_.join();
  }

  bool listening() const { return listening_.load(); }
  std::vector<Accepted> accepted() const {
    const std::lock_guard lock(mutex_);
    return accepted_;
  }

 private:
  void read_lines(int fd) {
    static constexpr std::string_view prefix = "device connected at /ws/";
    // Holds a line cut between two reads until its newline arrives; the line then bears the time
    // of the read that completed it.
    std::string pending;
    char buffer[4096];
    for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) {
      const auto now = Clock::now();
      pending.append(buffer, static_cast<std::size_t>(got));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
        const std::string line = pending.substr(0, end);
        if (line.starts_with("Web page: ")) listening_ = true;
        if (!line.starts_with(prefix)) continue;
        const std::lock_guard lock(mutex_);
        accepted_.push_back({now, line.substr(prefix.size())});
      }
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::atomic<bool> listening_{false};
  mutable std::mutex mutex_;
  std::vector<Accepted> accepted_;
  std::thread reader_;
};

// The distinct devices among `accepted` from `since` on, each with its first moment.
std::map<std::string, Clock::time_point> first_of_each(const std::vector<GatewayProcess::Accepted>& accepted,
                                                       Clock::time_point since) {
  std::map<std::string, Clock::time_point> first;
  for (const auto& a : accepted)
    if (a.at >= since) first.emplace(a.device, a.at);
  return first;
}

template <class Done>
void wait_until(Done done, Clock::duration limit, const char* what) {
  const auto deadline = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > deadline) throw std::runtime_error(std::string("fleet bench: ") + what);
    std::this_thread::sleep_for(20ms);
  }
}

// Nearest rank, on values already in ascending order: for 10 values, share 0.9 gives 0.9 * 9 =
// 8.1, so index 8, the ninth. The empty case returns first because size() - 1 would wrap.
double percentile(std::vector<double> sorted, double share) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(std::llround(share * static_cast<double>(sorted.size() - 1)));
  return sorted[std::min(index, sorted.size() - 1)];
}

}  // namespace

FleetFigure measure_fleet(std::size_t bridges, const std::vector<std::string>& settings,
                          std::chrono::milliseconds down) {
  const unsigned short port = free_port();
  auto gateway = std::make_unique<GatewayProcess>(port);
  wait_until([&] { return gateway->listening(); }, 10s, "the test Gateway did not start");
  std::vector<std::unique_ptr<ChildProcess>> fleet;
  for (std::size_t i = 0; i < bridges; ++i) {
    std::vector<std::string> env{"DEVICE_ID=fleet-" + std::to_string(i),
                                 "API_KEY=fleet-bench-key",
                                 "GATEWAY_URL=ws://127.0.0.1:" + std::to_string(port),
                                 "MODE=sim",
                                 "INTERVAL=1",
                                 "LOG_LEVEL=WARNING"};
    env.insert(env.end(), settings.begin(), settings.end());
    fleet.push_back(
        std::make_unique<ChildProcess>(HALVANE_BRIDGE_EXECUTABLE, std::vector<std::string>{}, env, "/dev/null"));
  }
  // Counts distinct devices, so a bridge that connects twice cannot stand in for one still absent.
  wait_until([&] { return first_of_each(gateway->accepted(), Clock::time_point{}).size() == bridges; }, 60s,
             "the fleet did not connect within a minute");
  // Connections of a minute, not of a moment: a connection that lived 30 s ends a back-off.
  std::this_thread::sleep_for(1s);
  gateway->stop();
  std::this_thread::sleep_for(down);
  // Taken before the new process is spawned, so the reconnection times include the Gateway's own
  // start-up.
  const auto restarted = Clock::now();
  gateway = std::make_unique<GatewayProcess>(port);
  const auto deadline = restarted + 120s;
  // Running out of time is a result here, not an error: the loop just ends, and `reconnected`
  // stays below `bridges`.
  while (first_of_each(gateway->accepted(), restarted).size() < bridges && Clock::now() < deadline)
    std::this_thread::sleep_for(50ms);
  const auto accepted = gateway->accepted();
  for (auto& bridge : fleet) ::kill(bridge->pid(), SIGTERM);  // all at once; each destructor then waits
  fleet.clear();
  gateway->stop();

  FleetFigure figure;
  figure.bridges = bridges;
  std::vector<double> seconds;
  for (const auto& [device, at] : first_of_each(accepted, restarted))
    seconds.push_back(std::chrono::duration<double>(at - restarted).count());
  // The map yields devices in name order, not by time, while front(), back() and percentile() need
  // ascending values.
  std::sort(seconds.begin(), seconds.end());
  figure.reconnected = seconds.size();
  if (!seconds.empty()) {
    figure.min_s = seconds.front();
    figure.p50_s = percentile(seconds, 0.5);
    figure.p90_s = percentile(seconds, 0.9);
    figure.max_s = seconds.back();
  }
  // Every connection after the restart (a bridge may come twice), by 100 ms.
  std::map<std::int64_t, std::size_t> per_slot;
  for (const auto& a : accepted) {
    if (a.at < restarted) continue;
    // Slots are fixed steps from the restart: 250 ms falls in slot 2, which covers 200 to 299 ms.
    const auto slot = std::chrono::duration_cast<std::chrono::milliseconds>(a.at - restarted).count() / 100;
    figure.peak_per_100ms = std::max(figure.peak_per_100ms, ++per_slot[slot]);
  }
  return figure;
}

}  // namespace halvane_bench
