#include "bridge/gateway_connection.hpp"

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "bridge/detail/cancellation.hpp"
#include "bridge/gateway_close.hpp"
#include "bridge/outbound.hpp"
#include "bridge/router.hpp"
#include "bridge/telemetry.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "halvane_ros2_bridge/wire/truth.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;

namespace {

constexpr auto welcome_time_limit = 5s;
constexpr std::size_t welcome_log_chars = 200;

transport::ConnectionOptions connection_options(const GatewaySession& session) {
  const Settings& settings = session.settings;
  transport::ConnectionOptions options;  // ping 20 s, pong within 10 s, 1 MiB inbound
  options.ca_file = settings.GATEWAY_CA_FILE;
  options.client_certificate_file = settings.GATEWAY_CLIENT_CERT;
  options.client_key_file = settings.GATEWAY_CLIENT_KEY;
  options.tls_trust = session.tls_trust;
  options.proxy = session.proxy.proxy;
  options.permessage_deflate = settings.PERMESSAGE_DEFLATE;
  options.max_outbound_bytes = settings.MAX_OUTBOUND_BYTES;
  return options;
}

// The pointer looks into `object` and is valid only while that object lives and is not changed.
const json::value* member(const json::object& object, std::string_view key) {
  const auto it = object.find(key);
  return it == object.end() ? nullptr : &it->value();
}

// Merges the welcome's context into the session's. Whatever the welcome is, only a context
// that is true but no map is a failure, and so is a calibration factor that is no number:
// then nothing of it is kept, so that it cannot fail every later connection too. A merge
// that would outgrow MAX_CONTEXT_BYTES keeps the welcome's context alone, however large:
// the bound stops a Gateway from growing the kept context without end, while the message
// bound already holds each welcome, which is never refused for its size.
void handle_welcome(GatewaySession& session, const transport::InboundMessage& welcome) {
  Logger& log = session.log;
  log.info("Welcome received: " + std::string(first_characters(welcome.payload, welcome_log_chars)));
  if (welcome.binary) return;  // counts as a welcome without context
  json::value wdata;
  try {
    wdata = wire::parse(welcome.payload);
  } catch (const wire::ParseError&) {
    return;
  }
  if (!wdata.is_object()) return;
  const json::value* data = member(wdata.get_object(), "data");
  if (data && !data->is_object()) return;
  const json::value* ctx = data ? member(data->get_object(), "context") : nullptr;
  if (!ctx || !is_true(*ctx)) return;
  if (!ctx->is_object()) throw std::invalid_argument("welcome context is not a map");
  json::object kept = session.gateway_context;
  for (const auto& [key, value] : ctx->get_object()) kept[key] = value;
  std::string text = wire::to_json(kept);
  const std::size_t limit = session.settings.MAX_CONTEXT_BYTES;
  std::string outgrown;
  if (text.size() > limit) {
    kept = ctx->get_object();
    std::string alone = wire::to_json(kept);
    outgrown = "Gateway context would grow to " + std::to_string(text.size()) + " bytes, more than " +
               std::to_string(limit) + " (MAX_CONTEXT_BYTES): keeping the welcome's context alone (" +
               std::to_string(alone.size()) + " bytes)";
    text = std::move(alone);
  }
  json::value rotation_scale;
  json::value distance_scale;
  apply_calibration(kept, rotation_scale, distance_scale);  // throws for a factor it cannot compare
  if (!outgrown.empty()) log.warning(outgrown);
  session.gateway_context = std::move(kept);
  log.info("Gateway context: " + std::string(first_characters(text, welcome_log_chars)));
}

asio::awaitable<void> welcome_step(GatewaySession& session, transport::Connection& connection) {
  const auto received = co_await connection.receive_for(welcome_time_limit);
  switch (received.status) {
    case transport::ReceiveStatus::timed_out:
      session.log.warning("Welcome message timeout");
      co_return;
    case transport::ReceiveStatus::ended:
      log_gateway_close(connection, session.log);
      throw transport::ConnectionError("connection closed while waiting for the welcome");
    case transport::ReceiveStatus::message:
      handle_welcome(session, received.message);
      co_return;
  }
}

void load_calibration(const GatewaySession& session) {
  SharedState& cfg = *session.state;
  if (!apply_calibration(session.gateway_context, cfg.rotation_scale, cfg.distance_scale)) return;
  cfg.log.info("Calibration loaded: rot=" + wire::to_json(cfg.rotation_scale) +
               ", dist=" + wire::to_json(cfg.distance_scale));
}

// STOP_ON_DISCONNECT: the commands that drive the robot are cancelled (they answer nothing,
// as any cancelled run) and the robot is sent a zero velocity at once.
void stop_the_robot(GatewaySession& session) {
  const std::size_t cancelled = session.cancel_driving_commands();
  const auto publisher = session.state->cmd_vel.load();
  if (!publisher && cancelled == 0) return;
  std::string stopped = publisher ? ", robot stopped" : "";
  try {
    if (publisher) publisher->publish(0.0, 0.0);
  } catch (const std::exception& e) {
    stopped = std::string(", the robot could not be stopped: ") + e.what();
  }
  session.log.info("Connection ended: " + std::to_string(cancelled) + " commands that drive the robot cancelled" +
                   stopped + " (STOP_ON_DISCONNECT)");
}

// The end of `connection`, once however it comes (its receive loop's end or its streaming's)
// and only while it is the published one. The skills hear of it.
void end_connection(GatewaySession& session, const transport::Connection& connection) {
  if (!session.live() || session.ws.get() != &connection) return;
  session.connection_ended();
  if (session.settings.STOP_ON_DISCONNECT) stop_the_robot(session);
  session.skills_host->notify(skills::ConnectionEvent::disconnected);
}

struct ConnectionEnd {
  ConnectionEnd(GatewaySession& session_, const transport::Connection& connection_)
      : session(session_), connection(connection_) {}
  GatewaySession& session;
  const transport::Connection& connection;
  ConnectionEnd(const ConnectionEnd&) = delete;
  ConnectionEnd& operator=(const ConnectionEnd&) = delete;
  ~ConnectionEnd() { end_connection(session, connection); }
};

asio::awaitable<void> stream_on(std::shared_ptr<GatewaySession> session,
                                std::shared_ptr<transport::Connection> connection) {
  const Settings& settings = session->settings;
  Logger& log = session->log;
  session->connection_opened(connection);
  log.info("Connected to " + url_without_secrets(settings.GATEWAY_URL) + " as " + settings.DEVICE_ID +
           " (mode=" + settings.MODE + ")");
  co_await connection->send_text(outbound::auth(settings.API_KEY));
  log.info("Auth message sent");
  co_await welcome_step(*session, *connection);
  load_calibration(*session);
  session->publish_connection();
  if (session->report) session->report->connected();
  const ConnectionEnd ended(*session, *connection);
  session->skills_host->notify(skills::ConnectionEvent::connected);

  const auto receive_finished = std::make_shared<bool>(false);
  const auto executor = co_await asio::this_coro::executor;
  // The connection is given up when its receive loop ends, at the end of the telemetry pass;
  // the robot need not wait for that.
  session->tasks->spawn(executor, recv_loop(session, connection),
                        [receive_finished, session, connection](const std::exception_ptr&) {
                          *receive_finished = true;
                          end_connection(*session, *connection);
                        });
  co_await telemetry_loop(*session, *receive_finished);
}

}  // namespace

