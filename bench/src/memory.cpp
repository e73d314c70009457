/*
 * Takes the memory figures of bridge processes in two runs, one after the other, on the same
 * gateway loop. The first bridge is read after an idle spell and again at the end of a streaming
 * window, the second after an idle spell only. Each reading goes by process id through the /proc
 * readers, so it must be taken before that run is stopped.
 */
#include <filesystem>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "bench.hpp"
#include "bridge_process.hpp"

namespace halvane_bench {

using namespace std::chrono_literals;

MemoryFigure measure_memory(EventLoop& gateway_loop, std::chrono::milliseconds idle,
                            std::chrono::milliseconds streaming) {
  BridgeProcessRun run(gateway_loop,
                       {"rclpy", 0.1, std::vector<std::string>{"--width", "320", "--height", "240"}, "", {}, {}});

  MemoryFigure figure;
  run.run_for(idle);
  const ProcessMemory idle_memory = read_memory(run.pid());
  figure.idle_rss_kb = idle_memory.rss_kb;
  figure.idle_hwm_kb = idle_memory.hwm_kb;
  figure.idle_anon_kb = idle_memory.anon_kb;
  figure.idle_file_kb = idle_memory.file_kb;

  run.start_stream(10);
  run.run_for(1000ms);  // the stream settles
  // Both counters are read after the settling second, and the window's figures are differences
  // from them, so frames from the start of the stream do not count.
  const std::uint64_t frames0 = run.frames(), bytes0 = run.frame_bytes();
  const auto t0 = Clock::now();
  run.run_for(streaming);
  const ProcessMemory stream_memory = read_memory(run.pid());
  figure.frames = run.frames() - frames0;
  // Mean size in whole bytes: 30 frames and 6,000,000 bytes give 200,000. The test avoids a
  // division by zero; a window without frames ends in the throw below.
  figure.frame_bytes = figure.frames ? (run.frame_bytes() - bytes0) / figure.frames : 0;
  figure.stream_seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  figure.stream_rss_kb = stream_memory.rss_kb;
  figure.stream_hwm_kb = stream_memory.hwm_kb;
  figure.stream_anon_kb = stream_memory.anon_kb;
  figure.stream_file_kb = stream_memory.file_kb;
  std::tie(figure.stream_pss_kb, figure.stream_private_kb) = pss_and_private(run.pid());
  figure.stream_by_mapping = rss_by_mapping(run.pid());
  figure.stream_parts = memory_parts(run.pid());
  run.stop();
  if (figure.frames == 0) throw std::runtime_error("no frames while streaming");

  BridgeProcessRun sim(gateway_loop, {"sim", 1.0, std::nullopt, "", {}, {}});
  sim.run_for(idle);
  figure.sim_rss_kb = read_memory(sim.pid()).rss_kb;
  figure.sim_pss_kb = pss_and_private(sim.pid()).first;
  figure.sim_parts = memory_parts(sim.pid());
  sim.stop();
  return figure;
}

std::uint64_t runtime_floor_rss_kb() {
  // The child gets no arguments and an empty environment. Its destructor stops it only after the
  // return value has been read.
  ChildProcess floor(HALVANE_RUNTIME_FLOOR_EXECUTABLE, {}, {},
                     (std::filesystem::temp_directory_path() / "halvane-bench-runtime-floor.log").string());
  std::this_thread::sleep_for(500ms);
  if (!floor.running()) throw std::runtime_error("the runtime floor's process ended early");
  return read_memory(floor.pid()).rss_kb;
}

}  // namespace halvane_bench
