// A robot's day (the bridge, its C floor and the Python baseline side by side) and the
// latency of teleoperation (a MOVE from the Gateway to the Twist at the robot).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "bench.hpp"
#include "bridge_process.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/messages.hpp"

namespace halvane_bench {

using namespace std::chrono_literals;
namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;

namespace {

// The names are fixed, so a run finds the paths an earlier run used; the log names are also
// repeated in error messages to show where to look.
std::string temp_path(const std::string& name) { return (std::filesystem::temp_directory_path() / name).string(); }

// 640x480 at 15 fps, with sensor noise so that a frame is the size of a real camera's (about 40 KB).
std::vector<std::string> day_robot() { return {"--width", "640", "--height", "480", "--grain", "8", "--fps", "15"}; }

// Asked of the bridge's stream. day_robot gives the robot the same rate as text ("15"), so the two
// have to change together.
constexpr int day_fps = 15;
// Waited twice before the window opens in measure_day: once for the bridge's own stream, once more
// after Python has connected.
constexpr auto day_settle = 3s;

// The fixed text and the speed take about 100 of the 160 bytes, so ids must stay short ("d12",
// "t999"); snprintf cuts what does not fit. The id goes in unescaped, so it must not hold quotes
// or backslashes. Three decimals are just enough for the thousandths that tell teleoperation
// commands apart.
std::string move_text(const std::string& id, double speed) {
  char text[160];
  std::snprintf(
      text, sizeof text,
      R"({"type": "command", "data": {"command_type": "MOVE", "command_id": "%s", "speed": %.3f, "duration": 0}})",
      id.c_str(), speed);
  return text;
}

// CPU of a process's threads between two readings, as shares of one core.
class CpuWindow {
 public:
  // The window opens on construction: the first reading is taken, then the clock starts. To start
  // one later, construct it later, as measure_day does through std::optional.
  explicit CpuWindow(pid_t pid) : pid_(pid), before_(thread_times(pid)), t0_(Clock::now()) {}
  // Takes a fresh second reading at each call and leaves the first as it is, so a later call
  // covers a longer window. The process must still be running.
  ThreadShares shares() const {
    const auto after = thread_times(pid_);
    const double wall =
        static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - t0_).count());
    std::map<pid_t, std::uint64_t> earlier;
    // Joined by thread id and not by position, since threads may come and go between the readings.
    for (const auto& t : before_) earlier[t.tid] = t.cpu_ns;
    ThreadShares s;
    for (const auto& t : after) {
      const auto it = earlier.find(t.tid);
      // A thread with no earlier entry started inside the window, so its whole CPU time counts.
      // One that ended before the second reading is absent from it and adds nothing. For example,
      // 300 ms more CPU over a wall time of 10 s gives 0.03 of a core.
      const double used = static_cast<double>(t.cpu_ns - (it != earlier.end() ? it->second : 0)) / wall;
      // On Linux the main thread's id equals the process id. For the floors and Python this share
      // is therefore their main thread, whatever it runs.
      if (t.tid == pid_) s.event_loop += used;
      else if (t.name == "ros2_spin") s.spin += used;
      else if (is_dds_thread(t.name)) {
        s.dds += used;
        // A part of dds and not an addition to it: adding both would count the receive threads
        // twice.
        if (t.name.starts_with("recv")) s.dds_receive += used;
      } else s.other += used;
    }
    return s;
  }
  // Context switches a second, all threads.
  double switches_per_second() const {
    // A reading of its own, slightly later than the one in shares(), with its own wall time to
    // match.
    const auto after = thread_times(pid_);
    const double wall = std::chrono::duration<double>(Clock::now() - t0_).count();
    std::map<pid_t, std::uint64_t> earlier;
    for (const auto& t : before_) earlier[t.tid] = t.switches;
    std::uint64_t switches = 0;
    for (const auto& t : after) {
      const auto it = earlier.find(t.tid);
      switches += t.switches - (it != earlier.end() ? it->second : 0);
    }
    return static_cast<double>(switches) / wall;
  }

 private:
  // Members are initialised in this order, whatever the constructor's list says: the first reading
  // needs pid_, and t0_ comes after the reading.
  pid_t pid_;
  std::vector<ThreadTime> before_;
  Clock::time_point t0_;
};

