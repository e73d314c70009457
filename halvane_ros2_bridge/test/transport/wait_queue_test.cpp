#include "transport/wait_queue.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using halvane_ros2_bridge::transport::detail::Cancellable;
using halvane_ros2_bridge::transport::detail::Clock;
using halvane_ros2_bridge::transport::detail::Latch;
using halvane_ros2_bridge::transport::detail::WaitQueue;

// How a wait ended, as the tests record it.
enum class Ended { woken, expired, cancelled, pending };

asio::awaitable<void> wait_on(WaitQueue& queue, Clock::time_point deadline, Ended& ended, Cancellable cancellable) {
  try {
    const bool woken = co_await queue.wait_until(deadline, cancellable);
    ended = woken ? Ended::woken : Ended::expired;
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) ended = Ended::cancelled;
  }
}

class WaitQueueTest : public ::testing::Test {
 protected:
  // Spawns a waiter; its outcome lands in the returned slot.
  Ended& park(Clock::time_point deadline = Clock::time_point::max(), Cancellable cancellable = Cancellable::yes,
              asio::cancellation_signal* cancel = nullptr) {
    ended_.push_back(std::make_unique<Ended>(Ended::pending));
    Ended& ended = *ended_.back();
    if (cancel != nullptr) {
      asio::co_spawn(io_, wait_on(queue_, deadline, ended, cancellable),
                     asio::bind_cancellation_slot(cancel->slot(), asio::detached));
    } else {
      asio::co_spawn(io_, wait_on(queue_, deadline, ended, cancellable), asio::detached);
    }
    return ended;
  }
  // Runs what is ready, without waiting on the clock.
  void settle() {
    io_.restart();
    io_.poll();
  }

  asio::io_context io_;
  WaitQueue queue_{io_.get_executor()};
  std::vector<std::unique_ptr<Ended>> ended_;
};

// One wake-up each, longest waiter first; a wake-up with nobody waiting is not kept.
TEST_F(WaitQueueTest, NotifyOneWakesTheLongestWaiterAndIsNotKept) {
  EXPECT_FALSE(queue_.notify_one());
  Ended& first = park();
  Ended& second = park();
  settle();
  EXPECT_TRUE(queue_.notify_one());
  settle();
  EXPECT_EQ(first, Ended::woken);
  EXPECT_EQ(second, Ended::pending);
  queue_.notify_all();
  settle();
  EXPECT_EQ(second, Ended::woken);
  EXPECT_TRUE(queue_.empty());
}

// A deadline that has passed ends the wait at once; one that comes ends it as expired and
// leaves the queue, so that a later wake-up goes to the next waiter.
TEST_F(WaitQueueTest, ADeadlineEndsTheWaitAndLeavesTheQueue) {
  Ended& passed = park(Clock::now() - 1s);
  Ended& soon = park(Clock::now() + 10ms);
  Ended& later = park();
  settle();
  EXPECT_EQ(passed, Ended::expired);
  io_.restart();
  const auto limit = Clock::now() + 10s;  // the one wait on the clock: the deadline's timer
  while (soon == Ended::pending && Clock::now() < limit) io_.run_one_for(100ms);
  EXPECT_EQ(soon, Ended::expired);
  EXPECT_TRUE(queue_.notify_one());
  settle();
  EXPECT_EQ(later, Ended::woken);
}

// A cancelled waiter leaves with operation_aborted, unless its wait is not cancellable.
TEST_F(WaitQueueTest, CancellationEndsOnlyACancellableWait) {
  asio::cancellation_signal cancel_one;
  asio::cancellation_signal cancel_other;
  Ended& cancellable = park(Clock::time_point::max(), Cancellable::yes, &cancel_one);
  Ended& steadfast = park(Clock::time_point::max(), Cancellable::no, &cancel_other);
  settle();
  cancel_one.emit(asio::cancellation_type::terminal);
  cancel_other.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(cancellable, Ended::cancelled);
  EXPECT_EQ(steadfast, Ended::pending);
  EXPECT_TRUE(queue_.notify_one());  // the cancelled one is gone: this reaches the other
  settle();
  EXPECT_EQ(steadfast, Ended::woken);
}

// Woken and cancelled in the same turn: the wake-up counts, the cancellation finds nothing.
TEST_F(WaitQueueTest, AWakeUpBeforeTheCancellationIsNotLost) {
  asio::cancellation_signal cancel;
  Ended& ended = park(Clock::time_point::max(), Cancellable::yes, &cancel);
  settle();
  queue_.notify_one();
  cancel.emit(asio::cancellation_type::terminal);
  settle();
  EXPECT_EQ(ended, Ended::woken);
}

// A coroutine still parked when its event loop goes away is freed with it, and with it
// whatever its frame owns.
TEST(WaitQueueShutdown, ParkedCoroutinesAreFreedWithTheirEventLoop) {
  auto owned = std::make_shared<int>(7);
  std::weak_ptr<int> watch = owned;
  {
    asio::io_context io;
    auto queue = std::make_shared<WaitQueue>(io.get_executor());
    asio::co_spawn(
        io, [queue, owned = std::move(owned)]() -> asio::awaitable<void> { co_await queue->wait(); }, asio::detached);
    io.poll();
    EXPECT_FALSE(watch.expired());
  }
  EXPECT_TRUE(watch.expired());
}

// A latch stays set: waits after set() return at once, and set() wakes every waiter.
TEST(Latch, SetWakesEveryWaiterAndStays) {
  asio::io_context io;
  Latch latch(io.get_executor());
  int woken = 0;
  const auto waiter = [&]() -> asio::awaitable<void> {
    const bool set = co_await latch.wait_until(Clock::time_point::max());
    if (set) ++woken;
  };
  asio::co_spawn(io, waiter, asio::detached);
  asio::co_spawn(io, waiter, asio::detached);
  io.poll();
  EXPECT_EQ(woken, 0);
  latch.set();
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 2);
  asio::co_spawn(io, waiter, asio::detached);
  io.restart();
  io.poll();
  EXPECT_EQ(woken, 3);
  EXPECT_TRUE(latch.is_set());
}

TEST(Latch, ADeadlineBeforeTheSetReturnsFalse) {
  asio::io_context io;
  Latch latch(io.get_executor());
  std::optional<bool> result;
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result = co_await latch.wait_until(Clock::now() + 5ms); }, asio::detached);
  io.run_for(1s);
  EXPECT_EQ(result, false);
}

}  // namespace
