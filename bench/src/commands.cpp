/*
 * Measures what commands and service requests cost a bridge running in this process: single ECHO
 * round trips, bursts of MOVE commands, and a steady load of service requests. The ECHO and burst
 * coroutines run on the Gateway's thread and play the Gateway's part, while the service load runs
 * on the bridge's own thread. Each measurement first waits until the bridge is connected, then
 * fills a figure that is returned once the work has ended. ECHO and the bursts also get a floor,
 * the same traffic without the bridge's code around it, which runs after the main measurement
 * because it reuses its sizes or its live ROS 2 node.
 */
#include <algorithm>
#include <filesystem>
#include <optional>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bench.hpp"
#include "bridge/gateway_session.hpp"
#include "bridge/running_bridge.hpp"
#include "bridge_process.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "sockets.hpp"

namespace halvane_bench {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using halvane_gateway_sim::ReceivedMessage;
namespace cache_key = halvane_ros2_bridge::cache_key;

namespace {

// Round trips made but not recorded, by the ECHO run and its bare counterpart alike, so both start
// their figures from an equally warm state.
constexpr std::size_t warm_up_round_trips = 100;
constexpr double idle_interval = 1000.0;  // one status update per connection: nothing in between
constexpr double service_time_limit = 3.0;

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Builds the JSON by hand, without escaping. `rest` is pasted right after the id, so it must be
// empty or begin with a comma: ("ECHO", 1000000, `, "text": "ping"`) gives {"type": "command",
// "data": {"command_type": "ECHO", "command_id": 1000000, "text": "ping"}}.
std::string command_text(std::string_view type, std::size_t id, std::string_view rest) {
  std::string text = R"({"type": "command", "data": {"command_type": ")";
  text += type;
  text += R"(", "command_id": )";
  text += std::to_string(id);
  text += rest;
  text += "}}";
  return text;
}

// The next message of `type`, skipping others; a failure past `deadline`.
asio::awaitable<ReceivedMessage> next_of(Session& session, std::string_view type, Clock::time_point deadline) {
  for (;;) {
    // All skipped messages share one deadline, so the time left is worked out again on each pass.
    // Past the deadline it would be zero or negative; the wait is then 1 ms.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    auto message = co_await session.next_message(std::max(left, std::chrono::milliseconds(1)));
    if (!message) throw std::runtime_error("no " + std::string(type) + " in time: " + last_bridge_problem());
    if (is_type(message->payload, type)) co_return std::move(*message);
  }
}

// Sends one command at a time and waits for its answer, so the samples contain no queueing behind
// other commands. The sizes left in `figure` are those the bare ping-pong later copies.
asio::awaitable<void> echo_round_trips(Gateway& gateway, std::size_t round_trips, EchoFigure& figure) {
  auto session = co_await ready_session(gateway);
  std::vector<double> us;
  us.reserve(round_trips);
  for (std::size_t i = 0; i < warm_up_round_trips + round_trips; ++i) {
    // Ids of one width, so every command has the same size.
    std::string text = command_text("ECHO", 1000000 + i, R"(, "text": "ping")");
    // Read before the text is moved into send_text.
    figure.command_bytes = text.size();
    const auto sent = Clock::now();
    co_await session->send_text(std::move(text));
    const ReceivedMessage response = co_await next_of(*session, "command_response", sent + 5s);
    figure.response_bytes = response.payload.size();
    // The end is the time stamp carried by the message, not the moment this coroutine gets to run
    // again.
    if (i >= warm_up_round_trips) us.push_back(micros(response.at - sent));
  }
  std::sort(us.begin(), us.end());
  figure.echo.us = std::move(us);
}

