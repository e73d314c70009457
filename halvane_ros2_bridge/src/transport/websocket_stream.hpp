#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

// The two WebSocket streams over TCP, plain and TLS, shared by the bridge's client and the
// test Gateway's server: code for both is a template on the stream type.
namespace halvane_ros2_bridge::transport {

using PlainStream = boost::beast::websocket::stream<boost::asio::ip::tcp::socket>;
using TlsStream = boost::beast::websocket::stream<boost::asio::ssl::stream<boost::asio::ip::tcp::socket>>;

template <class Stream>
inline constexpr bool is_tls_stream = std::is_same_v<Stream, TlsStream>;

// A stream on `next_layer` (an executor, or an accepted socket). `tls` is used only for a
// TlsStream, and must then outlive the stream.
template <class Stream, class NextLayer>
Stream make_stream(NextLayer&& next_layer, boost::asio::ssl::context* tls) {
  if constexpr (is_tls_stream<Stream>) {
    return Stream(std::forward<NextLayer>(next_layer), *tls);
  } else {
    return Stream(std::forward<NextLayer>(next_layer));
  }
}

}  // namespace halvane_ros2_bridge::transport
