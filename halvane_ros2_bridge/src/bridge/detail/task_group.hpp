#pragma once

#include <exception>
#include <list>
#include <memory>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

namespace halvane_ros2_bridge::detail {

// Tasks that run on by themselves (receive loops, background command runs) but must all be
// cancelled when the bridge shuts down. Each task owns one cancellation signal while it runs.
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  // Starts `task`; `on_done` gets its outcome (nullptr when it ended normally).
  template <class OnDone>
  void spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<void> task, OnDone on_done) {
    auto signal = signals_.emplace(signals_.end());
    boost::asio::co_spawn(
        executor, std::move(task),
        boost::asio::bind_cancellation_slot(
            signal->slot(), [self = shared_from_this(), signal, executor, on_done = std::move(on_done)](
                                std::exception_ptr outcome) mutable {
              // The signal may still be in use by the finishing operation: free it later.
              boost::asio::post(executor, [self, signal] { self->signals_.erase(signal); });
              on_done(outcome);
            }));
  }

  void cancel_all() {
    for (auto& signal : signals_) signal.emit(boost::asio::cancellation_type::terminal);
  }

  std::size_t running() const noexcept { return signals_.size(); }

 private:
  std::list<boost::asio::cancellation_signal> signals_;
};

}  // namespace halvane_ros2_bridge::detail
