/*
 * Runs the listening side of a WebSocket gateway: start() prepares TLS, binds the port, adds the
 * web page if asked for, and spawns accept_loop(), which turns each accepted socket into a plain
 * or TLS session. Everything works on one state object that the accept loop also holds by
 * shared_ptr, so a suspended loop keeps that state alive after the Gateway itself is gone.
 * next_session() takes sessions from the untaken queue and sleeps on session_arrived between
 * looks. The free functions parse device messages and build the JSON sent back. The state has no
 * locks, so the executor must not run its handlers concurrently.
 */
#include "halvane_gateway_sim/gateway.hpp"

#include <stdexcept>
#include <utility>

#include <openssl/crypto.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/json/string.hpp>
#include <boost/json/value.hpp>

#include "base/url.hpp"
#include "gateway_state.hpp"
#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "web/dashboard.hpp"
#include "web/site.hpp"

namespace halvane_gateway_sim {

namespace detail {

namespace wire = halvane_ros2_bridge::wire;

// The path "//ws/arm-7" has its first other character at 2, leaving "ws/arm-7" and so "arm-7". A
// path that does not begin with a slash, or holds nothing but slashes, gives an empty id, as does
// "/ws/".
std::string device_of(std::string_view target) {
  const std::string_view path = halvane_ros2_bridge::base::split_request_target(target).path;
  const std::size_t start = path.find_first_not_of('/');
  if (start == 0 || start == std::string_view::npos) return {};
  const std::string_view rest = path.substr(start);
  if (!rest.starts_with("ws/")) return {};
  return std::string(rest.substr(3));
}

void rethrow_unexpected(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

// Only text that is not JSON, or not an object, gives nullopt. A missing or wrongly typed "type"
// or "data" leaves that field empty, so callers can compare `type` without further checks.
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
  // The id is echoed as the JSON value it came as, number or string, so that the device can match
  // it; a request without one gets "".
  const json::value request_id = request.contains("request_id") ? request.at("request_id") : json::value("");
  json::object data;
  if (answers.answer) {
    data = answers.answer(request);
    // An answer that sets its own request_id keeps it.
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

std::optional<std::string> auth_refusal(const std::string& payload, const std::string& api_key) {
  const auto parsed = parse_message(payload);
  if (!parsed || parsed->type != "auth") return "the first message must be auth";
  const json::value* given = parsed->data.if_contains("api_key");
  if (given == nullptr || !given->is_string()) return "auth carries no API key";
  // The lengths must be compared first, since CRYPTO_memcmp reads api_key.size() bytes from both
  // buffers.
  const json::string& key = given->get_string();
  // Compared in constant time: how long a wrong key took must not tell how much of it matched.
  if (key.size() != api_key.size() || CRYPTO_memcmp(key.data(), api_key.data(), api_key.size()) != 0) {
    return "wrong API key";
  }
  return std::nullopt;
}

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
    // stop() closes the acceptor, which completes the pending accept; this test comes before the
    // one of `ec` so that the closing ends the loop instead of being retried.
    if (stopped || !acceptor.is_open()) co_return;
    if (ec) {
      // Out of descriptors and the like: let it pass instead of spinning.
      asio::steady_timer pause(executor, std::chrono::milliseconds(50));
      co_await pause.async_wait(use_tuple);
      continue;
    }
    std::shared_ptr<Session> session =
        tls ? start_tls_session(self, std::move(socket)) : start_plain_session(self, std::move(socket));
    // Entries of sessions already destroyed go at each accept, which keeps the list from growing
    // with every connection ever made.
    std::erase_if(sessions, [](const auto& weak) { return weak.expired(); });
    sessions.push_back(session);
  }
}

}  // namespace detail

namespace {

using namespace detail;

// Verifies a client certificate against `ca_file` and fails the handshake without one; the
// CAs' names go to the client, which picks its certificate by them.
void require_client_certificates(ssl::context& tls, const std::string& ca_file) {
  error_code ec;
  tls.load_verify_file(ca_file, ec);
  if (ec) throw std::invalid_argument("cannot load the client CA file " + ca_file + ": " + ec.message());
  // On a server verify_peer alone would still let in a client that sends no certificate; the
  // second flag makes that fail.
  tls.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
  STACK_OF(X509_NAME)* names = SSL_load_client_CA_file(ca_file.c_str());
  if (names == nullptr) throw std::invalid_argument("no CA certificate in " + ca_file);
  // The context takes ownership of `names`, so it must not be freed here.
  SSL_CTX_set_client_CA_list(tls.native_handle(), names);
}

// host:port, with an IPv6 address in brackets.
std::string authority(std::string host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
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
    // The two arguments win over parameters of the same name: id 4 with parameters {"command_id":
    // 9, "speed": 0.3} keeps 4 and adds only the speed.
    if (key != "command_type" && key != "command_id") data.emplace(key, value);
  }
  return json::object{{"type", "command"}, {"data", std::move(data)}};
}

struct Gateway::Impl : detail::GatewayState {
  using GatewayState::GatewayState;
};

Gateway::Gateway(asio::any_io_executor executor, GatewayOptions options)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(options))) {}

