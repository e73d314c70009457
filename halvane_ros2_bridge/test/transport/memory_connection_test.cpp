#include "memory_peer.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/_experimental/test/error.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "halvane_test_support/eventually.hpp"
#include "halvane_test_support/run_bounded.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using namespace std::chrono_literals;
using halvane_ros2_bridge::transport::Connection;
using halvane_ros2_bridge::transport::ConnectionError;
using halvane_ros2_bridge::transport::ConnectionOptions;
using halvane_ros2_bridge::transport::ReceiveStatus;
using halvane_ros2_bridge::transport::client::open_in_memory;
using halvane_test_support::eventually;
using halvane_test_support::require;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);

// No keep-alive and no write deadline unless a test asks: nothing waits on the clock.
ConnectionOptions quiet() {
  ConnectionOptions options;
  options.ping_interval = 0ms;
  options.write_progress_timeout = 0ms;
  return options;
}

// A Beast server on the other end of the in-memory stream.
class MemoryConnection : public ::testing::Test {
 protected:
  asio::awaitable<std::shared_ptr<Connection>> open(ConnectionOptions options = quiet(),
                                                    beast::test::fail_count* failures = nullptr) {
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          auto [ec] = co_await server_.async_accept(tuple);
          accepted_ = !ec;
        },
        asio::detached);
    auto connection = co_await open_in_memory(io_, server_.next_layer(), options, failures);
    const bool accepted = co_await eventually([this] { return accepted_; });
    require(accepted, "the server took the handshake");
    co_return connection;
  }

  asio::awaitable<std::string> server_read() {
    beast::flat_buffer buffer;
    co_await server_.async_read(buffer, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }

  // The server reads on, counting the pings it answers, until the stream ends.
  void serve_reading() {
    server_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings_;
    });
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          for (;;) {
            beast::flat_buffer buffer;
            auto [ec, size] = co_await server_.async_read(buffer, tuple);
            if (ec) break;
            received_.push_back(beast::buffers_to_string(buffer.data()));
          }
        },
        asio::detached);
  }

  template <class Body>
  void run(Body body) {
    halvane_test_support::run_bounded(io_, body(), 20s);
  }

  asio::io_context io_;
  websocket::stream<beast::test::stream> server_{io_};
  bool accepted_ = false;
  int pings_ = 0;
  std::vector<std::string> received_;
};

// The bytes of each frame as they reach the peer: final, text, masked, the length in the
// shortest of its three forms, the payload XORed with the key the header carries.
TEST_F(MemoryConnection, FramesAreMaskedAndTheirLengthTakesItsShortestForm) {
  struct Case {
    std::size_t length;
    std::size_t length_bytes;  // after the second byte
    unsigned char second;      // the mask bit and the length or its marker
  };
  const Case cases[] = {{0, 0, 0x80},           {125, 0, 0x80 | 125},   {126, 2, 0x80 | 126},
                        {65535, 2, 0x80 | 126}, {65536, 8, 0x80 | 127}, {300000, 8, 0x80 | 127}};
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await open();
    for (const Case& c : cases) {
      std::string text(c.length, '\0');
      for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i % 26);
      co_await connection->send_text(text);
      const std::string wire(server_.next_layer().str());
      const std::size_t header = 2 + c.length_bytes + 4;
      require(wire.size() == header + c.length, "one whole frame of " + std::to_string(c.length) + " bytes");
      EXPECT_EQ(static_cast<unsigned char>(wire[0]), 0x81);
      EXPECT_EQ(static_cast<unsigned char>(wire[1]), c.second);
      std::uint64_t length = c.length_bytes == 0 ? (static_cast<unsigned char>(wire[1]) & 0x7F) : 0;
      for (std::size_t i = 0; i < c.length_bytes; ++i) length = length << 8 | static_cast<unsigned char>(wire[2 + i]);
      EXPECT_EQ(length, c.length);
      const char* key = wire.data() + 2 + c.length_bytes;
      std::string unmasked = wire.substr(header);
      for (std::size_t i = 0; i < unmasked.size(); ++i) unmasked[i] ^= key[i % 4];
      EXPECT_EQ(unmasked, text) << c.length << " bytes";
      // And Beast reads it as the same message.
      const std::string read = co_await server_read();
      EXPECT_EQ(read, text);
    }
    serve_reading();
    co_await connection->close();
  });
}

