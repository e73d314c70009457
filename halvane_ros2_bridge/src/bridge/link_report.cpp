#include "bridge/link_report.hpp"

#include <ctime>
#include <exception>
#include <utility>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/gateway_session.hpp"
#include "bridge/reconnect_delay.hpp"
#include "transport/websocket_url.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// The host that the status line names: GATEWAY_URL's, else the URL as the log shows it.
std::string host_of(const std::string& gateway_url) {
  try {
    return transport::parse_websocket_url(gateway_url).host;
  } catch (const std::invalid_argument&) {
    return url_without_secrets(gateway_url);
  }
}

std::string utc_seconds(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

}  // namespace

std::string local_time_of_day(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm parts{};
  localtime_r(&t, &parts);
  char text[16];
  std::strftime(text, sizeof text, "%H:%M:%S", &parts);
  return text;
}

// The newest line, when the last one went out, and the timer that sends the newest one once
// its turn comes. Shared with the timer's handler, which may run after the report has gone.
struct LinkReport::Pending {
  explicit Pending(asio::any_io_executor executor) : timer(executor) {}
  Status status;
  std::string sent;
  std::string newest;
  Clock::time_point last_sent{};
  bool armed = false;
  asio::steady_timer timer;

  void send_newest() {
    if (newest == sent) return;
    sent = newest;
    last_sent = Clock::now();
    status(sent);
  }
  static void offer(const std::shared_ptr<Pending>& self, std::string line) {
    self->newest = std::move(line);
    if (self->armed) return;
    const auto due = self->last_sent + status_spacing;
    if (Clock::now() >= due) {
      self->send_newest();
      return;
    }
    self->armed = true;
    self->timer.expires_at(due);
    self->timer.async_wait([weak = std::weak_ptr<Pending>(self)](const boost::system::error_code& ec) {
      const auto alive = weak.lock();
      if (!alive) return;
      alive->armed = false;
      if (!ec) alive->send_newest();
    });
  }
};

LinkReport::LinkReport(const Settings& settings, SharedState& state, asio::any_io_executor executor, Status status,
                       std::string skills_problems)
    : state_(state),
      device_id_(settings.DEVICE_ID),
      host_(host_of(settings.GATEWAY_URL)),
      skills_problems_(std::move(skills_problems)) {
  health_.device_id = state.log.as_logged(settings.DEVICE_ID);
  health_.url = state.log.as_logged(url_without_secrets(settings.GATEWAY_URL));
  gateway_part_ = "connecting to " + host_ + " as " + device_id_;
  if (status) {
    pending_ = std::make_shared<Pending>(std::move(executor));
    pending_->status = std::move(status);
  }
  state_.health.set_gateway(health_);
}

LinkReport::~LinkReport() {
  if (pending_) pending_->timer.cancel();
}

void LinkReport::connected() {
  ++connections_;
  const auto now = std::chrono::system_clock::now();
  health_.state = GatewayHealth::State::connected;
  health_.connected_since = utc_seconds(now);
  health_.reconnects = connections_ - 1;
  const std::uint64_t reconnects = health_.reconnects;
  gateway_part_ = "connected to " + host_ + " as " + device_id_ + " since " + local_time_of_day(now) + ", " +
                  std::to_string(reconnects) + (reconnects == 1 ? " reconnect" : " reconnects");
  state_.health.set_gateway(health_);
  changed();
}

void LinkReport::disconnected(const std::string& reason, std::optional<std::chrono::duration<double>> next_attempt,
                              bool setup) {
  const std::string shown = state_.log.as_logged(reason);
  health_.state = setup ? GatewayHealth::State::failing : GatewayHealth::State::reconnecting;
  health_.connected_since.clear();
  health_.last_error = shown;
  gateway_part_ =
      "disconnected: " + shown + "; " +
      (next_attempt ? "next attempt in " + seconds_text(*next_attempt) + " s" : std::string("reconnecting"));
  state_.health.set_gateway(health_);
  changed();
}

void LinkReport::refresh(const GatewaySession& session) {
  health_.outbound_bytes = session.ws && session.ws->is_open() ? session.ws->queued_bytes() : 0;
  health_.commands_running = session.background_commands;
  health_.pending_service_requests = session.service_calls.size();
  state_.health.set_gateway(health_);
  follow_node();
}

void LinkReport::follow_node() {
  std::string problem = state_.health.node_problem();
  if (problem != node_problem_given_) {
    node_problem_given_ = std::move(problem);
    node_problem_ = state_.log.as_logged(node_problem_given_);
    changed();
  }
}

asio::awaitable<void> LinkReport::refresh_every_second(std::shared_ptr<GatewaySession> session) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    refresh(*session);
    timer.expires_after(std::chrono::seconds(1));
    co_await timer.async_wait(asio::use_awaitable);
  }
}

std::string LinkReport::status_line() const {
  std::string line = gateway_part_;
  if (!node_problem_.empty()) line += "; ROS 2 node not started: " + node_problem_;
  if (!skills_problems_.empty()) line += "; " + skills_problems_;
  return line;
}

void LinkReport::changed() {
  if (pending_) Pending::offer(pending_, status_line());
}

}  // namespace halvane_ros2_bridge
