// What the client's two write paths rely on in Beast (impl/write.hpp): frames written by hand
// through next_layer() of a live websocket::stream, between and beside Beast's own writes,
// reach the peer whole and in order, and the stream goes on working.
#include "memory_peer.hpp"

#include <chrono>
#include <cstdint>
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
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>

#include "halvane_test_support/eventually.hpp"
#include "halvane_test_support/run_bounded.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace detail = halvane_ros2_bridge::transport::detail;
using namespace std::chrono_literals;
using halvane_ros2_bridge::transport::client::MemoryClientStream;
using halvane_test_support::eventually;
using halvane_test_support::require;

constexpr auto tuple = asio::as_tuple(asio::use_awaitable);
const websocket::ping_data no_payload;

// Client and server over the in-memory stream, the handshake done.
class BeastInvariant : public ::testing::Test {
 protected:
  asio::awaitable<void> connect(bool deflate) {
    websocket::permessage_deflate options;
    options.client_enable = deflate;
    options.server_enable = deflate;
    client_.set_option(options);
    server_.set_option(options);
    client_.auto_fragment(false);
    beast::get_lowest_layer(client_).connect(server_.next_layer());
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          auto [ec] = co_await server_.async_accept(tuple);
          accepted_ = !ec;
        },
        asio::detached);
    co_await client_.async_handshake("memory", "/", asio::use_awaitable);
    const bool accepted = co_await eventually([this] { return accepted_; });
    require(accepted, "the server took the handshake");
  }

  // One text frame built as the client's writer builds it, written through the gate.
  asio::awaitable<void> write_by_hand(std::string text) {
    detail::FrameHeader header;
    std::vector<asio::const_buffer> buffers;
    detail::text_frame(header, text, 0x1234abcdu, [&](asio::const_buffer b) { buffers.push_back(b); });
    co_await client_.next_layer().async_write_some(buffers, asio::use_awaitable);
  }

  asio::awaitable<std::string> server_read() {
    beast::flat_buffer buffer;
    co_await server_.async_read(buffer, asio::use_awaitable);
    co_return beast::buffers_to_string(buffer.data());
  }

  template <class Body>
  void run(Body body) {
    halvane_test_support::run_bounded(io_, body(), 20s);
  }

  asio::io_context io_;
  MemoryClientStream client_{io_};
  websocket::stream<beast::test::stream> server_{io_};
  bool accepted_ = false;
};

// Beast keeps no write-side state from one whole message to the next: a frame of ours after
// Beast's message (and its ping) starts a message of its own, and Beast's after ours too.
TEST_F(BeastInvariant, HandBuiltFramesAndBeastsMessagesAlternateCleanly) {
  run([&]() -> asio::awaitable<void> {
    co_await connect(false);
    client_.text(true);
    co_await client_.async_write(asio::buffer(std::string_view("beast 1")), asio::use_awaitable);
    co_await write_by_hand("ours 1");
    co_await client_.async_ping(no_payload, asio::use_awaitable);
    co_await write_by_hand(std::string(70000, 'o'));
    co_await client_.async_write(asio::buffer(std::string(70000, 'b')), asio::use_awaitable);
    co_await write_by_hand("");
    int pings = 0;
    server_.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) ++pings;
    });
    EXPECT_EQ(co_await server_read(), "beast 1");
    EXPECT_EQ(co_await server_read(), "ours 1");
    EXPECT_EQ(co_await server_read(), std::string(70000, 'o'));
    EXPECT_EQ(pings, 1);
    EXPECT_EQ(co_await server_read(), std::string(70000, 'b'));
    EXPECT_EQ(co_await server_read(), "");
    // And Beast's close still works after all of that.
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          beast::flat_buffer buffer;
          std::ignore = co_await server_.async_read(buffer, tuple);  // until the close
        },
        asio::detached);
    const websocket::close_reason normal(websocket::close_code::normal);
    co_await client_.async_close(normal, asio::use_awaitable);
  });
}

// Beast's reader writes by itself (the pong to the peer's ping) while a frame of ours is
// being written a piece at a time: its frame reaches the next layer as one write of whole
// buffers, which the gate holds until ours is done, so neither is torn.
TEST_F(BeastInvariant, BeastsOwnFramesWaitForAHandBuiltFrameUnderWay) {
  run([&]() -> asio::awaitable<void> {
    co_await connect(false);
    beast::get_lowest_layer(client_).write_size(1000);  // our frame takes many writes
    int pongs = 0;
    server_.control_callback([&](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs;
    });
    co_await server_.async_ping(no_payload, asio::use_awaitable);
    // Our frame first, then the client's reader, which answers the ping meanwhile.
    const std::string large(200000, 'w');
    bool written = false;
    asio::co_spawn(
        io_,
        [&]() -> asio::awaitable<void> {
          co_await write_by_hand(large);
          written = true;
        },
        asio::detached);
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          beast::flat_buffer buffer;
          std::ignore = co_await client_.async_read(buffer, tuple);  // until the close
        },
        asio::detached);
    EXPECT_EQ(co_await server_read(), large);
    const bool done = co_await eventually([&] { return written; });
    require(done, "our frame was written");
    // The pong follows; the server sees it while reading the next message.
    co_await write_by_hand("after");
    EXPECT_EQ(co_await server_read(), "after");
    EXPECT_EQ(pongs, 1);
    beast::get_lowest_layer(client_).close();
  });
}

// With permessage-deflate every message goes through Beast, and its control frames between
// compressed messages leave them intact.
TEST_F(BeastInvariant, CompressedMessagesGoThroughBeastWithItsControlFrames) {
  run([&]() -> asio::awaitable<void> {
    co_await connect(true);
    client_.text(true);
    std::string text(300000, '\0');
    for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>('a' + i * 7919 % 26);
    co_await server_.async_ping(no_payload, asio::use_awaitable);
    asio::co_spawn(
        io_,
        [this]() -> asio::awaitable<void> {
          beast::flat_buffer buffer;
          std::ignore = co_await client_.async_read(buffer, tuple);  // until the close
        },
        asio::detached);
    co_await client_.async_write(asio::buffer(text), asio::use_awaitable);
    co_await client_.async_ping(no_payload, asio::use_awaitable);
    co_await client_.async_write(asio::buffer(std::string_view("small")), asio::use_awaitable);
    EXPECT_EQ(co_await server_read(), text);
    EXPECT_EQ(co_await server_read(), "small");
    beast::get_lowest_layer(client_).close();
  });
}

}  // namespace
