// The bridge's figures, printed as a table. Everything runs on 127.0.0.1 with the test
// Gateway; every loop is bounded in count and time.
//   halvane-bench                        telemetry, floors, commands, service calls, memory,
//                                        wss:// retries, DDS, a camera of 10 MB samples
//   halvane-bench commands               ECHO round trips, command bursts, service requests alone
//   halvane-bench memory                 resident memory idle and streaming, by part, alone
//   halvane-bench retries                wss:// retries against a Gateway that is down, alone
//   halvane-bench dds                    the robot over DDS alone
//   halvane-bench dds-config XML         the same for a Cyclone configuration of your own (its
//                                        CYCLONEDDS_URI), beside the built-in one
//   halvane-bench oversized-camera       a camera that sends 10 MB samples: the bridge's memory
//   halvane-bench telemetry BYTES [deflate|off] [INTERVAL]   one telemetry row and its floor
//   halvane-bench day [SECONDS]          a robot's day (60 s unless given): bridge, C floor, Python
//   halvane-bench day-callgrind [SECONDS] the same, then the bridge and the floor under callgrind
//   halvane-bench day-instructions [SECONDS] only the day under callgrind (20 s): Ir a second, bridge and floor
//   halvane-bench teleop [N]             MOVE -> Twist latency, idle and under the day (1000 unless given)
//   halvane-bench soak [SECONDS]         forced disconnects with the camera on and commands
//                                        flowing (600 s unless given): memory, fds, threads
//   halvane-bench fleet [BRIDGES]        a fleet (200 unless given) reconnecting after a Gateway
//                                        restart: the spread of its reconnections, with and without jitter
//   halvane-bench callgrind-telemetry N  under callgrind: N telemetry passes between two dumps
//   halvane-bench callgrind-echo N       under callgrind: N ECHO round trips between two dumps
//   halvane-bench callgrind-burst N      under callgrind: a burst of N long commands (MOVE, duration 0, through the node)
//   halvane-bench callgrind-service N P  under callgrind: N service requests, P pending
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench.hpp"
#include "fleet.hpp"
#include "halvane_ros2_bridge/robot/sensors.hpp"
#include "soak.hpp"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
// Defined when valgrind's header is found. The modes whose names begin with "callgrind" are
// compiled under it; without it main() answers them with exit code 3.
#define HALVANE_BENCH_CALLGRIND 1
#endif

