#pragma once

// The one reader, always reading (so that pings are answered and pongs seen), and receive(),
// which drains the queue it fills.
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include <boost/asio/buffer.hpp>
#include <boost/beast/websocket/error.hpp>

namespace halvane_ros2_bridge::transport::client {

// What the reader may still take in, the message in hand included: up to the queue's bound
// and max_size more, so that a ping behind the data is reached while the queue is full.
// With the queue empty, the rest of the message (Beast holds it to max_size): the consumer
// has nothing to free.
template <class Stream>
std::size_t WebSocketConnection<Stream>::reader_room() const noexcept {
  constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
  if (inbound_.empty()) return unbounded;
  const std::size_t queue = options_.inbound_queue_bytes;
  const std::size_t limit = options_.max_size > unbounded - queue ? unbounded : queue + options_.max_size;
  const std::size_t held = inbound_bytes_ + read_buffer_.size();
  return held < limit ? limit - held : 0;
}

template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::read_loop(Self) {
  while (usable()) {
    read_buffer_.clear();
    error_code ec;
    if (inbound_bytes_ <= options_.inbound_queue_bytes) {
      auto buffer = asio::dynamic_buffer(read_buffer_);
      std::tie(ec, std::ignore) = co_await ws_.async_read(buffer, use_tuple);
    } else {
      const std::optional<error_code> read = co_await read_in_pieces();
      if (!read) break;  // stopped while waiting for room
      ec = *read;
    }
    if (ec) {
      end_of_reading(ec);
      break;
    }
    if (closing_) break;  // our own close discards what still arrives
    inbound_bytes_ += read_buffer_.size();
    inbound_.push_back(InboundMessage{take_read_buffer(), !ws_.got_text()});
    // The consumer is woken once what one socket read brought is parsed (or the queue is
    // full): it then takes the messages in one go, and their responses leave together.
    if (inbound_full()) receivers_.notify_one();
  }
}

// One message into read_buffer_ while the queue is past its bound: in pieces of the room
// left, waiting for the consumer when there is none; the rest whole once the queue is back
// within its bound. nullopt: the connection stopped being usable while the reader waited.
template <class Stream>
asio::awaitable<std::optional<error_code>> WebSocketConnection<Stream>::read_in_pieces() {
  for (;;) {
    auto buffer = asio::dynamic_buffer(read_buffer_);
    if (inbound_bytes_ <= options_.inbound_queue_bytes) {
      auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
      co_return ec;
    }
    const std::size_t room = reader_room();
    if (room == 0) {
      co_await wait_for_reader_room();
      if (!usable()) co_return std::nullopt;
      continue;
    }
    auto [ec, size] = co_await ws_.async_read_some(buffer, room, use_tuple);
    // Our own close discards the message: no further read of it.
    if (ec || ws_.is_message_done() || closing_) co_return ec;
  }
}

template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::wait_for_reader_room() {
  reader_pauses_.begin();
  while (usable() && reader_room() == 0) co_await reader_room_.wait();
  reader_pauses_.end();
}

// Beast grows the buffer a step at a time while it reads: in a buffer kept from message to
// message that costs nothing, and a small message then leaves in one allocation of its own
// size. A large one takes the buffer with it instead of a copy.
template <class Stream>
std::string WebSocketConnection<Stream>::take_read_buffer() {
  constexpr std::size_t copied_up_to = 16 * 1024;
  if (read_buffer_.size() > copied_up_to) return std::exchange(read_buffer_, std::string());
  return std::string(read_buffer_);
}

template <class Stream>
void WebSocketConnection<Stream>::end_of_reading(const error_code& ec) {
  peer_closed_first_ = !closing_ && ec == websocket::error::closed;
  if (closing_ || ec == websocket::error::closed) {
    finish_stream(std::nullopt);
  } else if (ec == websocket::error::message_too_big) {
    finish_stream("inbound message larger than " + std::to_string(options_.max_size) + " bytes");
  } else {
    finish_stream("connection failed: " + describe(ec));
  }
}

template <class Stream>
asio::awaitable<Received> WebSocketConnection<Stream>::receive_until(Clock::time_point deadline) {
  auto self = this->shared_from_this();
  try {
    for (;;) {
      if (closing_) co_return Received{ReceiveStatus::ended, {}};
      if (!inbound_.empty()) {
        Received received{ReceiveStatus::message, std::move(inbound_.front())};
        inbound_.pop_front();
        inbound_bytes_ -= received.message.payload.size();
        reader_room_.notify_one();
        co_return received;
      }
      if (stream_done_) {
        if (failure_) throw ConnectionError(*failure_);
        co_return Received{ReceiveStatus::ended, {}};
      }
      const bool woken = co_await receivers_.wait_until(deadline);  // not in the if (g++ 12)
      if (!woken) co_return Received{ReceiveStatus::timed_out, {}};
    }
  } catch (...) {
    // A wake-up meant for us must not be lost when we leave without the message.
    if (!inbound_.empty()) receivers_.notify_one();
    throw;
  }
}

}  // namespace halvane_ros2_bridge::transport::client
