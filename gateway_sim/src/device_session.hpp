/*
 * Runs one accepted TCP connection as a device session. start_session() creates the object and
 * spawns run(), which takes the connection through handshake() and then stays in read_loop(): that
 * records each message, checks the first against the API key if one is set, sends the welcome and
 * answers service requests. Both paths finish in end(), except after stop_reading(). Calls made by
 * a test wait on notifiers that the loop signals, and whatever is sent after the upgrade shares
 * one write turn. The state has no locks, so its users must run one at a time on the gateway's
 * executor.
 */
#pragma once

#include <algorithm>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <openssl/ssl.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "gateway_state.hpp"
#include "transport/websocket_stream.hpp"
#include "web/routes.hpp"
#include "web/site.hpp"

namespace halvane_gateway_sim::detail {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;

// One device connection, from the TCP accept on. It becomes visible to the test once its
// WebSocket handshake has completed.
template <class Stream>
class DeviceSession final : public Session, public std::enable_shared_from_this<DeviceSession<Stream>> {
  static constexpr bool secure = halvane_ros2_bridge::transport::is_tls_stream<Stream>;

 public:
  // The initialisers read the member gateway_, as the parameter has been moved from by then;
  // gateway_ must therefore stay the first member declared.
  DeviceSession(std::shared_ptr<GatewayState> gateway, tcp::socket socket)
      : gateway_(std::move(gateway)),
        options_(gateway_->options),
        ws_(halvane_ros2_bridge::transport::make_stream<Stream>(std::move(socket),
                                                                gateway_->tls ? &*gateway_->tls : nullptr)),
        arrivals_(gateway_->executor),
        reads_resumed_(gateway_->executor),
        write_turn_(gateway_->executor) {}

  asio::awaitable<void> run() {
    auto self = this->shared_from_this();
    const bool accepted = co_await handshake();
    if (!accepted) {
      end();
      co_return;
    }
    open_ = true;
    ++gateway_->accepted;
    gateway_->untaken.push_back(self);
    gateway_->session_arrived.notify_all();
    // With a key to check, the observers (and so the page's commands) meet the device only
    // once its auth has let it in.
    if (!options_.api_key) announce();
    co_await read_loop();
  }

  std::string device_id() const override { return device_of(target_); }
  std::string target() const override { return target_; }
  bool is_open() const override { return open_ && !ended_; }

  // Loops, since a wake-up may also mean the end of the session or a message that another caller
  // has taken. The deadline is fixed once, so wake-ups do not stretch it. The queue is looked at
  // before ended_, so messages that came before the end are still handed out, and a limit of 0
  // just polls.
  asio::awaitable<std::optional<ReceivedMessage>> next_message(std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    const auto deadline = Clock::now() + limit;
    for (;;) {
      if (!untaken_.empty()) {
        ReceivedMessage message = std::move(untaken_.front());
        untaken_.pop_front();
        co_return message;
      }
      if (ended_ || Clock::now() >= deadline) co_return std::nullopt;
      co_await arrivals_.wait_until(deadline);
    }
  }

  asio::awaitable<std::optional<json::object>> next_of_type(std::string type,
                                                            std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      // Messages passed over are gone for next_message() too, though received() keeps them. All
      // turns share one deadline: with a limit of 500 ms and an unwanted message after 200, about
      // 300 are left. Clamped to 0, a late turn still takes what is queued.
      auto message = co_await next_message(std::max(left, std::chrono::milliseconds(0)));
      if (!message) co_return std::nullopt;
      if (auto parsed = parse_message(message->payload); parsed && parsed->type == type) co_return parsed->whole;
    }
  }

  std::vector<ReceivedMessage> received() const override { return received_; }

  std::string request_header(std::string_view name) const override {
    for (const auto& [key, value] : headers_) {
      if (beast::iequals(key, name)) return value;
    }
    return {};
  }
  std::string tls_server_name() const override { return server_name_; }
  std::optional<std::uint16_t> close_code() const override { return close_code_; }

