#include "bridge/pending_calls.hpp"

#include <cstdio>
#include <stdexcept>
#include <utility>

namespace halvane_ros2_bridge {

namespace asio = boost::asio;
namespace json = boost::json;

PendingServiceCall::PendingServiceCall(asio::any_io_executor executor) : answered_(std::move(executor)) {}

void PendingServiceCall::resolve(json::object data) {
  if (!pending()) return;
  result_ = std::move(data);
  answered_.set();
}

namespace {

// `limit` from now, the far end of the clock for a limit past it.
transport::detail::Clock::time_point deadline_after(std::chrono::nanoseconds limit) {
  using transport::detail::Clock;
  const Clock::time_point now = Clock::now();
  if (limit >= std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now)) {
    return Clock::time_point::max();
  }
  return now + std::chrono::duration_cast<Clock::duration>(limit);
}

}  // namespace

asio::awaitable<std::optional<json::object>> PendingServiceCall::wait(std::chrono::nanoseconds limit) {
  // No time at all: an answer that has not come yet cannot come in time.
  if (!result_ && limit <= std::chrono::nanoseconds::zero()) {
    abandoned_ = true;
    co_return std::nullopt;
  }
  if (!result_) {
    const auto deadline = deadline_after(limit);
    // A cancelled caller (operation_aborted) gives the call up too, and the error goes on.
    try {
      const bool answered = co_await answered_.wait_until(deadline);
      static_cast<void>(answered);  // result_ says it
    } catch (...) {
      if (!result_) abandoned_ = true;
      throw;
    }
  }
  if (result_) co_return std::move(*result_);
  abandoned_ = true;
  co_return std::nullopt;
}

PendingCalls::PendingCalls() : random_(std::random_device{}()) {}

PendingCalls::PendingCalls(std::uint32_t seed) : random_(seed) {}

std::string PendingCalls::new_request_id() {
  // The first 8 hex digits of a version-4 UUID are 32 random bits. Drawn again while the id
  // is pending, so that one answer can never reach two callers, or the wrong one.
  char text[9];
  do {
    std::snprintf(text, sizeof text, "%08x", static_cast<unsigned>(random_() & 0xFFFFFFFFu));
  } while (calls_.contains(text));
  return text;
}

PendingCalls::Registration::Registration(PendingCalls& calls, std::string id, std::shared_ptr<PendingServiceCall> call)
    : calls_(calls), id_(std::move(id)), call_(std::move(call)) {
  calls_.calls_[id_] = call_;
}

PendingCalls::Registration::~Registration() {
  // Unless a colliding request took the entry over.
  if (auto it = calls_.calls_.find(id_); it != calls_.calls_.end() && it->second == call_) calls_.calls_.erase(it);
}

std::optional<std::string_view> response_request_id(const json::value& data) {
  if (!data.is_object()) throw std::invalid_argument("service_response data is not a map");
  const json::object& answer = data.get_object();
  const auto member = answer.find("request_id");
  if (member == answer.end()) return std::nullopt;
  const json::value& id = member->value();
  if (id.is_array() || id.is_object()) throw std::invalid_argument("service_response request_id is not a scalar");
  if (!id.is_string()) return std::nullopt;
  return std::string_view(id.get_string());
}

void PendingCalls::resolve(const json::value& data) {
  const auto id = response_request_id(data);
  if (!id) return;
  if (auto it = calls_.find(std::string(*id)); it != calls_.end()) it->second->resolve(data.get_object());
}

}  // namespace halvane_ros2_bridge
