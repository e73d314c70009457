#include "transport/websocket_connection.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/system/system_error.hpp>

#include "halvane_gateway_sim/gateway.hpp"
#include "halvane_test_support/eventually.hpp"
#include "halvane_test_support/fifo.hpp"
#include "halvane_test_support/run_bounded.hpp"
#include "halvane_test_support/scoped_environment.hpp"
#include "halvane_test_support/throwaway_ca.hpp"
#include "halvane_test_support/tinyproxy.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using halvane_gateway_sim::Gateway;
using halvane_gateway_sim::GatewayOptions;
using halvane_gateway_sim::Session;
using halvane_ros2_bridge::transport::Connection;
using halvane_ros2_bridge::transport::ConnectionError;
using halvane_ros2_bridge::transport::ConnectionOptions;
using halvane_ros2_bridge::transport::LatestMessage;
using halvane_ros2_bridge::transport::open_connection;
using halvane_ros2_bridge::transport::parse_proxy_url;
using halvane_ros2_bridge::transport::Received;
using halvane_ros2_bridge::transport::ReceiveStatus;
using halvane_ros2_bridge::transport::TlsTrustCache;
using halvane_test_support::eventually;
using halvane_test_support::require;
using tcp = asio::ip::tcp;

// what() of the ConnectionError that `operation` ends with; "" when it succeeds.
template <class T>
asio::awaitable<std::string> connection_error(asio::awaitable<T> operation) {
  // Only a ConnectionError is turned into text. Any other exception, such as the system_error of a
  // cancelled operation, passes through to the awaiting coroutine.
  try {
    co_await std::move(operation);
  } catch (const ConnectionError& e) {
    co_return std::string(e.what());
  }
  co_return std::string();
}

// Lets coroutines spawned just before run up to their first wait.
asio::awaitable<void> let_others_run() {
  // Each post puts this coroutine behind the handlers that are already ready, so those run first.
  // Three rounds leave room for a start that takes more than one step; nothing here waits for time
  // or for the network.
  for (int i = 0; i < 3; ++i) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// From here on the Gateway takes nothing more off the socket: the read it already has in
// flight takes a primer, and what the device sends next fills the socket buffers.
asio::awaitable<void> hold_gateway_reads(Connection& connection, Session& session) {
  // Holding comes before the primer, so that no new read follows the one the primer completes.
  // Waiting for the primer at the session proves that this read is used up; otherwise it would
  // still take the beginning of a test's large message.
  session.hold_reading();
  co_await connection.send_text("primer");
  const auto primer = co_await session.next_message(5s);
  require(primer.has_value() && primer->payload == "primer", "the Gateway read the primer");
}

// Port 0 lets the system pick a free port, which the acceptor then reports through
// local_endpoint().
tcp::endpoint loopback_any_port() { return {asio::ip::make_address("127.0.0.1"), 0}; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Shared ground for the tests: one event loop, one gateway on it, and helpers that hand out both
// ends of a connection.
class ConnectionTest : public ::testing::Test {
 protected:
  // No welcome: these tests look at the transport, not at the protocol on top.
  static GatewayOptions quiet_gateway() {
    GatewayOptions options;
    options.welcome_text.reset();
    return options;
  }

  void start_gateway(GatewayOptions options = quiet_gateway()) {
    gateway_ = std::make_unique<Gateway>(io_.get_executor(), std::move(options));
    gateway_->start();
  }

  std::string url(const std::string& device = "robot-1") const { return gateway_->base_url() + "/ws/" + device; }

  template <class Body>
  void run(Body body, std::chrono::milliseconds limit = 20s) {
    // A coroutine lambda reaches its captures through the closure object, not through its own
    // frame. The closure is this function's parameter, so it stays alive until the bounded run has
    // returned.
    halvane_test_support::run_bounded(io_, body(), limit);
  }

  // Both ends of one connection, so a test can act as the device and as the Gateway.
  struct Link {
    std::shared_ptr<Connection> connection;
    std::shared_ptr<Session> session;  // the Gateway's end
  };

  asio::awaitable<Link> connect(ConnectionOptions options = {}, std::string to = {}) {
    // Named first, not a conditional inside the co_await
    // (g++ 12: see docs/gcc12-coroutines.md).
    const std::string target = to.empty() ? url() : to;
    // The two ends are matched by order alone: the session is simply the next one the Gateway
    // reports after the client has opened. Tests therefore open connections through here one after
    // another, never several at once.
    auto connection = co_await open_connection(target, std::move(options));
    auto session = co_await gateway_->next_session(5s);
    require(session != nullptr, "the Gateway saw the connection");
    co_return Link{connection, session};
  }

  // Once the Gateway is gone, nothing of a finished connection may still wait for anything:
  // the event loop runs out of work.
  void expect_nothing_left_behind() {
    // The loop stopped at the end of the earlier run, and without restart() the next run would
    // return at once. run_for comes back early when no work is left, and only then does stopped()
    // hold; a forgotten timer or read would keep it going for the full 5 s.
    gateway_.reset();
    io_.restart();
    io_.run_for(5s);
    EXPECT_TRUE(io_.stopped()) << "work left on the event loop";
  }

  // Declared before the Gateway, so it is destroyed after it: the Gateway was given this context's
  // executor.
  asio::io_context io_;
  std::unique_ptr<Gateway> gateway_;
};

TEST_F(ConnectionTest, SendsAndReceivesWholeMessagesInOrder) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect();
    EXPECT_EQ(session->target(), "/ws/robot-1");
    EXPECT_EQ(session->request_header("Sec-WebSocket-Protocol"), "");
    EXPECT_EQ(session->request_header("Authorization"), "");

    // Lengths at each edge of the frame header's three forms.
    const std::string sent[] = {"{\"type\": \"auth\"}",
                                std::string(300000, 'x'),
                                "three",
                                "",
                                std::string(125, 'a'),
                                std::string(126, 'b'),
                                std::string(65535, 'c'),
                                std::string(65536, 'd'),
                                std::string(7, 'e')};
    for (const auto& text : sent) co_await connection->send_text(text);
    for (const auto& text : sent) {
      auto got = co_await session->next_message(5s);
      require(got.has_value(), "a message at the Gateway");
      EXPECT_EQ(got->payload, text);
      EXPECT_FALSE(got->binary);
    }

    co_await session->send_text("text");
    co_await session->send_binary(std::string("b\0c", 3));
    const Received text = co_await connection->receive();
    EXPECT_EQ(text.status, ReceiveStatus::message);
    EXPECT_EQ(text.message.payload, "text");
    EXPECT_FALSE(text.message.binary);
    const Received binary = co_await connection->receive();
    EXPECT_EQ(binary.status, ReceiveStatus::message);
    EXPECT_EQ(binary.message.payload, std::string("b\0c", 3));
    EXPECT_TRUE(binary.message.binary);
    co_await connection->close();
  });
}

TEST_F(ConnectionTest, ConcurrentSendersLeaveInCallOrderAndWhole) {
  constexpr int senders = 3000;
  // Some large enough to need many writes, so that interleaving would show.
  const auto message_for = [](int i) {
    // The number and the letter both identify the message: 301 is "301:" followed by 40 times "p",
    // since 301 % 26 is 15. Every 300th message, ten in all, has 200000 letters instead, so a
    // short one cutting into it would be seen.
    std::string text = std::to_string(i) + ":";
    text.append(i % 300 == 0 ? 200000 : 40, static_cast<char>('a' + i % 26));
    return text;
  };
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect();
    const auto executor = co_await asio::this_coro::executor;
    int completed = 0;
    int failed = 0;
    // Starts all the senders without waiting for any of them, so they compete for the one writer.
    for (int i = 0; i < senders; ++i) {
      asio::co_spawn(executor, connection->send_text(message_for(i)),
                     [&](std::exception_ptr error) { ++(error ? failed : completed); });
    }
    for (int i = 0; i < senders; ++i) {
      auto got = co_await session->next_message(10s);
      require(got.has_value(), "message " + std::to_string(i) + " at the Gateway");
      if (got->payload != message_for(i)) {
        ADD_FAILURE() << "message " << i << " is out of order or torn";
        // One misplaced message shifts those after it, so the first mismatch is reported and the
        // rest are not.
        break;
      }
    }
    // The last message can reach the Gateway before its sender's completion handler has run, so
    // the count is polled rather than read once.
    EXPECT_TRUE(co_await eventually([&] { return completed + failed == senders; }));
    EXPECT_EQ(failed, 0);
  });
}

