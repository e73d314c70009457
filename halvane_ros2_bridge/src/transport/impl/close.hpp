#pragma once

// The end of a connection: our closing handshake, and the end of the stream however it came.
#include <optional>
#include <string>

#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace halvane_ros2_bridge::transport::client {

// The stream is over: no more inbound messages, no more writes. Queued messages stay for
// receive(); sends still queued or waiting for room fail.
template <class Stream>
void WebSocketConnection<Stream>::finish_stream(std::optional<std::string> failure) {
  if (stream_done_) return;
  stream_done_ = true;
  failure_ = std::move(failure);
  fail_queued_sends();
  receivers_.notify_all();
  reader_room_.notify_all();
  writer_wake_.notify_all();
  keep_alive_timer_->cancel();
  write_watch_timer_->cancel();
  shut_socket();
}

// On our own close, the latest status and frame still leave before the close frame
// (OutboundQueue::fail_all).
template <class Stream>
void WebSocketConnection<Stream>::begin_close() noexcept {
  if (closing_) return;
  closing_ = true;
  inbound_.clear();
  inbound_bytes_ = 0;
  fail_queued_sends(true);
  receivers_.notify_all();
  reader_room_.notify_all();
  keep_alive_timer_->cancel();
  write_watch_timer_->cancel();
  asio::co_spawn(executor_, run_close(this->shared_from_this()), rethrow_unexpected);
}

template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::run_close(Self) {
  if (!stream_done_) {
    auto entry = std::make_shared<Outgoing>(executor_, Outgoing::Kind::close);
    outbound_.enqueue(entry);
    co_await entry->finished.wait_until(Clock::now() + options_.close_timeout);
  }
  finish_stream(std::nullopt);
  closed_.set();
}

template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::wait_closed(Self) {
  // Bounded by close_timeout; a caller's cancellation must not leave it half done.
  co_await closed_.wait_until(Clock::time_point::max(), detail::Cancellable::no);
}

template <class Stream>
void WebSocketConnection<Stream>::shut_socket() noexcept {
  auto& lowest = beast::get_lowest_layer(ws_);
  if constexpr (Kind::over_tcp) {
    error_code ignored;
    lowest.shutdown(tcp::socket::shutdown_both, ignored);
    lowest.close(ignored);
  } else {
    lowest.close();
  }
}

template <class Stream>
std::optional<CloseFrame> WebSocketConnection<Stream>::peer_close_frame() const {
  if (!peer_closed_first_) return std::nullopt;
  const websocket::close_reason& frame = ws_.reason();
  if (frame.code == websocket::close_code::none) return std::nullopt;
  return CloseFrame{frame.code, std::string(frame.reason.data(), frame.reason.size())};
}

}  // namespace halvane_ros2_bridge::transport::client
