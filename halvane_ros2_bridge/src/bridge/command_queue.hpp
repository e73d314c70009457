#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <optional>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include "bridge/router.hpp"
#include "transport/wait_queue.hpp"

namespace halvane_ros2_bridge {

// Where one coroutine waits for another to hand it work. The hand-over resumes it at once, in
// the caller's turn of the event loop, rather than through the loop's queue: the caller goes
// on once the resumed one waits again. Event-loop thread only.
class Handover {
 public:
  Handover() = default;
  Handover(const Handover&) = delete;
  Handover& operator=(const Handover&) = delete;

  // Waits for wake(); throws operation_aborted when the caller is cancelled meanwhile. Not a
  // coroutine of its own: the caller awaits the operation itself.
  boost::asio::awaitable<void> wait() {
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void(boost::system::error_code)>(
        [this](auto handler) {
          slot_ = boost::asio::get_associated_cancellation_slot(handler);
          waiter_.emplace(std::move(handler));
          if (slot_.is_connected())
            slot_.assign([this](boost::asio::cancellation_type) { resume(boost::asio::error::operation_aborted); });
        },
        boost::asio::use_awaitable);
  }
  bool waiting() const noexcept { return waiter_.has_value(); }
  // Resumes the waiter, if any, before returning.
  void wake() { resume({}); }

 private:
  void resume(boost::system::error_code error) {
    if (!waiter_) return;
    auto waiter = std::move(*waiter_);
    waiter_.reset();
    if (slot_.is_connected()) slot_.clear();  // not from its own handler: that one has run already
    std::move(waiter)(error);
  }

  std::optional<boost::asio::any_completion_handler<void(boost::system::error_code)>> waiter_;
  boost::asio::cancellation_slot slot_;
};

// The commands of one connection between its reader, which reads on while an inline command
// runs, and its runner, which takes them in order of arrival: at most one inline command at a
// time, the others behind it. Bounded in payload bytes: at the bound the reader waits (the
// transport then holds the Gateway back). The reader's end (the stream's, or a failure that
// ends the loop) comes last. Event-loop thread only.
struct CommandQueue {
  explicit CommandQueue(const boost::asio::any_io_executor& executor) : room(executor) {}

  struct Waiting {
    InboundRoute routed;
    std::size_t bytes;
  };
  std::deque<Waiting> waiting;
  std::size_t bytes = 0;  // of the commands waiting
  bool closed = false;    // the reader has ended: `failure` says how (null: the stream's end)
  std::exception_ptr failure;
  Handover runner;                    // the runner, while it has nothing to do
  transport::detail::WaitQueue room;  // the reader, for room below the bound
};

}  // namespace halvane_ros2_bridge