TEST_F(ConnectionTest, ExpiredTimedReceiveConsumesNothing) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect();
    const Received nothing = co_await connection->receive_for(100ms);
    EXPECT_EQ(nothing.status, ReceiveStatus::timed_out);

    // Sent only after the timed receive has expired. If that receive were still waiting inside the
    // connection it would swallow "late", and the next one would return "later" instead.
    co_await session->send_text("late");
    co_await session->send_text("later");
    const Received late = co_await connection->receive_for(5s);
    EXPECT_EQ(late.status, ReceiveStatus::message);
    EXPECT_EQ(late.message.payload, "late");
    const Received later = co_await connection->receive();
    EXPECT_EQ(later.message.payload, "later");
  });
}

TEST_F(ConnectionTest, InboundMessagesAreLimitedToOneMebibyte) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    {
      auto [connection, session] = co_await connect();
      // Exactly 1024 * 1024 bytes, the largest size that still passes; the second block sends a
      // single byte more.
      co_await session->send_text(std::string(1048576, 'a'));
      const Received got = co_await connection->receive();
      EXPECT_EQ(got.status, ReceiveStatus::message);
      EXPECT_EQ(got.message.payload.size(), 1048576u);
      co_await connection->close();
    }
    {
      // Uses a connection of its own, because going over the limit ends the connection for good.
      auto [connection, session] = co_await connect();
      co_await session->send_text(std::string(1048577, 'a'));
      // The failure is seen on both sides: the receive ends with the reason as text, and the peer
      // gets a close code that says the same.
      const std::string error = co_await connection_error(connection->receive());
      EXPECT_EQ(error, "inbound message larger than 1048576 bytes");
      EXPECT_FALSE(connection->is_open());
      EXPECT_TRUE(co_await session->wait_ended(5s));
      EXPECT_EQ(session->close_code(), 1009);  // "message too big"
    }
  });
}

TEST_F(ConnectionTest, PeerThatStopsAnsweringPingsIsDropped) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options;
    options.ping_interval = 200ms;
    options.ping_timeout = 500ms;  // room for a loaded machine; a dead peer never answers
    auto [connection, session] = co_await connect(options);

    // Answered pings keep the connection up through several intervals.
    const Received quiet = co_await connection->receive_for(1000ms);
    // The quiet second spans five ping intervals. It is also longer than the 200 + 500 = 700 ms
    // after which a first unanswered ping would have ended the connection, so a timeout here means
    // that the pongs were counted.
    EXPECT_EQ(quiet.status, ReceiveStatus::timed_out);
    EXPECT_TRUE(connection->is_open());

    // A peer that no longer reads never sees the pings either, so no pong comes back although the
    // TCP connection stays up.
    session->stop_reading();
    EXPECT_EQ(co_await connection_error(connection->receive()), "keepalive ping timeout");
    EXPECT_FALSE(connection->is_open());
    // The first cause is kept: later calls report the ping timeout too, not just that the
    // connection is closed.
    EXPECT_EQ(co_await connection_error(connection->send_text("x")), "keepalive ping timeout");
  });
}

TEST_F(ConnectionTest, PongDeadlineHoldsWhileTheWriterIsStuck) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options;
    options.ping_interval = 200ms;
    options.ping_timeout = 500ms;
    auto [connection, session] = co_await connect(options);
    session->stop_reading();

    // Far more than the socket buffers hold: the write never ends, so the ping cannot leave.
    std::optional<std::string> stuck;
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&, connection]() -> asio::awaitable<void> {
          stuck = co_await connection_error(connection->send_text(std::string(32 * 1024 * 1024, 's')));
        },
        asio::detached);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(co_await connection_error(connection->receive()), "keepalive ping timeout");
    // Due after 200 ms, unanswered 500 ms later; the rest is room for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
    EXPECT_TRUE(co_await eventually([&] { return stuck.has_value(); }));
    EXPECT_EQ(stuck, "keepalive ping timeout");
  });
  expect_nothing_left_behind();
}

// The consumer is busy (a long inline command) while messages keep arriving: the reader goes
// on reading, so pongs are seen and a healthy peer stays connected; at the byte bound it
// waits for room, and that time is not the peer's.
TEST_F(ConnectionTest, ConsumerThatFallsBehindKeepsAHealthyPeer) {
  struct Case {
    const char* name;
    int messages;
    std::size_t size;
    std::size_t queue_bytes;
    std::size_t max_size;  // the reader reads on up to the queue's bound and this much more
  };
  const Case cases[] = {
      {"many small messages", 200, 60, ConnectionOptions().inbound_queue_bytes, ConnectionOptions().max_size},
      {"over the byte bound", 200, 100, 1000, 1000},
  };
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ConnectionOptions options;
      options.ping_interval = 100ms;
      options.ping_timeout = 300ms;
      options.inbound_queue_bytes = c.queue_bytes;
      options.max_size = c.max_size;
      auto [connection, session] = co_await connect(options);
      const auto text = [&](int i) { return std::to_string(i) + ":" + std::string(c.size, 'm'); };
      for (int i = 0; i < c.messages; ++i) co_await session->send_text(text(i));

      // Several ping rounds while nothing is taken.
      asio::steady_timer busy(co_await asio::this_coro::executor, 1500ms);
      co_await busy.async_wait(asio::use_awaitable);
      EXPECT_TRUE(connection->is_open());
      for (int i = 0; i < c.messages; ++i) {
        const Received got = co_await connection->receive();
        require(got.status == ReceiveStatus::message, "message " + std::to_string(i));
        EXPECT_EQ(got.message.payload, text(i));
      }
      const Received quiet = co_await connection->receive_for(500ms);
      EXPECT_EQ(quiet.status, ReceiveStatus::timed_out);
      EXPECT_TRUE(connection->is_open());
      co_await connection->close();
    }
  });
  expect_nothing_left_behind();
}

// Behind a write the peer is slow to take: status and frames keep only their latest, at the
// place of the latest call; everything else leaves whole and in call order.
TEST_F(ConnectionTest, NewestOnlyMessagesReplaceTheirUnsentPredecessor) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect();
    // Without this the Gateway would go on taking data, the writer would become idle, and nothing
    // would be left unsent to replace.
    co_await hold_gateway_reads(*connection, *session);
    const auto executor = co_await asio::this_coro::executor;
    // More than the socket buffers take (the Gateway takes at most 16 MiB): with the Gateway's
    // reads held, the writer stays busy until they resume.
    const std::string large(15 * 1024 * 1024, 'L');
    int sent = 0;
    // Counts only sends that ended without an error. Four messages go through here, the large one,
    // A, B and C, which is the number expected at the end.
    const auto send = [&](std::string text) {
      asio::co_spawn(executor, connection->send_text(std::move(text)), [&](std::exception_ptr error) {
        if (!error) ++sent;
      });
    };
    send(large);
    // Lets the spawned send reach the connection before the next call is made. Without these
    // pauses the order in the queue would not be the order written in this test.
    co_await let_others_run();
    send("A");
    co_await let_others_run();
    // Awaited directly although the writer is stuck, so the call has to return without waiting for
    // the write: reading resumes only further down, and the test would otherwise never get there.
    co_await connection->send_newest("status_update", "s1");
    co_await connection->send_newest("frame_data", "f1");
    send("B");
    co_await let_others_run();
    co_await connection->send_newest("status_update", "s2");
    std::vector<LatestMessage> together{{"frame_data", "f2"}, {"status_update", "s3"}};
    co_await connection->send_newest(std::span(together));
    send("C");
    co_await let_others_run();
    session->resume_reading();

    // The queue step by step: A, s1, f1, B; then s2 removes s1 and goes to the end, giving A, f1,
    // B, s2; then f2 and s3 remove f1 and s2, giving A, B, f2, s3; then C.
    const std::vector<std::string> expected = {"A", "B", "f2", "s3", "C"};
    auto first = co_await session->next_message(5s);
    require(first.has_value(), "the large message");
    EXPECT_EQ(first->payload.size(), large.size());
    for (const auto& text : expected) {
      auto got = co_await session->next_message(5s);
      require(got.has_value(), "message " + text);
      EXPECT_EQ(got->payload, text);
    }
    EXPECT_TRUE(co_await eventually([&] { return sent == 4; }));
    // Checks that the replaced s1, f1 and s2 were not merely delayed.
    const auto extra = co_await session->next_message(300ms);
    EXPECT_FALSE(extra.has_value());
  });
}