// Reads the live process, so it has to come before the process is stopped.
void fill_memory(DaySubject& subject, pid_t pid) {
  subject.rss_kb = read_memory(pid).rss_kb;
  subject.pss_kb = pss_and_private(pid).first;
  subject.memory = memory_parts(pid);
}

// ---- callgrind from outside: zeroed and dumped by callgrind_control --------------------

std::vector<std::string> under_callgrind(const std::string& out_prefix) {
  // Valgrind replaces %p with the process id, which is how dumped_instructions and the clean-up
  // find the files. With separate-threads=no the counts of the threads are kept together in one
  // total.
  return {"/usr/bin/valgrind", "--tool=callgrind", "--separate-threads=no",
          "--callgrind-out-file=" + out_prefix + ".%p"};
}

// "-z" sets the counters to zero and "-d" writes a dump. The command goes through the shell with
// its output thrown away, so a failure shows only as a non-zero status, which becomes an
// exception.
void callgrind_control(const char* option, pid_t pid) {
  const std::string command =
      std::string("callgrind_control ") + option + " " + std::to_string(pid) + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0)
    throw std::runtime_error("callgrind_control " + std::string(option) + " failed");
}

// The instruction count of the dump that `callgrind_control -d` made (the process's first).
double dumped_instructions(const std::string& out_prefix, pid_t pid) {
  const std::string path = out_prefix + "." + std::to_string(pid) + ".1";
  // Waits up to 10 s (100 times 100 ms) for the dump to appear. If it never does, the stream fails
  // to open, the loop below reads nothing and the throw names the path.
  for (int i = 0; i < 100 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(100ms);
  std::ifstream in(path);
  std::string line;
  // The "summary:" line holds the totals. The 8 characters of the label are cut off, and stod
  // skips the space and stops after the first number.
  while (std::getline(in, line))
    if (line.starts_with("summary:")) return std::stod(line.substr(8));
  throw std::runtime_error("no callgrind dump in " + path);
}

// Takes the last line of the log that starts with "{" and finds the key in it by plain text
// search. A missing file, line or key gives 0.
std::uint64_t last_count(const std::string& log_path, const std::string& key) {
  std::ifstream in(log_path);
  std::string line, last;
  while (std::getline(in, line))
    if (line.starts_with("{")) last = line;
  const auto at = last.find("\"" + key + "\": ");
  // The offset skips two quotes, the colon and the space as well as the key: for "frames" that is
  // 6 + 4 = 10 characters. The spacing in the log must match this exactly.
  return at == std::string::npos ? 0 : std::stoull(last.substr(at + key.size() + 4));
}

}  // namespace

