/*
 * Runs the bridge as a child process beside a simulated robot, plays its Gateway and breaks the
 * connection again and again, to show whether memory, descriptors, threads or answers are lost
 * over time. soak() starts the processes and watches them, while Soak::run, a coroutine on the
 * Gateway's loop, takes one connection after another. Each connection goes through carry_commands,
 * which sends commands and hands incoming messages to take, and is then ended in one of three
 * ways. Counters and outstanding command ids live in the Soak object and carry over from one
 * connection to the next.
 */
#include "soak.hpp"

#include <dirent.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>

#include "bench.hpp"
#include "bridge_process.hpp"
#include "process.hpp"

namespace halvane_bench {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// Each connection carries commands this long, then their answers are awaited, then it is
// ended. Longer than the 5 s after which a connection counts as one that lived a while.
constexpr auto sending_time = 6s;
constexpr auto answer_time = 3s;
constexpr auto command_gap = 20ms;  // an ECHO and a MOVE each time: 100 commands a second
constexpr auto reconnect_limit = 60s;
// A peer that stops reading is found by the keep-alive: no pong within 10 s of a ping sent
// every 20 s. Past this, the Gateway drops the stalled connection itself.
constexpr auto stall_limit = 40s;
constexpr int stream_fps = 10;

// Counts the names that do not start with a dot, which leaves out "." and "..". A directory that
// cannot be opened, such as the /proc entry of a process that is gone, gives 0 rather than an
// error.
std::size_t entries(const std::string& directory) {
  std::size_t count = 0;
  if (DIR* dir = ::opendir(directory.c_str())) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(dir);
  }
  return count;
}

struct ProcessState {
  std::uint64_t rss_kb = 0, anon_kb = 0;
  std::size_t fds = 0, threads = 0;
};

ProcessState state_of(pid_t pid) {
  const ProcessMemory memory = read_memory(pid);
  const std::string proc = "/proc/" + std::to_string(pid);
  return {memory.rss_kb, memory.anon_kb, entries(proc + "/fd"), entries(proc + "/task")};
}

// The order matters: run takes cycle % 3 both as the ending and as the index into Counts::endings,
// which soak() prints by position as close, reset, stall. Cycle 4, for example, is a reset.
enum class Ending { close, reset, stall };
struct Counts {
  std::uint64_t echo_sent = 0, echo_answered = 0, move_sent = 0, move_answered = 0;
  std::uint64_t frames = 0, connections = 0;
  std::uint64_t endings[3] = {};
  std::uint64_t stalls_kept = 0;  // stalled connections after which the bridge had not reconnected in 40 s
};

// run and its helpers change the members without a lock, on the Gateway's loop. soak() therefore
// asks for the counts through that loop, and reads the two states only once run is over.
class Soak {
 public:
  Soak(Gateway& gateway, pid_t bridge, std::chrono::seconds length)
      : gateway_(gateway), bridge_(bridge), length_(length) {}

  asio::awaitable<void> run() {
    const auto started = Clock::now();
    const auto end = started + length_;
    auto next_report = started + 60s;
    bool measured_start = false;
    std::shared_ptr<Session> reconnected;  // the bridge's next connection, seen while a stall lasted
    for (std::uint64_t cycle = 0;; ++cycle) {
      // Not a conditional around co_await (g++ 12: see docs/gcc12-coroutines.md).
      std::shared_ptr<Session> session = std::exchange(reconnected, nullptr);
      if (!session) session = co_await gateway_.next_session(reconnect_limit);
      if (!session) throw std::runtime_error("the bridge did not reconnect within 60 s");
      ++counts_.connections;
      co_await carry_commands(*session, cycle);
      // Taken after the first connection's commands, so that the cost of starting, connecting and
      // streaming is already in the figure the end is compared with.
      if (!measured_start) {
        measured_start = true;
        start_ = state_of(bridge_);
        print_state("start", start_);
      }
      // Looked at once per connection, so a report comes a little after it is due. next_report
      // moves in steps of 60 s from the start, so the delays do not add up.
      if (Clock::now() >= next_report) {
        next_report += 60s;
        char at[32];
        std::snprintf(at, sizeof at, "%4.0f s", std::chrono::duration<double>(Clock::now() - started).count());
        print_state(at, state_of(bridge_));
      }
      // The length is checked only here, so a soak overruns it by part of a connection. This last
      // connection is counted but gets no entry in endings: connections come to one more than the
      // three endings together.
      if (Clock::now() >= end) {
        end_ = state_of(bridge_);  // connected and streaming, as at the start
        print_state("end", end_);
        co_await session->close();
        co_return;
      }
      const auto ending = static_cast<Ending>(cycle % 3);
      ++counts_.endings[cycle % 3];
      switch (ending) {
        case Ending::close:
          co_await session->close();
          break;
        case Ending::reset:
          session->abort();
          break;
        case Ending::stall:
          // The socket is left unread: the bridge's writes back up until its keep-alive
          // gives the connection up. An unread socket shows no end here, so the bridge's
          // giving up is seen as its next connection.
          session->stop_reading();
          // A session found here is the next cycle's connection, so it is kept and taken there
          // without another wait. If none comes in 40 s, the next cycle waits up to 60 s more,
          // after the abort below.
          reconnected = co_await gateway_.next_session(stall_limit);
          if (!reconnected) ++counts_.stalls_kept;
          session->abort();
          break;
      }
    }
  }