// A peer that takes nothing for a while: the queue behind the stuck write stays within its
// bound. Status and frames are shed; a response that does not fit waits for room, and the
// responses sent after it wait behind it, even one that would fit. Nothing is lost: once the
// peer reads again, every response leaves whole and in call order.
TEST_F(ConnectionTest, OutboundQueueIsBoundedInBytes) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options;
    options.max_outbound_bytes = 64 * 1024;
    auto [connection, session] = co_await connect(options);
    co_await hold_gateway_reads(*connection, *session);
    const auto executor = co_await asio::this_coro::executor;
    const auto response = [](std::size_t i, std::size_t size) {
      std::string text = std::to_string(i) + ":";
      text.resize(size, 'r');
      return text;
    };
    std::vector<std::string> sent;
    std::vector<std::optional<std::string>> results;
    const auto send = [&](std::string text) {
      const std::size_t slot = results.size();
      results.emplace_back();
      sent.push_back(text);
      asio::co_spawn(
          executor,
          [&, slot, connection, text = std::move(text)]() mutable -> asio::awaitable<void> {
            results[slot] = co_await connection_error(connection->send_text(std::move(text)));
          },
          asio::detached);
    };
    // More than the socket buffers take (the Gateway takes at most 16 MiB): stuck until the
    // Gateway reads again.
    send(std::string(15 * 1024 * 1024, 's'));
    co_await let_others_run();
    for (std::size_t i = 1; i < 50; ++i) send(response(i, 1000));
    co_await let_others_run();

    // 49 kB of responses wait; a status of 10 kB fits, a frame of 20 kB is shed.
    for (int i = 0; i < 100; ++i) co_await connection->send_newest("status_update", std::string(10000, 'u'));
    co_await connection->send_newest("frame_data", std::string(20000, 'f'));

    send(response(50, 10000));  // fits once the status is shed
    send(response(51, 20000));  // does not fit: waits for room
    send(response(52, 10));     // would fit, but waits behind it
    co_await let_others_run();
    co_await connection->send_newest("status_update", "late");  // shed: responses wait for room
    EXPECT_TRUE(connection->is_open());
    EXPECT_TRUE(std::none_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }));

    session->resume_reading();
    for (const std::string& text : sent) {
      auto got = co_await session->next_message(5s);
      require(got.has_value(), "message " + text.substr(0, 8) + " at the Gateway");
      EXPECT_EQ(got->payload.size(), text.size());
      EXPECT_TRUE(got->payload == text) << text.substr(0, 8);
    }
    EXPECT_FALSE((co_await session->next_message(300ms)).has_value());
    EXPECT_TRUE(co_await eventually(
        [&] { return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }); }));
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "") << i;
    EXPECT_TRUE(connection->is_open());
    co_await connection->close();
  });
  expect_nothing_left_behind();
}

// The Gateway stops reading and goes on sending while our consumer waits for room to answer:
// the reader waits for the consumer, so the pong deadline is excused. A peer that then takes
// nothing of what waits to be sent is given up after write_progress_timeout, and the senders
// waiting for room fail with it. With nothing waiting to be sent it stays, however long it
// reads nothing.
TEST_F(ConnectionTest, PeerThatTakesNothingOfWhatWaitsIsGivenUp) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options;
    options.ping_interval = 500ms;
    options.ping_timeout = 500ms;
    options.write_progress_timeout = 300ms;
    options.max_outbound_bytes = 64 * 1024;
    options.inbound_queue_bytes = 1000;
    options.max_size = 16 * 1024;
    auto [connection, session] = co_await connect(options);
    for (int i = 0; i < 20; ++i) co_await session->send_text(std::string(10000, 'c'));
    co_await hold_gateway_reads(*connection, *session);

    // Pings unanswered, the reader stopped at its bound: the consumer's time, not the peer's.
    asio::steady_timer quiet(co_await asio::this_coro::executor, 2000ms);
    co_await quiet.async_wait(asio::use_awaitable);
    EXPECT_TRUE(connection->is_open());

    const auto executor = co_await asio::this_coro::executor;
    std::vector<std::optional<std::string>> results(3);
    const std::string texts[] = {std::string(15 * 1024 * 1024, 's'), std::string(60000, 'a'), std::string(60000, 'b')};
    for (std::size_t i = 0; i < results.size(); ++i) {
      asio::co_spawn(
          executor,
          [&, i, connection]() -> asio::awaitable<void> {
            results[i] = co_await connection_error(connection->send_text(texts[i]));
          },
          asio::detached);
      co_await let_others_run();
    }
    EXPECT_TRUE(co_await eventually(
        [&] { return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); }); }, 10s));
    for (std::size_t i = 0; i < results.size(); ++i) EXPECT_EQ(results[i], "peer has read nothing for 300 ms") << i;
    EXPECT_FALSE(connection->is_open());
    // What was read is still delivered, then the failure.
    int delivered = 0;
    std::string failure;
    for (;;) {
      try {
        const Received got = co_await connection->receive();
        require(got.status == ReceiveStatus::message, "a message or the failure");
        ++delivered;
      } catch (const ConnectionError& e) {
        failure = e.what();
        break;
      }
    }
    EXPECT_GT(delivered, 0);
    EXPECT_EQ(failure, "peer has read nothing for 300 ms");
    session->resume_reading();  // so that the Gateway's end sees the connection gone
  });
  expect_nothing_left_behind();
}

// Pings sit behind data in the stream: past the queue's bound the reader reads on, so that
// they are answered, until one more max_size is held; then it stops, and what lies behind
// waits for the consumer.
TEST_F(ConnectionTest, PingsBehindDataAreAnsweredWhileTheInboundQueueIsFull) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options;
    options.inbound_queue_bytes = 64 * 1024;
    options.max_size = 256 * 1024;
    auto [connection, session] = co_await connect(options);
    const auto text = [](int i) { return std::to_string(i) + ":" + std::string(10000, 'm'); };
    int sent = 0;
    for (; sent < 20; ++sent) co_await session->send_text(text(sent));
    for (int i = 0; i < 10; ++i) co_await session->ping();
    EXPECT_TRUE(co_await eventually([&] { return session->pongs_received() == 10; }));

    // 600 kB: far past the queue's bound and one more message.
    for (; sent < 60; ++sent) co_await session->send_text(text(sent));
    co_await session->ping();
    EXPECT_FALSE(co_await eventually([&] { return session->pongs_received() > 10; }, 300ms));

    for (int i = 0; i < sent; ++i) {
      const Received got = co_await connection->receive();
      require(got.status == ReceiveStatus::message, "message " + std::to_string(i));
      EXPECT_EQ(got.message.payload, text(i));
    }
    EXPECT_TRUE(co_await eventually([&] { return session->pongs_received() == 11; }));
    EXPECT_TRUE(connection->is_open());
    co_await connection->close();
  });
  expect_nothing_left_behind();
}

TEST_F(ConnectionTest, RefusedConnectionFailsWithoutWaitingForTheTimeout) {
  std::uint16_t port = 0;
  {
    // Binding and closing again yields a port that was free a moment ago and has no listener, so
    // connecting to it is refused.
    tcp::acceptor released(io_, loopback_any_port());
    port = released.local_endpoint().port();
  }
  run(
      [&]() -> asio::awaitable<void> {
        ConnectionOptions options;
        options.open_timeout = 60s;  // the test's bound is far shorter
        const std::string error =
            co_await connection_error(open_connection("ws://127.0.0.1:" + std::to_string(port) + "/ws/x", options));
        EXPECT_TRUE(contains(error, "cannot connect to 127.0.0.1:" + std::to_string(port))) << error;
        EXPECT_TRUE(contains(error, "refused")) << error;
      },
      10s);
}