// Starts the subjects, lets them settle, opens one window common to them, takes the readings while
// they still run and then stops them. With callgrind, just the bridge and the C floor run, and the
// result is instructions per second; without it, Python and the second floor join, and the result
// is CPU, context switches and memory.
DayFigure measure_day(EventLoop& gateway_loop, std::chrono::seconds window, bool callgrind) {
  const std::string cg_bridge = temp_path("halvane-bench-day-bridge.cg"),
                    cg_floor = temp_path("halvane-bench-day-floor.cg");
  // The last field holds the valgrind command line and is empty for a plain run.
  BridgeProcessPlan plan{"rclpy", 0.1, day_robot(),
                         "",      {},  callgrind ? under_callgrind(cg_bridge) : std::vector<std::string>{}};
  BridgeProcessRun bridge(gateway_loop, plan);
  bridge.start_stream(day_fps);

  // How long the floors and Python are told to run. It covers the window, three settling times and
  // 5 s to spare, so that they outlast the measurement: a window of 60 s gives 60 + 9 + 5 = 74.
  const auto run_seconds =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(window + 3 * day_settle).count() + 5);
  const std::string floor_log = temp_path("halvane-bench-day-floor.log");
  std::vector<std::string> floor_args{"day", std::to_string(bench_domain_id), run_seconds};
  std::string floor_program = HALVANE_DDS_FLOOR_EXECUTABLE;
  // Valgrind becomes the program, and the floor's path follows its options, ahead of the floor's
  // own arguments: valgrind --tool=callgrind ... floor day <domain> 74.
  if (callgrind) {
    std::vector<std::string> wrapped = under_callgrind(cg_floor);
    floor_program = wrapped.front();
    wrapped.erase(wrapped.begin());
    wrapped.emplace_back(HALVANE_DDS_FLOOR_EXECUTABLE);
    floor_args.insert(floor_args.begin(), wrapped.begin(), wrapped.end());
  }
  ChildProcess floor(floor_program, floor_args, {}, floor_log);
  // Beside it (not under callgrind): the floor taking every sample as it arrives, as the bridge does.
  const std::string every_log = temp_path("halvane-bench-day-floor-every.log");
  std::unique_ptr<ChildProcess> floor_every;
  if (!callgrind)
    floor_every = std::make_unique<ChildProcess>(
        HALVANE_DDS_FLOOR_EXECUTABLE,
        std::vector<std::string>{"day-every", std::to_string(bench_domain_id), run_seconds}, std::vector<std::string>{},
        every_log);

  bridge.run_for(day_settle);
  const std::uint64_t settle_frames = bridge.frames();
  // Also keeps the division below from having a zero divisor.
  if (settle_frames == 0) throw std::runtime_error("the bridge sends no frames");
  const double frame_bytes = static_cast<double>(bridge.frame_bytes()) / static_cast<double>(settle_frames);

  // Python's frames: images of the size that gives the bridge's frame_data messages.
  std::optional<GatewayRun> py_gateway;
  std::shared_ptr<DeviceWatch> py_watch;
  std::future<void> py_watching;
  std::unique_ptr<ChildProcess> python;
  if (!callgrind) {
    py_gateway.emplace(gateway_loop);
    py_watch = std::make_shared<DeviceWatch>();
    py_watching = gateway_loop.spawn(watch_device(py_gateway->gateway(), py_watch));
    // Three bytes of image for four of text, the ratio of base64, after 130 bytes are taken off: a
    // frame of 54,130 bytes gives an image of 40,500. The lower bound of 4 keeps a tiny frame from
    // giving a negative size, which could not be cast to size_t.
    const auto image_bytes = static_cast<std::size_t>(std::max(4.0, (frame_bytes - 130) / 4 * 3));
    python = std::make_unique<ChildProcess>(
        "/usr/bin/python3",
        std::vector<std::string>{std::string(HALVANE_BENCH_SOURCE_DIR) + "/py_day.py", "--url", py_gateway->base_url(),
                                 "--image-bytes", std::to_string(image_bytes), "--seconds", run_seconds},
        std::vector<std::string>{}, temp_path("halvane-bench-day-python.log"));
    // The wait also ends when Python exits, so a script that fails at once is reported at once and
    // not after 20 s.
    const auto deadline = Clock::now() + 20s;
    while (!py_watch->connected && Clock::now() < deadline && python->running()) std::this_thread::sleep_for(20ms);
    if (!py_watch->connected)
      throw std::runtime_error("the Python baseline did not connect; its log: " +
                               temp_path("halvane-bench-day-python.log"));
  }
  bridge.run_for(day_settle);
  // Checked just before the window, because the CPU and memory readings need living processes.
  if (!floor.running()) throw std::runtime_error("the floor exited early; its log: " + floor_log);
  if (floor_every && !floor_every->running()) throw std::runtime_error("the floor exited early; its log: " + every_log);

  // The window: a MOVE to each every second.
  if (callgrind) {
    // Drops what start-up and settling cost, so that the dump at the end holds the window alone.
    callgrind_control("-z", bridge.pid());
    callgrind_control("-z", floor.pid());
  }
  // Optional because constructing a CpuWindow starts its measurement: the emplace calls have to
  // stay here, right before the window. Under callgrind they stay empty.
  std::optional<CpuWindow> bridge_cpu, floor_cpu, python_cpu, every_cpu;
  if (!callgrind) {
    bridge_cpu.emplace(bridge.pid());
    floor_cpu.emplace(floor.pid());
    python_cpu.emplace(python->pid());
    every_cpu.emplace(floor_every->pid());
  }
  // The counters run from the start of the process or session, so the window's share is the
  // difference from these values.
  const std::uint64_t frames0 = bridge.frames(), responses0 = bridge.responses();
  const std::uint64_t py_frames0 = py_watch ? py_watch->frames.load() : 0,
                      py_responses0 = py_watch ? py_watch->responses.load() : 0;
  const auto t0 = Clock::now();
  for (int second = 0; Clock::now() - t0 < window; ++second) {
    bridge.send(move_text("d" + std::to_string(second), 0.2));
    if (py_watch) send_to_device(gateway_loop, py_watch, move_text("d" + std::to_string(second), 0.2));
    // Waits a second or what is left of the window, whichever is shorter: with 600 ms left, 600
    // ms.
    bridge.run_for(std::min<std::chrono::milliseconds>(
        1000ms, std::chrono::duration_cast<std::chrono::milliseconds>(window - (Clock::now() - t0))));
  }
  DayFigure figure;
  // The measured length and not the requested one, since the instruction counts are divided by it.
  figure.window_s = std::chrono::duration<double>(Clock::now() - t0).count();
  figure.frame_kb = frame_bytes / 1e3;
  DaySubject b, f, p, e;
  b.what = "halvane-bridge";
  f.what = "C floor";
  p.what = "Python baseline";
  e.what = "C floor, every";
  if (callgrind) {
    // Dumped before anything is stopped, so that shutting down is not counted.
    callgrind_control("-d", bridge.pid());
    callgrind_control("-d", floor.pid());
    b.instructions_per_second = dumped_instructions(cg_bridge, bridge.pid()) / figure.window_s;
    f.instructions_per_second = dumped_instructions(cg_floor, floor.pid()) / figure.window_s;
  } else {
    // CPU is read before memory, so that the work of reading memory stays out of the CPU windows.
    b.cpu = bridge_cpu->shares();
    f.cpu = floor_cpu->shares();
    p.cpu = python_cpu->shares();
    b.switches_per_second = bridge_cpu->switches_per_second();
    f.switches_per_second = floor_cpu->switches_per_second();
    p.switches_per_second = python_cpu->switches_per_second();
    e.cpu = every_cpu->shares();
    e.switches_per_second = every_cpu->switches_per_second();
    fill_memory(b, bridge.pid());
    fill_memory(f, floor.pid());
    fill_memory(p, python->pid());
    fill_memory(e, floor_every->pid());
  }
  b.frames = bridge.frames() - frames0;
  b.responses = bridge.responses() - responses0;
  if (py_watch) {
    p.frames = py_watch->frames - py_frames0;
    p.responses = py_watch->responses - py_responses0;
  }
  // Kept for the names of the callgrind files, which are removed after the floor is gone.
  const pid_t floor_pid = floor.pid();
  // Stopped before its log is read, because last_count takes the last line and the log must have
  // reached its end.
  floor.stop();
  f.frames = last_count(floor_log, "frames");
  f.responses = last_count(floor_log, "moves");
  if (floor_every) {
    floor_every->stop();
    e.frames = last_count(every_log, "frames");
    e.responses = last_count(every_log, "moves");
  }
  bridge.stop();
  if (python) {
    python->stop();
    // The order matters: the watcher is told to stop, its future is awaited, and only then is the
    // session released, on the gateway's own loop, so that the watcher no longer uses it.
    py_watch->stop = true;
    get_within(py_watching, 5s, "watching the Python baseline");
    gateway_loop.call([&] { py_watch->session.reset(); });
  }
  if (callgrind) {
    // Two files a process: the one written at exit (prefix.pid) and the dump made on request
    // (prefix.pid.1).
    for (const auto& path :
         {cg_bridge + "." + std::to_string(bridge.pid()), cg_floor + "." + std::to_string(floor_pid)}) {
      std::filesystem::remove(path);
      std::filesystem::remove(path + ".1");
    }
  }
  // The order is bridge, floor, Python, second floor; under callgrind the list ends after two.
  figure.subjects = {b, f};
  if (!callgrind) {
    figure.subjects.push_back(p);
    figure.subjects.push_back(e);
  }
  return figure;
}

