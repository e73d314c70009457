#include "halvane_ros2_bridge/bridge/ws_client.hpp"

#include <cmath>
#include <csignal>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/detail/cancellation.hpp"
#include "bridge/detail/pause.hpp"
#include "bridge/gateway_close.hpp"
#include "bridge/gateway_connection.hpp"
#include "bridge/gateway_session.hpp"
#include "bridge/link_report.hpp"
#include "bridge/reconnect_delay.hpp"
#include "bridge/running_bridge.hpp"
#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "robot/spin_thread.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// A connection that ends sooner after opening is followed by the reconnect pause too.
constexpr auto short_connection = 5s;
constexpr int node_ready_checks = 50;
constexpr auto node_ready_pause = 100ms;
// After _run has ended, what is left (close handshakes, cancelled command runs) gets this
// long before the loop is stopped anyway.
constexpr auto shutdown_grace = 10s;

Settings with_texts(Settings settings, std::string device_id, std::string gateway_url, std::string api_key,
                    std::string mode) {
  settings.DEVICE_ID = std::move(device_id);
  settings.GATEWAY_URL = std::move(gateway_url);
  settings.API_KEY = std::move(api_key);
  settings.MODE = std::move(mode);
  return settings;
}

std::shared_ptr<const Collaborators> given(std::shared_ptr<const Collaborators> collaborators) {
  if (!collaborators) throw std::invalid_argument("DeviceBridge needs its collaborators");
  return collaborators;
}

// Cancels the run's own tasks however _run is left.
struct CancelTasksOnExit {
  std::shared_ptr<GatewaySession> session;
  ~CancelTasksOnExit() { session->tasks->cancel_all(); }
};

// Waits up to 5 s for the ROS 2 node to publish its velocity publisher.
asio::awaitable<void> wait_for_node(SharedState& cfg) {
  cfg.log.info("rclpy spin thread started, waiting for node...");
  for (int check = 0; check < node_ready_checks; ++check) {
    if (cfg.cmd_vel.load()) break;
    co_await detail::pause(node_ready_pause);
  }
  if (cfg.cmd_vel.load()) cfg.log.info("rclpy node ready");
  else cfg.log.warning("rclpy node not ready after 5s, continuing anyway");
}

ReconnectDelay reconnect_delay(const Settings& settings) {
  using Seconds = ReconnectDelay::Seconds;
  return ReconnectDelay(Seconds(settings.RECONNECT_DELAY),
                        Seconds(settings.RECONNECT_MAX_DELAY.value_or(settings.RECONNECT_DELAY)),
                        settings.RECONNECT_JITTER);
}

bool is_setup_failure(const std::exception_ptr& failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const transport::SetupError&) {
    return true;
  } catch (...) {
    return false;
  }
}

// For LOG_LEVEL=DEBUG: each reconnection's pause (none: at once) and what made it.
void log_reconnect(Logger& log, const ReconnectDelay& reconnect, std::optional<ReconnectDelay::Seconds> delay) {
  if (!log.enabled(LogLevel::debug)) return;
  if (!delay) {
    log.debug("Reconnect: at once, after a connection that lived");
    return;
  }
  std::string line = "Reconnect: in " + seconds_text(*delay) + " s, after " + std::to_string(reconnect.failures()) +
                     (reconnect.failures() == 1 ? " failed attempt" : " failed attempts in a row");
  if (!reconnect.fixed()) {
    char jitter[32];
    std::snprintf(jitter, sizeof jitter, "%g", reconnect.jitter());
    line += " (back-off " + seconds_text(reconnect.backed_off()) + " s, jitter " + jitter + ")";
  }
  log.debug(line);
}

// Calls `beat` now and then every `interval`, until cancelled.
asio::awaitable<void> heartbeat(std::function<void()> beat, std::chrono::microseconds interval) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    beat();
    timer.expires_after(interval);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

}  // namespace

DeviceBridge::DeviceBridge(std::string device_id_, std::string gateway_url_, std::string api_key_, std::string mode_)
    : DeviceBridge(with_texts(Settings::optional_from_environment(), std::move(device_id_), std::move(gateway_url_),
                              std::move(api_key_), std::move(mode_))) {}

