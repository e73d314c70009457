#pragma once

// Opening a connection: one coroutine from the name to the open WebSocket, under one deadline.
#include <memory>
#include <string>

#include <boost/asio/connect.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/websocket/option.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/system/system_error.hpp>

#include "base/url.hpp"
#include "transport/impl/proxy_tunnel.hpp"

namespace halvane_ros2_bridge::transport::client {

// Large enough that a camera frame leaves in a few writes, small enough for the board.
constexpr std::size_t write_buffer_bytes = 64 * 1024;

// Host header: brackets for IPv6, the port only when it is not the scheme's default.
inline std::string host_header(const WebSocketUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.secure ? "443" : "80")) host += ":" + url.port;
  return host;
}

template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::open(const WebSocketUrl& url) {
  opening_ = true;
  struct EndOpening {
    bool& flag;
    ~EndOpening() { flag = false; }
  } end_opening{opening_};

  // One deadline for every step; closing the socket fails whichever step is under way.
  auto resolver = std::make_shared<tcp::resolver>(executor_);
  asio::steady_timer deadline(executor_, options_.open_timeout);
  deadline.async_wait([weak = this->weak_from_this(), resolver](const error_code& ec) {
    auto self = weak.lock();
    if (ec || !self || !self->opening_) return;
    self->open_expired_ = true;
    resolver->cancel();
    self->shut_socket();
  });

  if constexpr (Kind::over_tcp) co_await reach(url, *resolver);
  co_await handshake(url);
}

template <class Stream>
template <class Describe>
void WebSocketConnection<Stream>::check_open_step(const error_code& ec, Describe describe_failure) {
  if (!ec) return;
  if (open_expired_) {
    throw ConnectionError("opening the connection timed out after " + std::to_string(options_.open_timeout.count()) +
                          " ms");
  }
  // The caller was cancelled: that travels as itself.
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
  throw ConnectionError(describe_failure());
}

template <class Stream>
auto WebSocketConnection<Stream>::first_hop(const WebSocketUrl& url) const -> Hop {
  if (!options_.proxy) return {url.host, url.port, host_header(url), ""};
  const ProxyUrl& proxy = *options_.proxy;
  const std::string host = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
  return {proxy.host, proxy.port, host + ":" + proxy.port, "proxy "};
}

// DNS, TCP, the proxy's tunnel and TLS: up to where the WebSocket handshake can begin.
template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::reach(const WebSocketUrl& url, tcp::resolver& resolver) {
  // Through a proxy, TCP goes to the proxy and the rest through its tunnel.
  const Hop hop = first_hop(url);
  auto [resolve_ec, endpoints] = co_await resolver.async_resolve(hop.host, hop.port, use_tuple);
  check_open_step(resolve_ec, [&] { return "cannot resolve " + hop.what + hop.host + ": " + describe(resolve_ec); });

  auto& socket = beast::get_lowest_layer(ws_);
  auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
  check_open_step(connect_ec,
                  [&] { return "cannot connect to " + hop.what + hop.authority + ": " + describe(connect_ec); });
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  if (options_.proxy) co_await open_tunnel(url);
  // For writes tried at once (write_now); asynchronous operations are not affected.
  if constexpr (Kind::writes_at_once) socket.non_blocking(true, ignored);

  if constexpr (secure) {
    const auto tls_ec = co_await Kind::tls_handshake(ws_, url);
    // A handshake that failed, not one that timed out or was cancelled, fails for what this
    // side was given (a CA, a name, a certificate) until that changes.
    if (tls_ec && !open_expired_ && tls_ec != asio::error::operation_aborted)
      throw SetupError("TLS handshake failed: " + Kind::describe_handshake_failure(ws_, tls_ec));
    check_open_step(tls_ec, [&] { return "TLS handshake failed: " + Kind::describe_handshake_failure(ws_, tls_ec); });
  }
}

template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::handshake(const WebSocketUrl& url) {
  configure_stream();
  websocket::response_type response;
  const std::string host = host_header(url);
  auto [ws_ec] = co_await ws_.async_handshake(response, host, url.target, use_tuple);
  check_open_step(ws_ec, [&] {
    if (ws_ec == websocket::error::upgrade_declined) {
      // The path it was declined for, without the query, which may hold a secret.
      const std::string_view path = base::split_request_target(url.target).path;
      return "WebSocket handshake declined: HTTP " + std::to_string(response.result_int()) + " " +
             std::string(response.reason()) + " for " + std::string(path);
    }
    return "WebSocket handshake failed: " + describe(ws_ec);
  });
  compressed_ =
      response[beast::http::field::sec_websocket_extensions].find("permessage-deflate") != beast::string_view::npos;

  ws_.set_option(websocket::stream_base::timeout{options_.close_timeout, websocket::stream_base::none(), false});
  start();
}

template <class Stream>
void WebSocketConnection<Stream>::configure_stream() {
  ws_.next_layer().on_socket_read([this] {
    if (!inbound_.empty()) receivers_.notify_one();
  });
  ws_.read_message_max(options_.max_size);
  ws_.auto_fragment(false);
  ws_.write_buffer_bytes(write_buffer_bytes);
  websocket::permessage_deflate deflate;
  deflate.client_enable = options_.permessage_deflate;
  ws_.set_option(deflate);
  // The open deadline covers the handshake; our own timer does keep-alive.
  ws_.set_option(
      websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
    if (kind == websocket::frame_type::pong) ++pongs_;
  });
}

template <class Stream>
void WebSocketConnection<Stream>::start() {
  asio::co_spawn(executor_, read_loop(this->shared_from_this()), rethrow_unexpected);
  asio::co_spawn(executor_, write_loop(this->shared_from_this()), rethrow_unexpected);
  if (options_.ping_interval.count() > 0) {
    asio::co_spawn(executor_,
                   keep_alive(this->weak_from_this(), keep_alive_timer_, options_.ping_interval, options_.ping_timeout),
                   rethrow_unexpected);
  }
  if (options_.write_progress_timeout.count() > 0) {
    asio::co_spawn(executor_, watch_writes(this->weak_from_this(), write_watch_timer_, options_.write_progress_timeout),
                   rethrow_unexpected);
  }
}

}  // namespace halvane_ros2_bridge::transport::client
