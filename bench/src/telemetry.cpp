/*
 * Measures the CPU time the bridge spends on each camera frame, and that of a bare loop to set
 * beside it. measure_telemetry runs a bridge against a local Gateway and divides the CPU time of
 * the bridge's side by the frames that arrived. measure_floor only encodes an image as base64 and
 * writes it to a loopback socket. Both leave a warm-up out of the figures.
 */
#include <atomic>
#include <thread>

#include "bench.hpp"
#include "halvane_ros2_bridge/wire/base64.hpp"
#include "sockets.hpp"

namespace halvane_bench {

using namespace std::chrono_literals;

namespace {

constexpr std::uint64_t warm_up_passes = 30;

// Returns at the deadline as well as on success, so callers check the count afterwards.
void wait_for_frames(const DeviceWatch& count, std::uint64_t frames, Clock::time_point deadline) {
  while (count.frames < frames && Clock::now() < deadline) std::this_thread::sleep_for(200us);
}

}  // namespace

TelemetryFigure measure_telemetry(Threads& threads, const TelemetryPlan& plan) {
  stream_every_pass(random_bytes(plan.image_bytes, 7));
  GatewayRun gateway(threads.gateway);
  auto count = std::make_shared<DeviceWatch>();
  auto counting = threads.gateway.spawn(watch_device(gateway.gateway(), count));

  Settings settings = bench_settings(gateway.base_url(), plan.interval);
  settings.PERMESSAGE_DEFLATE = plan.deflate;
  auto collaborators = sim_collaborators();
  if (plan.sim_data) collaborators->get_sim_data = plan.sim_data;
  BridgeRun bridge(threads.bridge, settings, collaborators);

  wait_for_frames(*count, warm_up_passes, Clock::now() + 60s);
  if (count->frames < warm_up_passes)
    throw std::runtime_error("no frames reached the Gateway: " + last_bridge_problem());
  const CpuSplit split0 = threads.bridge.cpu_split();
  const std::uint64_t frames0 = count->frames;
  const double cpu0 = threads.bridge.cpu_seconds();
  const auto t0 = Clock::now();
  wait_for_frames(*count, frames0 + plan.passes, t0 + plan.time_limit);
  const double cpu1 = threads.bridge.cpu_seconds();
  // The frames that arrived are used, not plan.passes, since the wait may end at its time limit.
  // For example, 0.5 s of CPU over 1000 frames gives 500 us per pass.
  const std::uint64_t frames1 = count->frames;
  const auto t1 = Clock::now();
  const CpuSplit split1 = threads.bridge.cpu_split();

  // The counting coroutine has to be over before its session is let go, and that is done through
  // the Gateway's loop.
  count->stop = true;
  bridge.stop();
  get_within(counting, 5s, "counting frames");
  threads.gateway.call([&] { count->session.reset(); });
  clear_sensor_cache();

  TelemetryFigure figure;
  figure.image_bytes = plan.image_bytes;
  figure.deflate = plan.deflate;
  figure.deflate_offered = count->deflate_offered;
  figure.passes = frames1 - frames0;
  if (figure.passes == 0) throw std::runtime_error("no frames during the measurement");
  figure.cpu_us_per_pass = (cpu1 - cpu0) * 1e6 / static_cast<double>(figure.passes);
  // With 0.3 s more of user time and 0.1 s more of system time, the share is 0.25.
  figure.kernel_share = (split1.system - split0.system) / (split1.user - split0.user + split1.system - split0.system);
  figure.passes_per_second = static_cast<double>(figure.passes) / std::chrono::duration<double>(t1 - t0).count();
  return figure;
}

FloorFigure measure_floor(std::size_t image_bytes, std::uint64_t iterations, std::chrono::milliseconds time_limit) {
  const auto image = random_bytes(image_bytes, 7);
  SocketPair pair = loopback_pair();
  // Without a reader the socket's buffers would fill and write_all would block. The thread has
  // only the descriptor's number: pair owns it and must outlive the thread.
  std::thread reader([fd = pair.b.get()] { drain(fd); });

  std::string text;
  text.reserve(halvane_ros2_bridge::wire::base64_size(image.size()));
  const auto one = [&] {
    text.clear();
    halvane_ros2_bridge::wire::append_base64(text, image);
    write_all(pair.a.get(), text);
  };
  FloorFigure figure;
  figure.image_bytes = image_bytes;
  double cpu0 = 0, cpu1 = 0;
  CpuSplit split0, split1;
  std::exception_ptr failure;
  try {
    for (std::uint64_t i = 0; i < warm_up_passes; ++i) one();
    split0 = this_thread_cpu_split();
    cpu0 = this_thread_cpu_seconds();
    const auto deadline = Clock::now() + time_limit;
    while (figure.iterations < iterations && Clock::now() < deadline) {
      one();
      ++figure.iterations;
    }
    cpu1 = this_thread_cpu_seconds();
    split1 = this_thread_cpu_split();
  } catch (...) {
    failure = std::current_exception();
  }
  // The end of the stream lets drain return, so that join can finish. A failure is held until
  // then, because destroying a thread that is not joined ends the program.
  pair.a.shutdown_write();
  reader.join();
  if (failure) std::rethrow_exception(failure);
  figure.cpu_us_per_iteration = (cpu1 - cpu0) * 1e6 / static_cast<double>(figure.iterations);
  figure.kernel_share = (split1.system - split0.system) / (split1.user - split0.user + split1.system - split0.system);
  return figure;
}

}  // namespace halvane_bench