TEST_F(ConnectionTest, OpeningIsBoundedByOpenTimeout) {
  // Listens but never accepts: TCP connects, the WebSocket handshake never completes.
  tcp::acceptor silent(io_, loopback_any_port());
  run(
      [&]() -> asio::awaitable<void> {
        ConnectionOptions options;
        options.open_timeout = 300ms;
        const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws/x";
        EXPECT_EQ(co_await connection_error(open_connection(url, options)),
                  "opening the connection timed out after 300 ms");
      },
      10s);
}

TEST_F(ConnectionTest, CancellationEndsAnOpeningAtOnce) {
  // Under way on a listener that never answers: the WebSocket upgrade, or the TLS handshake.
  tcp::acceptor silent(io_, loopback_any_port());
  // One certificate to load rather than the system's store, whose parsing on the loop would
  // take most of the test's bound on a slow machine.
  const halvane_test_support::ThrowawayCa ca;
  run(
      [&]() -> asio::awaitable<void> {
        for (const std::string scheme : {"ws", "wss"}) {
          SCOPED_TRACE(scheme);
          ConnectionOptions options;
          options.open_timeout = 60s;  // far beyond the test's bound
          options.ca_file = ca.ca_file();
          const std::string url = scheme + "://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/ws/x";
          asio::cancellation_signal cancel;
          std::optional<bool> aborted;
          const auto executor = co_await asio::this_coro::executor;
          asio::co_spawn(
              executor,
              [&]() -> asio::awaitable<void> {
                try {
                  co_await open_connection(url, options);
                  aborted = false;
                } catch (const boost::system::system_error& e) {
                  aborted = e.code() == asio::error::operation_aborted;
                }
              },
              asio::bind_cancellation_slot(cancel.slot(), asio::detached));
          asio::steady_timer pause(executor, 100ms);
          co_await pause.async_wait(asio::use_awaitable);
          cancel.emit(asio::cancellation_type::terminal);
          EXPECT_TRUE(co_await eventually([&] { return aborted.has_value(); }));
          EXPECT_TRUE(*aborted);
        }
      },
      10s);
}

// The path it tried, so that a wrong GATEWAY_URL path shows; never the query, which may hold
// a token.
TEST_F(ConnectionTest, DeclinedHandshakeNamesTheHttpStatusAndThePath) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    EXPECT_EQ(co_await connection_error(open_connection(gateway_->base_url() + "/elsewhere", {})),
              "WebSocket handshake declined: HTTP 404 Not Found for /elsewhere");
    EXPECT_EQ(co_await connection_error(open_connection(gateway_->base_url() + "/api/ws/r1?token=s3cret", {})),
              "WebSocket handshake declined: HTTP 404 Not Found for /api/ws/r1");
    EXPECT_TRUE(contains(co_await connection_error(open_connection("wss://127.0.0.1:1/ws/x?key=s3cret#", {})),
                         "invalid URL: "));
  });
}

TEST_F(ConnectionTest, PermessageDeflateIsOfferedOnlyWhenAskedAndThenUsed) {
  std::string compressible;
  while (compressible.size() < 300000) compressible += "{\"x\": 1.5, \"y\": -2.25, \"status\": \"ok\"}, ";
  start_gateway();  // accepts the offer
  run([&]() -> asio::awaitable<void> {
    for (const bool deflate : {false, true}) {
      SCOPED_TRACE(deflate ? "deflate on" : "deflate off");
      ConnectionOptions options;
      options.permessage_deflate = deflate;
      auto [connection, session] = co_await connect(options);
      // Compared with the flag itself, so one line checks both that the extension is offered when
      // asked for and that it is absent when not.
      EXPECT_EQ(contains(session->request_header("Sec-WebSocket-Extensions"), "permessage-deflate"), deflate);
      EXPECT_EQ(connection->permessage_deflate_active(), deflate);

      // Sent in both directions, so compressing and decompressing are each checked on text long
      // enough for compression to matter.
      co_await connection->send_text(compressible);
      auto got = co_await session->next_message(5s);
      require(got.has_value(), "the message at the Gateway");
      EXPECT_EQ(got->payload, compressible);
      co_await session->send_text(compressible);
      const Received back = co_await connection->receive();
      EXPECT_EQ(back.message.payload, compressible);
      co_await connection->close();
    }
  });
}

// Newest-only messages handed over together with an idle writer: each leaves as its own whole
// frame, in order, the empty one too, with or without compression; the call returns once
// they are written, so the next call finds the writer idle again.
TEST_F(ConnectionTest, NewestMessagesSentTogetherLeaveWholeAndInOrder) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    for (const bool deflate : {false, true}) {
      SCOPED_TRACE(deflate ? "deflate on" : "deflate off");
      ConnectionOptions options;
      options.permessage_deflate = deflate;
      auto [connection, session] = co_await connect(options);
      const std::vector<std::string> texts = {"{\"type\": \"status_update\"}", std::string(200000, 'f'), ""};
      // The second round uses the same keys. If the first call returned before its messages were
      // written, the second would replace them and fewer than the six expected would arrive.
      for (int round = 0; round < 2; ++round) {
        // Built anew in each round, since the call gets a span through which it may change the
        // entries.
        std::vector<LatestMessage> messages{{"status_update", texts[0]}, {"frame_data", texts[1]}, {"other", texts[2]}};
        co_await connection->send_newest(std::span(messages));
      }
      for (int round = 0; round < 2; ++round) {
        for (const std::string& text : texts) {
          auto got = co_await session->next_message(5s);
          require(got.has_value(), "a message at the Gateway");
          EXPECT_EQ(got->payload.size(), text.size());
          EXPECT_EQ(got->payload, text);
        }
      }
      EXPECT_FALSE((co_await session->next_message(300ms)).has_value());
      co_await connection->close();
    }
  });
}

TEST_F(ConnectionTest, CloseSendsANormalCloseFrameAndIsIdempotent) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect();
    co_await connection->close();
    EXPECT_FALSE(connection->is_open());
    EXPECT_TRUE(co_await session->wait_ended(5s));
    EXPECT_EQ(session->close_code(), 1000);

    // After a local close, a repeated close is harmless, a receive reports the end as a status,
    // and only a send is an error.
    co_await connection->close();
    EXPECT_EQ((co_await connection->receive()).status, ReceiveStatus::ended);
    EXPECT_EQ(co_await connection_error(connection->send_text("after")), "connection is closed");
  });
}

TEST_F(ConnectionTest, CloseWakesAPendingReceiveWithEnded) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect();
    co_await session->send_text("first");
    std::optional<ReceiveStatus> first;
    std::optional<ReceiveStatus> second;
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&, connection]() -> asio::awaitable<void> {
          first = (co_await connection->receive()).status;
          second = (co_await connection->receive()).status;
        },
        asio::detached);
    EXPECT_TRUE(co_await eventually([&] { return first.has_value(); }));
    EXPECT_EQ(*first, ReceiveStatus::message);

    co_await connection->close();
    EXPECT_TRUE(co_await eventually([&] { return second.has_value(); }));
    EXPECT_EQ(*second, ReceiveStatus::ended);
  });
}

TEST_F(ConnectionTest, QueuedMessagesComeBeforeThePeersClose) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect();
    co_await session->send_text("a");
    co_await session->send_text("b");
    // The close reaches the client behind both messages, possibly before it has taken either of
    // them.
    co_await session->close();
    EXPECT_EQ((co_await connection->receive()).message.payload, "a");
    EXPECT_EQ((co_await connection->receive()).message.payload, "b");
    // The end is reported only after the queue has been emptied, so a peer may send its last words
    // and close at once.
    EXPECT_EQ((co_await connection->receive()).status, ReceiveStatus::ended);
    EXPECT_FALSE(connection->is_open());
    // The reason names the peer, unlike the "connection is closed" that follows a local close.
    EXPECT_EQ(co_await connection_error(connection->send_text("x")), "connection closed by the peer");
  });
}