namespace halvane_bench {
namespace {

using namespace std::chrono_literals;

// Units are decimal and %g drops trailing zeros: 30000 gives "30 KB", 1500 gives "1.5 KB" and
// 1000000 gives "1 MB". The return copies the local buffer into the string.
std::string size_text(std::size_t bytes) {
  char text[32];
  if (bytes >= 1000000) std::snprintf(text, sizeof text, "%g MB", static_cast<double>(bytes) / 1e6);
  else std::snprintf(text, sizeof text, "%g KB", static_cast<double>(bytes) / 1e3);
  return text;
}

// The word goes into the printed text and nowhere else: a missed goal does not change the exit
// code.
const char* verdict(bool met) { return met ? "met" : "MISSED"; }

void section(const char* title) { std::printf("\n== %s ==\n", title); }

// ---- 1. telemetry pass CPU and its floor ------------------------------------------------

constexpr int repetitions = 3;  // each figure is the median of this many runs, pass and floor taken in turn

// Returns a whole run, not just its key, so the other columns of a row belong to the same run as
// the median. `runs` is a copy because sorting reorders it. It must not be empty; three runs give
// index 1, and an even count gives the upper of the two middle ones.
template <class Figure, class Key>
Figure median_of(std::vector<Figure> runs, Key key) {
  std::sort(runs.begin(), runs.end(), [&](const Figure& a, const Figure& b) { return key(a) < key(b); });
  return runs[runs.size() / 2];
}

void telemetry_table(Threads& threads) {
  // Each size gets its bridge runs and floor runs alternately, so a slow spell of the machine is
  // likely to touch both. The two medians are then chosen separately, which means the ratio may
  // pair a bridge run with a floor run from another repetition.
  section("Telemetry pass: CPU of the bridge's thread per pass (status update + camera frame to the test Gateway)");
  std::printf("  %-8s %-8s %7s %11s %7s %10s %13s %7s %11s\n", "image", "deflate", "passes", "CPU/pass", "kernel",
              "passes/s", "floor", "kernel", "pass/floor");
  const std::size_t sizes[] = {10000, 30000, 100000, 300000, 1000000};
  double ratio_100k = 0;
  double floor_100k = 0;
  for (const std::size_t size : sizes) {
    // Bounded so that the Gateway's record of every message stays near 100 MB a run.
    const std::uint64_t passes = std::clamp<std::uint64_t>(100000000 / size, 100, 3000);
    std::vector<TelemetryFigure> pass_runs;
    std::vector<FloorFigure> floor_runs;
    for (int r = 0; r < repetitions; ++r) {
      pass_runs.push_back(measure_telemetry(threads, {size, false, passes, 700ms, {}}));
      floor_runs.push_back(measure_floor(size, 1000000, 300ms));
    }
    const auto pass = median_of(pass_runs, [](const TelemetryFigure& f) { return f.cpu_us_per_pass; });
    const auto floor = median_of(floor_runs, [](const FloorFigure& f) { return f.cpu_us_per_iteration; });
    const double ratio = pass.cpu_us_per_pass / floor.cpu_us_per_iteration;
    // The 100 KB row is kept for later: its ratio decides the goal, and its floor serves the
    // deflate row, which has none of its own.
    if (size == 100000) ratio_100k = ratio, floor_100k = floor.cpu_us_per_iteration;
    std::printf("  %-8s %-8s %7llu %8.1f us %6.0f%% %10.0f %10.1f us %6.0f%% %11.2f\n", size_text(size).c_str(), "off",
                static_cast<unsigned long long>(pass.passes), pass.cpu_us_per_pass, pass.kernel_share * 100,
                pass.passes_per_second, floor.cpu_us_per_iteration, floor.kernel_share * 100, ratio);
    std::fflush(stdout);
  }
  // A single run, not a median. It is set against the floor without compression, so the ratio
  // includes what deflate costs.
  const TelemetryFigure deflate = measure_telemetry(threads, {100000, true, 100, 2500ms, {}});
  // "on?" marks a run in which the extension was not offered, so that its figures are not taken
  // for compressed traffic.
  std::printf("  %-8s %-8s %7llu %8.1f us %6.0f%% %10.0f %10.1f us %7s %11.2f\n", size_text(100000).c_str(),
              deflate.deflate_offered ? "on" : "on?", static_cast<unsigned long long>(deflate.passes),
              deflate.cpu_us_per_pass, deflate.kernel_share * 100, deflate.passes_per_second, floor_100k, "",
              deflate.cpu_us_per_pass / floor_100k);
  std::printf(
      "  CPU/pass: the bridge thread's CPU time (user + kernel) over the run / frames the Gateway received;\n"
      "  median of %d runs. floor: Base64 of the image into a reserved string + writing it to a loopback\n"
      "  TCP socket drained by another thread, CPU of the writing thread per iteration. kernel: share of\n"
      "  the CPU time spent in the kernel (getrusage, sampled at the clock tick).\n",
      repetitions);
  // The comparison uses the unrounded ratio: 125 us over a floor of 100 us is 1.25x and met, while
  // 1.304 prints as 1.30x and is still missed.
  std::printf("  goal: a 100 KB pass within 1.3x of the floor: %.2fx, %s\n", ratio_100k, verdict(ratio_100k <= 1.3));
}

// ---- 3. commands and service requests --------------------------------------------------

void commands_table(Threads& threads) {
  // Three measurements follow one another on the same threads: single round trips, bursts of long
  // commands, then service requests at rising numbers in flight. Output is flushed between them,
  // so finished figures are visible while the next part runs.
  section("Commands: seen from the test Gateway (ECHO by the sample skills plugin)");
  // The labels below spell out 2000, so a change here has to be made in them as well.
  constexpr std::size_t round_trips = 2000;
  const EchoFigure echo = measure_echo(threads, round_trips);
  std::printf("  %-52s %9s %9s\n", "", "p50", "p99");
  std::printf("  %-52s %6.1f us %6.1f us\n", "ECHO round trip, one at a time (2000)", echo.echo.percentile(50),
              echo.echo.percentile(99));
  char bare[96];
  // The byte counts come from the ECHO figure itself, so the label shows the sizes of a real
  // command and its response.
  std::snprintf(bare, sizeof bare, "bare TCP ping-pong, %zu B out / %zu B back (2000)", echo.command_bytes,
                echo.response_bytes);
  std::printf("  %-52s %6.1f us %6.1f us\n", bare, echo.bare.percentile(50), echo.bare.percentile(99));
  // Medians are compared, which keeps a few slow round trips from deciding the goal: 90 us against
  // 50 us is 1.80x and met.
  const double echo_ratio = echo.echo.percentile(50) / echo.bare.percentile(50);
  std::printf("  goal: ECHO p50 within 2x of the bare ping-pong: %.2fx, %s\n", echo_ratio, verdict(echo_ratio <= 2.0));
  std::fflush(stdout);

  // The texts below name 5000 commands and 10000 velocities, two per command, so both numbers have
  // to follow this constant.
  constexpr std::size_t burst = 5000;
  constexpr int bursts = 3;
  const BurstFigure long_commands = measure_long_burst(threads, burst, bursts);
  // Relies on all_answered_ms being in ascending order, as do front() for the best and back() for
  // the worst below. With three bursts the median is index 1. An empty list would make all three
  // reads invalid.
  const double median = long_commands.all_answered_ms[long_commands.all_answered_ms.size() / 2];
  std::printf(
      "\n  5000 MOVE commands (duration 0) sent at once: the sample skills, the ROS 2 node, the simulated\n"
      "  robot over DDS (two velocities per command), %d bursts:\n",
      bursts);
  std::printf("    first sent -> all 5000 answered: median %.1f ms, best %.1f ms, worst %.1f ms\n", median,
              long_commands.all_answered_ms.front(), long_commands.all_answered_ms.back());
  std::printf("    the Gateway's 5000 sends alone: %.1f ms; bridge thread CPU: %.2f us per command (%.0f%% kernel)\n",
              long_commands.sent_ms, long_commands.bridge_cpu_us_per_command, long_commands.kernel_share * 100);
  std::printf(
      "    the node's writer alone, the same 10000 velocities to the same robot: median %.1f ms,\n"
      "    %.2f us of CPU per command (%.0f%% kernel)\n",
      long_commands.writes_ms, long_commands.writes_cpu_us_per_command, long_commands.writes_kernel_share * 100);
  // The median alone is judged; the worst burst may take longer than 15 ms with the goal still
  // met.
  std::printf("  goal: all 5000 answered within 15 ms: %s\n", verdict(median <= 15.0));
  std::fflush(stdout);

  section("Service requests: send_service_request from a task on the bridge's loop, Gateway answers at once");
  std::printf("  %-9s %9s %12s %20s %7s %7s\n", "pending", "requests", "completed/s", "bridge CPU/request", "kernel",
              "failed");
  // The first and last entries are also matched by value in the loop to pick cpu_10 and cpu_5000.
  // Changing either number here without changing its test would leave that variable at 0 and spoil
  // the ratio printed after the loop.
  const std::size_t pendings[] = {10, 1000, 5000};
  double cpu_10 = 0, cpu_5000 = 0;
  for (const std::size_t pending : pendings) {
    // The request count is the same for each row, so the rows differ in how many requests are in
    // flight and not in how much work is asked for.
    const ServiceFigure f = measure_service_requests(threads, pending, 20000);
    if (pending == 10) cpu_10 = f.bridge_cpu_us_per_request;
    if (pending == 5000) cpu_5000 = f.bridge_cpu_us_per_request;
    // The requests column adds failures to completions. A run with 19990 completed and 10 failed
    // shows 20000 here and 10 in the last column.
    std::printf("  %-9zu %9llu %12.0f %17.2f us %6.0f%% %7llu\n", pending,
                static_cast<unsigned long long>(f.completed) + static_cast<unsigned long long>(f.failed), f.per_second,
                f.bridge_cpu_us_per_request, f.kernel_share * 100, static_cast<unsigned long long>(f.failed));
    if (f.failed) std::printf("            first failure: %s\n", f.first_failure.c_str());
    std::fflush(stdout);
  }
  // Shows whether the cost of a request grows with the number waiting: 6 us at 5000 pending
  // against 4 us at 10 gives 1.50x, and a cost that does not depend on the number gives about
  // 1.00x.
  std::printf("  per-request CPU at 5000 vs 10 pending: %.2fx (instructions per request: see the callgrind section)\n",
              cpu_5000 / cpu_10);
  std::printf("  CPU/request and completed/s over the steady-state window: exactly `pending` requests in flight.\n");
}

// ---- 2. resident memory ------------------------------------------------------------------

// Resident KB by part, one column per process.
void print_parts(const std::vector<std::pair<const char*, const MemoryParts*>>& columns) {
  // Rows follow the order of memory_part_names(), whichever process has the part. A name is taken
  // if at least one column has it, and the find() keeps it from being added again for the next
  // column. Parts with a name outside that list are not printed.
  std::vector<std::string> names;
  for (const char* name : memory_part_names())
    for (const auto& [title, parts] : columns)
      if (std::any_of(parts->parts.begin(), parts->parts.end(),
                      [name](const auto& part) { return part.first == name; }) &&
          std::find(names.begin(), names.end(), name) == names.end())
        names.push_back(name);
  // Pads the heading to the width of the row labels: 2 + 21 characters of text and 27 blanks make
  // 50, the same as the 4 blanks and 46-wide name of each row.
  std::printf("  resident by part (KB)%*s", 27, "");
  for (const auto& [title, parts] : columns) std::printf(" %15s", title);
  std::printf("\n");
  for (const std::string& name : names) {
    std::printf("    %-46s", name.c_str());
    for (const auto& [title, parts] : columns) {
      // A process without this part shows 0, so the columns stay aligned.
      std::uint64_t kb = 0;
      for (const auto& [n, k] : parts->parts)
        if (n == name) kb = k;
      std::printf(" %15llu", static_cast<unsigned long long>(kb));
    }
    std::printf("\n");
  }
}

void memory_table(Threads& threads) {
  const std::string title = std::string("Resident memory of ") + HALVANE_BRIDGE_EXECUTABLE +
                            " (MODE=rclpy, halvane-robot-sim's 320x240 camera over DDS, INTERVAL=0.1)";
  section(title.c_str());
  // One call fills the idle, streaming and MODE=sim figures. It gets the Gateway's loop and not
  // the bridge's, because the bridge measured here is the separate executable named in the title.
  const MemoryFigure m = measure_memory(threads.gateway, 3000ms, 3000ms);
  std::printf("  %-34s %10s %10s %10s %10s\n", "", "VmRSS", "VmHWM", "RssAnon", "RssFile");
  std::printf("  %-34s %7llu KB %7llu KB %7llu KB %7llu KB\n", "idle 3 s (connected)",
              static_cast<unsigned long long>(m.idle_rss_kb), static_cast<unsigned long long>(m.idle_hwm_kb),
              static_cast<unsigned long long>(m.idle_anon_kb), static_cast<unsigned long long>(m.idle_file_kb));
  char streaming[80];
  // The rate is frames over the measured streaming time, not over a nominal one: 30 frames in 3.0
  // s print as 10.0 frames/s.
  std::snprintf(streaming, sizeof streaming, "streaming %.1f frames/s, %.1f KB each",
                static_cast<double>(m.frames) / m.stream_seconds, static_cast<double>(m.frame_bytes) / 1e3);
  std::printf("  %-34s %7llu KB %7llu KB %7llu KB %7llu KB\n", streaming,
              static_cast<unsigned long long>(m.stream_rss_kb), static_cast<unsigned long long>(m.stream_hwm_kb),
              static_cast<unsigned long long>(m.stream_anon_kb), static_cast<unsigned long long>(m.stream_file_kb));
  std::printf(
      "  while streaming: Pss %llu KB (shared pages divided among the processes that map them), private %llu KB\n",
      static_cast<unsigned long long>(m.stream_pss_kb), static_cast<unsigned long long>(m.stream_private_kb));
  std::printf("  resident while streaming, by mapping:\n");
  // Takes the first eight entries in the order they come, or fewer if the list is shorter; an
  // empty list prints nothing under the heading.
  const std::size_t shown = std::min<std::size_t>(m.stream_by_mapping.size(), 8);
  for (std::size_t i = 0; i < shown; ++i) {
    // Four entries go on a line. Indices 0 and 4 start with the indent, index 3 ends with a comma
    // and a line break, and the last one ends the line whatever its position, so six entries give
    // a line of four and a line of two.
    std::printf("%s%s %llu KB%s", i % 4 == 0 ? "    " : "", m.stream_by_mapping[i].first.c_str(),
                static_cast<unsigned long long>(m.stream_by_mapping[i].second),
                i + 1 == shown ? "\n" : (i % 4 == 3 ? ",\n" : ", "));
  }
  std::printf("  floor: a C++ program linking the same C and C++ runtime, doing next to nothing: %llu KB\n",
              static_cast<unsigned long long>(runtime_floor_rss_kb()));
  std::printf("  MODE=sim (no DDS), idle at INTERVAL 1: VmRSS %llu KB, Pss %llu KB\n",
              static_cast<unsigned long long>(m.sim_rss_kb), static_cast<unsigned long long>(m.sim_pss_kb));
  // The columns hold pointers into `m`, which has to stay alive until print_parts() returns.
  print_parts({{"MODE=sim idle", &m.sim_parts}, {"streaming", &m.stream_parts}});
  // The limits are 5000 and 8000 in the KB that VmRSS is given in. Both goals are judged on VmRSS,
  // not on Pss, so shared library pages count in full.
  std::printf("  goal: MODE=sim idle at most 5 MB (%s), streaming with the robot at most 8 MB (%s)\n",
              verdict(m.sim_rss_kb <= 5000), verdict(m.stream_rss_kb <= 8000));
}

// ---- 5. the robot over DDS -------------------------------------------------------------------

void print_phases(const char* configuration, const std::vector<DdsPhase>& phases) {
  // The column widths here have to match those in dds_table_header(). CPU shares are fractions of
  // one core, so 0.034 prints as 3.40.
  for (const DdsPhase& p : phases) {
    std::printf("  %-12s %-25s %6.2f %6.2f %6.2f %6.2f %6.2f %4zu %4zu %8llu %8llu %6llu %7llu %7llu %5.1f\n",
                configuration, p.what.c_str(), p.cpu.total() * 100, p.cpu.event_loop * 100, p.cpu.spin * 100,
                p.cpu.dds * 100, p.cpu.other * 100, p.threads, p.dds_threads,
                static_cast<unsigned long long>(p.memory.rss_kb), static_cast<unsigned long long>(p.memory.anon_kb),
                static_cast<unsigned long long>(p.libddsc_kb), static_cast<unsigned long long>(p.pss_kb),
                static_cast<unsigned long long>(p.private_kb), p.frames_per_second);
    std::fflush(stdout);
  }
}

// Cyclone's own defaults, kept to the loopback interface with the built-in configuration's
// discovery: what its one receive thread and smaller receive buffers are measured against.
// (bench/discovery.sh measures the discovery settings.)
constexpr const char* cyclone_defaults_on_loopback =
    R"(<CycloneDDS xmlns="https://cdds.io/config"><Domain id="any">)"
    R"(<General><Interfaces><NetworkInterface name="lo"/></Interfaces><AllowMulticast>false</AllowMulticast></General>)"
    R"(<Discovery><ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>60</MaxAutoParticipantIndex>)"
    R"(<Peers><Peer address="127.0.0.1"/></Peers><SPDPInterval>0.8s</SPDPInterval></Discovery>)"
    R"(<Internal><GenerateKeyhash>true</GenerateKeyhash></Internal>)"
    R"(<SharedMemory><Enable>false</Enable></SharedMemory></Domain></CycloneDDS>)";

// Kept apart from dds_table() so that the dds-config mode can print the same heading above its own
// rows.
void dds_table_header() {
  section(
      "Robot over DDS: halvane-bridge with halvane-robot-sim (odometry 50 Hz, battery 1 Hz, ~100 KB JPEG at 10 Hz)");
  std::printf("  %-12s %-25s %6s %6s %6s %6s %6s %4s %4s %8s %8s %6s %7s %7s %5s\n", "config", "phase", "CPU%", "loop",
              "spin", "DDS", "other", "thr", "dds", "VmRSS", "RssAnon", "ddsc", "Pss", "private", "fps");
}

// The last argument of measure_robot_over_dds() decides whether a MODE=sim phase comes first. With
// it the phases are sim, stream off, stream on; without it they are stream off, stream on.
// Streaming is therefore at(2) for the built-in configuration and at(1) for Cyclone's defaults.
void dds_table(Threads& threads) {
  dds_table_header();
  const std::vector<DdsPhase> built_in = measure_robot_over_dds(threads.gateway, "", true);
  print_phases("built-in", built_in);
  const std::vector<DdsPhase> defaults = measure_robot_over_dds(threads.gateway, cyclone_defaults_on_loopback, false);
  print_phases("Cyclone dflt", defaults);
  // The length of the window in this text comes from the 4000ms literal below and not from the
  // phases, so it does not follow a change in the measurement by itself.
  std::printf(
      "  CPU%%: share of one core over %.0f s (schedstat), by thread: loop = the event loop (telemetry, Base64,\n"
      "  WebSocket), spin = the ROS 2 node's spin thread, DDS = Cyclone's threads (receive, delivery, timed events,\n"
      "  garbage collection), other = Asio's resolver. thr/dds: threads, of them Cyclone's. Memory in KB: ddsc =\n"
      "  resident pages of libddsc.so. built-in: the bridge's loopback configuration (one receive thread, 256 KiB\n"
      "  receive buffers); Cyclone dflt: the same on Cyclone's defaults.\n",
      std::chrono::duration<double>(4000ms).count());
  // at() and not []: if a phase is missing this throws, and main() reports it and exits with 1.
  const DdsPhase& sim = built_in.at(0);
  const DdsPhase& off = built_in.at(1);
  const DdsPhase& on = built_in.at(2);
  // The figures are unsigned, so a plain difference would wrap when the second is larger. Cast
  // first, 900 against 1000 gives -100.
  const auto kb = [](std::uint64_t a, std::uint64_t b) {
    return static_cast<long long>(a) - static_cast<long long>(b);
  };
  // Streaming minus sim is the whole cost of DDS in memory, and stream off minus sim is the part
  // there before any image. With 12000, 7000 and 4500 KB resident that is 7500 KB, of which 2500
  // KB come before the stream.
  std::printf(
      "  what DDS costs, streaming: %.2f%% of a core on Cyclone's threads (%.2f%% of it for odometry and battery\n"
      "  alone), %.2f%% on the spin thread; %lld KB resident and %lld KB private more than without DDS\n"
      "  (MODE=sim), %lld KB of it resident before any image.\n",
      on.cpu.dds * 100, off.cpu.dds * 100, on.cpu.spin * 100, kb(on.memory.rss_kb, sim.memory.rss_kb),
      kb(on.private_kb, sim.private_kb), kb(off.memory.rss_kb, sim.memory.rss_kb));
  std::printf("  what the rest costs, streaming: %.2f%% of a core on the event loop; %lld KB resident without DDS.\n",
              on.cpu.event_loop * 100, static_cast<long long>(sim.memory.rss_kb));
  // The differences are taken as defaults minus built-in because the sentence says "less": a
  // positive number is memory saved, and a negative one means that the built-in configuration uses
  // more.
  const DdsPhase& default_on = defaults.at(1);
  std::printf(
      "  the built-in configuration against Cyclone's defaults, streaming: %zu threads instead of %zu, %lld KB\n"
      "  resident (%lld KB private) less, %.2f%% against %.2f%% of a core on Cyclone's threads.\n",
      on.threads, default_on.threads, kb(default_on.memory.rss_kb, on.memory.rss_kb),
      kb(default_on.private_kb, on.private_kb), on.cpu.dds * 100, default_on.cpu.dds * 100);

  // Takes the whole of Threads, unlike the phases above: the bridge has to run in this process, or
  // the bench's operator new could not count its allocations.
  const ReceivePathFigure r = measure_receive_path(threads);
  std::printf(
      "\n  The receive path of one image (the bridge in this process, the same robot at 25 images a second, the\n"
      "  stream on, a frame every pass at INTERVAL=0.1; three turns with the stream off between them):\n");
  std::printf(
      "    %llu images of %.1f KB in %.1f s; Cyclone's threads %.2f%% of a core with them, %.2f%% without:\n"
      "    %.0f us of DDS per image (the median turn)\n",
      static_cast<unsigned long long>(r.images), r.image_kb, r.window_s, r.dds_share_on * 100, r.dds_share_off * 100,
      r.dds_us_per_image);
  // With no images the copies per image print as 0.00, where the division would otherwise be by
  // zero.
  std::printf(
      "    copies of an image's bytes in C++: %.2f per image out of the DDS sample (on Cyclone's receive thread),\n"
      "    %llu on the event loop for %llu frames sent; the event loop's large allocations: %llu of %.1f KB\n"
      "    (the Base64 text and the frame as written), none of an image's size\n",
      r.images ? static_cast<double>(r.image_copies_on_dds_threads) / static_cast<double>(r.images) : 0.0,
      static_cast<unsigned long long>(r.image_copies_on_event_loop), static_cast<unsigned long long>(r.frames_sent),
      static_cast<unsigned long long>(r.other_large_on_event_loop), r.other_large_kb_on_event_loop);
  std::printf(
      "    counted by the bench's own operator new (allocations of 32 KiB or more, by thread); Cyclone's own\n"
      "    buffers (the datagrams, the sample it deserializes) come from malloc and are not in these counts.\n");
}

void oversized_camera_table(Threads& threads) {
  section("A camera that sends 10 MB samples: resident memory of halvane-bridge (KB), streaming at 10 fps");
  std::printf("  %-40s %8s %8s %8s %8s %7s\n", "samples", "written", "before", "VmHWM", "after", "frames");
  // Read VmHWM against before for the peak, and after against before for what stayed. 9000, 29000
  // and 12000 KB mean a rise of 20000 KB at the peak, of which 3000 KB were still resident at the
  // end.
  for (const OversizedCameraFigure& f : measure_oversized_camera(threads.gateway)) {
    std::printf("  %-40s %8llu %8llu %8llu %8llu %7llu\n", f.what.c_str(),
                static_cast<unsigned long long>(f.samples_written), static_cast<unsigned long long>(f.rss_before_kb),
                static_cast<unsigned long long>(f.hwm_kb), static_cast<unsigned long long>(f.rss_after_kb),
                static_cast<unsigned long long>(f.frames));
    std::fflush(stdout);
  }
  std::printf(
      "  This process is the camera, on the bridge's DDS domain (reliable, as ROS 2's default profile); before:\n"
      "  VmRSS once the stream is on, VmHWM: the peak, after: VmRSS 3 s after the camera has left. Over\n"
      "  MAX_CAMERA_BYTES (8 MiB) a sample is dropped at its first fragment. Raised over them, the samples reach\n"
      "  the node (Cyclone's copies of them are the peak) and the encoder refuses 10,000,000 x 1 before it\n"
      "  allocates; what stays after is memory freed and kept by glibc, whose mmap threshold rises to the size\n"
      "  of the large blocks freed (with MALLOC_MMAP_THRESHOLD_=131072 it goes back).\n");
}

// Each bridge's time from the Gateway's restart to its new connection, 8 s after the
// Gateway went: with the defaults, with the packaged settings and with full jitter.
void fleet_table(std::size_t bridges) {
  std::printf(
      "\n%zu bridges (MODE sim) against one test Gateway, stopped and started again 8 s later on the same\n"
      "port; from the restart to each bridge's new connection, and the most connections in any 100 ms:\n",
      bridges);
  std::printf("  %-52s %8s %8s %8s %8s %10s %12s\n", "settings", "min s", "p50 s", "p90 s", "max s", "per 100 ms",
              "reconnected");
  // Settings are NAME=value strings, and an empty list leaves the defaults in force. The rows
  // differ in nothing else: the number of bridges and the length of the outage are the same for
  // each.
  const std::pair<const char*, std::vector<std::string>> runs[] = {
      {"defaults (5 s, no growth, no jitter)", {}},
      {"RECONNECT_MAX_DELAY=60 RECONNECT_JITTER=0.5 (packaged)", {"RECONNECT_MAX_DELAY=60", "RECONNECT_JITTER=0.5"}},
      {"RECONNECT_MAX_DELAY=60 RECONNECT_JITTER=1", {"RECONNECT_MAX_DELAY=60", "RECONNECT_JITTER=1"}},
  };
  for (const auto& [name, settings] : runs) {
    // The outage of 8 s is also written out in the heading above, so the two have to change
    // together.
    const FleetFigure f = measure_fleet(bridges, settings, 8s);
    // The last column sets the bridges that came back against the size of the fleet, so 198/200
    // shows two missing that the times alone would not reveal.
    std::printf("  %-52s %8.2f %8.2f %8.2f %8.2f %10zu %8zu/%zu\n", name, f.min_s, f.p50_s, f.p90_s, f.max_s,
                f.peak_per_100ms, f.reconnected, f.bridges);
  }
}

void retries_table() {
  section("Reconnecting over wss:// while the Gateway is down: CPU of halvane-bridge (MODE=sim, all threads)");
  // Needs no Threads, as no Gateway is meant to answer. The first attempt is reported apart from
  // the retries because it carries one-time loading; averaged in, it would make a retry look
  // dearer than it is.
  const RetryFigure f = measure_wss_retries(3);
  std::printf(
      "  start-up and the first attempt (opens the TLS module, loads the CA certificates): %6.1f ms\n"
      "  each retry after it, every 5 s (%zu retries):                                    %6.1f ms\n",
      f.first_attempt_ms, f.retries, f.retry_ms);
  std::printf("  The Gateway's port refuses the connection; the system's CA store, as OpenSSL finds it.\n");
}

// ---- 6. a robot's day, teleoperation ------------------------------------------------------

void day_table(Threads& threads, std::chrono::seconds window, bool with_callgrind) {
  section(
      "A robot's day: halvane-robot-sim (odometry 50 Hz, battery 1 Hz, 640x480 JPEG at 15 fps), the stream on at "
      "15 fps, INTERVAL 0.1, a MOVE every second");
  // This run is without callgrind and supplies the CPU times, memory, switches and frames. The
  // program under callgrind runs many times slower, so none of those could be taken from the
  // counted run.
  const DayFigure day = measure_day(threads.gateway, window, false);
  std::optional<DayFigure> counted;
  // A second run of the same length, used for its instruction counts alone. It roughly doubles the
  // time that the mode takes.
  if (with_callgrind) counted = measure_day(threads.gateway, window, true);
  std::printf("  %.0f s side by side; frame_data %.1f KB\n", day.window_s, day.frame_kb);
  std::printf("  %-16s %7s %7s %7s %7s %7s %9s %12s %8s %8s %7s %7s\n", "", "CPU%", "main", "spin", "DDS", "recv",
              "switch/s", "Ir/s", "VmRSS", "Pss", "frames", "MOVEs");
  // The subjects are known by position: 0 is the bridge, 1 the C floor, 2 Python and 3 the C floor
  // that takes every sample. The code after this loop indexes all four without a check, so
  // measure_day() has to return them in this order.
  for (std::size_t i = 0; i < day.subjects.size(); ++i) {
    const DaySubject& s = day.subjects[i];
    // Stays "-" if there was no counted run or if that run has no subject at this position.
    // Otherwise 48300000 instructions a second print as "48.3 M".
    char instructions[24] = "-";
    if (counted && i < counted->subjects.size())
      std::snprintf(instructions, sizeof instructions, "%.1f M", counted->subjects[i].instructions_per_second / 1e6);
    std::printf("  %-16s %7.2f %7.2f %7.2f %7.2f %7.2f %9.0f %12s %5llu KB %5llu KB %7llu %7llu\n", s.what.c_str(),
                s.cpu.total() * 100, s.cpu.event_loop * 100, s.cpu.spin * 100, s.cpu.dds * 100, s.cpu.dds_receive * 100,
                s.switches_per_second, instructions, static_cast<unsigned long long>(s.rss_kb),
                static_cast<unsigned long long>(s.pss_kb), static_cast<unsigned long long>(s.frames),
                static_cast<unsigned long long>(s.responses));
  }
  // Both sides are total CPU over the same window, so the ratio is one of shares: 3.3% of a core
  // against 3.0% is 1.10x and meets the goal.
  const double ratio = day.subjects[0].cpu.total() / day.subjects[1].cpu.total();
  std::printf(
      "  CPU%%: all threads as a share of one core (schedstat); main: the main thread (the bridge's event loop);\n"
      "  spin: the ROS 2 node's spin thread; DDS: Cyclone's threads, recv: of them the receive thread (where the\n"
      "  readers' listeners take the samples); switch/s: context switches a second, all threads; Ir/s: user-space\n"
      "  instructions a second, all threads (callgrind, a run of its own, zeroed and dumped by callgrind_control;\n"
      "  '-': not counted). The floors' frames and MOVEs are their whole run's. The floor: C on Cyclone's C API\n"
      "  (bench/src/dds_floor.c), best-effort readers taken or read at each pass, its own Base64 and framing, one\n"
      "  write a pass. Python: bench/py_day.py, frames from memory.\n");
  std::printf(
      "  C floor, every: the same floor taking every sample as it arrives on Cyclone's receive thread (a\n"
      "  listener, as the bridge's readers) and copying each image out once, the pass using the newest.\n");
  // Pointers into day.subjects; the vector must not change until print_parts() has returned.
  print_parts({{"halvane-bridge", &day.subjects[0].memory},
               {"C floor", &day.subjects[1].memory},
               {"Python", &day.subjects[2].memory},
               {"C floor, every", &day.subjects[3].memory}});
  if (counted) {
    // Both counts come from the callgrind run, so the slowdown it causes does not enter the ratio.
    const double ir_ratio = counted->subjects[0].instructions_per_second / counted->subjects[1].instructions_per_second;
    std::printf("  instructions: bridge %.2fx the floor's\n", ir_ratio);
  }
  // Only the ratio to the plain C floor is judged. The ones to Python and to the floor taking
  // every sample are printed for comparison.
  std::printf(
      "  goal: the bridge's CPU at most 1.2x the floor's: %.2fx, %s; %.2fx Python's; %.2fx the floor taking every "
      "sample's\n",
      ratio, verdict(ratio <= 1.2), day.subjects[0].cpu.total() / day.subjects[2].cpu.total(),
      day.subjects[0].cpu.total() / day.subjects[3].cpu.total());
}

// The day's instructions alone (for bench/instructions.sh): the bridge and the floor under callgrind.
void day_instructions_table(Threads& threads, std::chrono::seconds window) {
  // Skips the run without callgrind that day_table() makes first, because nothing but instruction
  // counts is printed here. There is no heading either, just three rows with a label of 58
  // characters and a value of 12.
  const DayFigure counted = measure_day(threads.gateway, window, true);
  const double bridge = counted.subjects[0].instructions_per_second,
               floor = counted.subjects[1].instructions_per_second;
  std::printf("  %-58s %12.0f\n", "a robot's day, halvane-bridge: Ir a second, all threads", bridge);
  std::printf("  %-58s %12.0f\n", "a robot's day, its C floor (bench/src/dds_floor.c)", floor);
  // The width is 11 because the "x" fills the twelfth place, which keeps the value in line with
  // the rows above.
  std::printf("  %-58s %11.2fx\n", "the bridge against the floor", bridge / floor);
}

void teleop_table(Threads& threads, std::size_t commands) {
  section("Teleoperation: MOVE (duration 0) written by the Gateway -> its Twist at the robot (this process, over DDS)");
  std::printf("  %-30s %10s %10s %10s %10s %5s\n", "", "bridge p50", "p99", "floor p50", "p99", "lost");
  // Each row overwrites this, so after the loop it holds the ratio of the last one. The goal
  // speaks of the load, so measure_teleop() has to return the loaded case last.
  double loaded_ratio = 0;
  for (const TeleopFigure& f : measure_teleop(threads.gateway, commands)) {
    std::printf("  %-30s %7.0f us %7.0f us %7.0f us %7.0f us %5zu\n", f.what.c_str(), f.bridge.percentile(50),
                f.bridge.percentile(99), f.floor.percentile(50), f.floor.percentile(99), f.lost);
    loaded_ratio = f.bridge.percentile(99) / f.floor.percentile(99);
  }
  std::printf(
      "  %zu commands each, 5 ms apart after each Twist; the floor: a socket read followed by a DDS write\n"
      "  (bench/src/dds_floor.c), measured beside the bridge under the same load.\n",
      commands);
  // Judged at p99 and not at the median, since it is the late command that an operator feels: 800
  // us against a floor of 500 us is 1.60x and met.
  std::printf("  goal: p99 under load at most 2x the floor's: %.2fx, %s\n", loaded_ratio, verdict(loaded_ratio <= 2.0));
}

// One set of threads serves the tables in turn, so no two measurements compete for the CPU. The
// day, teleop, fleet and soak modes are not included. An exception in one table ends the run and
// leaves the later ones unprinted; a missed goal does not, and the result is still 0.
int run_all() {
  Threads threads;
  telemetry_table(threads);
  commands_table(threads);
  memory_table(threads);
  retries_table();
  dds_table(threads);
  oversized_camera_table(threads);
  return 0;
}

// ---- 4. callgrind modes --------------------------------------------------------------------

#ifdef HALVANE_BENCH_CALLGRIND
constexpr std::int64_t callgrind_warm_up = 20;

// The tick handed to the status source serves as the pass counter. With 20 passes the counters are
// zeroed when tick 20 is asked for and dumped when tick 40 is, which covers the 20 passes that
// begin with ticks 20 to 39. Both requests are made before the status is built, so the window
// opens and closes at the same point of a pass.
int callgrind_telemetry(std::int64_t passes) {
  Threads threads;
  // Pass boundaries are where the bridge asks for the simulated status, on its own thread.
  auto sim_data = [passes](std::int64_t tick) {
    if (tick == callgrind_warm_up) CALLGRIND_ZERO_STATS;
    if (tick == callgrind_warm_up + passes) CALLGRIND_DUMP_STATS_AT("halvane-bench telemetry passes");
    return halvane_ros2_bridge::sensors::get_sim_data(tick);
  };
  // Asks for ten passes more than the window needs, so that the tick which triggers the dump is
  // reached: 20 + 20 + 10 = 50 passes for a window ending at tick 40.
  measure_telemetry(threads,
                    {100000, false, static_cast<std::uint64_t>(callgrind_warm_up + passes + 10), 300s, sim_data});
  return 0;
}

int callgrind_echo(std::int64_t round_trips) {
  Threads threads;
  constexpr std::int64_t warm_up = 100;
  // Round-trip boundaries are where the bridge hands a command to the skills.
  // A plugin in front of the sample one that counts its commands.
  class Counting final : public halvane_ros2_bridge::skills::Plugin {
   public:
    Counting(std::unique_ptr<halvane_ros2_bridge::skills::Plugin> inner, std::int64_t round_trips)
        : inner_(std::move(inner)), round_trips_(round_trips) {}
    // Not a coroutine itself: it counts and then hands back the inner plugin's awaitable, so the
    // wrapper adds no coroutine frame of its own to the instructions counted.
    boost::asio::awaitable<json::value> handle_command(json::object& message) override {
      const std::int64_t n = commands_++;
      if (n == warm_up) CALLGRIND_ZERO_STATS;
      if (n == warm_up + round_trips_) CALLGRIND_DUMP_STATS_AT("halvane-bench echo round trips");
      return inner_->handle_command(message);
    }

   private:
    std::unique_ptr<halvane_ros2_bridge::skills::Plugin> inner_;
    std::int64_t round_trips_;
    std::int64_t commands_ = 0;
  };
  auto counting = [round_trips](halvane_ros2_bridge::SkillsPlugin skills) {
    // The capture copies the old factory before the assignment replaces it. The new one calls that
    // copy and wraps the plugin it returns; calling skills.create by reference instead would make
    // it call itself.
    skills.create = [inner = skills.create, round_trips](halvane_ros2_bridge::skills::Host& host) {
      return std::unique_ptr<halvane_ros2_bridge::skills::Plugin>(std::make_unique<Counting>(inner(host), round_trips));
    };
    return skills;
  };
  measure_echo(threads, static_cast<std::size_t>(round_trips + 10), counting);
  return 0;
}

// Zeroed and dumped at the ends of the steady-state window (on the bridge's thread), so the
// count covers exactly `requests` requests.
int callgrind_service(std::size_t pending, std::int64_t requests) {
  Threads threads;
  // The extra 2 * pending requests lie outside the counted window and let the number in flight
  // build up and run out. For 1000 requests at 100 pending, 1200 are asked for.
  measure_service_requests(
      threads, pending, static_cast<std::uint64_t>(requests) + 2 * pending,
      {[] { CALLGRIND_ZERO_STATS; }, [] { CALLGRIND_DUMP_STATS_AT("halvane-bench service requests"); }});
  return 0;
}

// Zeroed right before the Gateway sends the second burst, dumped when its last answer is in.
int callgrind_burst(std::int64_t commands) {
  Threads threads;
  // Client requests count the thread that makes them: these run on the bridge's.
  EventLoop& bridge = threads.bridge;
  // Two bursts: the first warms up the whole path and stays out of the count.
  measure_long_burst(threads, static_cast<std::size_t>(commands), 2,
                     {[&bridge] { bridge.call([] { CALLGRIND_ZERO_STATS; }); },
                      [&bridge] { bridge.call([] { CALLGRIND_DUMP_STATS_AT("halvane-bench long command burst"); }); }});
  return 0;
}
#endif

}  // namespace
}  // namespace halvane_bench