  // end() sets ended_ and wakes arrivals_. After stop_reading() the read loop leaves without
  // end(), so on such a session this waits the whole limit and gives false.
  asio::awaitable<bool> wait_ended(std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    const auto deadline = Clock::now() + limit;
    while (!ended_ && Clock::now() < deadline) co_await arrivals_.wait_until(deadline);
    co_return ended_;
  }

  // The awaited value goes through a variable: g++ 12 miscompiles `if (co_await ...)`.
  asio::awaitable<void> send_text(std::string text) override {
    const bool sent = co_await try_send(std::move(text), false);
    if (!sent) throw std::runtime_error("gateway: send to the device failed");
  }
  asio::awaitable<void> send_binary(std::string bytes) override {
    const bool sent = co_await try_send(std::move(bytes), true);
    if (!sent) throw std::runtime_error("gateway: send to the device failed");
  }

  asio::awaitable<void> ping() override {
    auto self = this->shared_from_this();
    co_await take_write_turn();
    WriteTurn turn{*this};
    auto [ec] = co_await ws_.async_ping(websocket::ping_data(), use_tuple);
    if (ec) throw std::runtime_error("gateway: ping to the device failed");
  }
  std::size_t pongs_received() const override { return pongs_; }

  asio::awaitable<void> close() override { return close(websocket::close_code::normal, ""); }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    co_await take_write_turn();
    WriteTurn turn{*this};
    websocket::close_reason frame(static_cast<websocket::close_code>(code));
    frame.reason = reason;
    // The result is dropped. The session counts as ended only once read_loop() leaves and calls
    // end(), not when this returns.
    co_await ws_.async_close(frame, use_tuple);
  }

  void stop_reading() override {
    // The pending read is what answers pings; cancelling it leaves a peer that hangs.
    reading_stopped_ = true;
    // Cancels every pending operation on the socket, so a write under way fails as well. The flag
    // is already set when the read completes, which tells read_loop() to leave without end().
    error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
  }

  // Looked at only before a read starts; the loop then sleeps until resume_reading(), and a
  // connection dropped meanwhile goes unnoticed until that call.
  void hold_reading() override { reading_held_ = true; }
  void resume_reading() override {
    reading_held_ = false;
    reads_resumed_.notify_all();
  }

  // Does not mark the session as ended: closing the socket fails the pending read, and read_loop()
  // then calls end(). Errors are ignored, so it can be called on a socket that is already closed.
  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(ws_).shutdown(tcp::socket::shutdown_both, ignored);
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  // TLS, the HTTP request and the WebSocket upgrade; false when the device goes no further.
  asio::awaitable<bool> handshake() {
    if constexpr (secure) {
      auto [tls_ec] = co_await ws_.next_layer().async_handshake(ssl::stream_base::server, use_tuple);
      if (tls_ec) co_return false;
      if (const char* name = SSL_get_servername(ws_.next_layer().native_handle(), TLSEXT_NAMETYPE_host_name)) {
        server_name_ = name;
      }
    }
    beast::flat_buffer buffer;
    http::request<http::string_body> request;
    auto [read_ec, size] = co_await http::async_read(ws_.next_layer(), buffer, request, use_tuple);
    if (read_ec) co_return false;
    target_ = std::string(request.target());
    for (const auto& field : request)
      headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));

    const web::SiteOptions listener{secure, gateway_->options.address, gateway_->bound_port};
    if (const auto refusal = web::host_refusal(request, listener)) {
      co_await refuse(request, *refusal);
      co_return false;
    }
    if (device_of(target_).empty()) {
      if (gateway_->site) {
        gateway_->site->serve(std::move(ws_.next_layer()), std::move(request), std::move(buffer));
      } else {
        co_await refuse(request, http::status::not_found);
      }
      co_return false;
    }
    // The newest connection of a device id gets the operator's commands: a page in a
    // browser on this machine must not pass for a device. Browsers always send an Origin on
    // a WebSocket upgrade, devices never do.
    if (request.find(http::field::origin) != request.end()) {
      co_await refuse(request, http::status::forbidden);
      co_return false;
    }
    if (!websocket::is_upgrade(request)) {
      co_await refuse(request, http::status::bad_request);
      co_return false;
    }
    // Must precede the accept, whose response settles whether compression is used.
    configure();
    auto [accept_ec] = co_await ws_.async_accept(request, use_tuple);
    co_return !accept_ec;
  }

  void configure() {
    ws_.read_message_max(options_.max_message_size);
    websocket::permessage_deflate deflate;
    deflate.server_enable = options_.permessage_deflate;
    ws_.set_option(deflate);
    // Ten seconds bound the upgrade and the closing handshake. With no idle limit and no
    // keep-alive pings, a silent device stays connected.
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
    // Beast calls this from within a read, so pongs count only while read_loop() is reading.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }

  // Answers in plain HTTP on the layer under the WebSocket, which has not been accepted yet.
  // prepare_payload() must follow the body, as it sets Content-Length from it: 10 for "Not Found"
  // and its newline. The write's result is dropped, since the callers give up the connection
  // either way.
  asio::awaitable<void> refuse(const http::request<http::string_body>& request, http::status status) {
    http::response<http::string_body> response{status, request.version()};
    response.set(http::field::content_type, "text/plain");
    response.body() = std::string(http::obsolete_reason(status)) + "\n";
    response.keep_alive(false);
    response.prepare_payload();
    co_await http::async_write(ws_.next_layer(), response, use_tuple);
  }

  asio::awaitable<void> read_loop() {
    while (!reading_stopped_) {
      while (reading_held_ && !ended_) co_await reads_resumed_.wait_until(Clock::time_point::max());
      std::string payload;
      auto buffer = asio::dynamic_buffer(payload);
      auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
      // Checked before ec, because stop_reading() makes the read fail and that must not end the
      // session.
      if (reading_stopped_) co_return;  // hangs on purpose: neither reads nor ends
      if (ec) {
        // A connection dropped without a close frame leaves close_code_ empty.
        if (ec == websocket::error::closed) close_code_ = ws_.reason().code;
        break;
      }
      const bool first = received_.empty();
      ReceivedMessage message{std::move(payload), !ws_.got_text(), Clock::now()};
      received_.push_back(message);
      untaken_.push_back(message);
      arrivals_.notify_all();
      if (first) {
        if (options_.api_key) {
          const auto refusal = auth_refusal(message.payload, *options_.api_key);
          if (refusal) {
            // announce() has not run here, so end() reports nothing and the observers see just the
            // refusal. No read is pending at this point; the closing handshake does its own
            // reading.
            gateway_->report_refused(*this, *refusal);
            co_await close(static_cast<std::uint16_t>(websocket::close_code::policy_error), *refusal);
            break;
          }
          announce();
        }
        // Awaited before react(), so with no delay the observers see the welcome sent before they
        // see the first message received.
        co_await greet();
      }
      co_await react(message.payload);
    }
    end();
  }

  asio::awaitable<void> greet() {
    if (!options_.welcome_text) co_return;
    if (options_.welcome_delay.count() == 0) {
      // Inline, so the welcome precedes whatever the test sends after seeing the auth.
      co_await try_send(*options_.welcome_text, options_.welcome_binary);
    } else {
      send_later(*options_.welcome_text, options_.welcome_binary, options_.welcome_delay);
    }
  }

  asio::awaitable<void> react(const std::string& payload) {
    auto parsed = parse_message(payload);
    if (!parsed) co_return;
    gateway_->count(*parsed);
    gateway_->report_received(*this, *parsed, payload.size());
    if (parsed->type != "service_request") co_return;
    const ServiceAnswers& answers = options_.service_answers;
    switch (answers.mode) {
      case ServiceAnswers::Mode::immediately: {
        std::string response = service_response(answers, parsed->data);
        co_await try_send(std::move(response), false);
        break;
      }
      case ServiceAnswers::Mode::after_delay:
        // The answer is built now, while parsed exists; just the sending waits.
        send_later(service_response(answers, parsed->data), false, answers.delay);
        break;
      case ServiceAnswers::Mode::never:
        break;
    }
  }

  // The lambda captures nothing and takes its values as parameters, which the coroutine frame
  // keeps; captures would die with the lambda at the end of the statement. The shared pointer
  // keeps the session alive until the timer has fired, and if the device has gone by then,
  // try_send() gives false and nothing is reported.
  void send_later(std::string payload, bool binary, std::chrono::milliseconds delay) {
    asio::co_spawn(
        gateway_->executor,
        [](std::shared_ptr<DeviceSession> self, std::string text, bool as_binary,
           std::chrono::milliseconds after) -> asio::awaitable<void> {
          asio::steady_timer timer(self->gateway_->executor, after);
          co_await timer.async_wait(use_tuple);
          co_await self->try_send(std::move(text), as_binary);
        }(this->shared_from_this(), std::move(payload), binary, delay),
        rethrow_unexpected);
  }

  // Background sends to a device that has gone are no failure of the Gateway.
  asio::awaitable<bool> try_send(std::string payload, bool binary) {
    auto self = this->shared_from_this();
    co_await take_write_turn();
    WriteTurn turn{*this};
    // Set under the turn, since the mode belongs to the stream: another sender could otherwise
    // change it before this write starts.
    ws_.binary(binary);
    auto [ec, size] = co_await ws_.async_write(asio::buffer(payload), use_tuple);
    if (!ec) gateway_->report_sent(*this, payload);
    co_return !ec;
  }

  // Beast allows one write at a time.
  asio::awaitable<void> take_write_turn() {
    while (writing_) co_await write_turn_.wait_until(Clock::time_point::max());
    // No suspension lies between the last test of writing_ and this line, so of several waiters
    // woken together one takes the turn and the others wait again.
    writing_ = true;
  }
  // Gives the turn back on each way out, exceptions included. It does not take it, because a
  // constructor cannot co_await; create it right after take_write_turn(). Callers declare self
  // before it, so the session still exists when this destructor runs.
  struct WriteTurn {
    DeviceSession& session;
    ~WriteTurn() {
      session.writing_ = false;
      session.write_turn_.notify_all();
    }
  };

  void announce() {
    announced_ = true;
    gateway_->report_opened(this->shared_from_this());
  }

  void end() {
    // Read before ended_ changes, so a second call does not report the end twice.
    const bool was_announced = announced_ && !ended_;
    ended_ = true;
    abort();
    arrivals_.notify_all();
    if (was_announced) gateway_->report_ended(*this);
  }

  std::shared_ptr<GatewayState> gateway_;
  GatewayOptions options_;  // as they were when the device connected
  Stream ws_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string server_name_;
  bool open_ = false;
  bool announced_ = false;  // reported to the observers as opened
  bool ended_ = false;
  bool reading_stopped_ = false;
  bool reading_held_ = false;
  std::optional<std::uint16_t> close_code_;
  std::size_t pongs_ = 0;
  std::vector<ReceivedMessage> received_;
  std::deque<ReceivedMessage> untaken_;
  // Signalled for each new message and for the end of the session; its waiters check which it was.
  Notifier arrivals_;
  Notifier reads_resumed_;
  bool writing_ = false;
  Notifier write_turn_;
};

template <class Stream>
std::shared_ptr<Session> start_session(std::shared_ptr<GatewayState> gateway, tcp::socket socket) {
  // Copied out first, because gateway is moved into the session on the next line.
  const auto executor = gateway->executor;
  auto device = std::make_shared<DeviceSession<Stream>>(std::move(gateway), std::move(socket));
  asio::co_spawn(executor, device->run(), rethrow_unexpected);
  return device;
}

}  // namespace halvane_gateway_sim::detail
