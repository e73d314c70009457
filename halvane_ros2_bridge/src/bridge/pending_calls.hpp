#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace halvane_ros2_bridge {

// The future of one service request: pending until resolved with the response's data or
// given up by its waiter. One timer is both the time limit and the wake-up.
class PendingServiceCall {
 public:
  explicit PendingServiceCall(boost::asio::any_io_executor executor);

  bool pending() const noexcept { return !result_ && !abandoned_; }
  // Resolves a pending call once; later calls do nothing.
  void resolve(boost::json::object data);
  // Waits until resolved or until `limit` has passed; nullopt on time-out (the call is then
  // no longer pending). Cancellation of the caller passes through.
  boost::asio::awaitable<std::optional<boost::json::object>> wait(std::chrono::nanoseconds limit);

 private:
  boost::asio::steady_timer timer_;
  std::optional<boost::json::object> result_;
  bool abandoned_ = false;
};

}  // namespace halvane_ros2_bridge
