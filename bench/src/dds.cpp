/*
 * Measures what receiving from a robot over DDS costs the bridge in CPU, memory and copies of
 * images. Two of the measurements run the bridge as a child process and read its threads and
 * memory from outside: one compares phases with and without DDS and streaming, the other sends it
 * 10 MB samples. The third runs the bridge inside this process, where large allocations can be
 * recorded together with the thread that made them. They share one pattern: change a condition,
 * wait for things to settle, read the counters, let a window pass and take the difference.
 */
#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "allocations.hpp"
#include "bench.hpp"
#include "bridge_process.hpp"
#include "halvane_ros2_bridge/robot/sensors.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/messages.hpp"

namespace halvane_bench {

using namespace std::chrono_literals;
namespace cache_key = halvane_ros2_bridge::cache_key;

namespace {

// Passes after a change and before the first reading, so that start-up and switching stay out of
// the figures.
constexpr auto settle = 1500ms;
// Long enough for about 40 frames at 10 fps or 100 images at 25 fps.
constexpr auto window = 4000ms;
// The robot's frame rate for the cost of one image (the camera option comes last).
constexpr int receive_path_fps = 25;

std::map<pid_t, ThreadTime> by_tid(const std::vector<ThreadTime>& threads) {
  std::map<pid_t, ThreadTime> map;
  for (const auto& t : threads) map[t.tid] = t;
  return map;
}

// Shares of one core between two samples of a process's threads.
ThreadShares shares(pid_t pid, const std::vector<ThreadTime>& before, const std::vector<ThreadTime>& after,
                    std::chrono::nanoseconds wall) {
  // Matched by thread id: a thread that is new in the second sample counts from 0, and one that
  // has ended is not counted.
  const auto earlier = by_tid(before);
  ThreadShares s;
  for (const ThreadTime& t : after) {
    const auto it = earlier.find(t.tid);
    // CPU time over wall time: 200 ms in a window of 4 s is 0.05 of a core.
    const double used = static_cast<double>(t.cpu_ns - (it != earlier.end() ? it->second.cpu_ns : 0)) /
                        static_cast<double>(wall.count());
    if (t.tid == pid) s.event_loop += used;
    else if (t.name == "ros2_spin") s.spin += used;
    else if (is_dds_thread(t.name)) s.dds += used;
    else s.other += used;
  }
  return s;
}

// Can be called again on the same running process: the frame and CPU figures are differences
// within this call, while memory is the state at its end.
DdsPhase measure_phase(BridgeProcessRun& run, std::string what) {
  run.run_for(settle);
  const auto before = thread_times(run.pid());
  const std::uint64_t frames0 = run.frames(), bytes0 = run.frame_bytes();
  const auto t0 = Clock::now();
  run.run_for(window);
  // CPU is read before the memory figures below, because gathering those takes time that should
  // not fall into the window.
  const auto after = thread_times(run.pid());
  const auto wall = Clock::now() - t0;

  DdsPhase phase;
  phase.what = std::move(what);
  phase.cpu = shares(run.pid(), before, after, wall);
  phase.threads = after.size();
  phase.dds_threads = static_cast<std::size_t>(
      std::count_if(after.begin(), after.end(), [](const ThreadTime& t) { return is_dds_thread(t.name); }));
  phase.memory = read_memory(run.pid());
  // Proportional and private memory come from one call, so they describe the same moment.
  std::tie(phase.pss_kb, phase.private_kb) = pss_and_private(run.pid());
  // The library may be mapped in several pieces, so the matching entries are added up.
  for (const auto& [name, kb] : rss_by_mapping(run.pid()))
    if (name.starts_with("libddsc")) phase.libddsc_kb += kb;
  const std::uint64_t frames = run.frames() - frames0;
  phase.frames_per_second = static_cast<double>(frames) / std::chrono::duration<double>(wall).count();
  // With the stream off no frame arrives, and the size is given as 0 instead of dividing by zero.
  phase.frame_kb = frames ? static_cast<double>(run.frame_bytes() - bytes0) / static_cast<double>(frames) / 1e3 : 0;
  return phase;
}

}  // namespace

std::vector<DdsPhase> measure_robot_over_dds(EventLoop& gateway_loop, const std::string& cyclone_config,
                                             bool without_dds_too) {
  std::vector<DdsPhase> phases;
  if (without_dds_too) {
    // The same bridge without DDS, as the base to hold the other phases against. It is stopped
    // before the next one starts, so the two do not compete for the CPU.
    BridgeProcessRun sim(gateway_loop, {"sim", 0.1, std::nullopt, "", {}, {}});
    phases.push_back(measure_phase(sim, "MODE=sim: no DDS"));
    sim.stop();
  }
  // One process serves both phases below, so the step from the first to the second is the cost of
  // the stream and not of a new start.
  BridgeProcessRun run(gateway_loop, {"rclpy", 0.1, robot_with_100_kb_camera(), cyclone_config, {}, {}});
  phases.push_back(measure_phase(run, "robot, stream off"));
  run.start_stream(10);
  phases.push_back(measure_phase(run, "robot, stream on 10 fps"));
  run.stop();
  return phases;
}

namespace {

// A running total for this process's own DDS threads, useful only as the difference between two
// calls. A thread that ends in between takes its time out of the sum.
double dds_cpu_seconds() {
  double total = 0;
  for (const ThreadTime& t : thread_times())
    if (is_dds_thread(t.name)) total += static_cast<double>(t.cpu_ns) * 1e-9;
  return total;
}

}  // namespace

ReceivePathFigure measure_receive_path(Threads& threads) {
  // A domain of its own keeps this robot and bridge apart from participants on bench_domain_id,
  // since DDS domains do not see each other.
  const std::uint32_t domain = bench_domain_id + 1;
  std::vector<std::string> robot_args{"--domain-id", std::to_string(domain)};
  for (const auto& arg : robot_with_100_kb_camera()) robot_args.push_back(arg);
  // Overwrites the last argument, so the list must end with the value of --fps.
  robot_args.back() = std::to_string(receive_path_fps);  // --fps: more images, a clearer figure
  ChildProcess robot(HALVANE_ROBOT_SIM_EXECUTABLE, robot_args, {},
                     (std::filesystem::temp_directory_path() / "halvane-bench-robot.log").string());

  GatewayRun gateway(threads.gateway);
  auto counter = std::make_shared<DeviceWatch>();
  auto counting = threads.gateway.spawn(watch_device(gateway.gateway(), counter));
  Settings settings = bench_settings(gateway.base_url(), 0.1);
  settings.MODE = "rclpy";
  settings.ROS_DOMAIN_ID = domain;
  halvane_ros2_bridge::ros2_node::NodeOptions node = halvane_ros2_bridge::node_options(settings);
  BridgeRun bridge(threads.bridge, settings, Collaborators::bind("/nonexistent/no-skills.so", node, bench_state().log));
  // A status seen at the gateway shows that robot, DDS, bridge and gateway are connected, so the
  // turns below do not measure discovery.
  const auto deadline = Clock::now() + 20s;
  while (!counter->robot_seen && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (!counter->robot_seen) throw std::runtime_error("no status from the robot within 20 s: " + last_bridge_problem());

  // Cyclone's threads with and without images, in turns, three times: the difference is what
  // the images cost, and it is small beside what odometry costs, so it is taken from the median.
  auto& cfg = bench_state();
  // The rate is set once; the turns below switch only the stream on and off.
  cfg.set_cache(cache_key::camera_stream_fps, boost::json::value(receive_path_fps));
  std::vector<double> per_image_us;
  std::vector<LargeAllocation> allocations;
  double on_share = 0, off_share = 0, on_wall = 0;
  std::uint64_t frames_sent = 0;
  // Off and on alternate, so a slow drift in the machine's load touches both sides of each
  // difference.
  for (int turn = 0; turn < 3; ++turn) {
    cfg.set_cache(cache_key::camera_stream, boost::json::value(false));
    std::this_thread::sleep_for(settle);
    const double off0 = dds_cpu_seconds();
    auto t0 = Clock::now();
    std::this_thread::sleep_for(window);
    const double off = (dds_cpu_seconds() - off0) / std::chrono::duration<double>(Clock::now() - t0).count();

    cfg.set_cache(cache_key::camera_stream, boost::json::value(true));
    std::this_thread::sleep_for(settle);
    // Started after settling, so that the recorded images belong to the window. The limit of 32
    // KiB lies well below an image of about 100 KB.
    start_recording(32 * 1024);
    const double on0 = dds_cpu_seconds();
    const std::uint64_t frames0 = counter->frames;
    t0 = Clock::now();
    std::this_thread::sleep_for(window);
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double on = (dds_cpu_seconds() - on0) / wall;
    frames_sent += counter->frames - frames0;
    std::vector<LargeAllocation> recorded = stop_recording();
    // The large allocations on DDS threads serve as the count of images received in this turn.
    const auto images = std::count_if(recorded.begin(), recorded.end(),
                                      [](const LargeAllocation& a) { return is_dds_thread(a.thread_name); });
    // The extra share times the wall time is the extra CPU time, divided among the images: shares
    // of 0.030 and 0.020 over 4 s with 100 images give 0.04 s / 100 = 400 µs. A turn without
    // images adds no value.
    if (images > 0) per_image_us.push_back((on - off) * wall / static_cast<double>(images) * 1e6);
    allocations.insert(allocations.end(), recorded.begin(), recorded.end());
    // Dividing by 3 here makes the sums averages over the three turns, so the number has to follow
    // the loop's.
    on_share += on / 3;
    off_share += off / 3;
    on_wall += wall;
  }
  cfg.set_cache(cache_key::camera_stream, boost::json::value(false));

  counter->stop = true;
  // The bridge stops before the watcher is awaited, and the session is released last, on the
  // gateway's thread, when the watcher has finished with it.
  bridge.stop();
  get_within(counting, 5s, "counting frames");
  threads.gateway.call([&] { counter->session.reset(); });
  clear_sensor_cache();

  ReceivePathFigure f;
  f.window_s = on_wall;
  f.frames_sent = frames_sent;
  f.dds_share_off = off_share;
  f.dds_share_on = on_share;
  std::sort(per_image_us.begin(), per_image_us.end());
  // The middle value: index 1 of three, and the larger one if only two turns had images. With none
  // the field keeps its initial value.
  if (!per_image_us.empty()) f.dds_us_per_image = per_image_us[per_image_us.size() / 2];
  // Every image the node takes is one allocation of its size on a Cyclone thread (Cyclone's
  // own buffers come from malloc and are not counted).
  std::multiset<std::size_t> image_sizes;
  double image_bytes = 0;
  // A first pass collects the image sizes; the second can only tell copies from other allocations
  // once this set is complete.
  for (const auto& a : allocations) {
    if (!is_dds_thread(a.thread_name)) continue;
    image_sizes.insert(a.bytes);
    image_bytes += static_cast<double>(a.bytes);
  }
  f.images = image_sizes.size();
  f.image_copies_on_dds_threads = f.images;
  f.image_kb = f.images ? image_bytes / static_cast<double>(f.images) / 1e3 : 0;
  double other_bytes = 0;
  for (const auto& a : allocations) {
    // The event loop's thread is recognised by its handle and not by its name.
    if (!pthread_equal(a.thread, threads.bridge.native_handle())) continue;
    // An allocation on the event loop with exactly the size of a received image counts as a copy
    // of it; other sizes, such as encoded text, go to the second group.
    if (image_sizes.contains(a.bytes)) {
      ++f.image_copies_on_event_loop;
    } else {
      ++f.other_large_on_event_loop;
      other_bytes += static_cast<double>(a.bytes);
    }
  }
  f.other_large_kb_on_event_loop =
      f.other_large_on_event_loop ? other_bytes / static_cast<double>(f.other_large_on_event_loop) / 1e3 : 0;
  return f;
}

// ---- a camera that sends far larger samples than it should --------------------------------

namespace {

namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;

constexpr std::size_t oversized_bytes = 10'000'000;

// The built-in configuration with the socket receive buffer a robot that sends large images
// is given: with Cyclone's default of 1 MiB, most fragments of a 10 MB sample are lost on the
// way to a best-effort reader, and the memory they would take never shows.
constexpr const char* large_sample_config =
    R"(<CycloneDDS xmlns="https://cdds.io/config"><Domain id="any">)"
    R"(<General><Interfaces><NetworkInterface name="lo"/></Interfaces><AllowMulticast>false</AllowMulticast></General>)"
    R"(<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>20</MaxAutoParticipantIndex>)"
    R"(<Peers><Peer address="127.0.0.1"/></Peers></Discovery>)"
    R"(<SharedMemory><Enable>false</Enable></SharedMemory>)"
    R"(<Internal><MultipleReceiveThreads>false</MultipleReceiveThreads>)"
    R"(<SocketReceiveBufferSize min="4MiB" max="4MiB"/></Internal>)"
    R"(<Sizing><ReceiveBufferSize>256KiB</ReceiveBufferSize></Sizing>)"
    R"(</Domain></CycloneDDS>)";

// One camera to imitate: samples written at the interval apart, with environment handed to the
// bridge under test.
struct OversizedCase {
  const char* what;
  bool raw;  // sensor_msgs/Image (mono8, 10,000,000 x 1), else CompressedImage ("jpeg")
  int samples;
  std::chrono::milliseconds apart;
  std::vector<std::string> environment;
};

// Writes the case's samples as the robot's camera, once the bridge's reader has matched; the
// camera leaves (its participant goes) when this returns.
std::uint64_t play_oversized_camera(const OversizedCase& c) {
  const dds::Participant camera(bench_domain_id, std::string(dds::loopback_config()));
  // Made once and used for each sample. It has to outlive the writes, since the messages borrow
  // it.
  const std::vector<std::uint8_t> bytes = random_bytes(oversized_bytes, 7);
  // These two hide the message type, so that matching and pacing below are written once. They
  // refer to the writers in this function and must not leave it.
  std::function<void()> write;
  std::function<std::size_t()> matched;
  // Only one of the two is filled, so the camera offers just the topic under test.
  std::optional<dds::Writer<msg::Image>> images;
  std::optional<dds::Writer<msg::CompressedImage>> jpegs;
  if (c.raw) {
    images.emplace(camera, "/camera/image_raw", dds::qos::ros_default);
    write = [&] {
      auto image = halvane_ros2_msgs::make_message<msg::Image>();
      // One row of 10,000,000 pixels at one byte each: step times height equals the size of the
      // data.
      image.width = static_cast<std::uint32_t>(oversized_bytes);
      image.height = 1;
      image.step = static_cast<std::uint32_t>(oversized_bytes);
      halvane_ros2_msgs::borrow(image.encoding, "mono8");
      halvane_ros2_msgs::borrow(image.data, bytes);
      images->write(image);
    };
    matched = [&] { return images->matched_readers(); };
  } else {
    jpegs.emplace(camera, "/camera/image_raw/compressed", dds::qos::ros_default);
    write = [&] {
      auto jpeg = halvane_ros2_msgs::make_message<msg::CompressedImage>();
      halvane_ros2_msgs::borrow(jpeg.format, "jpeg");
      halvane_ros2_msgs::borrow(jpeg.data, bytes);
      jpegs->write(jpeg);
    };
    matched = [&] { return jpegs->matched_readers(); };
  }
  // Writing before a reader has matched could send the samples to nobody, and the memory figures
  // would then show nothing.
  const auto deadline = Clock::now() + 10s;
  while (matched() == 0 && Clock::now() < deadline) std::this_thread::sleep_for(10ms);
  if (matched() == 0) throw std::runtime_error("the bridge's camera reader did not match within 10 s");
  std::uint64_t written = 0;
  // Due times are counted from the start and not from the last write, so delays do not add up: 90
  // samples 33 ms apart take about 3 s. After a slow write the next ones follow at once until the
  // schedule is met again.
  auto next = Clock::now();
  for (int i = 0; i < c.samples; ++i, next += c.apart) {
    std::this_thread::sleep_until(next);
    try {
      write();
      // Reached only when the write did not throw, so skipped samples are not in the result.
      ++written;
    } catch (const dds::Error&) {
      // The writer's history is full of samples not yet acknowledged: this one is skipped.
    }
  }
  std::this_thread::sleep_for(1s);  // the last ones arrive
  return written;
}

}  // namespace

std::vector<OversizedCameraFigure> measure_oversized_camera(EventLoop& gateway_loop) {
  const std::vector<OversizedCase> cases{
      {"mono8 Image 10,000,000x1, 3 at 1 Hz", true, 3, 1000ms, {"CAMERA_RAW_TOPIC=/camera/image_raw"}},
      {"the same, MAX_CAMERA_BYTES=16777216",
       true,
       3,
       1000ms,
       {"CAMERA_RAW_TOPIC=/camera/image_raw", "MAX_CAMERA_BYTES=16777216"}},
      {"10 MB JPEG, 30 Hz for 3 s", false, 90, 33ms, {}},
  };
  std::vector<OversizedCameraFigure> figures;
  for (const OversizedCase& c : cases) {
    // A new process for each case, because the peak memory covers a process's whole life and would
    // carry over from the case before.
    BridgeProcessRun run(gateway_loop, {"rclpy", 0.1, std::nullopt, large_sample_config, c.environment, {}});
    run.start_stream(10);
    run.run_for(settle);
    OversizedCameraFigure f;
    f.what = c.what;
    // Taken with the stream on and settled but before the camera exists, so the growth comes from
    // the samples.
    f.rss_before_kb = read_memory(run.pid()).rss_kb;
    const std::uint64_t frames0 = run.frames();
    f.samples_written = play_oversized_camera(c);
    run.run_for(3000ms);  // after the camera has left
    // The peak shows memory that was used and given back before this reading; the resident size
    // shows what the process still holds 3 s after the camera left.
    const ProcessMemory after = read_memory(run.pid());
    f.rss_after_kb = after.rss_kb;
    f.hwm_kb = after.hwm_kb;
    f.frames = run.frames() - frames0;
    run.stop();
    figures.push_back(std::move(f));
  }
  return figures;
}

}  // namespace halvane_bench
