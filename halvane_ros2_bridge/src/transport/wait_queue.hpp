#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

// Parking places for coroutines of one single-threaded executor. A waiter is a link in a
// list holding its continuation; waking it posts that continuation, so a wake-up costs no
// timer and no system call. Only a wait with a time limit arms a timer, for the limit. No
// locking: waking and waiting happen on the same thread, so checking a condition before
// waiting cannot race.
namespace halvane_ros2_bridge::transport::detail {

using Clock = std::chrono::steady_clock;

// `no`: the caller's cancellation does not interrupt the wait (for waits that are bounded
// anyway and must finish, such as a close).
enum class Cancellable { yes, no };

class WaitQueue;

// A parked continuation owns its coroutine, whose frame owns the waiter: nothing else would
// ever free a coroutine still parked when its event loop goes away. This service of the
// event loop frees them then, as the loop does for its own pending operations.
class ParkedCoroutines final : public boost::asio::execution_context::service {
 public:
  using key_type = ParkedCoroutines;
  static inline boost::asio::execution_context::id id;

  explicit ParkedCoroutines(boost::asio::execution_context& context)
      : boost::asio::execution_context::service(context) {}

  void add(WaitQueue& queue) noexcept;
  void remove(WaitQueue& queue) noexcept;
  void shutdown() override;

 private:
  WaitQueue* queues_ = nullptr;
};

class WaitQueue {
 public:
  explicit WaitQueue(boost::asio::any_io_executor executor)
      : executor_(std::move(executor)),
        parked_(&boost::asio::use_service<ParkedCoroutines>(
            boost::asio::query(executor_, boost::asio::execution::context))) {
    parked_->add(*this);
  }
  WaitQueue(const WaitQueue&) = delete;
  WaitQueue& operator=(const WaitQueue&) = delete;
  ~WaitQueue() { parked_->remove(*this); }

  // true when woken, false when `deadline` came first (at once when it has passed). A
  // cancelled caller leaves the queue with operation_aborted thrown.
  boost::asio::awaitable<bool> wait_until(Clock::time_point deadline, Cancellable cancellable = Cancellable::yes);
  boost::asio::awaitable<void> wait() { co_await wait_until(Clock::time_point::max()); }

  // Wakes the longest waiter; false when nobody waits.
  bool notify_one() noexcept {
    if (head_ == nullptr) return false;
    finish(*head_, Outcome::woken);
    return true;
  }
  void notify_all() noexcept {
    while (notify_one()) {}
  }
  bool empty() const noexcept { return head_ == nullptr; }

 private:
  enum class Outcome { woken, expired, cancelled };

  // The parked coroutine's continuation, whatever its type.
  struct Continuation {
    virtual ~Continuation() = default;
    virtual void resume(Outcome outcome) = 0;
  };
  template <class Handler>
  struct ContinuationOf final : Continuation {
    explicit ContinuationOf(Handler h) : handler(std::move(h)) {}
    void resume(Outcome outcome) override { std::move(handler)(outcome); }
    Handler handler;
  };

  // Shared with the deadline's timer, whose handler may already be queued when the waiter is
  // woken, and known weakly to the caller's cancellation slot, which may be emitted later.
  struct Waiter {
    std::unique_ptr<Continuation> continuation;
    boost::asio::cancellation_slot slot;
    bool linked = false;
    Waiter* prev = nullptr;
    Waiter* next = nullptr;
    std::optional<boost::asio::steady_timer> timer;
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

  // Resumes the waiter through the executor, never inside the caller's own frame. The slot
  // is not cleared from inside its own handler, which is running then.
  void finish(Waiter& waiter, Outcome outcome) noexcept {
    if (!waiter.linked) return;
    unlink(waiter);
    if (outcome != Outcome::cancelled && waiter.slot.is_connected()) waiter.slot.clear();
    if (waiter.timer) waiter.timer->cancel();
    boost::asio::post(executor_, [continuation = std::move(waiter.continuation), outcome]() mutable {
      continuation->resume(outcome);
    });
  }

  friend class ParkedCoroutines;

  boost::asio::any_io_executor executor_;
  ParkedCoroutines* parked_;
  WaitQueue* prev_queue_ = nullptr;  // the service's list
  WaitQueue* next_queue_ = nullptr;
  Waiter* head_ = nullptr;
  Waiter* tail_ = nullptr;
};

inline void ParkedCoroutines::add(WaitQueue& queue) noexcept {
  queue.next_queue_ = queues_;
  if (queues_ != nullptr) queues_->prev_queue_ = &queue;
  queues_ = &queue;
}

inline void ParkedCoroutines::remove(WaitQueue& queue) noexcept {
  (queue.prev_queue_ != nullptr ? queue.prev_queue_->next_queue_ : queues_) = queue.next_queue_;
  if (queue.next_queue_ != nullptr) queue.next_queue_->prev_queue_ = queue.prev_queue_;
  queue.prev_queue_ = queue.next_queue_ = nullptr;
}

// Taken out of every queue first: freeing a coroutine may free queues (their owners).
inline void ParkedCoroutines::shutdown() {
  std::vector<std::unique_ptr<WaitQueue::Continuation>> continuations;
  for (WaitQueue* queue = queues_; queue != nullptr; queue = queue->next_queue_) {
    while (WaitQueue::Waiter* waiter = queue->head_) {
      queue->unlink(*waiter);
      if (waiter->slot.is_connected()) waiter->slot.clear();
      continuations.push_back(std::move(waiter->continuation));
    }
  }
  continuations.clear();
}

inline boost::asio::awaitable<bool> WaitQueue::wait_until(Clock::time_point deadline, Cancellable cancellable) {
  if (deadline != Clock::time_point::max() && deadline <= Clock::now()) co_return false;
  auto waiter = std::make_shared<Waiter>();
  // A frame destroyed while parked (its executor shut down) must not stay in the list.
  struct Leave {
    WaitQueue& queue;
    Waiter& waiter;
    ~Leave() {
      if (waiter.linked) queue.unlink(waiter);
    }
  } leave{*this, *waiter};
  const Outcome outcome = co_await boost::asio::async_initiate<decltype(boost::asio::use_awaitable), void(Outcome)>(
      [&](auto handler) {
        if (cancellable == Cancellable::yes) {
          waiter->slot = boost::asio::get_associated_cancellation_slot(handler);
          if (waiter->slot.is_connected()) {
            waiter->slot.assign([this, weak = std::weak_ptr<Waiter>(waiter)](boost::asio::cancellation_type) {
              if (const auto w = weak.lock()) finish(*w, Outcome::cancelled);
            });
          }
        }
        waiter->continuation = std::make_unique<ContinuationOf<decltype(handler)>>(std::move(handler));
        link(*waiter);
        if (deadline != Clock::time_point::max()) {
          waiter->timer.emplace(executor_, deadline);
          waiter->timer->async_wait([this, waiter](const boost::system::error_code& ec) {
            if (!ec) finish(*waiter, Outcome::expired);
          });
        }
      },
      boost::asio::use_awaitable);
  if (outcome == Outcome::cancelled) throw boost::system::system_error(boost::asio::error::operation_aborted);
  co_return outcome == Outcome::woken;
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
    // (g++ 12: see docs/gcc12-coroutines.md).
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