  const Counts& counts() const noexcept { return counts_; }
  const ProcessState& start() const noexcept { return start_; }
  const ProcessState& end() const noexcept { return end_; }

 private:
  asio::awaitable<void> carry_commands(Session& session, std::uint64_t cycle) {
    try {
      // Once streaming (the welcome taken): the first status update.
      const auto welcome_by = Clock::now() + 10s;
      // Other messages still go through take, since answers to an earlier connection's commands
      // may arrive here. If no update comes within about 10 s, or the connection closes, no
      // commands are sent and run goes on to the ending.
      for (;;) {
        auto message = co_await session.next_message(100ms);
        if (message && is_type(message->payload, "status_update")) break;
        if (message) take(message->payload);
        if (Clock::now() > welcome_by || (!message && !session.is_open())) co_return;
      }
      co_await session.send_text(
          R"({"type": "command", "data": {"command_type": "CAMERA_STREAM_START", "command_id": "camera-)" +
          std::to_string(cycle) + R"(", "fps": )" + std::to_string(stream_fps) + "}}");
      const auto sending_until = Clock::now() + sending_time;
      auto next_send = Clock::now();
      for (;;) {
        const auto now = Clock::now();
        if (now < sending_until && now >= next_send) {
          // Steps from the planned time, not from now, so that later passes make up for a late
          // one: 6 s at 20 ms gives about 300 pairs per connection.
          next_send += command_gap;
          const std::string n = std::to_string(next_id_++);
          // The id is recorded and counted before the send, so a send that throws leaves the
          // command as sent and unanswered.
          outstanding_.insert("e" + n);
          ++counts_.echo_sent;
          co_await session.send_text(R"({"type": "command", "data": {"command_type": "ECHO", "command_id": "e)" + n +
                                     R"(", "text": "soak"}})");
          outstanding_.insert("m" + n);
          ++counts_.move_sent;
          co_await session.send_text(R"({"type": "command", "data": {"command_type": "MOVE", "command_id": "m)" + n +
                                     R"(", "speed": 0.1, "duration": 0}})");
        }
        // outstanding_ may also hold ids from earlier connections. While one of them stays
        // unanswered the set is not empty, and the wait lasts the full 3 s.
        if (now >= sending_until && (outstanding_.empty() || now >= sending_until + answer_time)) co_return;
        auto message = co_await session.next_message(5ms);
        if (message) take(message->payload);
        else if (!session.is_open()) co_return;
      }
    } catch (const std::exception&) {
      // The connection went while sending: its commands count as unanswered unless their
      // answers come on the next one.
    }
  }

  void take(const std::string& payload) {
    if (is_type(payload, "frame_data")) {
      ++counts_.frames;
      return;
    }
    if (!is_type(payload, "command_response")) return;
    const boost::json::value message = boost::json::parse(payload);
    const auto* id = message.at("data").as_object().if_contains("command_id");
    if (!id || !id->is_string()) return;
    const std::string text(id->get_string());
    // Only the first answer to a recorded id counts. Duplicates stop here, as does an answer to
    // CAMERA_STREAM_START, whose id ("camera-0") is never inserted. What is left starts with e or
    // m, so text[0] exists and tells the two apart.
    if (outstanding_.erase(text) == 0) return;
    ++(text[0] == 'e' ? counts_.echo_answered : counts_.move_answered);
  }

  void print_state(const char* when, const ProcessState& s) const {
    std::printf(
        "  %-8s VmRSS %6llu KB  RssAnon %6llu KB  fds %3zu  threads %3zu  connections %5llu  "
        "ECHO %llu/%llu  MOVE %llu/%llu  frames %llu\n",
        when, static_cast<unsigned long long>(s.rss_kb), static_cast<unsigned long long>(s.anon_kb), s.fds, s.threads,
        static_cast<unsigned long long>(counts_.connections), static_cast<unsigned long long>(counts_.echo_answered),
        static_cast<unsigned long long>(counts_.echo_sent), static_cast<unsigned long long>(counts_.move_answered),
        static_cast<unsigned long long>(counts_.move_sent), static_cast<unsigned long long>(counts_.frames));
    std::fflush(stdout);
  }

  Gateway& gateway_;
  const pid_t bridge_;
  const std::chrono::seconds length_;
  Counts counts_;
  ProcessState start_, end_;
  std::unordered_set<std::string> outstanding_;
  // Not restarted for a new connection, so that an answer arriving on a later one still matches
  // only its own command.
  std::uint64_t next_id_ = 0;
};

