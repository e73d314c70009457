#pragma once

#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "transport/write_gate.hpp"

namespace halvane_ros2_bridge::transport::client {

using ClientPlainStream = boost::beast::websocket::stream<WriteGate<boost::asio::ip::tcp::socket>>;

// What differs between streams: StreamKind<Stream> has
//   secure                       whether it is TLS;
//   over_tcp                     whether open() reaches the peer over TCP (resolve, connect,
//                                the proxy's tunnel) before the handshakes, and shuts the
//                                socket at the end; else the stream is connected when made;
//   writes_at_once               whether the gate may try a write at once (write_some_now);
//   make(executor, context)      a stream (context: what it refers to, such as the TLS
//                                context; or null);
//   describe(ws, ec)             a failure's text;
// and a TLS kind also tls_handshake(ws, url) and describe_handshake_failure(ws, ec).
// Each is defined where its stream is instantiated, so that the plain client never sees
// OpenSSL: the TLS one in the TLS module (tls_connection.cpp).
template <class Stream>
struct StreamKind;

template <>
struct StreamKind<ClientPlainStream> {
  static constexpr bool secure = false;
  static constexpr bool over_tcp = true;
  static constexpr bool writes_at_once = true;
  static ClientPlainStream make(const boost::asio::any_io_executor& executor, void*) {
    return ClientPlainStream(executor);
  }
  static std::string describe(const ClientPlainStream&, const boost::system::error_code& ec) { return ec.message(); }
};

}  // namespace halvane_ros2_bridge::transport::client