// Two plain sockets between the same two threads: the Gateway's sends `ping_bytes` and
// waits for `pong_bytes` back, the bridge's answers each ping.
Latencies bare_ping_pong(Threads& threads, std::size_t ping_bytes, std::size_t pong_bytes, std::size_t round_trips) {
  SocketPair pair = loopback_pair();
  const std::size_t total = warm_up_round_trips + round_trips;
  // Both sides loop `total` times over fixed sizes, because a stream socket keeps no message
  // borders: read_exact with the agreed size is what separates one ping from the next. The lambdas
  // hold bare descriptors, so `pair` has to outlive them.
  auto answering = threads.bridge.submit([fd = pair.b.get(), ping_bytes, pong_bytes, total] {
    std::string in(ping_bytes, '\0');
    const std::string out(pong_bytes, 'x');
    for (std::size_t i = 0; i < total; ++i) {
      if (!read_exact(fd, in.data(), in.size())) return;
      write_all(fd, out);
    }
  });
  auto pinging = threads.gateway.submit([fd = pair.a.get(), ping_bytes, pong_bytes, total] {
    const std::string out(ping_bytes, 'x');
    std::string in(pong_bytes, '\0');
    std::vector<double> us;
    us.reserve(total);
    for (std::size_t i = 0; i < total; ++i) {
      const auto sent = Clock::now();
      write_all(fd, out);
      if (!read_exact(fd, in.data(), in.size())) throw std::runtime_error("bare ping-pong: stream ended");
      if (i >= warm_up_round_trips) us.push_back(micros(Clock::now() - sent));
    }
    return us;
  });
  // A failure is kept rather than thrown at once: leaving here would destroy the sockets while the
  // answering side may still be using them.
  std::exception_ptr failure;
  Latencies latencies;
  try {
    latencies.us = get_within(pinging, 30s, "bare ping-pong");
  } catch (...) {
    failure = std::current_exception();
  }
  // Frees both sides whatever happened, so neither thread stays blocked.
  if (failure) {
    pair.a.shutdown_both();
    pair.b.shutdown_both();
  } else {
    pair.a.shutdown_write();
  }
  get_within(answering, 5s, "bare ping-pong (answering side)");
  if (failure) std::rethrow_exception(failure);
  std::sort(latencies.us.begin(), latencies.us.end());
  return latencies;
}