TEST_F(ConnectionTest, CloseIsBoundedAndFailsQueuedSendsWhenThePeerStalls) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options;
    options.close_timeout = 300ms;
    auto [connection, session] = co_await connect(options);
    session->stop_reading();

    // Far more than the socket buffers hold: the writer stalls on it.
    std::optional<std::string> stalled;
    std::optional<std::string> queued;
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&, connection]() -> asio::awaitable<void> {
          stalled = co_await connection_error(connection->send_text(std::string(32 * 1024 * 1024, 's')));
        },
        asio::detached);
    asio::co_spawn(
        executor,
        [&, connection]() -> asio::awaitable<void> {
          queued = co_await connection_error(connection->send_text("queued"));
        },
        asio::detached);
    std::optional<std::string> waiting;  // for room
    asio::co_spawn(
        executor,
        [&, connection]() -> asio::awaitable<void> {
          waiting = co_await connection_error(connection->send_text(std::string(options.max_outbound_bytes, 'w')));
        },
        asio::detached);
    co_await let_others_run();

    co_await connection->close();
    EXPECT_TRUE(co_await eventually([&] { return stalled.has_value() && queued.has_value() && waiting.has_value(); }));
    EXPECT_EQ(*queued, "connection is closed");
    EXPECT_EQ(*waiting, "connection is closed");
    EXPECT_NE(*stalled, "");
  });
}

TEST_F(ConnectionTest, CancelledReceiveLeavesTheConnectionUsable) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect();
    asio::cancellation_signal cancel;
    std::optional<bool> aborted;
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&, connection]() -> asio::awaitable<void> {
          try {
            co_await connection->receive();
            aborted = false;
          } catch (const boost::system::system_error& e) {
            aborted = e.code() == asio::error::operation_aborted;
          }
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    // The receive has to be waiting already, so that the cancellation hits it and not a coroutine
    // that has yet to start.
    co_await let_others_run();
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return aborted.has_value(); }));
    EXPECT_TRUE(*aborted);

    // The cancelled receive must neither take this message nor have closed the connection on its
    // way out.
    co_await session->send_text("still here");
    const Received got = co_await connection->receive_for(5s);
    EXPECT_EQ(got.message.payload, "still here");
    EXPECT_TRUE(connection->is_open());
  });
}

// Queued behind the writer or waiting for room: the message leaves the line, and the ones
// behind it keep their order.
TEST_F(ConnectionTest, CancelledSenderTakesBackAMessageNotYetWritten) {
  struct Case {
    const char* name;
    std::size_t max_outbound_bytes;
    std::vector<std::string> ahead;  // queued before the cancelled one
  };
  const Case cases[] = {
      {"queued", ConnectionOptions().max_outbound_bytes, {}},
      {"waiting for room", 1000, {std::string(1000, 'q')}},
  };
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      ConnectionOptions options;
      options.max_outbound_bytes = c.max_outbound_bytes;
      auto [connection, session] = co_await connect(options);
      co_await hold_gateway_reads(*connection, *session);
      const auto executor = co_await asio::this_coro::executor;
      std::vector<std::string> expected{std::string(8 * 1024 * 1024, 'L')};  // more than the socket buffers take
      expected.insert(expected.end(), c.ahead.begin(), c.ahead.end());
      std::vector<std::optional<std::string>> errors;
      const auto send = [&](std::string text) {
        const std::size_t slot = errors.size();
        errors.emplace_back();
        asio::co_spawn(
            executor,
            [&, slot, connection, text = std::move(text)]() mutable -> asio::awaitable<void> {
              errors[slot] = co_await connection_error(connection->send_text(std::move(text)));
            },
            asio::detached);
      };
      for (const std::string& text : expected) send(text);
      co_await let_others_run();
      asio::cancellation_signal cancel;
      std::optional<bool> aborted;
      asio::co_spawn(
          executor,
          [&, connection]() -> asio::awaitable<void> {
            try {
              co_await connection->send_text("taken back");
              aborted = false;
            } catch (const boost::system::system_error& e) {
              aborted = e.code() == asio::error::operation_aborted;
            }
          },
          asio::bind_cancellation_slot(cancel.slot(), asio::detached));
      co_await let_others_run();
      send("behind");
      expected.push_back("behind");
      co_await let_others_run();
      cancel.emit(asio::cancellation_type::terminal);
      session->resume_reading();
      co_await connection->send_text("after");
      expected.push_back("after");

      EXPECT_TRUE(aborted.value_or(false));
      for (const std::string& text : expected) {
        auto got = co_await session->next_message(5s);
        require(got.has_value(), "a message at the Gateway");
        EXPECT_EQ(got->payload.size(), text.size());
        EXPECT_TRUE(got->payload == text) << text.substr(0, 10);
      }
      EXPECT_TRUE(co_await eventually(
          [&] { return std::all_of(errors.begin(), errors.end(), [](const auto& e) { return e.has_value(); }); }));
      for (const auto& error : errors) EXPECT_EQ(error, "");
      EXPECT_TRUE(connection->is_open());
      co_await connection->close();
    }
  });
}

TEST_F(ConnectionTest, DroppingTheLastHandleClosesTheConnection) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect();
    // The session belongs to the Gateway's side, so this drops the client's only handle. The peer
    // must still see a normal close with code 1000, not just a broken connection.
    connection.reset();
    EXPECT_TRUE(co_await session->wait_ended(5s));
    EXPECT_EQ(session->close_code(), 1000);
  });
}

TEST_F(ConnectionTest, CloseCalledByACancelledCoroutineStillCloses) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect();
    asio::cancellation_signal cancel;
    bool unwound = false;
    // Not `co_spawn(co_await ..., [connection]...)`
    // (g++ 12: see docs/gcc12-coroutines.md).
    const auto executor = co_await asio::this_coro::executor;
    asio::co_spawn(
        executor,
        [&, connection]() -> asio::awaitable<void> {
          // Sets the flag however the coroutine ends, including through the exception that the
          // co_await on close() throws.
          struct Unwound {
            bool& flag;
            ~Unwound() { flag = true; }
          } unwound_guard{unwound};
          // C++ does not allow co_await inside a catch block, so the handler only notes the
          // cancellation and the close is called after it.
          bool cancelled = false;
          try {
            co_await connection->receive();
          } catch (const boost::system::system_error&) {
            cancelled = true;
          }
          // Cancelled: this co_await throws at once, yet the close has begun.
          if (cancelled) co_await connection->close();
        },
        asio::bind_cancellation_slot(cancel.slot(), asio::detached));
    co_await let_others_run();
    cancel.emit(asio::cancellation_type::terminal);
    EXPECT_TRUE(co_await eventually([&] { return unwound; }));
    // The coroutine that called close() is gone by now; the close has to go on without anyone
    // waiting for it.
    EXPECT_FALSE(connection->is_open());
    EXPECT_TRUE(co_await session->wait_ended(5s));
    EXPECT_EQ(session->close_code(), 1000);
  });
}

class TlsConnectionTest : public ConnectionTest {
 protected:
  // `client_ca`: the Gateway requires a client certificate that this CA file's CA issued.
  void start_tls_gateway(const halvane_test_support::CertificateFiles& files, const std::string& client_ca = {}) {
    GatewayOptions options = quiet_gateway();
    options.tls = halvane_gateway_sim::TlsFiles{files.certificate_chain, files.private_key};
    options.client_ca = client_ca;
    start_gateway(std::move(options));
  }
  std::string tls_url(const std::string& host) const {
    return "wss://" + host + ":" + std::to_string(gateway_->port()) + "/ws/robot-1";
  }

  // Why a connection to localhost with `options` failed; "" when it opened (it is closed again).
  asio::awaitable<std::string> opening_error(const ConnectionOptions& options) {
    std::shared_ptr<Connection> connection;
    try {
      connection = co_await open_connection(tls_url("localhost"), options);
    } catch (const ConnectionError& e) {
      co_return std::string(e.what());
    }
    // Closing stays outside the try block, so a failure to close is not mistaken for a failure to
    // open.
    co_await connection->close();
    co_return std::string();
  }

  // New for each test. Its directory also takes the bundles that tests write themselves, and they
  // are deleted along with it.
  halvane_test_support::ThrowawayCa ca_;
};

