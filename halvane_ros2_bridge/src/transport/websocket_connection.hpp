#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "transport/proxy.hpp"

// The bridge's WebSocket client: one connection to the Gateway, over ws:// or wss://.
// Beast stays behind this header; OpenSSL is the TLS module's alone (tls_module.hpp).
namespace halvane_ros2_bridge::transport {

// What wss:// connections verify the Gateway with (and show themselves with, given a client
// certificate), kept by a caller that connects again and again: the TLS module parses the CA
// certificates once (a bundle of the system's size takes tens of milliseconds of CPU) and again only
// when their files, or those of the client certificate and key, change. For one event
// loop's use.
struct TlsTrustCache {
  std::shared_ptr<void> held;  // the TLS module's own
};

struct ConnectionOptions {
  // Not an aggregate on purpose, so that `co_await open_connection(url, {})` is safe
  // (g++ 12: see docs/gcc12-coroutines.md).
  ConnectionOptions() = default;

  std::chrono::milliseconds ping_interval{20000};  // a ping this often while open
  std::chrono::milliseconds ping_timeout{10000};   // no pong this long after a ping: broken
  std::size_t max_size = 1048576;                  // larger inbound message: connection fails
  std::chrono::milliseconds open_timeout{10000};   // DNS, TCP, the proxy's tunnel, TLS and WebSocket handshake together
  std::chrono::milliseconds close_timeout{5000};   // the closing handshake
  bool permessage_deflate = false;                 // offered, and used if the peer agrees
  std::string ca_file;                             // PEM CA bundle for wss://; empty: system store
  // The certificate (PEM, its chain after it) and key with which a wss:// client shows who it
  // is, to a Gateway that asks; empty: none.
  std::string client_certificate_file;
  std::string client_key_file;
  std::shared_ptr<TlsTrustCache> tls_trust;  // null: the CA certificates loaded per connection
  // TCP goes to this proxy, and a CONNECT tunnel through it to the host of the URL carries
  // the rest (TLS, verified against the URL's host; the WebSocket). nullopt: straight there.
  std::optional<ProxyUrl> proxy;
  // Read ahead of the consumer this many bytes in whole messages. Past that the reader goes
  // on in pieces, so that pings behind the data are still answered and pongs seen, until the
  // queue and the message in hand hold max_size bytes more (one message of any size when the
  // queue is empty); only then it waits for room. TCP then holds the peer back, and pongs
  // still in the socket cannot be seen, so that time does not count against the pong
  // deadline (a peer whose data we are not taking in is not a silent peer).
  std::size_t inbound_queue_bytes = 1048576;
  // Messages waiting behind the writer at most this many bytes (the one being written does
  // not count, and an empty queue takes one message of any size). At the bound, messages
  // sent with send_newest() are shed; a send_text() that does not fit waits for room.
  std::size_t max_outbound_bytes = 4194304;
  // Something waits to be sent and the peer takes none of it this long: broken, whatever
  // the pong deadline says (it is excused while the reader waits for a consumer that may
  // itself wait for room). 0: never.
  std::chrono::milliseconds write_progress_timeout{30000};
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

// A message for send_newest(): only the latest of its kind matters.
struct LatestMessage {
  std::string_view kind;
  std::string text;
};

// Thrown for any failure of an open connection (broken socket, protocol error, message too
// large, keep-alive timeout, send on a closed connection). what() is a plain description.
class ConnectionError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A connection that cannot be made for what this side was given, which a new attempt does
// not mend until it changes: a URL that cannot be used, or TLS failing (the TLS module, the
// CA certificates, the client certificate, the handshake or the Gateway's certificate).
class SetupError : public ConnectionError {
 public:
  using ConnectionError::ConnectionError;
};

// An open connection. One reader keeps reading (so pings are answered and pongs seen),
// filling a queue bounded in bytes that receive() drains; one writer sends whole messages in
// the order in which the sends were called, pings between messages as soon as they are due.
// A ping is answered in time when its pong arrives within ping_timeout of the moment the
// ping was due, whatever the writer was busy with; and what waits to be sent must move
// within write_progress_timeout. All members must be used from the executor the connection
// was opened on.
class Connection {
 public:
  virtual ~Connection() = default;

  // Sends one text frame and completes when it has been written. A message that does not
  // fit in the outbound queue (max_outbound_bytes) waits for room, and the sends called after
  // it wait behind it. Throws ConnectionError when the connection is closed, breaks or ends
  // while the message waits. A cancelled sender takes back a message the writer has not
  // started; one being written goes out whole.
  virtual boost::asio::awaitable<void> send_text(std::string message) = 0;

  // For messages of which only the latest matters (status, camera frames). With an idle
  // writer, as send_text(). Otherwise it queues the text frame and completes without waiting
  // for the write: a message of the same `kind` that still waits is taken back, so at most
  // one of each kind waits, at the place of the latest call; when the queue is over
  // max_outbound_bytes, or send_text() messages wait for room, the message is shed. What
  // waits still leaves before our close frame.
  // Throws ConnectionError when the connection is closed or has ended.
  virtual boost::asio::awaitable<void> send_newest(std::string_view kind, std::string message) {
    (void)kind;
    return send_text(std::move(message));
  }

  // Several such messages in order. With an idle writer and no compression they leave in one
  // write (each still its own frame); otherwise as one send_newest() after another.
  virtual boost::asio::awaitable<void> send_newest(std::span<LatestMessage> messages) {
    for (LatestMessage& message : messages) co_await send_newest(message.kind, std::move(message.text));
  }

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

  // Bytes of text that wait to be sent (not those being written).
  virtual std::size_t queued_bytes() const noexcept { return 0; }
  // send_newest() messages that went unsent so far: replaced by a newer one of their kind
  // before they left, or shed.
  virtual std::uint64_t newest_dropped() const noexcept { return 0; }

  // The close frame with which the peer ended the connection; nullopt while none came, when
  // it only answered our close, or when it carried no code.
  virtual std::optional<CloseFrame> peer_close_frame() const { return std::nullopt; }
};

// Opens ws://host[:port]/path or wss://host[:port]/path. For wss://: certificate and host
// name verification always on, SNI sent, CAs from options.ca_file or the system store.
// Throws ConnectionError (bad URL, resolve/connect/TLS/handshake failure, open_timeout).
// Dropping the last handle closes the connection in the background (on the connection's
// executor, which must still exist then).
boost::asio::awaitable<std::shared_ptr<Connection>> open_connection(std::string url, ConnectionOptions options);

}  // namespace halvane_ros2_bridge::transport