Gateway::~Gateway() { stop(); }

void Gateway::start() {
  // TLS is set up before the socket is opened, so a bad certificate or CA file throws while
  // nothing is listening yet.
  if (impl_->options.tls) {
    impl_->tls.emplace(ssl::context::tls_server);
    impl_->tls->use_certificate_chain_file(impl_->options.tls->certificate_chain);
    impl_->tls->use_private_key_file(impl_->options.tls->private_key, ssl::context::pem);
    if (!impl_->options.client_ca.empty()) require_client_certificates(*impl_->tls, impl_->options.client_ca);
  } else if (!impl_->options.client_ca.empty()) {
    throw std::invalid_argument("client certificates need TLS");
  }
  const tcp::endpoint endpoint(asio::ip::make_address(impl_->options.address), impl_->options.port);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  // With port 0 the system picks the port, so the number is read back from the socket; base_url(),
  // page_url() and the site use this one, not options.port.
  impl_->bound_port = impl_->acceptor.local_endpoint().port();
  if (impl_->options.web_page) {
    auto dashboard = std::make_shared<web::Dashboard>(web::DashboardLimits{}, impl_->options.stop_requested);
    impl_->observers.push_back(dashboard);
    impl_->site = std::make_shared<web::Site>(
        impl_->executor, web::SiteOptions{impl_->options.tls.has_value(), impl_->options.address, impl_->bound_port},
        std::move(dashboard));
  }
  // Passing impl_ as `self` makes the coroutine a co-owner of the state it runs on.
  asio::co_spawn(impl_->executor, impl_->accept_loop(impl_), rethrow_unexpected);
}

void Gateway::stop() {
  // Set before anything is closed or woken, because the accept loop and next_session() test this
  // flag when they resume.
  impl_->stopped = true;
  error_code ignored;
  impl_->acceptor.close(ignored);
  for (auto& weak : impl_->sessions) {
    if (auto session = weak.lock()) session->abort();
  }
  impl_->sessions.clear();
  impl_->untaken.clear();  // they hold the state, which holds them
  if (impl_->site) impl_->site->stop();
  // Comes last: the woken next_session() calls find the queue empty and `stopped` set, and return
  // null.
  impl_->session_arrived.notify_all();
}

std::uint16_t Gateway::port() const { return impl_->bound_port; }

std::string Gateway::base_url() const {
  return std::string(impl_->options.tls ? "wss://" : "ws://") + authority(impl_->options.address, impl_->bound_port);
}

std::string Gateway::page_url() const {
  return std::string(impl_->options.tls ? "https://" : "http://") +
         authority(impl_->options.address, impl_->bound_port) + "/";
}

void Gateway::add_observer(std::shared_ptr<SessionObserver> observer) {
  impl_->observers.push_back(std::move(observer));
}

asio::awaitable<std::shared_ptr<Session>> Gateway::next_session(std::chrono::milliseconds limit) {
  // A copy of its own keeps the state alive while the coroutine is suspended, even if the Gateway
  // is destroyed meanwhile.
  auto impl = impl_;
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // The queue is looked at before the deadline, so a limit of zero still hands out a session
    // that is already waiting. The loop is needed because a wake-up goes to every waiter and
    // another one may have taken the session.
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
