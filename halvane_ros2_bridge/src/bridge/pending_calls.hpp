#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "transport/wait_queue.hpp"

namespace halvane_ros2_bridge {

// The future of one service request: pending until resolved with the response's data or
// given up by its waiter. The answer sets a latch that the waiter waits for, with the time
// limit as its deadline.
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
  transport::detail::Latch answered_;
  std::optional<boost::json::object> result_;
  bool abandoned_ = false;
};

// The request id of a service response's data that can match a request: nullopt when it
// has none or it is not a text. Throws std::invalid_argument unless `data` is a map whose
// request_id (if any) is a scalar.
std::optional<std::string_view> response_request_id(const boost::json::value& data);

// The service requests of one bridge run that wait for their answers, by request id
// (_service_futures), and the random source of the ids. Event-loop thread only.
class PendingCalls {
 public:
  PendingCalls();                             // seeded from the system's entropy
  explicit PendingCalls(std::uint32_t seed);  // the same ids every time, for tests
  void seed(std::uint32_t value) { random_.seed(value); }

  // A new request id: 8 lower-case hex digits, like the first 8 of a version-4 UUID, and
  // none of the pending ones.
  std::string new_request_id();

  // An entry from just before a request is sent until its wait has ended in any way. An id
  // given that is pending already takes its place (new_request_id never gives one); the
  // first request then waits until its time limit.
  class Registration {
   public:
    Registration(PendingCalls& calls, std::string id, std::shared_ptr<PendingServiceCall> call);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    PendingCalls& calls_;
    std::string id_;
    std::shared_ptr<PendingServiceCall> call_;
  };

  // Hands the data of a service response to the pending request that its request_id names;
  // drops an answer that matches none. Throws as response_request_id does.
  void resolve(const boost::json::value& data);

  std::size_t size() const noexcept { return calls_.size(); }

 private:
  std::unordered_map<std::string, std::shared_ptr<PendingServiceCall>> calls_;
  std::mt19937 random_;
};

}  // namespace halvane_ros2_bridge