// ---- teleoperation -----------------------------------------------------------------------

namespace {

// The robot's end of /cmd_vel in this process: when each command's Twist arrived. A command's
// speed is (its number + 1) / 1000, so its Twist says which command it was; stops (0) are skipped.
class TwistArrivals {
 public:
  // The slots start at 0, which stands for "not arrived".
  explicit TwistArrivals(std::size_t commands)
      : participant_(bench_domain_id, std::string(dds::loopback_config())),
        at_(commands),
        reader_(participant_, "/cmd_vel", dds::qos::ros_default, [this](const msg::Twist& twist) { arrived(twist); }) {}

  void clear() {
    for (auto& a : at_) a.store(0);
  }
  // Nanoseconds on the steady clock; 0 until it arrives.
  std::int64_t at(std::size_t n) const { return at_[n].load(std::memory_order_acquire); }
  std::size_t size() const noexcept { return at_.size(); }

 private:
  // Called by the reader while drive polls from another thread, hence the atomic slots.
  void arrived(const msg::Twist& twist) noexcept {
    // The inverse of speed_of: 0.003 gives 3 - 1 = 2. Rounding is needed because 0.003 * 1000 need
    // not be exactly 3 in binary. A stop gives -1 and is dropped below, as is a number past the
    // last slot.
    const auto n = std::lround(twist.linear.x * 1000) - 1;
    if (n < 0 || static_cast<std::size_t>(n) >= at_.size()) return;
    std::int64_t expected = 0;
    // Writes only over 0, so the first arrival stands when the same speed comes again. The release
    // pairs with the acquire in at().
    at_[static_cast<std::size_t>(n)].compare_exchange_strong(expected, Clock::now().time_since_epoch().count(),
                                                             std::memory_order_release);
  }

