#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/role.hpp>
#include <boost/beast/websocket/teardown.hpp>
#include <boost/system/error_code.hpp>

#include "transport/wait_queue.hpp"

// The stream adapter under the client's Beast stream: what Beast reads and writes, and the
// client's own prebuilt frames, pass through it.
namespace halvane_ros2_bridge::transport::client {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using detail::Clock;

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
            next_.async_read_some(asio::buffer(read_ahead_),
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
    asio::async_write(
        next_, buffers, WholeWrite{this},
        asio::bind_cancellation_slot(slot, asio::bind_executor(executor, [this, handler = std::move(handler)](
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
    const std::size_t n =
        asio::buffer_copy(out, asio::buffer(read_ahead_.data() + read_begin_, read_end_ - read_begin_));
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

}  // namespace halvane_ros2_bridge::transport::client
