#pragma once

// The client's connection on Beast's in-memory stream (boost/beast/_experimental/test), with
// a Beast server at the other end: for the logic of frames, the queue, the keep-alive and
// the close, without sockets, and with failures injected where the test says (fail_count).
// What only a socket shows (full socket buffers, the kernel taking a write piece by piece,
// TLS, proxies) stays with the tests against the test Gateway.
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/fail_count.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "transport/client_connection.hpp"

namespace halvane_ros2_bridge::transport::client {

using MemoryClientStream = boost::beast::websocket::stream<WriteGate<boost::beast::test::stream>>;

// What make() connects the client's stream to: the server's end, and the failures to inject.
struct MemoryPeer {
  boost::asio::io_context& io;
  boost::beast::test::stream& remote;
  boost::beast::test::fail_count* failures = nullptr;
};

template <>
struct StreamKind<MemoryClientStream> {
  static constexpr bool secure = false;
  static constexpr bool over_tcp = false;
  static constexpr bool writes_at_once = false;
  static MemoryClientStream make(const boost::asio::any_io_executor&, void* context) {
    MemoryPeer& peer = *static_cast<MemoryPeer*>(context);
    std::optional<MemoryClientStream> ws;
    if (peer.failures != nullptr) {
      ws.emplace(peer.io, *peer.failures);
    } else {
      ws.emplace(peer.io);
    }
    boost::beast::get_lowest_layer(*ws).connect(peer.remote);
    return std::move(*ws);
  }
  static std::string describe(const MemoryClientStream&, const boost::system::error_code& ec) { return ec.message(); }
};

// Found by argument-dependent lookup, as for TCP (write_gate.hpp).
inline void teardown_next(boost::beast::role_type role, WriteGate<boost::beast::test::stream>& gate,
                          boost::system::error_code& ec) {
  boost::beast::test::teardown(role, gate.next_layer(), ec);
}
template <class Handler>
void async_teardown_next(boost::beast::role_type role, WriteGate<boost::beast::test::stream>& gate, Handler&& handler) {
  boost::beast::test::async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

// Opens the client on the in-memory stream to `server`, whose handshake must run meanwhile.
inline boost::asio::awaitable<std::shared_ptr<Connection>> open_in_memory(
    boost::asio::io_context& io, boost::beast::test::stream& server, ConnectionOptions options,
    boost::beast::test::fail_count* failures = nullptr) {
  auto peer = std::make_shared<MemoryPeer>(MemoryPeer{io, server, failures});
  WebSocketUrl url;
  url.host = "memory";
  url.port = "80";
  url.target = "/ws/robot-1";
  co_return co_await open_as<MemoryClientStream>(url, std::move(options), std::move(peer));
}

}  // namespace halvane_ros2_bridge::transport::client
