#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "halvane_gateway_sim/gateway.hpp"
#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/bridge/ws_client.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "loops.hpp"
#include "process.hpp"

namespace halvane_bench {

namespace json = boost::json;
using halvane_gateway_sim::Gateway;
using halvane_gateway_sim::GatewayOptions;
using halvane_gateway_sim::Session;
using halvane_ros2_bridge::Collaborators;
using halvane_ros2_bridge::Settings;

// The two threads every in-process figure runs on: the bridge's event loop and the Gateway's.
struct Threads {
  EventLoop gateway;
  EventLoop bridge;
};

// The bridge's log lines are formatted as usual and then dropped (a terminal would make the
// figures depend on its speed); warnings and errors are kept to explain a failed run.
// The state that every bridge of the bench runs on, one after another, as successive bridges
// of one process would share a robot: the figures of a run include what the one before it
// left in the sensor cache only where a measurement says so. Its logger is the bench's.
halvane_ros2_bridge::SharedState& bench_state();
void quiet_bridge_log();
std::string last_bridge_problem();

// A test Gateway on 127.0.0.1, created, used and destroyed on the Gateway's thread.
class GatewayRun {
 public:
  explicit GatewayRun(EventLoop& loop, GatewayOptions options = {});
  ~GatewayRun();
  GatewayRun(const GatewayRun&) = delete;
  GatewayRun& operator=(const GatewayRun&) = delete;

  const std::string& base_url() const noexcept { return base_url_; }
  Gateway& gateway() noexcept { return *gateway_; }  // on the Gateway's thread only
  EventLoop& loop() noexcept { return loop_; }

 private:
  EventLoop& loop_;
  std::unique_ptr<Gateway> gateway_;
  std::string base_url_;
};

// DeviceBridge::_run on the bridge's thread, cancelled as a signal would cancel it.
class BridgeRun {
 public:
  BridgeRun(EventLoop& loop, Settings settings, std::shared_ptr<const Collaborators> collaborators);
  ~BridgeRun();
  BridgeRun(const BridgeRun&) = delete;
  BridgeRun& operator=(const BridgeRun&) = delete;
  void stop();

