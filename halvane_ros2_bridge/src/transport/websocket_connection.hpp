#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

// The bridge's WebSocket client: one connection to the Gateway, over ws:// or wss://.
// Beast and OpenSSL stay behind this header, in one translation unit.
namespace halvane_ros2_bridge::transport {

struct ConnectionOptions {
  // Not an aggregate on purpose, so that `co_await open_connection(url, {})` is safe
  // (g++ 12: see "Coroutines and g++ 12" in the README).
  ConnectionOptions() = default;

  std::chrono::milliseconds ping_interval{20000};  // a ping this often while open
  std::chrono::milliseconds ping_timeout{10000};   // no pong this long after a ping: broken
  std::size_t max_size = 1048576;                  // larger inbound message: connection fails
  std::chrono::milliseconds open_timeout{10000};   // DNS, TCP, TLS and WebSocket handshake together
  std::chrono::milliseconds close_timeout{5000};   // the closing handshake
  bool permessage_deflate = false;                 // offered, and used if the peer agrees
  std::string ca_file;                             // PEM CA bundle for wss://; empty: system store
  std::size_t inbound_queue_messages = 16;         // read ahead of the consumer at most this many
  std::size_t inbound_queue_bytes = 1048576;       // ... or this many bytes (one message may exceed it)
};

// A close frame as the peer sent it.
struct CloseFrame {
  std::uint16_t code = 0;
  std::string reason;
};

struct InboundMessage {
  std::string payload;  // text, or the bytes of a binary message
  bool binary = false;
};

enum class ReceiveStatus {
  message,    // `message` holds the next inbound message
  ended,      // the stream ended normally (close handshake)
  timed_out,  // only from receive_for: nothing arrived in time and nothing was consumed
};

struct Received {
  ReceiveStatus status = ReceiveStatus::ended;
  InboundMessage message;
};

// Thrown for any failure of an open connection (broken socket, protocol error, message too
// large, keep-alive timeout, send on a closed connection). what() is a plain description.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// An open connection. One reader is always reading (so pings are answered and pongs seen),
// filling a small bounded queue that receive() drains; one writer sends whole messages in
// the order in which send_text() was called. All members must be used from the executor
// the connection was opened on.
class Connection {
 public:
  virtual ~Connection() = default;

  // Sends one text frame and completes when it has been written. Throws ConnectionError
  // when the connection is closed or breaks.
  virtual boost::asio::awaitable<void> send_text(std::string message) = 0;

  // The next inbound message, or `ended`. Throws ConnectionError when the stream failed.
  // Messages already queued are delivered before the end or the failure is reported,
  // except after close(), which discards them.
  virtual boost::asio::awaitable<Received> receive() = 0;

  // As receive(), but gives up after `limit`; an expired wait consumes nothing, so the
  // message that arrives later is returned by the next receive().
  virtual boost::asio::awaitable<Received> receive_for(std::chrono::milliseconds limit) = 0;

  // Closing handshake (bounded by close_timeout), then the socket is shut. Idempotent;
  // never throws. Pending receives complete with `ended`, pending sends fail. The close
  // starts when close() is called, so a caller that is already cancelled (whose co_await
  // then throws at once) still closes the connection; the rest happens in the background.
  virtual boost::asio::awaitable<void> close() = 0;

  // The same, without waiting: for scope exits that cannot suspend (cancellation).
  virtual void close_in_background() noexcept = 0;

  // Neither closed by us nor ended by the peer or a failure.
  virtual bool is_open() const noexcept = 0;

  // Whether the peer accepted permessage-deflate in the opening handshake.
  virtual bool permessage_deflate_active() const noexcept { return false; }

  // The close frame with which the peer ended the connection; nullopt while none came, when
  // it only answered our close, or when it carried no code.
  virtual std::optional<CloseFrame> peer_close_frame() const { return std::nullopt; }
};

// Opens ws://host[:port]/path or wss://host[:port]/path. For wss://: certificate and host
// name verification always on, SNI sent, CAs from options.ca_file or the system store.
// Throws ConnectionError (bad URL, resolve/connect/TLS/handshake failure, open_timeout).
// Dropping the last handle closes the connection in the background (on the connection's
// executor, which must still exist then).
boost::asio::awaitable<std::shared_ptr<Connection>> open_connection(std::string url,
                                                                    ConnectionOptions options);

}  // namespace halvane_ros2_bridge::transport
