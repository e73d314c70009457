#pragma once

// The WebSocket client on Beast, for ws:// and wss://: a class template on the stream.
// websocket_connection.cpp instantiates the plain stream, the TLS module (tls_connection.cpp)
// the TLS stream; everything else sees the Connection interface.
#include "transport/websocket_connection.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <tuple>
#include <type_traits>
#include <vector>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/system/system_error.hpp>

#include "transport/frame_mask.hpp"
#include "transport/proxy.hpp"
#include "transport/wait_queue.hpp"
#include "transport/websocket_url.hpp"

namespace halvane_ros2_bridge::transport::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Clock;
using detail::Latch;
using detail::WaitQueue;

namespace http = beast::http;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// The most of a proxy's answer to CONNECT that is read: far more than any proxy sends.
constexpr std::size_t proxy_header_limit = 8 * 1024;

// Large enough that a camera frame leaves in a few writes, small enough for the board.
constexpr std::size_t write_buffer_bytes = 64 * 1024;

// Internal coroutines never fail on purpose; anything unexpected must not vanish silently.
inline void rethrow_unexpected(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

inline bool is_ip_literal(const std::string& host) {
  error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Host header: brackets for IPv6, the port only when it is not the scheme's default.
inline std::string host_header(const WebSocketUrl& url) {
  std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
  if (url.port != (url.secure ? "443" : "80")) host += ":" + url.port;
  return host;
}

// Between Beast and the socket. Every write runs whole before the next one starts: our own
// prebuilt frames and Beast's frames (the pongs and close replies its reader sends by itself)
// then never interleave on the wire. Reads take what the socket holds, up to read_ahead_bytes,
// in one call, and serve Beast's small reads (at most 1536 bytes each) from that.
template <class Next>
class WriteGate {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... Args>
  explicit WriteGate(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }

  // Called when a read has to go to the socket, that is when what was read so far is used up.
  void on_socket_read(std::function<void()> hook) { before_socket_read_ = std::move(hook); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const MutableBuffers& out) {
          auto executor = asio::get_associated_executor(handler, next_.get_executor());
          if (read_begin_ != read_end_) {
            const std::size_t n = take_read_ahead(out);
            asio::post(executor, [handler = std::move(handler), n]() mutable { std::move(handler)(error_code{}, n); });
          } else if (asio::buffer_size(out) >= read_ahead_bytes) {
            if (before_socket_read_) before_socket_read_();
            next_.async_read_some(out, asio::bind_executor(executor, std::move(handler)));
          } else {
            if (before_socket_read_) before_socket_read_();
            if (read_ahead_.empty()) read_ahead_.resize(read_ahead_bytes);
            // The caller's cancellation reaches the socket (an opening that is cancelled).
            auto slot = asio::get_associated_cancellation_slot(handler);
            next_.async_read_some(
                asio::buffer(read_ahead_),
                asio::bind_cancellation_slot(
                    slot, asio::bind_executor(executor, [this, out, handler = std::move(handler)](
                                                            error_code ec, std::size_t n) mutable {
                      read_begin_ = 0;
                      read_end_ = n;
                      const std::size_t taken = take_read_ahead(out);
                      std::move(handler)(taken > 0 ? error_code{} : ec, taken);
                    })));
          }
        },
        token, buffers);
  }

  // What the kernel takes of `buffers` at once, without a turn of the event loop; nothing
  // while a write is under way. The rest, if any, is for async_write_some(). Plain sockets
  // only, put in non-blocking mode by the caller.
  template <class ConstBuffers>
  std::size_t write_some_now(const ConstBuffers& buffers, error_code& ec) {
    if (busy_) return 0;
    const std::size_t n = next_.send(buffers, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) ec = {};
    return n;
  }

  // Whether a write is under way, and when it last moved: when it began, or when the kernel
  // last took some of it (once the socket's buffers are full, only as the peer reads).
  bool writing() const noexcept { return busy_; }
  Clock::time_point write_moved_at() const noexcept { return moved_at_; }

  // Completes when all of `buffers` is written (a valid write_some), or waits its turn.
  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(error_code, std::size_t)>(
        [this](auto handler, const ConstBuffers& data) {
          if (busy_) {
            parked_.push_back(std::make_unique<Parked<ConstBuffers, decltype(handler)>>(data, std::move(handler)));
          } else {
            start(data, std::move(handler));
          }
        },
        token, buffers);
  }

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void start(WriteGate& gate) = 0;
  };
  template <class Buffers, class Handler>
  struct Parked final : Job {
    Parked(const Buffers& b, Handler h) : buffers(b), handler(std::move(h)) {}
    void start(WriteGate& gate) override { gate.start(buffers, std::move(handler)); }
    Buffers buffers;
    Handler handler;
  };

  // asio's own conditions hand the kernel at most 64 KB per call; all that remains, instead.
  // Asked again after each part the kernel took, so it notes that the write moved.
  struct WholeWrite {
    WriteGate* gate;
    std::size_t operator()(const error_code& ec, std::size_t written) const noexcept {
      if (written > 0) gate->moved_at_ = Clock::now();
      return ec ? 0 : std::numeric_limits<std::size_t>::max();
    }
  };

  template <class Buffers, class Handler>
  void start(const Buffers& buffers, Handler handler) {
    busy_ = true;
    moved_at_ = Clock::now();
    auto executor = asio::get_associated_executor(handler, next_.get_executor());
    auto slot = asio::get_associated_cancellation_slot(handler);
    asio::async_write(next_, buffers, WholeWrite{this},
                      asio::bind_cancellation_slot(
                          slot, asio::bind_executor(executor, [this, handler = std::move(handler)](
                                                                  error_code ec, std::size_t n) mutable {
                            busy_ = false;
                            if (!parked_.empty()) {
                              auto next = std::move(parked_.front());
                              parked_.pop_front();
                              next->start(*this);
                            }
                            std::move(handler)(ec, n);
                          })));
  }

  template <class MutableBuffers>
  std::size_t take_read_ahead(const MutableBuffers& out) {
    const std::size_t n = asio::buffer_copy(out, asio::buffer(read_ahead_.data() + read_begin_, read_end_ - read_begin_));
    read_begin_ += n;
    return n;
  }

  static constexpr std::size_t read_ahead_bytes = 64 * 1024;

  Next next_;
  std::function<void()> before_socket_read_;
  bool busy_ = false;
  Clock::time_point moved_at_;
  std::deque<std::unique_ptr<Job>> parked_;
  std::vector<char> read_ahead_;  // allocated at the first read that needs it
  std::size_t read_begin_ = 0;
  std::size_t read_end_ = 0;
};