TEST_F(TlsConnectionTest, ConnectsWithTheConfiguredCaAndSendsTheServerName) {
  start_tls_gateway(ca_.issue_localhost());
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options;
    options.ca_file = ca_.ca_file();
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(host);
      auto [connection, session] = co_await connect(options, tls_url(host));
      EXPECT_EQ(session->tls_server_name(), host == "localhost" ? "localhost" : "");  // no SNI for addresses
      co_await connection->send_text("over tls");
      auto got = co_await session->next_message(5s);
      require(got.has_value(), "the message at the Gateway");
      EXPECT_EQ(got->payload, "over tls");
      co_await session->send_text("back");
      EXPECT_EQ((co_await connection->receive()).message.payload, "back");
      co_await connection->close();
    }
  });
}

TEST_F(TlsConnectionTest, UntrustedCertificateFailsBeforeAnythingIsSent) {
  start_tls_gateway(ca_.issue_localhost());
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions system_store;  // does not hold the throwaway CA
    const std::string error = co_await connection_error(open_connection(tls_url("localhost"), system_store));
    EXPECT_TRUE(contains(error, "TLS handshake failed: certificate verify failed")) << error;

    ConnectionOptions missing_file;
    missing_file.ca_file = "/nonexistent/ca.pem";
    EXPECT_TRUE(contains(co_await connection_error(open_connection(tls_url("localhost"), missing_file)),
                         "cannot load CA certificates from /nonexistent/ca.pem"));

    // Neither attempt may reach the point where the Gateway has a session: the wait ends empty and
    // the counter is still zero.
    EXPECT_EQ(co_await gateway_->next_session(300ms), nullptr);
    EXPECT_EQ(gateway_->sessions_accepted(), 0u);
  });
}

TEST_F(TlsConnectionTest, CertificateForAnotherHostFails) {
  // The certificate comes from the trusted CA but names another host, so only the name check can
  // refuse it.
  start_tls_gateway(ca_.issue("other.invalid", {"DNS:other.invalid"}));
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options;
    options.ca_file = ca_.ca_file();
    for (const std::string host : {"localhost", "127.0.0.1"}) {
      SCOPED_TRACE(host);
      const std::string error = co_await connection_error(open_connection(tls_url(host), options));
      // The same text is expected for a host name and for an address.
      EXPECT_TRUE(contains(error, "certificate verify failed: hostname mismatch")) << error;
    }
    EXPECT_EQ(gateway_->sessions_accepted(), 0u);
  });
}

// The certificates of `pem_files`, in that order, written beside `to` and renamed over it, as
// a package update replaces a file.
void write_bundle(const std::filesystem::path& to, std::initializer_list<std::string> pem_files) {
  const std::filesystem::path written = to.string() + ".new";
  {
    std::ofstream out(written, std::ios::binary | std::ios::trunc);
    for (const std::string& file : pem_files) out << std::ifstream(file, std::ios::binary).rdbuf();
  }
  // The written file is closed by the end of the block above, so the rename puts complete contents
  // in place. It replaces the directory entry in one step, which works because both paths are in
  // the same directory.
  std::filesystem::rename(written, to);
}

// The certificate of `pem_file` written over `to` where it stands, as an editor or `cp` would.
// Its time then moves on by a second: file times tick more coarsely than this test runs.
void rewrite_in_place(const std::filesystem::path& to, const std::string& pem_file) {
  // Read before the file is truncated, so the new time is counted from the old one and is certain
  // to differ from it.
  const auto written_before = std::filesystem::last_write_time(to);
  std::ofstream(to, std::ios::binary | std::ios::trunc) << std::ifstream(pem_file, std::ios::binary).rdbuf();
  std::filesystem::last_write_time(to, written_before + std::chrono::seconds(1));
}

// Gives the rename the same signature as rewrite_in_place, so that both fit one table of function
// pointers.
void rename_over(const std::filesystem::path& to, const std::string& pem_file) { write_bundle(to, {pem_file}); }

// Copies of two PEM files made one size with trailing newlines, which PEM readers skip.
std::pair<std::string, std::string> of_one_size(const std::string& first, const std::string& second,
                                                const std::filesystem::path& directory) {
  const auto read = [](const std::string& path) {
    std::ostringstream text;
    text << std::ifstream(path, std::ios::binary).rdbuf();
    return text.str();
  };
  std::string a = read(first), b = read(second);
  a.resize(std::max(a.size(), b.size()), '\n');
  b.resize(a.size(), '\n');
  const std::string a_path = (directory / "first-padded.pem").string(),
                    b_path = (directory / "second-padded.pem").string();
  std::ofstream(a_path, std::ios::binary) << a;
  std::ofstream(b_path, std::ios::binary) << b;
  return {a_path, b_path};
}

TEST_F(TlsConnectionTest, CaCertificatesAreKeptBetweenConnectionsUntilTheirFileChanges) {
  start_tls_gateway(ca_.issue_localhost());
  const halvane_test_support::ThrowawayCa another;
  // Placed in the CA's temporary directory, so it needs no cleanup of its own.
  const std::filesystem::path trusted = std::filesystem::path(ca_.ca_file()).parent_path() / "trusted.pem";
  write_bundle(trusted, {ca_.ca_file()});
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options;
    options.ca_file = trusted.string();
    options.tls_trust = std::make_shared<TlsTrustCache>();

    EXPECT_EQ(co_await opening_error(options), "");
    // Only the address is kept, to see whether the cache still holds the same object. After the
    // next connection an equal address means that nothing was loaded again.
    const void* loaded = options.tls_trust->held.get();
    EXPECT_NE(loaded, nullptr);
    EXPECT_EQ(co_await opening_error(options), "");
    EXPECT_EQ(options.tls_trust->held.get(), loaded) << "loaded again though nothing changed";

    // Trusting another CA now: a kept context would still trust the old one. The two files
    // are of one size, so a rewrite in place shows only in the file's times.
    const auto [ours, theirs] = of_one_size(ca_.ca_file(), another.ca_file(), trusted.parent_path());
    using Replace = void (*)(const std::filesystem::path&, const std::string&);
    const std::pair<const char*, Replace> replacements[] = {{"renamed over", &rename_over},
                                                            {"rewritten in place", &rewrite_in_place}};
    for (const auto& [how, replace] : replacements) {
      SCOPED_TRACE(how);
      // Both directions are needed: refusing the server shows that the old CA was dropped, and
      // accepting it again after the switch back shows that the refusal was not kept either.
      replace(trusted, theirs);
      const std::string refused = co_await opening_error(options);
      EXPECT_TRUE(contains(refused, "certificate verify failed")) << refused;
      replace(trusted, ours);
      EXPECT_EQ(co_await opening_error(options), "");
    }

    // A file that cannot be loaded fails as before, and a later good one is loaded.
    std::filesystem::remove(trusted);
    // The file is gone while the cache has held a good copy, and the opening must fail all the
    // same.
    EXPECT_TRUE(contains(co_await opening_error(options), "cannot load CA certificates from"));
    write_bundle(trusted, {ca_.ca_file()});
    EXPECT_EQ(co_await opening_error(options), "");
  });
}

// The name OpenSSL's directory lookup gives the CA's certificate: the hash of its subject.
std::string hashed_name(const std::string& pem_file) {
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(pem_file.c_str(), "r"), &BIO_free);
  const std::unique_ptr<X509, decltype(&X509_free)> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr),
                                                                &X509_free);
  require(certificate != nullptr, "the CA's certificate reads");
  char name[16];
  std::snprintf(name, sizeof name, "%08lx.0",
                X509_NAME_hash_ex(X509_get_subject_name(certificate.get()), nullptr, nullptr, nullptr));
  return name;
}