DeviceBridge::DeviceBridge(std::string device_id_, std::string gateway_url_, std::string api_key_, std::string mode_,
                           std::shared_ptr<const Collaborators> collaborators)
    : DeviceBridge(with_texts(Settings::optional_from_environment(), std::move(device_id_), std::move(gateway_url_),
                              std::move(api_key_), std::move(mode_)),
                   given(std::move(collaborators))) {}

DeviceBridge::DeviceBridge(std::string device_id_, std::string gateway_url_, std::string api_key_, std::string mode_,
                           BridgeParts parts)
    : DeviceBridge(with_texts(Settings::optional_from_environment(), std::move(device_id_), std::move(gateway_url_),
                              std::move(api_key_), std::move(mode_)),
                   std::move(parts)) {}

DeviceBridge::DeviceBridge(Settings settings, std::shared_ptr<const Collaborators> collaborators)
    : DeviceBridge(std::move(settings), BridgeParts{nullptr, nullptr, std::move(collaborators)}) {}

DeviceBridge::DeviceBridge(Settings settings, BridgeParts parts)
    : device_id(settings.DEVICE_ID),
      gateway_url(settings.GATEWAY_URL),
      api_key(settings.API_KEY),
      mode(settings.MODE),
      settings_(std::move(settings)),
      state_(parts.state ? std::move(parts.state) : std::make_shared<SharedState>(std::move(parts.log))),
      collaborators_(parts.collaborators
                         ? std::move(parts.collaborators)
                         : Collaborators::bind(settings_.SKILLS_LIBRARY, node_options(settings_), state_->log)) {
  check_command_types(collaborators_->skills);
}

DeviceBridge DeviceBridge::from_env(std::shared_ptr<Logger> log) {
  return DeviceBridge(Settings::from_environment(), BridgeParts{std::move(log), nullptr, nullptr});
}

Logger& DeviceBridge::log() const noexcept { return state_->log; }

void DeviceBridge::run() { run(RunEvents{}); }

void DeviceBridge::run(RunEvents events) {
  events_ = std::move(events);
  SharedState& cfg = *state_;
  cfg.log.info("Bridge v2 starting: device=" + device_id + " mode=" + mode);

  asio::io_context loop(1);
  // The loop thread's lines go out together at the end of each turn; ends before the loop.
  const auto log_batch =
      cfg.log.batch_on_this_thread([&loop](std::function<void()> flush) { asio::post(loop, std::move(flush)); });
  asio::cancellation_signal stop;
  asio::signal_set signals(loop, SIGINT, SIGTERM);
  bool interrupted = false;
  bool finished = false;

  signals.async_wait([&](const boost::system::error_code& ec, int number) {
    if (ec) return;
    interrupted = true;
    cfg.log.info(std::string("Shutting down on ") + (number == SIGINT ? "SIGINT" : "SIGTERM") +
                 ": closing the Gateway connection, cancelling the commands under way");
    // Back to the default disposition: a second signal while shutting down ends the process.
    boost::system::error_code ignored;
    signals.clear(ignored);
    stop.emit(asio::cancellation_type::terminal);
  });

  asio::cancellation_signal stop_heartbeat;
  if (events_.heartbeat && events_.heartbeat_interval.count() > 0) {
    asio::co_spawn(loop, heartbeat(events_.heartbeat, events_.heartbeat_interval),
                   asio::bind_cancellation_slot(stop_heartbeat.slot(), asio::detached));
  }

  std::exception_ptr outcome;
  asio::co_spawn(loop, _run(), asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr e) {
                   outcome = e;
                   finished = true;
                   boost::system::error_code ignored;
                   signals.cancel(ignored);
                   stop_heartbeat.emit(asio::cancellation_type::terminal);
                 }));
  while (!finished && loop.run_one() > 0) {}
  // What _run left behind (close handshakes, cancelled command runs) may finish, briefly.
  loop.run_for(shutdown_grace);
  events_ = {};
  if (outcome && !(interrupted && detail::is_cancellation(outcome))) std::rethrow_exception(outcome);
}

