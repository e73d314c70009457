#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>

#include "halvane_gateway_sim/gateway.hpp"

// What the Gateway and its device sessions share. The sessions of each stream type are
// compiled apart (device_session_*.cpp), which halves the longest compile of the tree.
namespace halvane_gateway_sim {

namespace web {
class Site;
}

namespace detail {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace json = boost::json;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The device id of a request target: slashes (a base URL ending in "/" doubles the first),
// "ws/", then the id as sent, up to a query. Empty for any other target.
std::string device_of(std::string_view target);

void rethrow_unexpected(std::exception_ptr error);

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
std::optional<Parsed> parse_message(const std::string& payload);

std::string service_response(const ServiceAnswers& answers, const json::object& request);

// Why a device's first message does not let it in when `api_key` is required; nullopt when
// it does. The reason goes into the close frame: it never repeats the key that was sent.
std::optional<std::string> auth_refusal(const std::string& payload, const std::string& api_key);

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
  void report_refused(const Session& session, std::string_view reason) {
    for (const auto& observer : observers) observer->refused(session, reason);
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

// A device connection on an accepted socket, its run started on the Gateway's executor.
std::shared_ptr<Session> start_plain_session(std::shared_ptr<GatewayState> gateway, tcp::socket socket);
std::shared_ptr<Session> start_tls_session(std::shared_ptr<GatewayState> gateway, tcp::socket socket);

}  // namespace detail
}  // namespace halvane_gateway_sim
