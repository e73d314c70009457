#pragma once

// The senders and the one writer.
//
// Two write paths share the stream, and one invariant of Beast's keeps them apart. Without
// compression our text frames and pings are built by hand (detail/frame.hpp) and written
// through ws_.next_layer(), the WriteGate, under the live websocket::stream; with
// permessage-deflate, and for the close, Beast's own async_write, async_ping and async_close
// write instead. Beast's reader also writes by itself: the pong to a ping, the reply to a
// close. This relies on Beast keeping no write-side state from one whole message to the next
// (a message written with auto_fragment off ends with its final frame, so no continuation
// is pending between messages) and on each of its frames reaching the next layer as one
// async_write of whole buffers, which the gate runs whole before the next write starts. Our
// hand-built frames never go out while a compressed message is being written: with
// compression on, every message goes through Beast. test/transport/beast_invariant_test.cpp
// pins both.
#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

namespace halvane_ros2_bridge::transport::client {

template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::send_text(std::string message) {
  auto self = this->shared_from_this();
  if (!usable()) throw ConnectionError(unusable_reason());
  if (writer_idle()) {
    co_await write_now(std::span<std::string>(&message, 1));
    co_return;
  }
  auto entry = std::make_shared<Outgoing>(executor_, Outgoing::Kind::text, std::move(message));
  outbound_.add(entry);
  try {
    co_await entry->finished.wait_until(Clock::time_point::max());
  } catch (...) {
    // A cancelled sender takes back a message the writer has not started; one that is
    // being written goes out whole, or the stream would break for everyone.
    outbound_.take_back(*entry);
    outbound_.admit_waiting();
    throw;
  }
  if (entry->error) throw ConnectionError(*entry->error);
}

template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::send_newest(std::string_view kind, std::string message) {
  auto self = this->shared_from_this();
  if (!usable()) throw ConnectionError(unusable_reason());
  // With an idle writer it is sent as send_text() sends: the pass then sees its write done.
  if (writer_idle()) {
    co_await write_now(std::span<std::string>(&message, 1), true);
    co_return;
  }
  outbound_.add_newest(executor_, kind, std::move(message));
}

template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::send_newest(std::span<LatestMessage> messages) {
  auto self = this->shared_from_this();
  if (!usable()) throw ConnectionError(unusable_reason());
  if (writer_idle() && !compressed_ && messages.size() <= max_batch) {
    std::array<std::string, max_batch> texts;
    for (std::size_t i = 0; i < messages.size(); ++i) texts[i] = std::move(messages[i].text);
    co_await write_now(std::span<std::string>(texts.data(), messages.size()), true);
    co_return;
  }
  for (LatestMessage& message : messages) co_await send_newest(message.kind, std::move(message.text));
}

// With nothing queued and nothing being written, the sender writes itself: the common case
// (a telemetry pass, a response) then costs no hand-over to the writer and back. The write
// is not bound to the sender's cancellation: a frame cut short would break the stream.
// `at_once`: the write is tried before anything else runs, so a sender that is not followed
// by others (a telemetry pass) costs no turn of the event loop. Responses go without it:
// those finished in the same turn then queue behind the first and share one write.
template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::write_now(std::span<std::string> messages, bool at_once) {
  writing_ = true;
  error_code ec;
  if (compressed_) {
    ws_.text(true);
    for (std::string& message : messages) {
      std::tie(ec, std::ignore) = co_await ws_.async_write(
          asio::buffer(message), asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
      if (ec) break;
    }
  } else {
    // Each a whole frame; all of them one system call.
    std::array<detail::FrameHeader, max_batch> headers;
    std::array<asio::const_buffer, 2 * max_batch> frames;
    std::size_t count = 0;
    for (std::size_t i = 0; i < messages.size(); ++i) {
      detail::text_frame(headers[i], messages[i], mask_key(), [&](asio::const_buffer b) { frames[count++] = b; });
    }
    const std::span<const asio::const_buffer> all(frames.data(), count);
    std::size_t written = 0;
    if constexpr (Kind::writes_at_once) {
      if (at_once) written = ws_.next_layer().write_some_now(all, ec);
    }
    if (!ec && written < asio::buffer_size(all)) {
      beast::buffers_suffix<std::span<const asio::const_buffer>> rest(all);
      rest.consume(written);
      std::tie(ec, std::ignore) = co_await ws_.next_layer().async_write_some(
          rest, asio::bind_cancellation_slot(asio::cancellation_slot(), use_tuple));
    }
  }
  writing_ = false;
  if (ec) finish_stream("send failed: " + describe(ec));
  if (!outbound_.empty()) writer_wake_.notify_one();
  if (ec) throw ConnectionError(unusable_reason());
}

// The one writer: Beast allows a single write-type operation at a time, and the order of
// the queue is the order of the calls.
template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::write_loop(Self) {
  for (;;) {
    while ((outbound_.empty() || writing_) && !stream_done_) co_await writer_wake_.wait();
    if (outbound_.empty()) co_return;
    auto entry = outbound_.take_next();
    if (!entry) continue;
    outbound_.admit_waiting();
    if (stream_done_) {
      entry->finish(unusable_reason());
      continue;
    }
    if (!compressed_ && entry->kind != Outgoing::Kind::close) {
      co_await write_batch(std::move(entry));
      continue;
    }
    entry->state = Outgoing::State::writing;
    if (entry->kind == Outgoing::Kind::ping) entry->pongs_before = pongs_;
    writing_ = true;
    const error_code ec = co_await write(*entry);
    writing_ = false;
    // A close finishes whatever happened: the socket is shut next.
    if (ec && entry->kind != Outgoing::Kind::close) {
      finish_stream("send failed: " + describe(ec));
      entry->finish(unusable_reason());
    } else {
      entry->finish(std::nullopt);
    }
  }
}

// `first` and the messages and pings queued behind it, as prebuilt frames in one write:
// responses ready together cost one system call, each still one whole frame.
template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::write_batch(std::shared_ptr<Outgoing> first) {
  batch_.clear();
  batch_.push_back(std::move(first));
  while (batch_.size() < max_batch) {
    auto next = outbound_.take_next(true);
    if (!next) break;
    batch_.push_back(std::move(next));
  }
  outbound_.admit_waiting();
  headers_.resize(batch_.size());
  buffers_.clear();
  const auto add = [this](asio::const_buffer b) { buffers_.push_back(b); };
  for (std::size_t i = 0; i < batch_.size(); ++i) {
    Outgoing& entry = *batch_[i];
    entry.state = Outgoing::State::writing;
    const std::uint32_t key = mask_key();
    if (entry.kind == Outgoing::Kind::ping) {
      entry.pongs_before = pongs_;
      detail::ping_frame(headers_[i], key, add);
    } else {
      detail::text_frame(headers_[i], entry.payload, key, add);
    }
  }
  writing_ = true;
  auto [ec, size] = co_await ws_.next_layer().async_write_some(buffers_, use_tuple);
  writing_ = false;
  if (ec) finish_stream("send failed: " + describe(ec));
  // Moved out first: a finished sender may queue again at once.
  auto written = std::move(batch_);
  batch_.clear();
  for (auto& entry : written) entry->finish(ec ? std::optional<std::string>(unusable_reason()) : std::nullopt);
}

template <class Stream>
asio::awaitable<error_code> WebSocketConnection<Stream>::write(Outgoing& entry) {
  switch (entry.kind) {
    case Outgoing::Kind::text: {
      ws_.text(true);
      auto [ec, size] = co_await ws_.async_write(asio::buffer(entry.payload), use_tuple);
      co_return ec;
    }
    case Outgoing::Kind::ping: {
      const websocket::ping_data empty;
      auto [ec] = co_await ws_.async_ping(empty, use_tuple);
      co_return ec;
    }
    case Outgoing::Kind::close: {
      const websocket::close_reason normal(websocket::close_code::normal);
      auto [ec] = co_await ws_.async_close(normal, use_tuple);
      co_return ec;
    }
  }
  co_return error_code{};
}

}  // namespace halvane_ros2_bridge::transport::client