// Beast tears a connection down through its next layer; ours is the gate's, and the gate's
// is that of the layer under it: teardown_next() below for TCP. Found by argument-dependent
// lookup (the gate is among the arguments), so the TLS module adds the TLS stream's.
template <class Next>
void teardown(beast::role_type role, WriteGate<Next>& gate, error_code& ec) {
  teardown_next(role, gate, ec);
}
template <class Next, class Handler>
void async_teardown(beast::role_type role, WriteGate<Next>& gate, Handler&& handler) {
  async_teardown_next(role, gate, std::forward<Handler>(handler));
}
inline void teardown_next(beast::role_type role, WriteGate<tcp::socket>& gate, error_code& ec) {
  beast::websocket::teardown(role, gate.next_layer(), ec);
}
template <class Handler>
void async_teardown_next(beast::role_type role, WriteGate<tcp::socket>& gate, Handler&& handler) {
  beast::websocket::async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

using ClientPlainStream = websocket::stream<WriteGate<tcp::socket>>;

// What differs between streams: StreamKind<Stream> has
//   secure                       whether it is TLS;
//   make(executor, tls_context)  a stream (tls_context: what a TLS stream refers to, or null);
//   describe(ws, ec)             a failure's text;
// and a TLS kind also tls_handshake(ws, url) and describe_handshake_failure(ws, ec).
// Each is defined where its stream is instantiated, so that the plain client never sees
// OpenSSL: the TLS one in the TLS module (tls_connection.cpp).
template <class Stream>
struct StreamKind;

template <>
struct StreamKind<ClientPlainStream> {
  static constexpr bool secure = false;
  static ClientPlainStream make(const asio::any_io_executor& executor, void*) { return ClientPlainStream(executor); }
  static std::string describe(const ClientPlainStream&, const error_code& ec) { return ec.message(); }
};

// Client frames as RFC 6455 has them: final, masked, the length in its shortest form.
constexpr std::size_t max_frame_header = 14;
constexpr unsigned char opcode_text = 0x1;
constexpr unsigned char opcode_ping = 0x9;

inline std::size_t frame_header(unsigned char* out, unsigned char opcode, std::size_t length, std::uint32_t key) {
  out[0] = static_cast<unsigned char>(0x80 | opcode);
  std::size_t at = 2;
  if (length < 126) {
    out[1] = static_cast<unsigned char>(0x80 | length);
  } else if (length <= 0xFFFF) {
    out[1] = 0x80 | 126;
    out[2] = static_cast<unsigned char>(length >> 8);
    out[3] = static_cast<unsigned char>(length);
    at = 4;
  } else {
    out[1] = 0x80 | 127;
    const auto wide = static_cast<std::uint64_t>(length);
    for (int i = 0; i < 8; ++i) out[2 + i] = static_cast<unsigned char>(wide >> (56 - 8 * i));
    at = 10;
  }
  std::memcpy(out + at, &key, 4);
  return at + 4;
}

// Work for the writer: a text message, a ping or the closing handshake. Shared by the queue
// and the sender, so a sender that gives up leaves no dangling buffer behind.
struct Outgoing {
  enum class Kind { text, ping, close };
  enum class State { waiting, queued, writing, done };  // waiting: for room in the queue

  Outgoing(asio::any_io_executor executor, Kind kind_, std::string payload_ = {}, std::string newest_kind_ = {})
      : kind(kind_), payload(std::move(payload_)), newest_kind(std::move(newest_kind_)), finished(std::move(executor)) {}

  void finish(std::optional<std::string> failure) {
    state = State::done;
    error = std::move(failure);
    finished.set();
  }

  Kind kind;
  std::string payload;
  State state = State::queued;
  bool abandoned = false;  // taken back before the writer reached it: cancelled, replaced or shed
  std::string newest_kind;  // not empty: sent with send_newest(), nobody waits for it
  std::uint64_t pongs_before = 0;  // a ping: pongs seen when it began to leave
  std::optional<std::string> error;
  Latch finished;
};

template <class Stream>
class WebSocketConnection final : public Connection,
                                  public std::enable_shared_from_this<WebSocketConnection<Stream>> {
  using Kind = StreamKind<Stream>;
  static constexpr bool secure = Kind::secure;
  // Messages a single write gathers at most: two buffers each, and asio's composed write
  // hands the kernel 16 buffers per call, so a larger batch would save no system call.
  static constexpr std::size_t max_batch = 8;
  using Self = std::shared_ptr<WebSocketConnection>;

 public:
  WebSocketConnection(asio::any_io_executor executor, ConnectionOptions options,
                      std::shared_ptr<void> tls_context)
      : executor_(executor),
        options_(std::move(options)),
        tls_context_(std::move(tls_context)),
        ws_(Kind::make(executor, tls_context_.get())),
        receivers_(executor),
        reader_room_(executor),
        writer_wake_(executor),
        keep_alive_timer_(std::make_shared<asio::steady_timer>(executor)),
        write_watch_timer_(std::make_shared<asio::steady_timer>(executor)),
        closed_(executor) {}

  ~WebSocketConnection() override {
    keep_alive_timer_->cancel();
    write_watch_timer_->cancel();
  }

  const asio::any_io_executor& executor() const noexcept { return executor_; }

  asio::awaitable<void> open(const WebSocketUrl& url) {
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

    // Through a proxy, TCP goes to the proxy and the rest through its tunnel.
    const Hop hop = first_hop(url);
    auto [resolve_ec, endpoints] = co_await resolver->async_resolve(hop.host, hop.port, use_tuple);
    check_open_step(resolve_ec, [&] { return "cannot resolve " + hop.what + hop.host + ": " + describe(resolve_ec); });

    auto& socket = beast::get_lowest_layer(ws_);
    auto [connect_ec, endpoint] = co_await asio::async_connect(socket, endpoints, use_tuple);
    check_open_step(connect_ec, [&] { return "cannot connect to " + hop.what + hop.authority + ": " + describe(connect_ec); });
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    if (options_.proxy) co_await open_tunnel(url);
    // For writes tried at once (write_now); asynchronous operations are not affected.
    if constexpr (!secure) socket.non_blocking(true, ignored);

    if constexpr (secure) {
      const auto tls_ec = co_await Kind::tls_handshake(ws_, url);
      check_open_step(tls_ec, [&] { return "TLS handshake failed: " + Kind::describe_handshake_failure(ws_, tls_ec); });
    }

    configure_stream();
    websocket::response_type response;
    const std::string host = host_header(url);
    auto [ws_ec] = co_await ws_.async_handshake(response, host, url.target, use_tuple);
    check_open_step(ws_ec, [&] {
      if (ws_ec == websocket::error::upgrade_declined) {
        return "WebSocket handshake declined: HTTP " + std::to_string(response.result_int()) + " " +
               std::string(response.reason());
      }
      return "WebSocket handshake failed: " + describe(ws_ec);
    });
    compressed_ = response[beast::http::field::sec_websocket_extensions].find("permessage-deflate") !=
                  beast::string_view::npos;

    ws_.set_option(websocket::stream_base::timeout{options_.close_timeout, websocket::stream_base::none(), false});
    start();
  }

  asio::awaitable<void> send_text(std::string message) override {
    auto self = this->shared_from_this();
    if (!usable()) throw ConnectionError(unusable_reason());
    if (writer_idle()) {
      co_await write_now(std::span<std::string>(&message, 1));
      co_return;
    }
    if (!fits(message.size())) shed_newest();
    auto entry = std::make_shared<Outgoing>(executor_, Outgoing::Kind::text, std::move(message));
    if (awaiting_room_.empty() && fits(entry->payload.size())) {
      enqueue(entry);
    } else {
      // Never dropped: the sender waits, and with it whatever produced the message, which
      // holds the peer back in turn. Those behind it wait too, or they would overtake it.
      entry->state = Outgoing::State::waiting;
      awaiting_room_.push_back(entry);
    }
    try {
      co_await entry->finished.wait_until(Clock::time_point::max());
    } catch (...) {
      // A cancelled sender takes back a message the writer has not started; one that is
      // being written goes out whole, or the stream would break for everyone.
      take_back(*entry);
      admit_waiting();
      throw;
    }
    if (entry->error) throw ConnectionError(*entry->error);
  }

  asio::awaitable<void> send_newest(std::string_view kind, std::string message) override {
    auto self = this->shared_from_this();
    if (!usable()) throw ConnectionError(unusable_reason());
    // With an idle writer it is sent as send_text() sends: the pass then sees its write done.
    if (writer_idle()) {
      co_await write_now(std::span<std::string>(&message, 1), true);
      co_return;
    }
    queue_newest(kind, std::move(message));
  }

  asio::awaitable<void> send_newest(std::span<LatestMessage> messages) override {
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

  void queue_newest(std::string_view kind, std::string message) {
    for (const auto& entry : outbound_) {
      if (entry->newest_kind == kind) take_back(*entry);
    }
    admit_waiting();
    // Shed, while the queue is full or messages wait for room: a later one carries the news.
    if (!awaiting_room_.empty() || !fits(message.size())) return;
    enqueue(std::make_shared<Outgoing>(executor_, Outgoing::Kind::text, std::move(message), std::string(kind)));
  }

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

  std::optional<CloseFrame> peer_close_frame() const override {
    if (!peer_closed_first_) return std::nullopt;
    const websocket::close_reason& frame = ws_.reason();
    if (frame.code == websocket::close_code::none) return std::nullopt;
    return CloseFrame{frame.code, std::string(frame.reason.data(), frame.reason.size())};
  }

 private:
  template <class Describe>
  void check_open_step(const error_code& ec, Describe describe_failure) {
    if (!ec) return;
    if (open_expired_) {
      throw ConnectionError("opening the connection timed out after " +
                            std::to_string(options_.open_timeout.count()) + " ms");
    }
    // The caller was cancelled: that travels as itself.
    if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
    throw ConnectionError(describe_failure());
  }

  std::string describe(const error_code& ec) { return Kind::describe(ws_, ec); }

  // Where TCP goes first: the Gateway, or the proxy. `what` prefixes it in failures.
  struct Hop {
    std::string host;
    std::string port;
    std::string authority;  // host:port as a failure names it
    std::string what;
  };
  Hop first_hop(const WebSocketUrl& url) const {
    if (!options_.proxy) return {url.host, url.port, host_header(url), ""};
    const ProxyUrl& proxy = *options_.proxy;
    const std::string host = proxy.host.find(':') != std::string::npos ? "[" + proxy.host + "]" : proxy.host;
    return {proxy.host, proxy.port, host + ":" + proxy.port, "proxy "};
  }

  // CONNECT through the proxy to the Gateway. A 2xx leaves the socket a byte stream to the
  // Gateway; anything else fails the opening with the proxy's status line. Only the header
  // of the answer is read (a 2xx to CONNECT has no body, whatever its fields say), and no
  // more of it than proxy_header_limit.
  asio::awaitable<void> open_tunnel(const WebSocketUrl& url) {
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
  std::string refusal_text(const http::response_header<>& response) const {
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

  void configure_stream() {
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
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::pong) ++pongs_;
    });
  }

  void start() {
    asio::co_spawn(executor_, read_loop(this->shared_from_this()), rethrow_unexpected);
    asio::co_spawn(executor_, write_loop(this->shared_from_this()), rethrow_unexpected);
    if (options_.ping_interval.count() > 0) {
      asio::co_spawn(executor_,
                     keep_alive(this->weak_from_this(), keep_alive_timer_, options_.ping_interval,
                                options_.ping_timeout),
                     rethrow_unexpected);
    }
    if (options_.write_progress_timeout.count() > 0) {
      asio::co_spawn(executor_, watch_writes(this->weak_from_this(), write_watch_timer_, options_.write_progress_timeout),
                     rethrow_unexpected);
    }
  }

  bool usable() const noexcept { return !closing_ && !stream_done_; }

  // Nothing queued, waiting or being written.
  bool writer_idle() const noexcept { return !writing_ && outbound_.empty() && awaiting_room_.empty(); }

  std::string unusable_reason() const {
    if (closing_) return "connection is closed";
    if (failure_) return *failure_;
    return "connection closed by the peer";
  }

  bool inbound_full() const noexcept { return !inbound_.empty() && inbound_bytes_ >= options_.inbound_queue_bytes; }

  // What the reader may still take in, the message in hand included: up to the queue's bound
  // and max_size more, so that a ping behind the data is reached while the queue is full.
  // With the queue empty, the rest of the message (Beast holds it to max_size): the consumer
  // has nothing to free.
  std::size_t reader_room() const noexcept {
    constexpr std::size_t unbounded = std::numeric_limits<std::size_t>::max();
    if (inbound_.empty()) return unbounded;
    const std::size_t queue = options_.inbound_queue_bytes;
    const std::size_t limit = options_.max_size > unbounded - queue ? unbounded : queue + options_.max_size;
    const std::size_t held = inbound_bytes_ + read_buffer_.size();
    return held < limit ? limit - held : 0;
  }

  // How long the reader has waited for the consumer so far, in all.
  Clock::duration reader_paused_for() const noexcept {
    return reader_paused_total_ + (reader_paused_since_ ? Clock::now() - *reader_paused_since_ : Clock::duration{});
  }

  // -- inbound ------------------------------------------------------------------------

  asio::awaitable<void> read_loop(Self) {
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
  asio::awaitable<std::optional<error_code>> read_in_pieces() {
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

  asio::awaitable<void> wait_for_reader_room() {
    reader_paused_since_ = Clock::now();
    while (usable() && reader_room() == 0) co_await reader_room_.wait();
    reader_paused_total_ += Clock::now() - *reader_paused_since_;
    reader_paused_since_.reset();
  }

  // Beast grows the buffer a step at a time while it reads: in a buffer kept from message to
  // message that costs nothing, and a small message then leaves in one allocation of its own
  // size. A large one takes the buffer with it instead of a copy.
  std::string take_read_buffer() {
    constexpr std::size_t copied_up_to = 16 * 1024;
    if (read_buffer_.size() > copied_up_to) return std::exchange(read_buffer_, std::string());
    return std::string(read_buffer_);
  }

  void end_of_reading(const error_code& ec) {
    peer_closed_first_ = !closing_ && ec == websocket::error::closed;
    if (closing_ || ec == websocket::error::closed) {
      finish_stream(std::nullopt);
    } else if (ec == websocket::error::message_too_big) {
      finish_stream("inbound message larger than " + std::to_string(options_.max_size) + " bytes");
    } else {
      finish_stream("connection failed: " + describe(ec));
    }
  }

  asio::awaitable<Received> receive_until(Clock::time_point deadline) {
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

  // -- outbound -----------------------------------------------------------------------

  void enqueue(std::shared_ptr<Outgoing> entry) {
    if (entry->kind == Outgoing::Kind::text) queued_bytes_ += entry->payload.size();
    outbound_.push_back(std::move(entry));
    writer_wake_.notify_one();
  }

  // A ping goes out before the messages that wait, as soon as the current write is done.
  void enqueue_first(std::shared_ptr<Outgoing> entry) {
    outbound_.push_front(std::move(entry));
    writer_wake_.notify_one();
  }

  bool fits(std::size_t size) const noexcept {
    return queued_bytes_ == 0 || queued_bytes_ + size <= options_.max_outbound_bytes;
  }

  // Messages waiting for room join the queue in call order, as far as they fit; called
  // wherever the queue gives bytes back.
  void admit_waiting() {
    while (!awaiting_room_.empty()) {
      auto& next = awaiting_room_.front();
      if (!next->abandoned) {
        if (!fits(next->payload.size())) return;
        next->state = Outgoing::State::queued;
        enqueue(std::move(next));
      }
      awaiting_room_.pop_front();
    }
  }

  // Not admit_waiting() here: the callers may be going through the queue.
  void take_back(Outgoing& entry) noexcept {
    if (entry.abandoned || (entry.state != Outgoing::State::queued && entry.state != Outgoing::State::waiting)) return;
    entry.abandoned = true;
    if (entry.kind == Outgoing::Kind::text && entry.state == Outgoing::State::queued) {
      queued_bytes_ -= entry.payload.size();
    }
    entry.payload = std::string();  // its memory back now, not when the writer reaches it
  }

  void shed_newest() noexcept {
    for (const auto& entry : outbound_) {
      if (!entry->newest_kind.empty()) take_back(*entry);
    }
  }

  // With nothing queued and nothing being written, the sender writes itself: the common case
  // (a telemetry pass, a response) then costs no hand-over to the writer and back. The write
  // is not bound to the sender's cancellation: a frame cut short would break the stream.
  // `at_once`: the write is tried before anything else runs, so a sender that is not followed
  // by others (a telemetry pass) costs no turn of the event loop. Responses go without it:
  // those finished in the same turn then queue behind the first and share one write.
  asio::awaitable<void> write_now(std::span<std::string> messages, bool at_once = false) {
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
      std::array<std::array<unsigned char, max_frame_header>, max_batch> headers;
      std::array<asio::const_buffer, 2 * max_batch> frames;
      std::size_t count = 0;
      for (std::size_t i = 0; i < messages.size(); ++i) {
        const std::size_t header_size = frame_header(headers[i].data(), opcode_text, messages[i].size(), mask_key());
        std::uint32_t key;
        std::memcpy(&key, headers[i].data() + header_size - 4, 4);
        mask_in_place(messages[i], key);
        frames[count++] = asio::buffer(headers[i].data(), header_size);
        if (!messages[i].empty()) frames[count++] = asio::buffer(messages[i]);
      }
      const std::span<const asio::const_buffer> all(frames.data(), count);
      std::size_t written = 0;
      if constexpr (!secure) {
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
  asio::awaitable<void> write_loop(Self) {
    for (;;) {
      while ((outbound_.empty() || writing_) && !stream_done_) co_await writer_wake_.wait();
      if (outbound_.empty()) co_return;
      auto entry = std::move(outbound_.front());
      outbound_.pop_front();
      if (entry->abandoned) continue;
      if (entry->kind == Outgoing::Kind::text) queued_bytes_ -= entry->payload.size();
      admit_waiting();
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
      if (entry->kind == Outgoing::Kind::close) {
        entry->finish(std::nullopt);  // whatever happened, the socket is shut next
      } else if (ec) {
        finish_stream("send failed: " + describe(ec));
        entry->finish(unusable_reason());
      } else {
        entry->finish(std::nullopt);
      }
    }
  }

  // `first` and the messages and pings queued behind it, as prebuilt frames in one write:
  // responses ready together cost one system call, each still one whole frame.
  asio::awaitable<void> write_batch(std::shared_ptr<Outgoing> first) {
    batch_.clear();
    batch_.push_back(std::move(first));
    while (!outbound_.empty() && batch_.size() < max_batch) {
      auto& next = outbound_.front();
      if (next->kind == Outgoing::Kind::close) break;
      if (!next->abandoned) {
        if (next->kind == Outgoing::Kind::text) queued_bytes_ -= next->payload.size();
        batch_.push_back(std::move(next));
      }
      outbound_.pop_front();
    }
    admit_waiting();
    headers_.resize(batch_.size());
    buffers_.clear();
    for (std::size_t i = 0; i < batch_.size(); ++i) {
      Outgoing& entry = *batch_[i];
      entry.state = Outgoing::State::writing;
      const std::uint32_t key = mask_key();
      if (entry.kind == Outgoing::Kind::ping) {
        entry.pongs_before = pongs_;
        buffers_.push_back(asio::buffer(headers_[i].data(), frame_header(headers_[i].data(), opcode_ping, 0, key)));
      } else {
        buffers_.push_back(
            asio::buffer(headers_[i].data(), frame_header(headers_[i].data(), opcode_text, entry.payload.size(), key)));
        mask_in_place(entry.payload, key);
        if (!entry.payload.empty()) buffers_.push_back(asio::buffer(entry.payload));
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

  std::uint32_t mask_key() { return mask_keys_.next(); }

  asio::awaitable<error_code> write(Outgoing& entry) {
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

  // Pings every ping_interval. A ping's pong must arrive within ping_timeout of the moment
  // the ping was due: a ping still stuck behind a write the peer does not take counts as
  // unanswered. Holds the connection only while it looks at it, so it never keeps a finished
  // connection alive; the connection cancels the timer when it ends or goes.
  static asio::awaitable<void> keep_alive(std::weak_ptr<WebSocketConnection> weak,
                                          std::shared_ptr<asio::steady_timer> timer,
                                          std::chrono::milliseconds interval, std::chrono::milliseconds timeout) {
    auto due = Clock::now() + interval;
    for (;;) {
      timer->expires_at(due);
      co_await timer->async_wait(use_tuple);
      std::shared_ptr<Outgoing> ping;
      Clock::duration reader_paused_at_ping{};
      if (auto self = weak.lock(); self && self->usable()) {
        ping = std::make_shared<Outgoing>(self->executor_, Outgoing::Kind::ping);
        self->enqueue_first(ping);
        reader_paused_at_ping = self->reader_paused_for();
      } else {
        co_return;
      }

      auto answer_due = due + timeout;
      Clock::duration excused{};
      for (;;) {
        timer->expires_at(answer_due);
        co_await timer->async_wait(use_tuple);
        auto self = weak.lock();
        if (!self || !self->usable()) co_return;
        if (ping->state == Outgoing::State::done && !ping->error && self->pongs_ > ping->pongs_before) break;
        // A pong behind data the reader may not take in yet cannot be seen: that time is
        // the consumer's, not the peer's.
        const auto paused = self->reader_paused_for() - reader_paused_at_ping;
        if (paused > excused) {
          answer_due += paused - excused;
          excused = paused;
          continue;
        }
        self->finish_stream("keepalive ping timeout");
        co_return;
      }
      due = std::max(due + interval, Clock::now());
    }
  }

  // Gives the connection up when what waits to be sent has not moved for `limit`: the peer
  // takes nothing. The pong deadline does not cover that: it is excused while the reader
  // waits for a consumer that may itself wait for room to answer. Only a write under way is
  // looked at; what waits behind it cannot move before it. Holds the connection only while it
  // looks at it, as the keep-alive does.
  static asio::awaitable<void> watch_writes(std::weak_ptr<WebSocketConnection> weak,
                                            std::shared_ptr<asio::steady_timer> timer,
                                            std::chrono::milliseconds limit) {
    auto due = Clock::now() + limit;
    for (;;) {
      timer->expires_at(due);
      co_await timer->async_wait(use_tuple);
      auto self = weak.lock();
      if (!self || !self->usable()) co_return;
      const auto& gate = self->ws_.next_layer();
      const auto now = Clock::now();
      if (!gate.writing()) {
        due = now + limit;
      } else if (now - gate.write_moved_at() < limit) {
        due = gate.write_moved_at() + limit;
      } else {
        self->finish_stream("peer has read nothing for " + describe_duration(limit));
        co_return;
      }
    }
  }

  static std::string describe_duration(std::chrono::milliseconds span) {
    if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
    return std::to_string(span.count()) + " ms";
  }

  // -- end of life --------------------------------------------------------------------

  // The stream is over: no more inbound messages, no more writes. Queued messages stay
  // for receive(); sends still queued or waiting for room fail.
  void finish_stream(std::optional<std::string> failure) {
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

  // On our own close, the latest status and frame still leave before the close frame: their
  // senders went on as if they had been sent, as they would have been with an idle writer.
  void fail_queued_sends(bool keep_newest = false) {
    const std::string reason = unusable_reason();
    const auto stays = [keep_newest](const auto& entry) {
      return entry->kind == Outgoing::Kind::close || (keep_newest && !entry->newest_kind.empty() && !entry->abandoned);
    };
    queued_bytes_ = 0;
    for (auto& entry : outbound_) {
      if (stays(entry)) {
        if (entry->kind == Outgoing::Kind::text) queued_bytes_ += entry->payload.size();
      } else if (entry->kind != Outgoing::Kind::close) {
        entry->finish(reason);
      }
    }
    std::erase_if(outbound_, [&](const auto& entry) { return !stays(entry); });
    for (auto& entry : awaiting_room_) {
      if (!entry->abandoned) entry->finish(reason);
    }
    awaiting_room_.clear();
  }

  void begin_close() noexcept {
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

  asio::awaitable<void> run_close(Self) {
    if (!stream_done_) {
      auto entry = std::make_shared<Outgoing>(executor_, Outgoing::Kind::close);
      enqueue(entry);
      co_await entry->finished.wait_until(Clock::now() + options_.close_timeout);
    }
    finish_stream(std::nullopt);
    closed_.set();
  }

  asio::awaitable<void> wait_closed(Self) {
    // Bounded by close_timeout; a caller's cancellation must not leave it half done.
    co_await closed_.wait_until(Clock::time_point::max(), detail::Cancellable::no);
  }

  void shut_socket() noexcept {
    error_code ignored;
    auto& socket = beast::get_lowest_layer(ws_);
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::any_io_executor executor_;
  ConnectionOptions options_;
  std::shared_ptr<void> tls_context_;  // outlives ws_, which refers to it
  Stream ws_;
  bool compressed_ = false;

  std::string read_buffer_;  // the reader's own
  std::deque<InboundMessage> inbound_;
  std::size_t inbound_bytes_ = 0;
  WaitQueue receivers_;
  WaitQueue reader_room_;
  Clock::duration reader_paused_total_{};
  std::optional<Clock::time_point> reader_paused_since_;

  std::deque<std::shared_ptr<Outgoing>> outbound_;
  std::size_t queued_bytes_ = 0;  // text waiting for the writer, not taken back
  std::deque<std::shared_ptr<Outgoing>> awaiting_room_;  // send_text() messages that did not fit yet
  WaitQueue writer_wake_;

  // The writer's own, reused from write to write.
  std::vector<std::shared_ptr<Outgoing>> batch_;
  std::vector<std::array<unsigned char, max_frame_header>> headers_;
  std::vector<asio::const_buffer> buffers_;
  MaskKeys mask_keys_;

  std::uint64_t pongs_ = 0;
  std::shared_ptr<asio::steady_timer> keep_alive_timer_;  // shared with the keep-alive, which holds us weakly
  std::shared_ptr<asio::steady_timer> write_watch_timer_;  // and with watch_writes(), likewise

  bool opening_ = false;
  bool open_expired_ = false;
  bool closing_ = false;      // close() was called
  bool writing_ = false;      // a write-type operation is under way (the writer's or a sender's)
  bool stream_done_ = false;  // the peer ended the stream, it failed, or we closed it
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
                                                     std::shared_ptr<void> tls_context) {
  auto executor = co_await asio::this_coro::executor;
  std::shared_ptr<WebSocketConnection<Stream>> connection;
  try {
    connection = std::make_shared<WebSocketConnection<Stream>>(executor, std::move(options), std::move(tls_context));
  } catch (const std::system_error& e) {
    throw ConnectionError(std::string("cannot draw masking keys: ") + e.what());
  }
  co_await connection->open(url);
  co_return user_handle(std::move(connection));
}

}  // namespace halvane_ros2_bridge::transport::client
