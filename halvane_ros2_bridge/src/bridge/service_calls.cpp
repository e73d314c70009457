/*
 * Sends a service request over the Gateway connection and waits for the answer that carries the
 * same request_id. The public calls find the session of the bridge on the caller's event loop and
 * hand over to the detail version, which registers a pending call, sends the message and waits;
 * handle_service_response passes an incoming answer to the same session's service_calls, which
 * ends the wait. Bad arguments throw, a failed exchange comes back as a map with status "error",
 * and cancellation is rethrown.
 */
#include "halvane_ros2_bridge/bridge/service_calls.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include <boost/asio/this_coro.hpp>

#include "bridge/detail/cancellation.hpp"
#include "bridge/gateway_session.hpp"
#include "bridge/outbound.hpp"
#include "bridge/pending_calls.hpp"
#include "bridge/running_bridge.hpp"
#include "bridge/service_request.hpp"

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
namespace json = boost::json;

namespace {

std::chrono::nanoseconds time_limit(double seconds) {
  // Anything beyond a year is "no limit" in practice and must not overflow the clock.
  constexpr double longest = 365.0 * 24 * 3600;
  // NaN would pass this test and have no defined conversion below, so the caller refuses it first.
  // 1.5 s becomes 1500000000 ns; infinity becomes a year, about 3.15e16 ns, which fits 64 bits.
  if (seconds <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(static_cast<std::int64_t>(std::min(seconds, longest) * 1e9));
}

}  // namespace

json::object failure_result(std::string message) {
  return json::object{{"status", "error"}, {"message", std::move(message)}};
}

asio::awaitable<json::object> detail::send_service_request(std::shared_ptr<GatewaySession> session, json::object& data,
                                                           double timeout) {
  if (std::isnan(timeout)) throw std::invalid_argument("timeout must be a number");
  const auto executor = co_await asio::this_coro::executor;
  const std::string id = session->service_calls.new_request_id();
  // Written into the caller's own map, where it replaces a request_id that was already there.
  data["request_id"] = id;
  // Bounds what a Gateway that never answers makes the bridge keep.
  if (const std::size_t cap = session->settings.MAX_PENDING_SERVICE_REQUESTS; session->service_calls.size() >= cap)
    co_return failure_result("service request failed: too many pending service requests (at most " +
                             std::to_string(cap) + ")");
  auto call = std::make_shared<PendingServiceCall>(executor);
  // Registered before the send, so that an answer that arrives while send_text is suspended finds
  // its call.
  const PendingCalls::Registration registration(session->service_calls, id, call);

  std::exception_ptr failure;
  try {
    std::string message = outbound::service_request(data);
    const auto ws = session->published_connection();
    if (!ws) throw transport::ConnectionError("no Gateway connection yet");
    co_await ws->send_text(std::move(message));
    if (auto answer = co_await call->wait(time_limit(timeout))) co_return std::move(*answer);
    co_return failure_result("service request timeout");
  } catch (...) {
    failure = std::current_exception();
  }
  // Cancellation must go on as an exception: as an error map it would let a cancelled caller carry
  // on.
  if (detail::is_cancellation(failure)) std::rethrow_exception(failure);
  co_return failure_result("service request failed: " + detail::describe(failure));
}

asio::awaitable<json::object> send_service_request(json::object& data, double timeout) {
  if (std::isnan(timeout)) throw std::invalid_argument("timeout must be a number");
  const auto executor = co_await asio::this_coro::executor;
  // Held for the whole call: the pending entry must outlive the wait, even past _run's end.
  std::shared_ptr<GatewaySession> session = RunningBridge::on(executor);
  if (!session) co_return failure_result("service request failed: no bridge runs on this event loop");
  co_return co_await detail::send_service_request(std::move(session), data, timeout);
}

// The body starts when it is awaited: both references must live until the call has ended, and the
// checks throw there.
asio::awaitable<json::object> send_service_request(json::value& data, const json::value& timeout) {
  if (!data.is_object()) throw std::invalid_argument("service request data must be a map");
  if (!timeout.is_number()) throw std::invalid_argument("service request timeout must be a number");
  co_return co_await send_service_request(data.get_object(), timeout.to_number<double>());
}

void handle_service_response(const asio::any_io_executor& loop, const json::value& data) {
  if (const auto session = RunningBridge::on(loop)) {
    session->service_calls.resolve(data);
  } else {
    response_request_id(data);  // the same checks, with nothing to resolve
  }
}

}  // namespace halvane_ros2_bridge