// The system's store as OpenSSL finds it, through the variables that name its bundle and its
// directory: the bundle read wherever the certificate sits in it, and read again when it
// changes.
TEST_F(TlsConnectionTest, SystemStoreBundleIsReadWhereTheCertificateSitsAndAgainWhenItChanges) {
  const halvane_test_support::ThrowawayCa another;
  const halvane_test_support::ThrowawayCa third;
  const std::filesystem::path directory = std::filesystem::path(ca_.ca_file()).parent_path();
  const std::filesystem::path bundle = directory / "bundle.pem";
  const std::filesystem::path no_certificates = directory / "empty";
  // An empty directory keeps the machine's own certificate directory out of the test, so trust can
  // come from the bundle alone.
  std::filesystem::create_directory(no_certificates);
  // A block of another kind among the certificates is passed over.
  const std::filesystem::path other_block = directory / "other-block.pem";
  std::ofstream(other_block) << "-----BEGIN UNRELATED BLOCK-----\nAAAA\n-----END UNRELATED BLOCK-----\n";
  // The CA that matters stands last, behind another CA, a foreign block and a third CA, so reading
  // must not stop at any of them.
  write_bundle(bundle, {another.ca_file(), other_block.string(), third.ca_file(), ca_.ca_file()});
  // Set before the first connection and kept in scope through the whole run, since each opening
  // may look at the store again.
  const halvane_test_support::ScopedEnvironment environment(
      {{"SSL_CERT_FILE", bundle.string()}, {"SSL_CERT_DIR", no_certificates.string()}});
  start_tls_gateway(ca_.issue_localhost());
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options;
    options.tls_trust = std::make_shared<TlsTrustCache>();
    EXPECT_EQ(co_await opening_error(options), "");
    const void* loaded = options.tls_trust->held.get();
    EXPECT_EQ(co_await opening_error(options), "");
    EXPECT_EQ(options.tls_trust->held.get(), loaded) << "loaded again though nothing changed";
    // Without the test's own CA the same server has to be refused, although the cache was filled
    // from the earlier bundle.
    write_bundle(bundle, {another.ca_file(), third.ca_file()});
    const std::string refused = co_await opening_error(options);
    EXPECT_TRUE(contains(refused, "certificate verify failed")) << refused;
    // The CA returns in first place, where it was last before, so its position in the bundle must
    // not matter.
    write_bundle(bundle, {ca_.ca_file(), another.ca_file()});
    EXPECT_EQ(co_await opening_error(options), "");
  });
}

// A bundle that SSL_CERT_FILE names is read as OpenSSL reads one: a certificate block it
// cannot read leaves the whole file out, the good certificates before it too.
TEST_F(TlsConnectionTest, ANamedBundleWithABrokenCertificateAddsNothing) {
  const std::filesystem::path directory = std::filesystem::path(ca_.ca_file()).parent_path();
  const std::filesystem::path bundle = directory / "broken-bundle.pem";
  const std::filesystem::path broken = directory / "broken.pem";
  const std::filesystem::path no_certificates = directory / "empty";
  std::filesystem::create_directory(no_certificates);
  std::ofstream(broken) << "-----BEGIN CERTIFICATE-----\nnot a certificate\n-----END CERTIFICATE-----\n";
  write_bundle(bundle, {ca_.ca_file(), broken.string()});
  const halvane_test_support::ScopedEnvironment environment(
      {{"SSL_CERT_FILE", bundle.string()}, {"SSL_CERT_DIR", no_certificates.string()}});
  start_tls_gateway(ca_.issue_localhost());
  run([&]() -> asio::awaitable<void> {
    const std::string refused = co_await opening_error(ConnectionOptions{});
    EXPECT_TRUE(contains(refused, "certificate verify failed")) << refused;
  });
}

TEST_F(TlsConnectionTest, SystemStoreDirectoryIsReadByTheHashOfTheSubject) {
  const std::filesystem::path directory = std::filesystem::path(ca_.ca_file()).parent_path() / "hashed";
  std::filesystem::create_directory(directory);
  write_bundle(directory / hashed_name(ca_.ca_file()), {ca_.ca_file()});
  const halvane_test_support::ScopedEnvironment environment(
      {{"SSL_CERT_FILE", (directory / "no-bundle.pem").string()}, {"SSL_CERT_DIR", directory.string()}});
  start_tls_gateway(ca_.issue_localhost());
  run([&]() -> asio::awaitable<void> { EXPECT_EQ(co_await opening_error(ConnectionOptions{}), ""); });
}

// -- client certificates ------------------------------------------------------------------

ConnectionOptions with_client_certificate(const std::string& ca_file,
                                          const halvane_test_support::CertificateFiles& client) {
  ConnectionOptions options;
  options.ca_file = ca_file;
  options.client_certificate_file = client.certificate_chain;
  options.client_key_file = client.private_key;
  return options;
}

// A Gateway that requires a client certificate takes one of its CA's, and says which it
// refused; a bridge with none configured is told to configure one.
TEST_F(TlsConnectionTest, AGatewayThatRequiresAClientCertificateGetsOneOrSaysWhy) {
  halvane_test_support::ThrowawayCa another;
  start_tls_gateway(ca_.issue_localhost(), ca_.ca_file());
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] =
        co_await connect(with_client_certificate(ca_.ca_file(), ca_.issue_client("robot-1")), tls_url("localhost"));
    co_await connection->send_text("shown");
    const auto got = co_await session->next_message(5s);
    EXPECT_TRUE(got && got->payload == "shown");
    co_await connection->close();

    ConnectionOptions none;
    none.ca_file = ca_.ca_file();
    const std::string required = co_await opening_error(none);
    EXPECT_TRUE(contains(required,
                         "the Gateway requires a client certificate: set GATEWAY_CLIENT_CERT and "
                         "GATEWAY_CLIENT_KEY (tlsv13 alert certificate required)"))
        << required;
    const std::string unknown =
        co_await opening_error(with_client_certificate(ca_.ca_file(), another.issue_client("stranger")));
    EXPECT_TRUE(contains(unknown, "the Gateway refused the client certificate (tlsv1 alert unknown ca)")) << unknown;
    const std::string expired = co_await opening_error(with_client_certificate(
        ca_.ca_file(), ca_.issue_client("lapsed", halvane_test_support::ThrowawayCa::Validity::expired)));
    EXPECT_TRUE(contains(expired, "the Gateway refused the client certificate (sslv3 alert certificate expired)"))
        << expired;
    EXPECT_EQ(gateway_->sessions_accepted(), 1u);
  });
}

// The kept context holds the client certificate: another one, or none, is not served from it,
// and a key that can no longer be read fails the attempt, naming it.
TEST_F(TlsConnectionTest, KeptContextsAreThoseOfTheirClientCertificate) {
  start_tls_gateway(ca_.issue_localhost(), ca_.ca_file());
  const auto first = ca_.issue_client("robot-1");
  const auto second = ca_.issue_client("robot-2");
  run([&]() -> asio::awaitable<void> {
    const auto trust = std::make_shared<TlsTrustCache>();
    ConnectionOptions options = with_client_certificate(ca_.ca_file(), first);
    options.tls_trust = trust;
    EXPECT_EQ(co_await opening_error(options), "");
    const void* loaded = trust->held.get();
    EXPECT_EQ(co_await opening_error(options), "");
    EXPECT_EQ(trust->held.get(), loaded) << "loaded again though nothing changed";

    ConnectionOptions other = with_client_certificate(ca_.ca_file(), second);
    other.tls_trust = trust;
    EXPECT_EQ(co_await opening_error(other), "");
    EXPECT_NE(trust->held.get(), loaded);

    ConnectionOptions none;
    none.ca_file = ca_.ca_file();
    none.tls_trust = trust;
    EXPECT_TRUE(contains(co_await opening_error(none), "the Gateway requires a client certificate"));

    std::filesystem::remove(second.private_key);
    EXPECT_EQ(co_await opening_error(other), "cannot load the client certificate: " + second.private_key +
                                                 " cannot be read: No such file or directory");
  });
}

// SSL_CERT_FILE naming a FIFO: opened as OpenSSL opens a bundle, it would wait for a writer,
// and the event loop with it.
TEST_F(TlsConnectionTest, ASystemBundleThatIsNoRegularFileFailsTheAttemptAtOnce) {
  const halvane_test_support::Fifo fifo;
  const std::filesystem::path empty_directory = std::filesystem::path(ca_.ca_file()).parent_path() / "empty";
  std::filesystem::create_directory(empty_directory);
  const halvane_test_support::ScopedEnvironment environment(
      {{"SSL_CERT_FILE", fifo.path()}, {"SSL_CERT_DIR", empty_directory.string()}});
  std::string error;
  const bool returned = fifo.returns_within(
      [&] {
        error = halvane_test_support::run_bounded(
            connection_error(open_connection("wss://127.0.0.1:1/ws/robot-1", ConnectionOptions{})), 30s);
      },
      5s);
  EXPECT_TRUE(returned) << "the attempt waited on the FIFO";
  EXPECT_EQ(error, "cannot load the system's CA certificates: " + fifo.path() + " is not a regular file");
}

