#pragma once

// The WebSocket client on Beast, for ws:// and wss://: a class template on the stream.
// websocket_connection.cpp instantiates the plain stream, the TLS module (tls_connection.cpp)
// the TLS stream; everything else sees the Connection interface. The session's state is here;
// each of its operations is a file of impl/:
//   impl/open.hpp        resolve, connect, the proxy's tunnel, TLS, the WebSocket handshake
//   impl/read.hpp        the reader and receive()
//   impl/write.hpp       the senders and the one writer
//   impl/keep_alive.hpp  the pings and the write-progress deadline
//   impl/close.hpp       the closing handshake and the end of the stream
#include "transport/websocket_connection.hpp"

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/error_code.hpp>

#include "transport/detail/frame.hpp"
#include "transport/frame_mask.hpp"
#include "transport/keep_alive.hpp"
#include "transport/outbound_queue.hpp"
#include "transport/stream_kind.hpp"
#include "transport/wait_queue.hpp"
#include "transport/websocket_url.hpp"
#include "transport/write_gate.hpp"

namespace halvane_ros2_bridge::transport::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Clock;
using detail::Latch;
using detail::WaitQueue;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Internal coroutines never fail on purpose; anything unexpected must not vanish silently.
inline void rethrow_unexpected(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

inline bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

template <class Stream>
class WebSocketConnection final : public Connection, public std::enable_shared_from_this<WebSocketConnection<Stream>> {
  using Kind = StreamKind<Stream>;
  static constexpr bool secure = Kind::secure;
  // Messages a single write gathers at most: two buffers each, and asio's composed write
  // hands the kernel 16 buffers per call, so a larger batch would save no system call.
  static constexpr std::size_t max_batch = 8;
  using Self = std::shared_ptr<WebSocketConnection>;

 public:
  WebSocketConnection(asio::any_io_executor executor, ConnectionOptions options, std::shared_ptr<void> context)
      : executor_(executor),
        options_(std::move(options)),
        context_(std::move(context)),
        ws_(Kind::make(executor, context_.get())),
        receivers_(executor),
        reader_room_(executor),
        writer_wake_(executor),
        outbound_(options_.max_outbound_bytes, writer_wake_),
        keep_alive_timer_(std::make_shared<asio::steady_timer>(executor)),
        write_watch_timer_(std::make_shared<asio::steady_timer>(executor)),
        closed_(executor) {}

  ~WebSocketConnection() override {
    keep_alive_timer_->cancel();
    write_watch_timer_->cancel();
  }

  const asio::any_io_executor& executor() const noexcept { return executor_; }

  asio::awaitable<void> open(const WebSocketUrl& url);

  asio::awaitable<void> send_text(std::string message) override;
  asio::awaitable<void> send_newest(std::string_view kind, std::string message) override;
  asio::awaitable<void> send_newest(std::span<LatestMessage> messages) override;

  asio::awaitable<Received> receive() override { return receive_until(Clock::time_point::max()); }
  asio::awaitable<Received> receive_for(std::chrono::milliseconds limit) override {
    return receive_until(Clock::now() + limit);
  }

  // Not a coroutine: the close starts when close() is called, even if the caller is already
  // cancelled and its co_await throws before waiting.
  asio::awaitable<void> close() override {
    begin_close();
    return wait_closed(this->shared_from_this());
  }
  void close_in_background() noexcept override { begin_close(); }

  bool is_open() const noexcept override { return usable(); }
  bool permessage_deflate_active() const noexcept override { return compressed_; }
  std::size_t queued_bytes() const noexcept override { return outbound_.queued_bytes(); }
  std::uint64_t newest_dropped() const noexcept override { return outbound_.newest_dropped(); }
  std::optional<CloseFrame> peer_close_frame() const override;

 private:
  bool usable() const noexcept { return !closing_ && !stream_done_; }
  // Nothing queued, waiting or being written.
  bool writer_idle() const noexcept { return !writing_ && outbound_.idle(); }
  std::string unusable_reason() const {
    if (closing_) return "connection is closed";
    if (failure_) return *failure_;
    return "connection closed by the peer";
  }
  std::string describe(const error_code& ec) { return Kind::describe(ws_, ec); }

  // -- opening (impl/open.hpp) ----------------------------------------------------------
  // Where TCP goes first: the Gateway, or the proxy. `what` prefixes it in failures.
  struct Hop {
    std::string host;
    std::string port;
    std::string authority;  // host:port as a failure names it
    std::string what;
  };
  template <class Describe>
  void check_open_step(const error_code& ec, Describe describe_failure);
  Hop first_hop(const WebSocketUrl& url) const;
  asio::awaitable<void> reach(const WebSocketUrl& url, tcp::resolver& resolver);
  asio::awaitable<void> open_tunnel(const WebSocketUrl& url);
  std::string refusal_text(const http::response_header<>& response) const;
  asio::awaitable<void> handshake(const WebSocketUrl& url);
  void configure_stream();
  void start();

  // -- inbound (impl/read.hpp) ----------------------------------------------------------
  bool inbound_full() const noexcept { return !inbound_.empty() && inbound_bytes_ >= options_.inbound_queue_bytes; }
  std::size_t reader_room() const noexcept;
  asio::awaitable<void> read_loop(Self);
  asio::awaitable<std::optional<error_code>> read_in_pieces();
  asio::awaitable<void> wait_for_reader_room();
  std::string take_read_buffer();
  void end_of_reading(const error_code& ec);
  asio::awaitable<Received> receive_until(Clock::time_point deadline);

  // -- outbound (impl/write.hpp) --------------------------------------------------------
  asio::awaitable<void> write_now(std::span<std::string> messages, bool at_once = false);
  asio::awaitable<void> write_loop(Self);
  asio::awaitable<void> write_batch(std::shared_ptr<Outgoing> first);
  asio::awaitable<error_code> write(Outgoing& entry);
  std::uint32_t mask_key() { return mask_keys_.next(); }

  // -- keep-alive (impl/keep_alive.hpp) -------------------------------------------------
  static asio::awaitable<void> keep_alive(std::weak_ptr<WebSocketConnection> weak,
                                          std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds interval,
                                          std::chrono::milliseconds timeout);
  static asio::awaitable<void> watch_writes(std::weak_ptr<WebSocketConnection> weak,
                                            std::shared_ptr<asio::steady_timer> timer, std::chrono::milliseconds limit);

  // -- end of life (impl/close.hpp) -----------------------------------------------------
  void finish_stream(std::optional<std::string> failure);
  void fail_queued_sends(bool keep_newest = false) { outbound_.fail_all(unusable_reason(), keep_newest); }
  void begin_close() noexcept;
  asio::awaitable<void> run_close(Self);
  asio::awaitable<void> wait_closed(Self);
  void shut_socket() noexcept;

  asio::any_io_executor executor_;
  ConnectionOptions options_;
  std::shared_ptr<void> context_;  // outlives ws_, which refers to it
  Stream ws_;
  bool compressed_ = false;

  std::string read_buffer_;  // the reader's own
  std::deque<InboundMessage> inbound_;
  std::size_t inbound_bytes_ = 0;
  WaitQueue receivers_;
  WaitQueue reader_room_;
  ReaderPauses reader_pauses_;

  WaitQueue writer_wake_;
  OutboundQueue outbound_;

  // The writer's own, reused from write to write.
  std::vector<std::shared_ptr<Outgoing>> batch_;
  std::vector<detail::FrameHeader> headers_;
  std::vector<asio::const_buffer> buffers_;
  MaskKeys mask_keys_;

  std::uint64_t pongs_ = 0;
  std::shared_ptr<asio::steady_timer> keep_alive_timer_;   // shared with the keep-alive, which holds us weakly
  std::shared_ptr<asio::steady_timer> write_watch_timer_;  // and with watch_writes(), likewise

  bool opening_ = false;
  bool open_expired_ = false;
  bool closing_ = false;            // close() was called
  bool writing_ = false;            // a write-type operation is under way (the writer's or a sender's)
  bool stream_done_ = false;        // the peer ended the stream, it failed, or we closed it
  bool peer_closed_first_ = false;  // the stream ended with the peer's close frame, not ours
  std::optional<std::string> failure_;
  Latch closed_;
};

// The caller's handle: dropping the last one closes the connection in the background, while
// the internal coroutines keep the object itself alive until they are done.
template <class Stream>
std::shared_ptr<Connection> user_handle(std::shared_ptr<WebSocketConnection<Stream>> connection) {
  Connection* raw = connection.get();
  return std::shared_ptr<Connection>(raw, [connection = std::move(connection)](Connection*) mutable {
    const auto executor = connection->executor();
    asio::post(executor, [connection = std::move(connection)] { connection->close_in_background(); });
  });
}

template <class Stream>
asio::awaitable<std::shared_ptr<Connection>> open_as(const WebSocketUrl& url, ConnectionOptions options,
                                                     std::shared_ptr<void> context) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<WebSocketConnection<Stream>> connection;
  try {
    connection = std::make_shared<WebSocketConnection<Stream>>(executor, std::move(options), std::move(context));
  } catch (const std::system_error& e) {
    throw ConnectionError(std::string("cannot draw masking keys: ") + e.what());
  }
  co_await connection->open(url);
  co_return user_handle(std::move(connection));
}

}  // namespace halvane_ros2_bridge::transport::client

#include "transport/impl/close.hpp"
#include "transport/impl/keep_alive.hpp"
#include "transport/impl/open.hpp"
#include "transport/impl/read.hpp"
#include "transport/impl/write.hpp"