  dds::Participant participant_;
  // Declared before reader_, so that the slots exist before the first callback can run and are
  // destroyed after the reader has gone.
  std::vector<std::atomic<std::int64_t>> at_;
  dds::Reader<msg::Twist> reader_;
};

// Starts at 0.001 for command 0, because a speed of 0 is a stop and names no command.
double speed_of(std::size_t n) { return static_cast<double>(n + 1) / 1000.0; }

// Sends command after command through `send` (which records when its write starts) and waits for
// each one's Twist; warm-up commands first, until one arrives, so that the writer has matched.
using Send = std::function<void(std::size_t n, std::atomic<std::int64_t>& sent_at)>;
std::pair<Latencies, std::size_t> drive(TwistArrivals& arrivals, const Send& send, const std::function<void()>& alive) {
  const auto wait_for = [&](std::size_t n, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    while (arrivals.at(n) == 0 && Clock::now() < until) std::this_thread::sleep_for(50us);
    return arrivals.at(n) != 0;
  };
  // Atomic because the callback given to the bridge's send may store it from another thread.
  std::atomic<std::int64_t> sent_at{0};
  arrivals.clear();
  // Warm-up: the last slots, again and again until one arrives.
  const std::size_t warm = arrivals.size() - 1;
  bool warmed = false;
  // At most 100 tries of 200 ms, so about 20 s, with alive() after each to notice a process that
  // has died.
  for (int i = 0; i < 100 && !warmed; ++i) {
    send(warm, sent_at);
    warmed = wait_for(warm, 200ms);
    alive();
  }
  if (!warmed) throw std::runtime_error("no Twist arrived for the warm-up commands");
  // Forgets the warm-up. One of its Twists that arrives later still lands in the last slot, which
  // is not measured.
  arrivals.clear();
  std::vector<std::int64_t> sent(arrivals.size() - 1);
  std::size_t lost = 0;
  for (std::size_t n = 0; n < sent.size(); ++n) {
    send(n, sent_at);
    if (!wait_for(n, 1000ms)) ++lost;
    // Read after the wait and not right after send, because the bridge's write may start once send
    // has returned.
    sent[n] = sent_at.load();
    if (n % 100 == 0) alive();
    std::this_thread::sleep_for(5ms);  // commands apart, as a joystick's at 100 Hz or less
  }
  Latencies l;
  // Both times come from the same clock in this process, so their difference needs no clock
  // synchronisation. Commands with no arrival are left out; nanoseconds become microseconds.
  for (std::size_t n = 0; n < sent.size(); ++n)
    if (arrivals.at(n) != 0) l.us.push_back(static_cast<double>(arrivals.at(n) - sent[n]) / 1e3);
  std::sort(l.us.begin(), l.us.end());
  return {l, lost};
}

// Must stay the clock that TwistArrivals::arrived reads, or the latencies mean nothing.
std::int64_t steady_ns() { return Clock::now().time_since_epoch().count(); }

// The floor: a process that reads the socket and writes a Twist, for what this process writes.
class SocketFloor {
 public:
  SocketFloor() {
    // Listens before the child starts, so that its connection finds a socket. The port is left at
    // 0 for the kernel to choose, and getsockname then tells which one to pass on.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 1) != 0)
      throw std::runtime_error("cannot listen on 127.0.0.1");
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &length);
    process_ = std::make_unique<ChildProcess>(
        HALVANE_DDS_FLOOR_EXECUTABLE,
        std::vector<std::string>{"teleop", std::to_string(bench_domain_id), std::to_string(ntohs(a.sin_port))},
        std::vector<std::string>{}, temp_path("halvane-bench-teleop-floor.log"));
    fd_ = ::accept(listener, nullptr, nullptr);
    ::close(listener);
    if (fd_ < 0) throw std::runtime_error("the teleoperation floor did not connect");
    // Without TCP_NODELAY, the kernel could hold back a small command until earlier data is
    // acknowledged, and that delay would be measured as the floor's.
    const int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~SocketFloor() {
    ::close(fd_);
    process_->stop();
  }
  SocketFloor(const SocketFloor&) = delete;
  SocketFloor& operator=(const SocketFloor&) = delete;