std::string temp_path(const char* name) { return (std::filesystem::temp_directory_path() / name).string(); }

}  // namespace

int soak(std::chrono::seconds length) {
  std::printf(
      "== Soak: halvane-bridge (MODE=rclpy, halvane-robot-sim's 320x240 camera streaming at %d fps) for %lld s;\n"
      "   on each connection an ECHO and a MOVE (duration 0) every 20 ms for 6 s, their answers awaited,\n"
      "   then the Gateway ends it by a close handshake, a TCP reset or a stall (never read again), in turn ==\n",
      stream_fps, static_cast<long long>(length.count()));
  std::fflush(stdout);
  EventLoop gateway_loop;
  GatewayRun gateway(gateway_loop);
  // Both processes get the same ROS domain; in different ones they would not discover each other.
  const std::string domain = std::to_string(bench_domain_id);
  const std::string bridge_log = temp_path("halvane-bench-soak-bridge.log");
  ChildProcess robot(HALVANE_ROBOT_SIM_EXECUTABLE, {"--domain-id", domain, "--width", "320", "--height", "240"}, {},
                     temp_path("halvane-bench-soak-robot.log"));
  ChildProcess bridge(HALVANE_BRIDGE_EXECUTABLE, {},
                      {"DEVICE_ID=bench-robot", "GATEWAY_URL=" + gateway.base_url(), "API_KEY=bench-key", "MODE=rclpy",
                       "INTERVAL=0.1", "ROS_DOMAIN_ID=" + domain, "SKILLS_LIBRARY=" HALVANE_PROCESS_SKILLS_PLUGIN},
                      bridge_log);

  Soak run(gateway.gateway(), bridge.pid(), length);
  auto finished = gateway_loop.spawn(run.run());
  // A soak of 600 s is given up after 780 s, which leaves room for the last connection and the
  // waits around it.
  const auto limit = Clock::now() + length + 3 * reconnect_limit;
  // Polling shows within about 200 ms that the bridge has exited, where run would notice only
  // after waiting 60 s for a reconnect.
  while (finished.wait_for(200ms) != std::future_status::ready) {
    if (!bridge.running()) throw std::runtime_error("the bridge exited during the soak; its log: " + bridge_log);
    if (Clock::now() > limit) throw std::runtime_error("the soak did not end in time; the bridge's log: " + bridge_log);
  }
  finished.get();
  const int status = bridge.stop();
  robot.stop();
  const Counts& c = gateway_loop.call([&] { return run.counts(); });
  std::printf("  connections %llu, ended by close %llu, reset %llu, stall %llu; frames received %llu\n",
              static_cast<unsigned long long>(c.connections), static_cast<unsigned long long>(c.endings[0]),
              static_cast<unsigned long long>(c.endings[1]), static_cast<unsigned long long>(c.endings[2]),
              static_cast<unsigned long long>(c.frames));
  std::printf(
      "  stalled connections the bridge had not given up after %lld s (then reset by the Gateway): %llu of %llu\n",
      static_cast<long long>(stall_limit.count()), static_cast<unsigned long long>(c.stalls_kept),
      static_cast<unsigned long long>(c.endings[2]));
  std::printf("  ECHO answered %llu of %llu, MOVE answered %llu of %llu\n",
              static_cast<unsigned long long>(c.echo_answered), static_cast<unsigned long long>(c.echo_sent),
              static_cast<unsigned long long>(c.move_answered), static_cast<unsigned long long>(c.move_sent));
  const ProcessState &s = run.start(), &e = run.end();
  std::printf("  start -> end: VmRSS %llu -> %llu KB, RssAnon %llu -> %llu KB, fds %zu -> %zu, threads %zu -> %zu\n",
              static_cast<unsigned long long>(s.rss_kb), static_cast<unsigned long long>(e.rss_kb),
              static_cast<unsigned long long>(s.anon_kb), static_cast<unsigned long long>(e.anon_kb), s.fds, e.fds,
              s.threads, e.threads);
  std::printf("  the bridge's log: %s\n", bridge_log.c_str());
  // A process ended by a signal has no exit code, so WIFEXITED is tested first. Unanswered
  // commands and kept stalls are printed but do not change the result.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "the bridge did not exit cleanly on SIGTERM; its log: %s\n", bridge_log.c_str());
    return 1;
  }
  return 0;
}

}  // namespace halvane_bench
