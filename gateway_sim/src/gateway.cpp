#include "halvane_gateway_sim/gateway.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <tuple>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>
#include <openssl/ssl.h>

#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "transport/websocket_stream.hpp"
#include "web/dashboard.hpp"
#include "web/site.hpp"

namespace halvane_gateway_sim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
namespace wire = halvane_ros2_bridge::wire;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// The device id of a request target: slashes (a base URL ending in "/" doubles the first),
// "ws/", then the id as sent, up to a query. Empty for any other target.
std::string device_of(std::string_view target) {
  const std::string_view path = target.substr(0, target.find('?'));
  const std::size_t start = path.find_first_not_of('/');
  if (start == 0 || start == std::string_view::npos) return {};
  const std::string_view rest = path.substr(start);
  if (!rest.starts_with("ws/")) return {};
  return std::string(rest.substr(3));
}

// host:port, with an IPv6 address in brackets.
std::string authority(std::string host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

void rethrow_unexpected(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

// Wakes every waiter; the callers re-check their condition. A test tool has few waiters.
class Notifier {
 public:
  explicit Notifier(asio::any_io_executor executor) : executor_(std::move(executor)) {}

  asio::awaitable<void> wait_until(Clock::time_point deadline) {
    asio::steady_timer timer(executor_, deadline);
    timers_.push_back(&timer);
    struct Leave {
      std::vector<asio::steady_timer*>& timers;
      asio::steady_timer* timer;
      ~Leave() { std::erase(timers, timer); }
    } leave{timers_, &timer};
    co_await timer.async_wait(use_tuple);
  }

  void notify_all() {
    for (auto* timer : timers_) timer->cancel();
  }

 private:
  asio::any_io_executor executor_;
  std::vector<asio::steady_timer*> timers_;
};

// The "type" and "data" of a JSON object message; nullopt for anything else.
struct Parsed {
  std::string type;
  json::object data;
  json::object whole;
};

std::optional<Parsed> parse_message(const std::string& payload) {
  json::value value;
  try {
    value = wire::parse(payload);
  } catch (const wire::ParseError&) {
    return std::nullopt;
  }
  if (!value.is_object()) return std::nullopt;
  Parsed parsed;
  parsed.whole = std::move(value.as_object());
  if (const auto* type = parsed.whole.if_contains("type"); type != nullptr && type->is_string()) {
    parsed.type = std::string(type->as_string());
  }
  if (const auto* data = parsed.whole.if_contains("data"); data != nullptr && data->is_object()) {
    parsed.data = data->as_object();
  }
  return parsed;
}

std::string service_response(const ServiceAnswers& answers, const json::object& request) {
  const json::value request_id = request.contains("request_id") ? request.at("request_id") : json::value("");
  json::object data;
  if (answers.answer) {
    data = answers.answer(request);
    if (!data.contains("request_id")) data.emplace("request_id", request_id);
  } else {
    data.emplace("request_id", request_id);
    data.emplace("status", "ok");
  }
  json::object message;
  message.emplace("type", "service_response");
  message.emplace("data", std::move(data));
  return wire::to_json(message);
}

}  // namespace

std::string make_welcome(const json::object& context) {
  json::object data;
  data.emplace("context", context);
  json::object message;
  message.emplace("type", "welcome");
  message.emplace("data", std::move(data));
  return wire::to_json(message);
}

json::object make_command(std::string_view command_type, json::value command_id, const json::object& parameters) {
  json::object data{{"command_type", command_type}, {"command_id", std::move(command_id)}};
  for (const auto& [key, value] : parameters) {
    if (key != "command_type" && key != "command_id") data.emplace(key, value);
  }
  return json::object{{"type", "command"}, {"data", std::move(data)}};
}

namespace {

// Everything the sessions share with the Gateway.
struct GatewayState {
  GatewayState(asio::any_io_executor executor_, GatewayOptions options_)
      : executor(executor_), options(std::move(options_)), acceptor(executor_), session_arrived(executor_) {}

  asio::awaitable<void> accept_loop(std::shared_ptr<GatewayState> self);
  void count(const Parsed& message);

  void report_opened(const std::shared_ptr<Session>& session) {
    for (const auto& observer : observers) observer->opened(session);
  }
  void report_received(const Session& session, const Parsed& message, std::size_t size) {
    const MessageView view{message.type, message.data, size};
    for (const auto& observer : observers) observer->received(session, view);
  }
  void report_sent(const Session& session, const std::string& payload) {
    if (observers.empty()) return;
    if (const auto parsed = parse_message(payload)) {
      const MessageView view{parsed->type, parsed->data, payload.size()};
      for (const auto& observer : observers) observer->sent(session, view);
    }
  }
  void report_ended(const Session& session) {
    for (const auto& observer : observers) observer->ended(session);
  }

  asio::any_io_executor executor;
  GatewayOptions options;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::uint16_t bound_port = 0;
  bool stopped = false;

  std::vector<std::weak_ptr<Session>> sessions;  // every connection, for stop()
  std::deque<std::shared_ptr<Session>> untaken;
  Notifier session_arrived;
  std::size_t accepted = 0;
  Gateway::Stats stats;
  std::vector<std::shared_ptr<SessionObserver>> observers;
  std::shared_ptr<web::Site> site;  // the web page's side of the listener; null when off
};

using halvane_ros2_bridge::transport::PlainStream;
using halvane_ros2_bridge::transport::TlsStream;

// One device connection, from the TCP accept on. It becomes visible to the test once its
// WebSocket handshake has completed.
template <class Stream>
class DeviceSession final : public Session, public std::enable_shared_from_this<DeviceSession<Stream>> {
  static constexpr bool secure = halvane_ros2_bridge::transport::is_tls_stream<Stream>;

 public:
  DeviceSession(std::shared_ptr<GatewayState> gateway, tcp::socket socket)
      : gateway_(std::move(gateway)),
        options_(gateway_->options),
        ws_(halvane_ros2_bridge::transport::make_stream<Stream>(std::move(socket), gateway_->tls ? &*gateway_->tls : nullptr)),
        arrivals_(gateway_->executor),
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
    gateway_->report_opened(self);
    co_await read_loop();
  }

  std::string device_id() const override { return device_of(target_); }
  std::string target() const override { return target_; }
  bool is_open() const override { return open_ && !ended_; }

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

  asio::awaitable<std::optional<json::object>> next_of_type(std::string type, std::chrono::milliseconds limit) override {
    auto self = this->shared_from_this();
    const auto deadline = Clock::now() + limit;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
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

  asio::awaitable<void> close() override { return close(websocket::close_code::normal, ""); }

  asio::awaitable<void> close(std::uint16_t code, std::string reason) override {
    auto self = this->shared_from_this();
    co_await take_write_turn();
    WriteTurn turn{*this};
    websocket::close_reason frame(static_cast<websocket::close_code>(code));
    frame.reason = reason;
    co_await ws_.async_close(frame, use_tuple);
  }

  void stop_reading() override {
    // The pending read is what answers pings; cancelling it leaves a peer that hangs.
    reading_stopped_ = true;
    error_code ignored;
    beast::get_lowest_layer(ws_).cancel(ignored);
  }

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
    for (const auto& field : request) headers_.emplace_back(std::string(field.name_string()), std::string(field.value()));

    if (device_of(target_).empty()) {
      if (gateway_->site) {
        gateway_->site->serve(std::move(ws_.next_layer()), std::move(request), std::move(buffer));
      } else {
        co_await refuse(request, http::status::not_found);
      }
      co_return false;
    }
    if (!websocket::is_upgrade(request)) {
      co_await refuse(request, http::status::bad_request);
      co_return false;
    }
    configure();
    auto [accept_ec] = co_await ws_.async_accept(request, use_tuple);
    co_return !accept_ec;
  }

  void configure() {
    ws_.read_message_max(options_.max_message_size);
    websocket::permessage_deflate deflate;
    deflate.server_enable = options_.permessage_deflate;
    ws_.set_option(deflate);
    ws_.set_option(websocket::stream_base::timeout{std::chrono::seconds(10), websocket::stream_base::none(), false});
  }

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
      std::string payload;
      auto buffer = asio::dynamic_buffer(payload);
      auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
      if (reading_stopped_) co_return;  // hangs on purpose: neither reads nor ends
      if (ec) {
        if (ec == websocket::error::closed) close_code_ = ws_.reason().code;
        break;
      }
      const bool first = received_.empty();
      ReceivedMessage message{std::move(payload), !ws_.got_text(), Clock::now()};
      received_.push_back(message);
      untaken_.push_back(message);
      arrivals_.notify_all();
      if (first) co_await greet();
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
        send_later(service_response(answers, parsed->data), false, answers.delay);
        break;
      case ServiceAnswers::Mode::never:
        break;
    }
  }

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
    ws_.binary(binary);
    auto [ec, size] = co_await ws_.async_write(asio::buffer(payload), use_tuple);
    if (!ec) gateway_->report_sent(*this, payload);
    co_return !ec;
  }

  // Beast allows one write at a time.
  asio::awaitable<void> take_write_turn() {
    while (writing_) co_await write_turn_.wait_until(Clock::time_point::max());
    writing_ = true;
  }
  struct WriteTurn {
    DeviceSession& session;
    ~WriteTurn() {
      session.writing_ = false;
      session.write_turn_.notify_all();
    }
  };

  void end() {
    const bool was_open = open_ && !ended_;
    ended_ = true;
    abort();
    arrivals_.notify_all();
    if (was_open) gateway_->report_ended(*this);
  }

  std::shared_ptr<GatewayState> gateway_;
  GatewayOptions options_;  // as they were when the device connected
  Stream ws_;
  std::string target_;
  std::vector<std::pair<std::string, std::string>> headers_;
  std::string server_name_;
  bool open_ = false;
  bool ended_ = false;
  bool reading_stopped_ = false;
  std::optional<std::uint16_t> close_code_;
  std::vector<ReceivedMessage> received_;
  std::deque<ReceivedMessage> untaken_;
  Notifier arrivals_;
  bool writing_ = false;
  Notifier write_turn_;
};