asio::awaitable<void> serve_connection(std::shared_ptr<GatewaySession> session) {
  // Outside the try block: when opening fails there is no connection to close.
  auto connection = co_await transport::open_connection(session->url, connection_options(*session));
  std::exception_ptr failure;
  try {
    co_await stream_on(session, connection);
  } catch (...) {
    // C++ allows no co_await inside a catch block, so the failure is stored and the closing is
    // done after it.
    failure = std::current_exception();
  }
  // The connection is closed however the scope is left; a cancelled coroutine cannot wait.
  if (failure && detail::is_cancellation(failure)) {
    connection->close_in_background();
    std::rethrow_exception(failure);
  }
  co_await connection->close();
  if (failure) std::rethrow_exception(failure);
}

bool apply_calibration(const json::object& gw_context, json::value& rotation_scale, json::value& distance_scale) {
  const auto found = gw_context.find("calibration");
  if (found == gw_context.end() || !found->value().is_object() || found->value().get_object().empty()) return false;
  const json::object& cal = found->value().get_object();
  const auto take = [&](const char* name, json::value& setting) {
    const auto factor = cal.find(name);
    if (factor == cal.end() || !is_true(factor->value())) return;
    if (!factor->value().is_number())
      throw std::invalid_argument(std::string("calibration ") + name + " is not a number");
    const double value = factor->value().to_number<double>();
    // Parity with the Python peers: the factor is kept as it came, an integer as an integer.
    if (value >= 0.5 && value <= 2.0) setting = factor->value();
  };
  take("rotation_scale", rotation_scale);
  take("distance_scale", distance_scale);
  return true;
}

}  // namespace halvane_ros2_bridge