// -- through an HTTP proxy: Debian's tinyproxy on 127.0.0.1 ---------------------------------

ConnectionOptions through(const halvane_test_support::Tinyproxy& proxy, const std::string& user_information = {}) {
  ConnectionOptions options;
  options.proxy = parse_proxy_url(proxy.url(user_information));
  return options;
}

using halvane_test_support::Tinyproxy;

TEST_F(ConnectionTest, AWebSocketGoesThroughTheProxysTunnel) {
  SKIP_WITHOUT_TINYPROXY();
  start_gateway();
  const Tinyproxy proxy({});
  run([&]() -> asio::awaitable<void> {
    auto [connection, session] = co_await connect(through(proxy));
    co_await connection->send_text("through the tunnel");
    const auto got = co_await session->next_message(5s);
    EXPECT_TRUE(got && got->payload == "through the tunnel");
    co_await session->send_text("and back");
    EXPECT_EQ((co_await connection->receive()).message.payload, "and back");
    co_await connection->close();
  });
  EXPECT_EQ(proxy.tunnels_to("127.0.0.1:" + std::to_string(gateway_->port())), 1u) << proxy.log();
}

// TLS runs with the Gateway inside the tunnel: the server name and the certificate's check
// are the Gateway's ("localhost", which its certificate alone names), never the proxy's
// (127.0.0.1). The proxy wants a login, whose password comes percent-encoded (tinyproxy
// takes only letters, digits and "-_." in one, so an escape of "-").
TEST_F(TlsConnectionTest, TlsRunsInsideTheProxysTunnelAgainstTheGatewaysName) {
  SKIP_WITHOUT_TINYPROXY();
  start_tls_gateway(ca_.issue("localhost", {"DNS:localhost"}));
  const Tinyproxy proxy(
      {.user_and_password = std::pair<std::string, std::string>("robot", "pass-word"), .connect_ports = {}});
  run([&]() -> asio::awaitable<void> {
    ConnectionOptions options = through(proxy, "robot:pass%2Dword");
    options.ca_file = ca_.ca_file();
    auto [connection, session] = co_await connect(options, tls_url("localhost"));
    EXPECT_EQ(session->tls_server_name(), "localhost");
    co_await connection->send_text("over tls, through the tunnel");
    const auto got = co_await session->next_message(5s);
    EXPECT_TRUE(got && got->payload == "over tls, through the tunnel");
    co_await connection->close();

    ConnectionOptions system_store = through(proxy, "robot:pass%2Dword");  // does not hold the throwaway CA
    const std::string untrusted = co_await connection_error(open_connection(tls_url("localhost"), system_store));
    EXPECT_TRUE(contains(untrusted, "TLS handshake failed: certificate verify failed")) << untrusted;
  });
  EXPECT_EQ(proxy.tunnels_to("localhost:" + std::to_string(gateway_->port())), 2u) << proxy.log();
}

// What a proxy that refuses says, its status line as it sent it, and nothing of the
// password; the Gateway sees nothing.
TEST_F(ConnectionTest, ARefusedTunnelFailsWithTheProxysStatusLine) {
  SKIP_WITHOUT_TINYPROXY();
  start_gateway();
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor released(io_, loopback_any_port());
    closed_port = released.local_endpoint().port();
  }
  const Tinyproxy proxy({.user_and_password = std::pair<std::string, std::string>("robot", "s3cret-pass"),
                         .connect_ports = {gateway_->port(), closed_port}});
  const std::string gateway = "ws://127.0.0.1:" + std::to_string(gateway_->port()) + "/ws/robot-1";
  const struct {
    const char* user_information;
    std::string url;
    const char* error;
  } cases[] = {
      {"", gateway,
       "proxy refused the tunnel: HTTP/1.0 407 Proxy Authentication Required (the proxy wants a user and password: "
       "http://user:password@host:port)"},
      {"robot:wrong-pass", gateway,
       "proxy refused the tunnel: HTTP/1.0 401 Unauthorized (check the user and password in the proxy's URL)"},
      {"robot:s3cret-pass", "ws://127.0.0.1:" + std::to_string(gateway_->port() == 1 ? 2 : 1) + "/ws/robot-1",
       "proxy refused the tunnel: HTTP/1.1 403 Access violation"},
      {"robot:s3cret-pass", "ws://127.0.0.1:" + std::to_string(closed_port) + "/ws/robot-1",
       "proxy refused the tunnel: HTTP/1.1 500 Unable to connect"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.error);
      EXPECT_EQ(co_await connection_error(open_connection(c.url, through(proxy, c.user_information))), c.error);
    }
  });
  EXPECT_EQ(gateway_->sessions_accepted(), 0u);
}

// A proxy that cannot be reached is named; one that takes the request and never answers is
// bounded by the open deadline.
TEST_F(ConnectionTest, TheProxyIsNamedAndItsTunnelIsUnderTheOpenDeadline) {
  std::uint16_t closed_port = 0;
  {
    tcp::acceptor released(io_, loopback_any_port());
    closed_port = released.local_endpoint().port();
  }
  tcp::acceptor silent(io_, loopback_any_port());
  run(
      [&]() -> asio::awaitable<void> {
        ConnectionOptions unreachable;
        unreachable.proxy = parse_proxy_url("http://127.0.0.1:" + std::to_string(closed_port));
        const std::string refused = co_await connection_error(open_connection("ws://gw.invalid/ws/x", unreachable));
        EXPECT_TRUE(contains(refused, "cannot connect to proxy 127.0.0.1:" + std::to_string(closed_port) + ": "))
            << refused;

        ConnectionOptions mute;
        mute.proxy = parse_proxy_url("http://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
        mute.open_timeout = 300ms;
        EXPECT_EQ(co_await connection_error(open_connection("wss://gw.invalid/ws/x", mute)),
                  "opening the connection timed out after 300 ms");
      },
      10s);
}

// A proxy of the test's own, on a plain socket: what the bridge asks it, and an answer
// whose header does not end.
TEST_F(ConnectionTest, TheConnectRequestIsWholeAndTheAnswerIsReadOnlyToItsBound) {
  tcp::acceptor listener(io_, loopback_any_port());
  std::string request;
  asio::co_spawn(
      io_,
      [&]() -> asio::awaitable<void> {
        tcp::socket peer = co_await listener.async_accept(asio::use_awaitable);
        asio::streambuf in;
        const std::size_t size = co_await asio::async_read_until(peer, in, "\r\n\r\n", asio::use_awaitable);
        request.assign(asio::buffers_begin(in.data()),
                       asio::buffers_begin(in.data()) + static_cast<std::ptrdiff_t>(size));
        const std::string endless = "HTTP/1.1 200 Connection established\r\nX-Filler: " + std::string(16 * 1024, 'a');
        co_await asio::async_write(peer, asio::buffer(endless), asio::use_awaitable);
        asio::steady_timer hold(peer.get_executor(), 5s);
        co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  run(
      [&]() -> asio::awaitable<void> {
        ConnectionOptions options;
        options.proxy =
            parse_proxy_url("http://robot:pass%20word@127.0.0.1:" + std::to_string(listener.local_endpoint().port()));
        EXPECT_EQ(co_await connection_error(open_connection("wss://gw.example.com/ws/robot-1", options)),
                  "the proxy's answer to CONNECT has a header over 8192 bytes");
      },
      10s);
  EXPECT_EQ(request,
            "CONNECT gw.example.com:443 HTTP/1.1\r\nHost: gw.example.com:443\r\n"
            "Proxy-Authorization: Basic cm9ib3Q6cGFzcyB3b3Jk\r\n\r\n");
}

}  // namespace
