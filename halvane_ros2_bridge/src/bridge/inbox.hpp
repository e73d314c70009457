#pragma once

#include <cstddef>
#include <deque>
#include <exception>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "bridge/router.hpp"
#include "transport/wait_queue.hpp"

namespace halvane_ros2_bridge {

// One item that a connection's reader hands its command runner, in order of arrival: a
// command, or the end of the messages (the stream's end, or a failure that ends the loop).
struct InboxItem {
  enum class Kind { command, ended, failed };
  Kind kind = Kind::command;
  InboundRoute routed;         // command
  std::exception_ptr failure;  // failed
  std::size_t bytes = 0;       // the command's payload, against the bound
};

// The commands read ahead of the runner, bounded in payload bytes: at the bound the reader
// waits (the transport then holds the Gateway back). Event-loop thread only.
class Inbox {
 public:
  Inbox(boost::asio::any_io_executor executor, std::size_t bound)
      : bound_(bound), not_empty_(executor), has_room_(executor) {}

  // Queues a command, first waiting while the inbox holds `bound` bytes or more (an empty
  // inbox takes one of any size).
  boost::asio::awaitable<void> push(InboxItem item) {
    while (!items_.empty() && bytes_ >= bound_) co_await has_room_.wait();
    put(std::move(item));
  }
  // Queues the last item (an end or a failure) at once.
  void close(InboxItem item) { put(std::move(item)); }

  // The oldest item, once there is one.
  boost::asio::awaitable<InboxItem> pop() {
    while (items_.empty()) co_await not_empty_.wait();
    InboxItem item = std::move(items_.front());
    items_.pop_front();
    bytes_ -= item.bytes;
    has_room_.notify_one();
    co_return item;
  }

 private:
  void put(InboxItem item) {
    bytes_ += item.bytes;
    items_.push_back(std::move(item));
    not_empty_.notify_one();
  }

  const std::size_t bound_;
  std::deque<InboxItem> items_;
  std::size_t bytes_ = 0;
  transport::detail::WaitQueue not_empty_;
  transport::detail::WaitQueue has_room_;
};

}  // namespace halvane_ros2_bridge
