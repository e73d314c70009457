#pragma once

#include <chrono>
#include <tuple>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

// Parking places for coroutines of one single-threaded executor. A waiter sleeps on a timer
// of its own that is cancelled to wake it, so waking one waiter costs the same whether one
// or thousands wait, and its time limit is simply that timer's expiry. No locking: waking
// and waiting happen on the same thread, so checking a condition before waiting cannot race.
namespace halvane_ros2_bridge::transport::detail {

using Clock = std::chrono::steady_clock;

// `no`: the caller's cancellation does not interrupt the wait (for waits that are bounded
// anyway and must finish, such as a close).
enum class Cancellable { yes, no };

class WaitQueue {
 public:
  explicit WaitQueue(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;

  // true when woken, false when `deadline` came first. A cancelled caller leaves the queue
  // with operation_aborted thrown.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline, Cancellable cancellable = Cancellable::yes);
  boost::asio::awaitable<void> wait() { co_await wait_until(Clock::time_point::max()); }

  // Wakes the longest waiter; false when nobody waits.
  bool notify_one() noexcept {
    if (head_ == nullptr) return false;
    Waiter& waiter = *head_;
    unlink(waiter);
    waiter.woken = true;
    waiter.timer.cancel();
    return true;
  }
  void notify_all() noexcept {
    while (notify_one()) {
    }
  }
  bool empty() const noexcept { return head_ == nullptr; }

 private:
  struct Waiter {
    boost::asio::steady_timer timer;
    bool woken = false;
    bool linked = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
  };

  void link(Waiter& waiter) noexcept {
    waiter.prev = tail_;
    (tail_ != nullptr ? tail_->next : head_) = &waiter;
    tail_ = &waiter;
    waiter.linked = true;
  }
  void unlink(Waiter& waiter) noexcept {
    (waiter.prev != nullptr ? waiter.prev->next : head_) = waiter.next;
    (waiter.next != nullptr ? waiter.next->prev : tail_) = waiter.prev;
    waiter.prev = waiter.next = nullptr;
    waiter.linked = false;
  }

  boost::asio::any_io_executor executor_;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

inline boost::asio::awaitable<bool> WaitQueue::wait_until(Clock::time_point deadline, Cancellable cancellable) {
  Waiter waiter{boost::asio::steady_timer(executor_, deadline)};
  link(waiter);
  // Also when the caller is cancelled before the wait even starts.
  struct Leave {
    WaitQueue& queue;
    Waiter& waiter;
    ~Leave() {
      if (waiter.linked) queue.unlink(waiter);
    }
  } leave{*this, waiter};
  boost::system::error_code ec;
  if (cancellable == Cancellable::yes) {
    std::tie(ec) = co_await waiter.timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  } else {
    std::tie(ec) = co_await waiter.timer.async_wait(boost::asio::bind_cancellation_slot(
        boost::asio::cancellation_slot(), boost::asio::as_tuple(boost::asio::use_awaitable)));
  }
  if (waiter.woken) co_return true;
  if (ec == boost::asio::error::operation_aborted) throw boost::system::system_error(ec);
  co_return false;
}

// A flag that stays set once set; any number of coroutines may wait for it.
class Latch {
 public:
  explicit Latch(boost::asio::any_io_executor executor) : waiters_(std::move(executor)) {}

  bool is_set() const noexcept { return set_; }
  void set() noexcept {
    set_ = true;
    waiters_.notify_all();
  }
  // true when set, false when `deadline` came first.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline, Cancellable cancellable = Cancellable::yes) {
    // The awaited value goes through a variable, never a bare `co_await` condition
    // (g++ 12: see "Coroutines and g++ 12" in the README).
    while (!set_) {
      const bool woken = co_await waiters_.wait_until(deadline, cancellable);
      if (!woken) co_return set_;
    }
    co_return true;
  }

 private:
  bool set_ = false;
  WaitQueue waiters_;
};

}  // namespace halvane_ros2_bridge::transport::detail
