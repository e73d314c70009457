#include "transport/write_gate.hpp"

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "halvane_test_support/eventually.hpp"
#include "halvane_test_support/run_bounded.hpp"

namespace {

namespace asio = boost::asio;
using halvane_ros2_bridge::transport::client::WriteGate;
using halvane_test_support::eventually;
using tcp = asio::ip::tcp;

// One write far larger than the socket buffers, to a reader that takes it a piece at a time:
// each piece the kernel takes after the start counts as the write moving, so a long write to
// a slow reader is not taken for one to a peer that reads nothing.
TEST(WriteGate, EachPieceTheKernelTakesMovesTheWrite) {
  asio::io_context io;
  halvane_test_support::run_bounded(
      io,
      [&]() -> asio::awaitable<void> {
        const auto executor = co_await asio::this_coro::executor;
        tcp::acceptor acceptor(executor, {asio::ip::make_address("127.0.0.1"), 0});
        WriteGate<tcp::socket> gate(executor);
        co_await gate.next_layer().async_connect(acceptor.local_endpoint(), asio::use_awaitable);
        tcp::socket reader = co_await acceptor.async_accept(asio::use_awaitable);

        const std::string data(32 * 1024 * 1024, 'w');
        std::optional<boost::system::error_code> written;
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
              auto [ec, size] = co_await gate.async_write_some(asio::buffer(data), asio::as_tuple(asio::use_awaitable));
              written = ec;
            },
            asio::detached);
        EXPECT_TRUE(co_await eventually([&] { return gate.writing(); }));
        const auto began = gate.write_moved_at();

        std::vector<char> piece(256 * 1024);
        std::size_t taken = 0;
        bool moved_while_writing = false;
        while (taken < data.size()) {
          taken += co_await reader.async_read_some(asio::buffer(piece), asio::use_awaitable);
          if (gate.writing() && gate.write_moved_at() > began) moved_while_writing = true;
        }
        EXPECT_TRUE(moved_while_writing);
        EXPECT_TRUE(co_await eventually([&] { return written.has_value(); }));
        EXPECT_EQ(written, boost::system::error_code());
        EXPECT_FALSE(gate.writing());
      }(),
      std::chrono::seconds(20));
}

}  // namespace
