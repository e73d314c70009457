#pragma once

#include <exception>
#include <list>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>

namespace halvane_ros2_bridge::detail {

// Tasks that run on by themselves (receive loops, background command runs) but must all be
// cancelled when the bridge shuts down. Each task owns one cancellation signal while it runs.
class TaskGroup : public std::enable_shared_from_this<TaskGroup> {
 public:
  // Starts `task`; `on_done` gets its outcome (nullptr when it ended normally). Returns the
  // task's own cancellation signal, which stays valid until `on_done` has returned.
  template <class OnDone>
  boost::asio::cancellation_signal& spawn(const boost::asio::any_io_executor& executor,
                                          boost::asio::awaitable<void> task, OnDone on_done) {
    forget_finished();
    auto signal = signals_.emplace(signals_.end());
    boost::asio::co_spawn(executor, std::move(task),
                          boost::asio::bind_cancellation_slot(
                              signal->slot(), [self = shared_from_this(), signal,
                                               on_done = std::move(on_done)](std::exception_ptr outcome) mutable {
                                on_done(outcome);
                                // The finishing operation still holds the signal until this handler has
                                // returned: it is freed at the next spawn, which comes after (a spawn made by
                                // on_done itself runs before this line).
                                self->finished_.push_back(signal);
                              }));
    return *signal;
  }

  void cancel_all() {
    for (auto& signal : signals_) signal.emit(boost::asio::cancellation_type::terminal);
  }

  std::size_t running() const noexcept { return signals_.size() - finished_.size(); }

 private:
  using Signals = std::list<boost::asio::cancellation_signal>;

  void forget_finished() noexcept {
    for (const Signals::iterator& signal : finished_) signals_.erase(signal);
    finished_.clear();
  }

  Signals signals_;
  std::vector<Signals::iterator> finished_;  // of tasks that have ended, not yet freed
};

}  // namespace halvane_ros2_bridge::detail