 private:
  EventLoop& loop_;
  std::unique_ptr<halvane_ros2_bridge::DeviceBridge> bridge_;
  boost::asio::cancellation_signal cancel_;
  std::promise<void> finished_;
  std::future<void> done_;
  bool stopped_ = false;
};

Settings bench_settings(const std::string& gateway_url, double interval);
// Simulated status from the real sensors component; no node, no skills.
std::shared_ptr<Collaborators> sim_collaborators();
// The sample skills plugin, opened once.
const halvane_ros2_bridge::SkillsPlugin& sample_skills();

// What the Gateway side of a run sees of its device: every message is taken off the session
// as it comes (so the Gateway keeps no second copy waiting) and counted.
struct DeviceWatch {
  std::atomic<bool> connected{false};
  std::atomic<bool> deflate_offered{false};
  std::atomic<bool> robot_seen{false};  // a status update that is not simulated
  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> frames{0};
  std::atomic<std::uint64_t> frame_bytes{0};  // the frame_data messages' wire size, all told
  std::atomic<std::uint64_t> responses{0};    // command_response messages
  std::shared_ptr<Session> session;           // on the Gateway's thread only
};
boost::asio::awaitable<void> watch_device(Gateway& gateway, std::shared_ptr<DeviceWatch> watch);
// Writes `text` to the watched device from the Gateway's thread; `sending` (if given) is called
// there right before the write starts.
void send_to_device(EventLoop& gateway_loop, const std::shared_ptr<DeviceWatch>& watch, std::string text,
                    std::function<void()> sending = {});

// Gateway side: the device's next session, then every message until the first status
// update (the bridge has then taken the welcome and its receive loop is running).
boost::asio::awaitable<std::shared_ptr<Session>> ready_session(Gateway& gateway);
bool is_type(std::string_view payload, std::string_view type);

// Sets the sensor cache for streaming `image` on every pass (or clears it).
void stream_every_pass(std::vector<std::uint8_t> image);
void clear_sensor_cache();
std::vector<std::uint8_t> random_bytes(std::size_t size, std::uint32_t seed);

// ---- figures --------------------------------------------------------------------------

// Called right before the measured work starts and right after it has ended (the callgrind
// modes zero and dump the counters there).
struct Hooks {
  std::function<void()> started;
  std::function<void()> finished;
};

struct TelemetryFigure {
  std::size_t image_bytes = 0;
  bool deflate = false;
  bool deflate_offered = false;
  std::uint64_t passes = 0;
  double cpu_us_per_pass = 0;
  double kernel_share = 0;  // of that CPU time, the part spent in the kernel
  double passes_per_second = 0;
};
struct TelemetryPlan {
  std::size_t image_bytes;
  bool deflate;
  std::uint64_t passes;                               // measured passes at most
  std::chrono::milliseconds time_limit;               // ... and this long at most
  std::function<json::value(std::int64_t)> sim_data;  // empty: the sensors component's
  double interval = 1e-6;                             // INTERVAL: passes back to back
};
TelemetryFigure measure_telemetry(Threads& threads, const TelemetryPlan& plan);

struct FloorFigure {
  std::size_t image_bytes = 0;
  std::uint64_t iterations = 0;
  double cpu_us_per_iteration = 0;
  double kernel_share = 0;
};
FloorFigure measure_floor(std::size_t image_bytes, std::uint64_t iterations, std::chrono::milliseconds time_limit);

struct Latencies {
  std::vector<double> us;  // sorted
  double percentile(double p) const;
};
struct EchoFigure {
  Latencies echo;
  Latencies bare;
  std::size_t command_bytes = 0;
  std::size_t response_bytes = 0;
};
// `wrap` may replace the plugin's handler (the callgrind mode counts commands with it).
EchoFigure measure_echo(
    Threads& threads, std::size_t round_trips,
    const std::function<halvane_ros2_bridge::SkillsPlugin(halvane_ros2_bridge::SkillsPlugin)>& wrap = {});

struct BurstFigure {
  std::size_t commands = 0;
  std::vector<double> all_answered_ms;  // one per burst, sorted
  double sent_ms = 0;                   // the Gateway's sending alone, best burst
  double bridge_cpu_us_per_command = 0;
  double kernel_share = 0;
  // The velocity writes of as many commands, made by the node's writer alone.
  double writes_ms = 0;
  double writes_cpu_us_per_command = 0;
  double writes_kernel_share = 0;
};
// The hooks are called on the Gateway's thread around the last burst; the writes alone are
// measured only without hooks.
BurstFigure measure_long_burst(Threads& threads, std::size_t commands, int bursts, const Hooks& hooks = {});

struct ServiceFigure {
  std::size_t pending = 0;
  std::uint64_t completed = 0;  // answered "ok", of all requests made
  std::uint64_t failed = 0;
  std::uint64_t measured = 0;  // requests in the steady-state window
  std::string first_failure;   // the answer to the first request that failed
  double per_second = 0;
  double bridge_cpu_us_per_request = 0;
  double kernel_share = 0;
};
// Service requests are made on the bridge's thread: the hooks are called there.
ServiceFigure measure_service_requests(Threads& threads, std::size_t pending, std::uint64_t total,
                                       const Hooks& hooks = {});

// halvane-bridge (MODE=sim) retrying a wss:// Gateway that refuses every connection: its
// CPU (the threads alive when read) up to the first failure, and per retry after it.
struct RetryFigure {
  double first_attempt_ms = 0;  // start-up and the first attempt
  double retry_ms = 0;          // each retry, on average
  std::size_t retries = 0;
};
RetryFigure measure_wss_retries(std::size_t retries);

struct MemoryFigure {
  std::uint64_t idle_rss_kb = 0, idle_hwm_kb = 0, idle_anon_kb = 0, idle_file_kb = 0;
  std::uint64_t stream_rss_kb = 0, stream_hwm_kb = 0, stream_anon_kb = 0, stream_file_kb = 0;
  std::uint64_t frames = 0;
  double stream_seconds = 0;
  std::uint64_t frame_bytes = 0;  // wire size of the frames seen
  std::uint64_t stream_pss_kb = 0, stream_private_kb = 0;
  std::vector<std::pair<std::string, std::uint64_t>> stream_by_mapping;  // resident KB per file, largest first
  MemoryParts stream_parts;
  // MODE=sim, no DDS, connected and idle at INTERVAL 1
  std::uint64_t sim_rss_kb = 0, sim_pss_kb = 0;
  MemoryParts sim_parts;
};
// halvane-bridge (MODE=rclpy) with halvane-robot-sim's 320x240 camera over DDS.
MemoryFigure measure_memory(EventLoop& gateway_loop, std::chrono::milliseconds idle,
                            std::chrono::milliseconds streaming);
// A C++ program that links the same runtime and does next to nothing.
std::uint64_t runtime_floor_rss_kb();

// ---- the robot over DDS ----------------------------------------------------------------

// CPU as shares of one core over a window, by thread.
struct ThreadShares {
  double event_loop = 0;   // the bridge's main thread
  double spin = 0;         // the ROS 2 node's spin thread
  double dds = 0;          // Cyclone's threads
  double dds_receive = 0;  // of them, the receive threads (where the readers' listeners run)
  double other = 0;        // anything else (Asio's resolver)
  double total() const noexcept { return event_loop + spin + dds + other; }
};
struct DdsPhase {
  std::string what;
  ThreadShares cpu;
  std::size_t threads = 0, dds_threads = 0;
  ProcessMemory memory;
  std::uint64_t pss_kb = 0, private_kb = 0, libddsc_kb = 0;
  double frames_per_second = 0, frame_kb = 0;
};
// halvane-bridge with halvane-robot-sim (odometry 50 Hz, battery 1 Hz, 100 KB JPEG at 10 Hz):
// the phases without DDS (MODE=sim), with the robot but no stream, and streaming at 10 fps;
// `cyclone_config` replaces the built-in configuration (empty: the built-in one).
std::vector<DdsPhase> measure_robot_over_dds(EventLoop& gateway_loop, const std::string& cyclone_config,
                                             bool without_dds_too);

struct ReceivePathFigure {
  std::uint64_t images = 0;  // copied out of DDS samples in the window
  double image_kb = 0;       // their mean size
  double window_s = 0;
  double dds_us_per_image = 0;                    // Cyclone's threads, camera on less camera off
  double dds_share_off = 0, dds_share_on = 0;     // of one core
  std::uint64_t frames_sent = 0;                  // frame_data the Gateway received in the window
  std::uint64_t image_copies_on_dds_threads = 0;  // allocations of an image's exact size
  std::uint64_t image_copies_on_event_loop = 0;
  std::uint64_t other_large_on_event_loop = 0;  // Base64 text, frames being written
  double other_large_kb_on_event_loop = 0;      // their mean size
};
// The same robot, the bridge in this process (node, telemetry, test Gateway): what an image
// costs on its way from DDS to the Base64 encoder, and how often its bytes are copied.
ReceivePathFigure measure_receive_path(Threads& threads);

// A camera that sends samples of 10 MB, far larger than a camera should: this process as the
// robot, halvane-bridge streaming at 10 fps. Resident memory before the first sample, at its
// peak, and a while after the camera has left.
struct OversizedCameraFigure {
  std::string what;
  std::uint64_t samples_written = 0;
  std::uint64_t frames = 0;  // frame_data the Gateway received meanwhile
  std::uint64_t rss_before_kb = 0, hwm_kb = 0, rss_after_kb = 0;
};
std::vector<OversizedCameraFigure> measure_oversized_camera(EventLoop& gateway_loop);

// ---- a robot's day and teleoperation ----------------------------------------------------

// One program's share of the day: the bridge, its C floor, the Python baseline.
struct DaySubject {
  std::string what;
  ThreadShares cpu;                    // floor and Python: all in `event_loop`, Cyclone's in `dds`
  double switches_per_second = 0;      // context switches, all threads: how often it wakes
  double instructions_per_second = 0;  // callgrind, all threads; 0: not counted
  std::uint64_t rss_kb = 0, pss_kb = 0;
  std::uint64_t frames = 0, responses = 0;  // in the window (the floor's: its whole run)
  MemoryParts memory;
};
struct DayFigure {
  double window_s = 0;
  double frame_kb = 0;  // the bridge's frame_data messages
  std::vector<DaySubject> subjects;
};
// halvane-robot-sim (odometry 50 Hz, battery 1 Hz, 640x480 JPEG at 15 fps), the stream on at
// 15 fps, INTERVAL 0.1, a MOVE every second, for `window`: halvane-bridge, the C floor and the
// Python baseline side by side. With `callgrind`, the bridge and the floor run under callgrind
// and only their instructions are counted.
DayFigure measure_day(EventLoop& gateway_loop, std::chrono::seconds window, bool callgrind);

struct TeleopFigure {
  std::string what;
  Latencies bridge, floor;  // write of the command -> the Twist at the robot
  std::size_t lost = 0;     // commands whose Twist never came
};
// MOVE (duration 0) from the Gateway to the Twist at a robot (this process, on the bridge's
// domain), idle and under the robot's day, beside a socket read followed by a DDS write.
std::vector<TeleopFigure> measure_teleop(EventLoop& gateway_loop, std::size_t commands);

}  // namespace halvane_bench
