#include "transport/outbound_queue.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "transport/keep_alive.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using halvane_ros2_bridge::transport::client::OutboundQueue;
using halvane_ros2_bridge::transport::client::Outgoing;
using halvane_ros2_bridge::transport::client::PongDeadline;
using halvane_ros2_bridge::transport::detail::Clock;
using halvane_ros2_bridge::transport::detail::WaitQueue;

// The queue alone, without a stream or the clock: what the writer would take next, and in
// which order.
class OutboundQueueTest : public ::testing::Test {
 protected:
  std::shared_ptr<Outgoing> text(std::string payload) {
    return std::make_shared<Outgoing>(io_.get_executor(), Outgoing::Kind::text, std::move(payload));
  }
  // The payloads the writer takes, in its order, until the queue is empty.
  std::vector<std::string> drain() {
    std::vector<std::string> taken;
    while (auto entry = queue_.take_next()) {
      queue_.admit_waiting();
      taken.push_back(entry->kind == Outgoing::Kind::ping ? "(ping)" : entry->payload);
    }
    return taken;
  }

  asio::io_context io_;
  WaitQueue writer_{io_.get_executor()};
  OutboundQueue queue_{10, writer_};
};

TEST_F(OutboundQueueTest, AnEmptyQueueTakesOneMessageOfAnySize) {
  queue_.add(text(std::string(100, 'x')));
  EXPECT_EQ(queue_.queued_bytes(), 100u);
  EXPECT_EQ(queue_.waiting_for_room(), 0u);
  queue_.add(text("a"));
  EXPECT_EQ(queue_.waiting_for_room(), 1u);
}

// Past the bound a message waits, and those after it wait behind it even when they would
// fit; as the writer takes messages, they join in call order.
TEST_F(OutboundQueueTest, MessagesThatDoNotFitWaitAndJoinInCallOrder) {
  queue_.add(text("123456"));
  auto big = text("abcdefg");
  queue_.add(big);
  queue_.add(text("z"));
  EXPECT_EQ(big->state, Outgoing::State::waiting);
  EXPECT_EQ(queue_.waiting_for_room(), 2u);
  EXPECT_EQ(drain(), (std::vector<std::string>{"123456", "abcdefg", "z"}));
  EXPECT_EQ(queue_.queued_bytes(), 0u);
}

// Newest-only messages: one of each kind waits, at the place of the latest call; shed while
// the queue is full or messages wait for room; and shed first to make room for a message.
TEST_F(OutboundQueueTest, NewestOnlyMessagesReplaceTheirKindAndAreShedAtTheBound) {
  const auto executor = io_.get_executor();
  queue_.add_newest(executor, "status", "s1");
  queue_.add(text("r1"));
  queue_.add_newest(executor, "status", "s2");
  EXPECT_EQ(drain(), (std::vector<std::string>{"r1", "s2"}));

  queue_.add(text("123456789"));
  queue_.add_newest(executor, "frame", "ff");  // 11 bytes: over the bound
  EXPECT_EQ(drain(), (std::vector<std::string>{"123456789"}));

  queue_.add(text("12345"));
  queue_.add_newest(executor, "frame", "fff");
  queue_.add(text("abcde"));  // fits once the frame is shed
  EXPECT_EQ(queue_.waiting_for_room(), 0u);
  EXPECT_EQ(drain(), (std::vector<std::string>{"12345", "abcde"}));
}

// A message taken back gives its bytes back at once, and what waited for them joins.
TEST_F(OutboundQueueTest, AMessageTakenBackLeavesTheLineAndMakesRoom) {
  auto first = text("123456789");
  queue_.add(first);
  queue_.add(text("abcdef"));
  queue_.take_back(*first);
  EXPECT_EQ(queue_.queued_bytes(), 0u);
  EXPECT_TRUE(first->payload.empty());
  queue_.admit_waiting();
  EXPECT_EQ(drain(), (std::vector<std::string>{"abcdef"}));
}

// A ping goes before what waits; the writer's batch stops at a close.
TEST_F(OutboundQueueTest, APingGoesFirstAndABatchStopsAtTheClose) {
  queue_.add(text("a"));
  queue_.enqueue(std::make_shared<Outgoing>(io_.get_executor(), Outgoing::Kind::close));
  queue_.enqueue_first(std::make_shared<Outgoing>(io_.get_executor(), Outgoing::Kind::ping));
  EXPECT_EQ(queue_.take_next(true)->kind, Outgoing::Kind::ping);
  EXPECT_EQ(queue_.take_next(true)->payload, "a");
  EXPECT_EQ(queue_.take_next(true), nullptr);
  EXPECT_EQ(queue_.take_next()->kind, Outgoing::Kind::close);
}

// The stream ends: every send fails with the reason, those waiting for room too; the
// close stays.
TEST_F(OutboundQueueTest, FailingAllFailsEverySendAndKeepsTheClose) {
  auto response = text("123456789");
  auto waiting = text("abc");
  queue_.add(response);
  queue_.add(waiting);
  queue_.enqueue(std::make_shared<Outgoing>(io_.get_executor(), Outgoing::Kind::close));
  queue_.fail_all("connection failed: reset", false);
  EXPECT_EQ(response->error, "connection failed: reset");
  EXPECT_EQ(waiting->error, "connection failed: reset");
  EXPECT_TRUE(waiting->finished.is_set());
  EXPECT_EQ(queue_.waiting_for_room(), 0u);
  EXPECT_EQ(queue_.queued_bytes(), 0u);
  EXPECT_EQ(queue_.take_next()->kind, Outgoing::Kind::close);
}

// On our own close the latest newest-only messages stay before the close frame: their
// senders went on as if they had been sent.
TEST_F(OutboundQueueTest, OnOurCloseTheNewestStayBeforeTheClose) {
  const auto executor = io_.get_executor();
  auto response = text("r");
  queue_.add(response);
  queue_.add_newest(executor, "status", "s");
  queue_.enqueue(std::make_shared<Outgoing>(executor, Outgoing::Kind::close));
  queue_.fail_all("connection is closed", true);
  EXPECT_EQ(response->error, "connection is closed");
  EXPECT_EQ(queue_.queued_bytes(), 1u);
  EXPECT_EQ(drain(), (std::vector<std::string>{"s", ""}));  // the status, then the close
}

// The pong deadline moves on by what the reader paused since the ping, each pause once.
TEST(PongDeadline, MovesOnByTheReadersPausesSinceThePing) {
  const Clock::time_point due{};
  PongDeadline deadline(due, 10s, 3s);
  EXPECT_EQ(deadline.due(), due + 10s);
  EXPECT_FALSE(deadline.excuse(3s));  // no pause since the ping
  EXPECT_TRUE(deadline.excuse(5s));
  EXPECT_EQ(deadline.due(), due + 12s);
  EXPECT_FALSE(deadline.excuse(5s));  // the same pause again
  EXPECT_TRUE(deadline.excuse(9s));
  EXPECT_EQ(deadline.due(), due + 16s);
}

}  // namespace