// Sends each burst without waiting for answers in between, then collects as many answers as
// commands were sent. Wall time is kept per burst, while CPU time is summed over all bursts.
asio::awaitable<void> long_bursts(Gateway& gateway, EventLoop& bridge_loop, std::size_t commands, int bursts,
                                  const Hooks& hooks, BurstFigure& figure) {
  auto session = co_await ready_session(gateway);
  double cpu_total = 0, user_total = 0, system_total = 0;
  // Larger than any real time, so the first burst's value replaces it in std::min.
  figure.sent_ms = 1e300;
  for (int b = 0; b < bursts; ++b) {
    std::vector<std::string> texts;
    texts.reserve(commands);
    for (std::size_t i = 0; i < commands; ++i) {
      // Ids do not repeat across bursts: with 100 commands each, the third burst uses 200 to 299.
      // The texts are built before the clock starts, so formatting them is not part of the sending
      // time.
      texts.push_back(
          command_text("MOVE", static_cast<std::size_t>(b) * commands + i, R"(, "speed": 0.1, "duration": 0)"));
    }
    // The CPU figures are those of the bridge's thread, although this coroutine runs on the
    // Gateway's.
    const CpuSplit split0 = bridge_loop.cpu_split();
    const double cpu0 = bridge_loop.cpu_seconds();
    const bool last = b + 1 == bursts;
    if (last && hooks.started) hooks.started();
    // Taken after the hook, so the time the hook needs is not in the burst's wall time.
    const auto first_sent = Clock::now();
    for (auto& text : texts) co_await session->send_text(std::move(text));
    const auto all_sent = Clock::now();
    Clock::time_point last_answer{};
    for (std::size_t answered = 0; answered < commands; ++answered) {
      // The limit runs from the first send and covers the whole burst, not each answer.
      const ReceivedMessage response = co_await next_of(*session, "command_response", first_sent + 20s);
      last_answer = response.at;
      // The motion itself must have run: "robot not ready" would measure the error path.
      if (response.payload.find(R"("status": "completed")") == std::string::npos)
        throw std::runtime_error("a MOVE of the burst was not completed: " + response.payload);
    }
    if (last && hooks.finished) hooks.finished();
    cpu_total += bridge_loop.cpu_seconds() - cpu0;
    const CpuSplit split1 = bridge_loop.cpu_split();
    user_total += split1.user - split0.user;
    system_total += split1.system - split0.system;
    figure.all_answered_ms.push_back(micros(last_answer - first_sent) / 1000.0);
    figure.sent_ms = std::min(figure.sent_ms, micros(all_sent - first_sent) / 1000.0);
    // Lets the bridge finish what it still does after its last answer. The next CPU reading comes
    // after the pause, so that work is charged to no burst.
    asio::steady_timer pause(co_await asio::this_coro::executor, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
  std::sort(figure.all_answered_ms.begin(), figure.all_answered_ms.end());
  figure.commands = commands;
  figure.kernel_share = system_total / (user_total + system_total);
  // For example, 0.05 s of CPU over 5 bursts of 100 commands is 50000 us / 500 = 100 us per
  // command.
  figure.bridge_cpu_us_per_command = cpu_total * 1e6 / static_cast<double>(commands * static_cast<std::size_t>(bursts));
}

// ---- service requests from a task on the bridge's loop ---------------------------------

// The measured window is steady state: from the answer that makes every worker have had
// one (`pending` answered) to the one after which no new request is made (`total - pending`
// answered), so exactly `pending` requests are in flight throughout.
struct ServiceLoad {
  std::size_t pending = 0;
  std::uint64_t total = 0;
  std::uint64_t issued = 0;
  std::uint64_t answered = 0;
  std::uint64_t failed = 0;
  // Workers not yet finished. The one that brings this to zero cancels all_done and so wakes
  // service_load.
  std::size_t running = 0;
  std::string first_failure;
  std::exception_ptr error;
  // Optional because a timer needs an executor, which is known only once service_load runs.
  std::optional<asio::steady_timer> all_done;
  const Hooks* hooks = nullptr;

  struct Mark {
    double cpu = 0;
    CpuSplit split;
    Clock::time_point at;
  };
  Mark window_start, window_end;

  // Reads the CPU time of the calling thread, so it gives the bridge's cost only when called on
  // the bridge's thread, as the workers do.
  static Mark mark() { return {this_thread_cpu_seconds(), this_thread_cpu_split(), Clock::now()}; }
  // With pending = 10 and total = 100 the window opens at the 10th answer and closes at the 90th,
  // which makes 80 measured requests. The start hook runs before its mark and the finish hook
  // after its mark, so neither is counted in the window.
  void on_answer() {
    ++answered;
    if (answered == pending) {
      if (hooks->started) hooks->started();
      window_start = mark();
    } else if (answered == total - pending) {
      window_end = mark();
      if (hooks->finished) hooks->finished();
    }
  }
};

asio::awaitable<void> service_worker(std::shared_ptr<ServiceLoad> load) {
  // Nothing is awaited between this test and the increment, and the workers share one thread, so
  // no more than `total` requests are issued. The first request carries n = 1.
  while (load->issued < load->total) {
    ++load->issued;
    json::object data{{"service", "bench"}, {"n", load->issued}};
    // The Gateway answers at once: a short limit keeps a lost answer from stalling the run.
    const json::object answer = co_await halvane_ros2_bridge::send_service_request(data, service_time_limit);
    const json::value* status = answer.if_contains("status");
    // A missing status or one that is not a string counts as a failure too. Only the first failed
    // answer is kept as text.
    if (!(status && status->is_string() && status->get_string() == "ok")) {
      if (load->failed++ == 0) load->first_failure = halvane_ros2_bridge::wire::to_json(answer);
    }
    // Failed answers are counted as well, otherwise the window's two marks would not be reached at
    // the intended counts.
    load->on_answer();
  }
}

asio::awaitable<void> wait_for_connection() {
  const auto executor = co_await asio::this_coro::executor;
  const auto deadline = Clock::now() + 10s;
  // Published once the welcome step is done: service requests go out from then on.
  for (;;) {
    // Null until a bridge runs on this executor, which is an ordinary state while it starts. The
    // timer below gives the thread back between looks, so that the bridge can make progress on it.
    const auto session = halvane_ros2_bridge::RunningBridge::on(executor);
    if (session && session->published_connection()) break;
    if (Clock::now() > deadline) throw std::runtime_error("the bridge did not connect: " + last_bridge_problem());
    asio::steady_timer pause(executor, 1ms);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// Keeps `pending` requests in flight until `total` (more than 2x pending) have been made.
asio::awaitable<ServiceFigure> service_load(std::size_t pending, std::uint64_t total, const Hooks& hooks) {
  // With pending = 10 and total = 20 both marks would fall on the 10th answer; on_answer takes
  // only its first branch then, and the window would never get an end.
  if (total <= 2 * pending) throw std::invalid_argument("service requests: total must exceed 2x pending");
  co_await wait_for_connection();
  const auto executor = co_await asio::this_coro::executor;
  auto load = std::make_shared<ServiceLoad>();
  load->pending = pending;
  load->total = total;
  load->hooks = &hooks;
  // Serves as both the time limit and the signal for completion: it expires after 60 s, or the
  // last worker cancels it.
  load->all_done.emplace(executor, Clock::now() + 60s);
  for (std::size_t k = 0; k < pending; ++k) {
    // Counted before the spawn, so the total is right whenever the worker happens to run.
    ++load->running;
    asio::co_spawn(executor, service_worker(load), [load](const std::exception_ptr& error) {
      if (error && !load->error) load->error = error;
      if (--load->running == 0) load->all_done->cancel();
    });
  }
  // as_tuple turns the cancellation into a plain result instead of an exception. Whether the wait
  // ended by cancellation or by timeout is read from `running` afterwards.
  co_await load->all_done->async_wait(asio::as_tuple(asio::use_awaitable));
  if (load->error) std::rethrow_exception(load->error);
  if (load->running != 0) throw std::runtime_error("service requests did not finish within 60 s");
  const auto& a = load->window_start;
  const auto& b = load->window_end;
  const double requests = static_cast<double>(total - 2 * pending);
  ServiceFigure figure;
  figure.pending = pending;
  figure.measured = total - 2 * pending;
  // Covers the whole run, unlike the rates below, which use only the requests inside the window.
  figure.completed = load->answered - load->failed;
  figure.failed = load->failed;
  figure.first_failure = load->first_failure;
  figure.per_second = requests / std::chrono::duration<double>(b.at - a.at).count();
  figure.bridge_cpu_us_per_request = (b.cpu - a.cpu) * 1e6 / requests;
  figure.kernel_share =
      (b.split.system - a.split.system) / (b.split.user - a.split.user + b.split.system - a.split.system);
  co_return figure;
}

}  // namespace

EchoFigure measure_echo(
    Threads& threads, std::size_t round_trips,
    const std::function<halvane_ros2_bridge::SkillsPlugin(halvane_ros2_bridge::SkillsPlugin)>& wrap) {
  EchoFigure figure;
  {
    // Declared before the bridge, so it is destroyed after it and the bridge can still reach its
    // Gateway while it stops.
    GatewayRun gateway(threads.gateway);
    auto collaborators = sim_collaborators();
    collaborators->skills = {wrap ? wrap(sample_skills()) : sample_skills()};
    BridgeRun bridge(threads.bridge, bench_settings(gateway.base_url(), idle_interval), collaborators);
    auto done = threads.gateway.spawn(echo_round_trips(gateway.gateway(), round_trips, figure));
    get_within(done, 60s, "ECHO round trips");
  }
  // Runs after the block above has taken down the bridge and the Gateway, since the bare loops
  // block both threads with plain socket calls. The sizes come from the ECHO run, so both figures
  // move the same payload bytes.
  figure.bare = bare_ping_pong(threads, figure.command_bytes, figure.response_bytes, round_trips);
  return figure;
}

namespace {

// The floor under a burst: the node's own writer publishing each command's two velocities
// (the motion, then the stop) to the same robot, on the bridge's thread, with nothing else of
// the bridge around them.
void measure_velocity_writes(EventLoop& bridge_loop, std::size_t commands, BurstFigure& figure) {
  constexpr int rounds = 3;
  bridge_loop.call([&] {
    const auto publisher = bench_state().cmd_vel.load();
    if (!publisher) throw std::runtime_error("the ROS 2 node's velocity writer has gone");
    const double cpu0 = this_thread_cpu_seconds();
    const CpuSplit split0 = this_thread_cpu_split();
    std::vector<double> wall_ms;
    for (int round = 0; round < rounds; ++round) {
      const auto start = Clock::now();
      for (std::size_t i = 0; i < commands; ++i) {
        publisher->publish(0.1, 0.0);
        publisher->publish(0.0, 0.0);
      }
      wall_ms.push_back(micros(Clock::now() - start) / 1000.0);
    }
    const CpuSplit split1 = this_thread_cpu_split();
    const double cpu = this_thread_cpu_seconds() - cpu0;
    std::sort(wall_ms.begin(), wall_ms.end());
    // The median of the three rounds, so one disturbed round does not decide the wall time. The
    // CPU figure below averages over all rounds instead.
    figure.writes_ms = wall_ms[rounds / 2];
    figure.writes_cpu_us_per_command = cpu * 1e6 / static_cast<double>(commands * rounds);
    const double user = split1.user - split0.user;
    const double system = split1.system - split0.system;
    // Short runs may register no CPU time in either part; the share is then 0 instead of a
    // division by zero.
    figure.writes_kernel_share = user + system > 0 ? system / (user + system) : 0;
  });
}

}  // namespace

// The real path of a motion: the sample skills plugin, the ROS 2 node's velocity writer, and
// the simulated robot reading it over DDS (loopback, a domain of its own). The bursts start once
// the robot's odometry has come, so the two have found each other.
BurstFigure measure_long_burst(Threads& threads, std::size_t commands, int bursts, const Hooks& hooks) {
  BurstFigure figure;
  ChildProcess robot(HALVANE_ROBOT_SIM_EXECUTABLE, {"--domain-id", std::to_string(burst_domain_id), "--camera", "off"},
                     {}, (std::filesystem::temp_directory_path() / "halvane-bench-burst-robot.log").string());
  clear_sensor_cache();  // no odometry of an earlier robot
  GatewayRun gateway(threads.gateway);
  Settings settings = bench_settings(gateway.base_url(), idle_interval);
  settings.MODE = "rclpy";
  settings.ROS_DOMAIN_ID = burst_domain_id;
  BridgeRun bridge(threads.bridge, settings,
                   halvane_ros2_bridge::Collaborators::bind(
                       HALVANE_SKILLS_PLUGIN, halvane_ros2_bridge::node_options(settings), bench_state().log));
  const auto deadline = Clock::now() + 20s;
  // Needs both the node's velocity writer and a cached robot status. That is why the cache was
  // cleared above: an entry from an earlier robot would end this wait too early.
  while (!(bench_state().cmd_vel.load() && bench_state().get_cache(cache_key::robot_status))) {
    if (Clock::now() > deadline || !robot.running())
      throw std::runtime_error("the ROS 2 node did not see the robot within 20 s: " + last_bridge_problem());
    std::this_thread::sleep_for(10ms);
  }
  auto done = threads.gateway.spawn(long_bursts(gateway.gateway(), threads.bridge, commands, bursts, hooks, figure));
  get_within(done, 90s, "long command bursts");
  // Has to run while `bridge` is still alive, because the writer it borrows belongs to that
  // bridge's node.
  if (!hooks.started) measure_velocity_writes(threads.bridge, commands, figure);
  return figure;
}

ServiceFigure measure_service_requests(Threads& threads, std::size_t pending, std::uint64_t total, const Hooks& hooks) {
  GatewayRun gateway(threads.gateway);
  BridgeRun bridge(threads.bridge, bench_settings(gateway.base_url(), idle_interval), sim_collaborators());
  auto warm_up = threads.bridge.spawn(service_load(100, 2000, {}));
  get_within(warm_up, 70s, "service requests (warm-up)");
  // Spawned on the bridge's thread, where the load's plain counters need no lock and mark() reads
  // the right thread's CPU time.
  auto done = threads.bridge.spawn(service_load(pending, total, hooks));
  return get_within(done, 70s, "service requests");
}

}  // namespace halvane_bench