// Picks one mode by name and leaves through its return value: 0 when it ran, 1 for an exception, 2
// for a call that matches no mode, and 3 for a callgrind mode in a build that lacks it; soak()
// supplies its own. Modes that need event loops create Threads inside their branch, so the loops
// are gone again before the process ends.
int main(int argc, char** argv) {
  using namespace halvane_bench;
  // Line buffering also when the output goes to a pipe or a file, so rows appear as they are
  // finished and are not lost if a later measurement ends the process.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    // Has to come before a bridge is created, so that its log lines go to the sink and not in
    // between the rows of a table.
    quiet_bridge_log();
    const std::string mode = argc > 1 ? argv[1] : "all";
    if (mode == "all") return run_all();
    // An argument that is not a number makes stoll() throw, which ends in the handler below with
    // exit code 1. The other numeric arguments behave the same way.
    if (mode == "soak") return soak(std::chrono::seconds(argc > 2 ? std::stoll(argv[2]) : 600));
    if (mode == "memory") {  // resident memory, by part, alone
      Threads threads;
      memory_table(threads);
      return 0;
    }
    if (mode == "fleet") {  // a fleet's reconnection after a Gateway restart, with and without jitter
      fleet_table(argc > 2 ? std::stoul(argv[2]) : 200);
      return 0;
    }
    if (mode == "retries") {  // wss:// retries against a Gateway that is down, alone
      retries_table();
      return 0;
    }
    if (mode == "commands") {  // ECHO round trips, the command bursts and the service requests alone
      Threads threads;
      commands_table(threads);
      return 0;
    }
    if (mode == "dds") {  // the robot over DDS alone
      Threads threads;
      dds_table(threads);
      return 0;
    }
    if (mode == "oversized-camera") {  // a camera that sends 10 MB samples, alone
      Threads threads;
      oversized_camera_table(threads);
      return 0;
    }
    // Without the XML the condition is false and the call falls through to the usage text;
    // telemetry without its size does the same.
    if (mode == "dds-config" && argc > 2) {  // one Cyclone configuration of your own against the built-in one
      Threads threads;
      dds_table_header();
      // Both calls pass false, so neither has a MODE=sim phase and the two groups of rows match
      // line by line.
      print_phases("built-in", measure_robot_over_dds(threads.gateway, "", false));
      print_phases("given", measure_robot_over_dds(threads.gateway, argv[2], false));
      return 0;
    }
    // The two modes differ only in the last argument, which adds the counted run and fills the
    // Ir/s column.
    if (mode == "day" || mode == "day-callgrind") {  // a robot's day; with callgrind, instructions too
      Threads threads;
      day_table(threads, std::chrono::seconds(argc > 2 ? std::stoll(argv[2]) : 60), mode == "day-callgrind");
      return 0;
    }
    if (mode == "day-instructions") {  // the day's instruction counts alone
      Threads threads;
      day_instructions_table(threads, std::chrono::seconds(argc > 2 ? std::stoll(argv[2]) : 20));
      return 0;
    }
    if (mode == "teleop") {  // teleoperation latency, idle and under the day
      Threads threads;
      teleop_table(threads, argc > 2 ? std::stoul(argv[2]) : 1000);
      return 0;
    }
    if (mode == "telemetry" && argc > 2) {  // one row, for looking closer at one size
      Threads threads;
      const std::size_t size = std::stoul(argv[2]);
      // Just the exact word "deflate" switches compression on; "off" or anything else leaves it
      // off, which lets an interval follow in the next place.
      const bool deflate = argc > 3 && std::string(argv[3]) == "deflate";
      // The default of a microsecond leaves practically no pause between passes, so the run shows
      // the cost of the passes themselves.
      const double interval = argc > 4 ? std::stod(argv[4]) : 1e-6;
      // max() keeps a size of 0 from dividing by zero. 100000 bytes gives 3000 passes, 1000 bytes
      // would give 300000 and is cut to 20000, and 10000000 bytes would give 30 and is raised to
      // 300.
      const std::uint64_t passes = std::clamp<std::uint64_t>(300000000 / std::max<std::size_t>(size, 1), 300, 20000);
      // One run each for the bridge and the floor, not the median of three used in the table, so
      // expect more scatter between calls.
      const TelemetryFigure f = measure_telemetry(threads, {size, deflate, passes, 3000ms, {}, interval});
      const FloorFigure floor = measure_floor(size, 100000, 1000ms);
      std::printf(
          "%zu B deflate=%d: %llu passes, %.1f us/pass (%.0f%% kernel), %.0f passes/s; floor %.1f us (%.0f%% kernel)\n",
          size, deflate, static_cast<unsigned long long>(f.passes), f.cpu_us_per_pass, f.kernel_share * 100,
          f.passes_per_second, floor.cpu_us_per_iteration, floor.kernel_share * 100);
      return 0;
    }
#ifdef HALVANE_BENCH_CALLGRIND
    const std::int64_t count = argc > 2 ? std::stoll(argv[2]) : 20;
    // Tested before a mode starts, which spares a long run under callgrind for a count that is out
    // of range.
    if (count <= 0 || count > 10000) throw std::invalid_argument("count must be 1..10000");
    if (mode == "callgrind-telemetry") return callgrind_telemetry(count);
    if (mode == "callgrind-echo") return callgrind_echo(count);
    if (mode == "callgrind-burst") return callgrind_burst(count);
    // The order changes here: the command line has N before P, while the function takes the
    // pending number first.
    if (mode == "callgrind-service" && argc > 3) return callgrind_service(std::stoul(argv[3]), count);
#else
    // Tells a build without the header apart from a misspelt mode, which would get the usage text
    // and 2.
    if (mode.starts_with("callgrind")) {
      std::fprintf(stderr, "built without <valgrind/callgrind.h>\n");
      return 3;
    }
#endif
    std::fprintf(stderr,
                 "usage: %s [all | commands | memory | retries | dds | dds-config XML | oversized-camera | telemetry "
                 "BYTES [deflate|off] [INTERVAL] |\n"
                 "          soak [SECONDS] | day [SECONDS] | day-callgrind [SECONDS] | day-instructions [SECONDS] | "
                 "teleop [N] | fleet [BRIDGES] |\n"
                 "          callgrind-telemetry N | callgrind-echo N | callgrind-burst N |\n"
                 "          callgrind-service N PENDING]\n",
                 argv[0]);
    return 2;
  } catch (const std::exception& e) {
    // Errors go to stderr, so a table redirected to a file keeps the rows printed so far and
    // nothing else.
    std::fprintf(stderr, "halvane-bench: %s\n", e.what());
    return 1;
  }
}
