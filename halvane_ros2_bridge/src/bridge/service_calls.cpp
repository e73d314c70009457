#include "halvane_ros2_bridge/bridge/service_calls.hpp"

#include <cmath>
#include <cstdio>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/detail/cancellation.hpp"
#include "bridge/pending_calls.hpp"
#include "halvane_ros2_bridge/robot/config.hpp"
#include "transport/websocket_connection.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "halvane_ros2_bridge/bridge/ws_client.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
namespace json = boost::json;

PendingServiceCall::PendingServiceCall(asio::any_io_executor executor) : timer_(std::move(executor)) {}

void PendingServiceCall::resolve(json::object data) {
  if (!pending()) return;
  result_ = std::move(data);
  timer_.cancel();
}

asio::awaitable<std::optional<json::object>> PendingServiceCall::wait(std::chrono::nanoseconds limit) {
  boost::system::error_code ec;
  // No time at all: an answer that has not come yet cannot come in time.
  if (!result_ && limit <= std::chrono::nanoseconds::zero()) {
    abandoned_ = true;
    co_return std::nullopt;
  }
  if (!result_) {
    timer_.expires_after(limit);
    std::tie(ec) = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  }
  if (result_) co_return std::move(*result_);
  abandoned_ = true;
  // Only resolve() and a cancellation of our caller cut the wait short.
  if (ec == asio::error::operation_aborted) detail::throw_cancelled();
  co_return std::nullopt;
}

namespace {

std::string new_request_id(std::mt19937& random) {
  // The first 8 hex digits of a version-4 UUID are 32 random bits.
  char text[9];
  std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random() & 0xFFFFFFFFu));
  return text;
}

json::object failure_result(std::string message) {
  return json::object{{"status", "error"}, {"message", std::move(message)}};
}

std::chrono::nanoseconds time_limit(double seconds) {
  // Anything beyond a year is "no limit" in practice and must not overflow the clock.
  constexpr double longest = 365.0 * 24 * 3600;
  if (seconds <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, longest) * 1e9));
}

// Removes the entry however the request ends, unless a colliding request took its place.
class Registration {
 public:
  Registration(std::string id, std::shared_ptr<PendingServiceCall> call)
      : id_(std::move(id)), call_(std::move(call)) {
    Config::shared()._service_futures[id_] = call_;
  }
  ~Registration() {
    auto& map = Config::shared()._service_futures;
    if (auto it = map.find(id_); it != map.end() && it->second == call_) map.erase(it);
  }
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;

 private:
  std::string id_;
  std::shared_ptr<PendingServiceCall> call_;
};

}  // namespace

asio::awaitable<json::object> _send_service_request(json::object& data, double timeout) {
  if (std::isnan(timeout)) throw std::invalid_argument("timeout must be a number");
  Config& cfg = Config::shared();
  const std::string id = new_request_id(cfg._random);
  data["request_id"] = id;
  auto call = std::make_shared<PendingServiceCall>(co_await asio::this_coro::executor);
  const Registration registration(id, call);

  std::exception_ptr failure;
  try {
    std::string message = R"({"type": "service_request", "data": )";
    wire::append_json(message, data);
    message += '}';
    const auto ws = cfg._ws_ref;
    if (!ws) throw transport::ConnectionError("no Gateway connection yet");
    co_await ws->send_text(std::move(message));
    if (auto answer = co_await call->wait(time_limit(timeout))) co_return std::move(*answer);
    co_return failure_result("service request timeout");
  } catch (...) {
    failure = std::current_exception();
  }
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return failure_result("service request failed: " + detail::describe(failure));
}

asio::awaitable<json::object> _send_service_request(json::value& data, const json::value& timeout) {
  if (!data.is_object()) throw std::invalid_argument("service request data must be a map");
  if (!timeout.is_number()) throw std::invalid_argument("service request timeout must be a number");
  co_return co_await _send_service_request(data.get_object(), timeout.to_number<double>());
}

void _handle_service_response(const json::value& data) {
  if (!data.is_object()) throw std::invalid_argument("service_response data is not a map");
  const json::object& answer = data.get_object();
  const auto member = answer.find("request_id");
  if (member == answer.end()) return;
  const json::value& id = member->value();
  if (id.is_array() || id.is_object()) throw std::invalid_argument("service_response request_id is not a scalar");
  if (!id.is_string()) return;
  auto& pending = Config::shared()._service_futures;
  if (auto it = pending.find(std::string(id.get_string())); it != pending.end()) it->second->resolve(answer);
}

}  // namespace halvane_ros2_bridge