void GatewayState::count(const Parsed& message) {
  if (message.type == "status_update") {
    ++stats.status_updates;
    stats.last_status = wire::to_json(message.data);
  } else if (message.type == "frame_data") {
    ++stats.frames;
  } else if (message.type == "command_response") {
    ++stats.command_responses;
  } else if (message.type == "service_request") {
    ++stats.service_requests;
  }
}

asio::awaitable<void> GatewayState::accept_loop(std::shared_ptr<GatewayState> self) {
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
    if (stopped || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: let it pass instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    std::shared_ptr<Session> session;
    if (tls) {
      auto device = std::make_shared<DeviceSession<TlsStream>>(self, std::move(socket));
      asio::co_spawn(executor, device->run(), rethrow_unexpected);
      session = device;
    } else {
      auto device = std::make_shared<DeviceSession<PlainStream>>(self, std::move(socket));
      asio::co_spawn(executor, device->run(), rethrow_unexpected);
      session = device;
    }
    std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
    sessions.push_back(session);
  }
}

}  // namespace

struct Gateway::Impl : GatewayState {
  using GatewayState::GatewayState;
};

Gateway::Gateway(asio::any_io_executor executor, GatewayOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

Gateway::~Gateway() { stop(); }

void Gateway::start() {
  if (impl_->options.tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.tls->certificate_chain);
    impl_->tls->use_private_key_file(impl_->options.tls->private_key, ssl::context::pem);
  }
  const tcp::endpoint endpoint(asio::ip::make_address(impl_->options.address), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->bound_port = impl_->acceptor.local_endpoint().port();
  if (impl_->options.web_page) {
    auto dashboard = std::make_shared<web::Dashboard>();
    impl_->observers.push_back(dashboard);
    impl_->site = std::make_shared<web::Site>(
        impl_->executor, web::SiteOptions{impl_->options.tls.has_value(), impl_->options.address, impl_->bound_port},
        std::move(dashboard));
  }
  asio::co_spawn(impl_->executor, impl_->accept_loop(impl_), rethrow_unexpected);
}

void Gateway::stop() {
  impl_->stopped = true;
  error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& weak : impl_->sessions) {
    if (auto session = weak.lock()) session->abort();
  }
  impl_->sessions.clear();
  impl_->untaken.clear();  // they hold the state, which holds them
  if (impl_->site) impl_->site->stop();
  impl_->session_arrived.notify_all();
}

std::uint16_t Gateway::port() const { return impl_->bound_port; }

std::string Gateway::base_url() const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + authority(impl_->options.address, impl_->bound_port);
}

std::string Gateway::page_url() const {
  return std::string(impl_->options.tls ? "https://" : "http://") + authority(impl_->options.address, impl_->bound_port) +
         "/";
}

void Gateway::add_observer(std::shared_ptr<SessionObserver> observer) { impl_->observers.push_back(std::move(observer)); }

asio::awaitable<std::shared_ptr<Session>> Gateway::next_session(std::chrono::milliseconds limit) {
  auto impl = impl_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    if (!impl->untaken.empty()) {
      auto session = std::move(impl->untaken.front());
      impl->untaken.pop_front();
      co_return session;
    }
    if (impl->stopped || Clock::now() >= deadline) co_return nullptr;
    co_await impl->session_arrived.wait_until(deadline);
  }
}

std::size_t Gateway::sessions_accepted() const { return impl_->accepted; }

GatewayOptions& Gateway::options() { return impl_->options; }

Gateway::Stats Gateway::stats() const { return impl_->stats; }

}  // namespace halvane_gateway_sim