  // The text is built before the time is taken, so formatting is not part of the latency.
  void send(std::size_t n, std::atomic<std::int64_t>& sent_at) {
    const std::string text = move_text("t" + std::to_string(n), speed_of(n));
    sent_at = steady_ns();
    // A short write counts as a failure too, since half a command would garble the stream for
    // those after it.
    if (::write(fd_, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      throw std::runtime_error("cannot write to the teleoperation floor");
  }
  void alive() {
    if (!process_->running()) throw std::runtime_error("the teleoperation floor exited");
  }

 private:
  std::unique_ptr<ChildProcess> process_;
  int fd_ = -1;
};

// Drives the bridge first and then the floor through the same arrivals. The bridge keeps running
// while the floor is measured, so both figures are taken under the same load.
TeleopFigure teleop_phase(const char* what, EventLoop& gateway_loop, TwistArrivals& arrivals,
                          BridgeProcessRun& bridge) {
  TeleopFigure figure{what, {}, {}, 0};
  const Send to_bridge = [&](std::size_t n, std::atomic<std::int64_t>& sent_at) {
    // The callback stores the time when the write starts. It holds a reference to drive's sent_at,
    // so it must have run before drive returns.
    bridge.send(move_text("t" + std::to_string(n), speed_of(n)), [&sent_at] { sent_at = steady_ns(); });
  };
  std::size_t lost = 0;
  std::tie(figure.bridge, lost) = drive(arrivals, to_bridge, [&] { bridge.run_for(1ms); });
  figure.lost += lost;
  SocketFloor floor;
  std::tie(figure.floor, lost) = drive(
      arrivals, [&](std::size_t n, std::atomic<std::int64_t>& sent_at) { floor.send(n, sent_at); },
      [&] { floor.alive(); });
  figure.lost += lost;
  (void)gateway_loop;
  return figure;
}

}  // namespace

std::vector<TeleopFigure> measure_teleop(EventLoop& gateway_loop, std::size_t commands) {
  // One slot more than there are commands to measure: drive takes it for the warm-up.
  TwistArrivals arrivals(commands + 1);
  std::vector<TeleopFigure> figures;
  {
    // The block ends this bridge before the next one starts, so the two never share the domain.
    BridgeProcessRun idle(gateway_loop, {"rclpy", 0.1, std::nullopt, "", {}, {}});
    figures.push_back(teleop_phase("idle (no robot, stream off)", gateway_loop, arrivals, idle));
    idle.stop();
  }
  BridgeProcessRun day(gateway_loop, {"rclpy", 0.1, day_robot(), "", {}, {}});
  day.start_stream(day_fps);
  day.run_for(day_settle);
  figures.push_back(teleop_phase("under the robot's day", gateway_loop, arrivals, day));
  day.stop();
  return figures;
}

}  // namespace halvane_bench