asio::awaitable<void> DeviceBridge::_run() {
  SharedState& cfg = *state_;
  const auto masked_key = cfg.log.mask_secret(settings_.API_KEY);  // a peer may echo it
  if (!masked_key)
    cfg.log.warning("API_KEY is too short to be masked in logs (under " +
                    std::to_string(Logger::min_secret_characters) + " characters)");
  cfg.log.info("API key from " +
               (settings_.api_key_source.empty() ? std::string("the bridge's constructor") : settings_.api_key_source));
  const auto executor = co_await asio::this_coro::executor;
  auto session = std::make_shared<GatewaySession>(settings_, collaborators_, state_, executor);
  // Never logged, as no line shows the proxy's user information; masked all the same.
  const auto masked_proxy_password =
      session->proxy.proxy ? cfg.log.mask_secret(session->proxy.proxy->password) : Logger::SecretMask();
  if (!session->proxy.line.empty()) cfg.log.info(session->proxy.line);
  const RunningBridge::Registration on_this_loop(executor, session);
  cfg.rotation_scale = settings_.ROTATION_SCALE;
  cfg.distance_scale = settings_.DISTANCE_SCALE;

  // Stopped and joined when _run ends, after the tasks have been told to stop.
  std::optional<robot::SpinThread> spin_thread;
  const CancelTasksOnExit cancel_tasks{session};
  if (session->ros2_mode()) {
    if (!collaborators_->spin_thread) throw std::logic_error("ros2_node has no spin thread");
    spin_thread.emplace(collaborators_->spin_thread, state_);
    co_await wait_for_node(cfg);
  } else {
    // Any other text runs simulated, as it should; a typo of a ROS 2 mode must not do so
    // without a word.
    cfg.log.warning("MODE \"" + settings_.MODE + "\" is neither rclpy nor rosbridge: the status is simulated");
  }

  std::vector<std::string> problems = collaborators_->skills_problems;
  session->skills_host = std::make_unique<SkillsHost>(*session);
  session->skills = RunSkills(collaborators_->skills, *session->skills_host, cfg.log, &problems);
  if (events_.skills_problem) {
    for (const std::string& problem : problems) events_.skills_problem(problem);
  }

  std::string skills_problems;
  for (const std::string& problem : problems) skills_problems += (skills_problems.empty() ? "" : "; ") + problem;
  session->report = std::make_unique<LinkReport>(settings_, cfg, executor, events_.status, std::move(skills_problems));
  session->tasks->spawn(executor, session->report->refresh_every_second(session), [](const std::exception_ptr&) {});
  ReconnectDelay reconnect = reconnect_delay(settings_);

  if (events_.connection_loop_started) events_.connection_loop_started();
  for (;;) {
    const auto before = session->ws;
    std::exception_ptr failure;
    try {
      co_await serve_connection(session);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure && detail::is_cancellation(failure)) std::rethrow_exception(failure);
    // A connection opened on this attempt, however it ended: one that lived long enough
    // ends a run of failures.
    const bool opened = session->ws != before;
    const std::chrono::duration<double> lived = std::chrono::steady_clock::now() - session->ws_opened_at;
    if (opened) reconnect.connection_ended(lived);
    if (!failure) {
      // The receive loop ended: at once after a connection that lived, else a pause, so that
      // a Gateway that ends every connection at once is not met with a hot loop.
      std::string reason = describe_gateway_close(*session->ws);
      if (reason.empty()) reason = "the connection ended";
      if (lived >= short_connection) {
        session->report->disconnected(reason, std::nullopt, false);
        log_reconnect(cfg.log, reconnect, std::nullopt);
        continue;
      }
      const auto delay = reconnect.after_failure();
      char seconds[32];
      // Cut, not rounded: 4.96 s is "4.9s", never a "5.0s" that did get the immediate reconnect.
      std::snprintf(seconds, sizeof seconds, "%.1f", std::floor(lived.count() * 10) / 10);
      cfg.log.warning(std::string("Connection ended ") + seconds + "s after opening, reconnecting in " +
                      seconds_text(delay) + "s...");
      session->report->disconnected(reason + " " + seconds + " s after opening", delay, false);
      log_reconnect(cfg.log, reconnect, delay);
      co_await detail::pause(std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
      continue;
    }
    const auto delay = reconnect.after_failure();
    const std::string reason = detail::describe(failure);
    cfg.log.warning("Disconnected: " + reason + ", reconnecting in " + seconds_text(delay) + "s...");
    session->report->disconnected(reason, delay, is_setup_failure(failure));
    log_reconnect(cfg.log, reconnect, delay);
    co_await detail::pause(std::chrono::duration_cast<std::chrono::nanoseconds>(delay));
  }
}

}  // namespace halvane_ros2_bridge
