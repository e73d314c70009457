#pragma once

// The CONNECT tunnel through an HTTP proxy, a step of opening (impl/open.hpp).
#include <string>

#include <boost/asio/buffer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>

#include "transport/proxy.hpp"

namespace halvane_ros2_bridge::transport::client {

// The most of a proxy's answer to CONNECT that is read: far more than any proxy sends.
constexpr std::size_t proxy_header_limit = 8 * 1024;

// CONNECT through the proxy to the Gateway. A 2xx leaves the socket a byte stream to the
// Gateway; anything else fails the opening with the proxy's status line. Only the header of
// the answer is read (a 2xx to CONNECT has no body, whatever its fields say), and no more of
// it than proxy_header_limit.
template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::open_tunnel(const WebSocketUrl& url) {
  auto& socket = beast::get_lowest_layer(ws_);
  const std::string request = connect_request(*options_.proxy, url);
  auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(request), use_tuple);
  check_open_step(write_ec, [&] { return "cannot send CONNECT to the proxy: " + describe(write_ec); });

  beast::flat_buffer buffer;
  http::response_parser<http::empty_body> parser;
  parser.header_limit(proxy_header_limit);
  parser.skip(true);
  auto [read_ec, read] = co_await http::async_read_header(socket, buffer, parser, use_tuple);
  // Told by what the buffer holds, not by comparing read_ec with Beast's codes: this read's
  // code is the library's (the TLS module shares its instance of the read, which is on the
  // bare socket in both), whose error categories are not the module's.
  check_open_step(read_ec, [&] {
    if (buffer.size() >= proxy_header_limit) {
      return "the proxy's answer to CONNECT has a header over " + std::to_string(proxy_header_limit) + " bytes";
    }
    return "no answer from the proxy to CONNECT: " + describe(read_ec);
  });
  const http::response_header<>& response = parser.get().base();
  if (response.result_int() / 100 != 2) throw ConnectionError("proxy refused the tunnel: " + refusal_text(response));
  // Neither TLS nor the WebSocket lets the Gateway speak first: bytes now are none of its.
  if (buffer.size() != 0) throw ConnectionError("the proxy sent more than its answer to CONNECT");
}

// "HTTP/1.1 407 Proxy Authentication Required", and what to do about a refused login.
template <class Stream>
std::string WebSocketConnection<Stream>::refusal_text(const http::response_header<>& response) const {
  std::string text = "HTTP/" + std::to_string(response.version() / 10) + "." + std::to_string(response.version() % 10) +
                     " " + std::to_string(response.result_int());
  if (!response.reason().empty()) text += " " + std::string(response.reason());
  const unsigned status = response.result_int();
  if (status == 407 || status == 401) {
    text += options_.proxy->user ? " (check the user and password in the proxy's URL)"
                                 : " (the proxy wants a user and password: http://user:password@host:port)";
  }
  return text;
}

}  // namespace halvane_ros2_bridge::transport::client