// Whichever operation of the stream fails, the connection ends with a failure that names it
// and leaves nothing behind: every sender and the receiver are told, and the event loop runs
// out of work. Each run fails one operation later, until a run fails none.
TEST(MemoryConnectionFailures, AnyFailedOperationEndsTheConnectionCleanly) {
  const std::string injected = boost::system::error_code(beast::test::error::test_failure).message();
  bool completed = false;
  std::size_t runs = 0;
  for (std::size_t fail_at = 0; fail_at < 200 && !completed; ++fail_at, ++runs) {
    SCOPED_TRACE("failing operation " + std::to_string(fail_at));
    asio::io_context io;
    websocket::stream<beast::test::stream> server(io);
    beast::test::fail_count failures(fail_at);
    std::vector<std::string> failed;  // what() of each failure the client reported
    int succeeded = 0;
    bool server_done = false;

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          auto [accept_ec] = co_await server.async_accept(tuple);
          if (!accept_ec) {
            for (int i = 0; i < 3; ++i) {
              beast::flat_buffer buffer;
              auto [ec, size] = co_await server.async_read(buffer, tuple);
              if (ec) break;
            }
            auto [ec, size] = co_await server.async_write(asio::buffer(std::string_view("answer")), tuple);
            beast::flat_buffer rest;
            std::tie(ec, size) = co_await server.async_read(rest, tuple);  // until our close
          }
          server_done = true;
        },
        asio::detached);

    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::shared_ptr<Connection> connection;
          try {
            connection = co_await open_in_memory(io, server.next_layer(), quiet(), &failures);
          } catch (const ConnectionError& e) {
            failed.emplace_back(e.what());
            server.next_layer().close();
            co_return;
          }
          int sends = 0;
          for (int i = 0; i < 3; ++i) {
            asio::co_spawn(io, connection->send_text(std::string(1000 * (i + 1), 'x')), [&](std::exception_ptr e) {
              ++sends;
              if (!e) return;
              try {
                std::rethrow_exception(e);
              } catch (const ConnectionError& error) {
                failed.emplace_back(error.what());
              }
            });
          }
          try {
            const auto received = co_await connection->receive();
            if (received.status == ReceiveStatus::message && received.message.payload == "answer") ++succeeded;
          } catch (const ConnectionError& e) {
            failed.emplace_back(e.what());
          }
          const bool all_sent = co_await eventually([&] { return sends == 3; });
          require(all_sent, "every sender was told");
          co_await connection->close();
        },
        asio::detached);

    io.run_for(10s);
    EXPECT_TRUE(io.stopped()) << "work left on the event loop";
    EXPECT_TRUE(server_done);
    for (const std::string& text : failed) {
      const bool named = text == "WebSocket handshake failed: " + injected || text == "send failed: " + injected ||
                         text == "connection failed: " + injected;
      EXPECT_TRUE(named) << text;
    }
    completed = failed.empty() && succeeded == 1;
  }
  EXPECT_TRUE(completed) << "no run got through without a failure";
  // The handshake's write and read, reads, and writes: each failed in some run.
  EXPECT_GE(runs, 6u);
}

// A peer that reads answers the pings; one that reads nothing answers none and is given up
// once a pong is ping_timeout late.
TEST_F(MemoryConnection, PingsAreSentAndAPeerThatAnswersNoneIsGivenUp) {
  ConnectionOptions options = quiet();
  options.ping_interval = 20ms;
  options.ping_timeout = 40ms;
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await open(options);
    serve_reading();
    const bool pinged = co_await eventually([&] { return pings_ >= 3; });
    require(pinged, "pings while the peer reads");
    EXPECT_TRUE(connection->is_open());
    co_await connection->close();
  });
}

TEST_F(MemoryConnection, APeerThatAnswersNoPingIsGivenUp) {
  ConnectionOptions options = quiet();
  options.ping_interval = 20ms;
  options.ping_timeout = 40ms;
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await open(options);
    std::string failure;
    try {
      (void)co_await connection->receive();
    } catch (const ConnectionError& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "keepalive ping timeout");
    EXPECT_FALSE(connection->is_open());
  });
}

// Our close: a normal close frame, the peer's reply awaited; sends after it fail.
TEST_F(MemoryConnection, CloseSendsANormalCloseFrameAndAwaitsTheReply) {
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await open();
    std::optional<websocket::close_code> seen;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          beast::flat_buffer buffer;
          auto [ec, size] = co_await server_.async_read(buffer, tuple);
          if (ec == websocket::error::closed) seen = static_cast<websocket::close_code>(server_.reason().code);
        },
        asio::detached);
    co_await connection->close();
    EXPECT_EQ(seen, websocket::close_code::normal);
    EXPECT_FALSE(connection->is_open());
    std::string failure;
    try {
      co_await connection->send_text("late");
    } catch (const ConnectionError& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "connection is closed");
  });
}

// A peer that never replies to our close holds it no longer than close_timeout.
TEST_F(MemoryConnection, ClosingIsBoundedByCloseTimeoutWhenThePeerDoesNotReply) {
  ConnectionOptions options = quiet();
  options.close_timeout = 50ms;
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await open(options);
    co_await connection->close();
    EXPECT_FALSE(connection->is_open());
  });
}

// The peer's close: what was queued before it is still received, then the end, with the
// peer's code and reason; a send then fails.
TEST_F(MemoryConnection, ThePeersCloseComesAfterWhatItSentAndCarriesItsReason) {
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await open();
    co_await server_.async_write(asio::buffer(std::string_view("last words")), asio::use_awaitable);
    const websocket::close_reason going_away(websocket::close_code::going_away, "restarting");
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { co_await server_.async_close(going_away, tuple); }, asio::detached);
    const auto message = co_await connection->receive();
    EXPECT_EQ(message.status, ReceiveStatus::message);
    EXPECT_EQ(message.message.payload, "last words");
    const auto end = co_await connection->receive();
    EXPECT_EQ(end.status, ReceiveStatus::ended);
    const auto frame = connection->peer_close_frame();
    require(frame.has_value(), "the peer's close frame");
    EXPECT_EQ(frame->code, 1001);
    EXPECT_EQ(frame->reason, "restarting");
    std::string failure;
    try {
      co_await connection->send_text("after");
    } catch (const ConnectionError& e) {
      failure = e.what();
    }
    EXPECT_EQ(failure, "connection closed by the peer");
  });
}

}  // namespace
