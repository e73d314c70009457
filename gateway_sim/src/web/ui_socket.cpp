/*
 * Runs the page's WebSocket as two coroutines over one stream. run() accepts the upgrade, starts
 * push_loop() beside itself and then stays in read_loop(). The loops share the PageView: requests
 * leave their answers in it, and the next update carries them out. When either loop ends it calls
 * abort(), which closes the socket and wakes the other.
 */
#include "web/ui_socket.hpp"

#include <chrono>
#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "web/dashboard.hpp"

namespace halvane_gateway_sim::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
// Updates at most this often; between them the dashboard only records.
constexpr std::chrono::milliseconds push_interval{100};
// A page's request is a small JSON object.
constexpr std::size_t max_request_bytes = 64 * 1024;

void rethrow_unexpected(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

template <class Socket>
class UiSocket final : public Closable, public std::enable_shared_from_this<UiSocket<Socket>> {
 public:
  UiSocket(Site& site, Socket socket)
      : executor_(site.executor()), dashboard_(site.dashboard()), ws_(std::move(socket)), pause_(executor_) {}

  asio::awaitable<void> run(Request request) {
    auto self = this->shared_from_this();
    // Sets time limits for the handshake and for a silent peer, with keep-alive pings.
    ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
    ws_.read_message_max(max_request_bytes);
    // The upgrade request was already read from the stream, so it is passed in rather than read
    // again.
    auto [accept_ec] = co_await ws_.async_accept(request, use_tuple);
    if (accept_ec) {
      abort();
      co_return;
    }
    // Runs separately because a WebSocket stream allows one read and one write to be pending
    // together, but not two writes.
    asio::co_spawn(executor_, push_loop(), rethrow_unexpected);
    co_await read_loop();
    abort();
  }

  // Reached from the Site and from both coroutines, so it has to bear repeated calls. Cancelling
  // the pause lets push_loop() notice the flag at once.
  void abort() override {
    stopped_ = true;
    boost::system::error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
    pause_.cancel();
  }

 private:
  // One writer: the updates. There is no queue; each update carries what changed since
  // the last one, so a slow page gets fewer, larger updates instead of a backlog.
  asio::awaitable<void> push_loop() {
    // A reference of its own, since this loop can still be suspended when run() returns.
    auto self = this->shared_from_this();
    while (!stopped_) {
      std::string update = dashboard_->update_for(view_);
      if (!update.empty()) {
        ws_.text(true);
        auto [ec, size] = co_await ws_.async_write(asio::buffer(update), use_tuple);
        if (ec) break;
      }
      pause_.expires_after(push_interval);
      // The result is unused: after a timeout or a cancellation alike, the loop condition decides.
      co_await pause_.async_wait(use_tuple);
    }
    abort();
  }

  asio::awaitable<void> read_loop() {
    while (!stopped_) {
      std::string text;
      auto buffer = asio::dynamic_buffer(text);
      auto [ec, size] = co_await ws_.async_read(buffer, use_tuple);
      if (ec) break;
      // Binary messages are read and dropped. The next read waits for this request to finish, so a
      // page's requests run one at a time.
      if (ws_.got_text()) co_await dashboard_->handle_request(std::move(text), view_);
    }
  }

  asio::any_io_executor executor_;
  std::shared_ptr<Dashboard> dashboard_;
  websocket::stream<Socket> ws_;
  asio::steady_timer pause_;
  PageView view_;
  bool stopped_ = false;
};

template <class Socket>
std::shared_ptr<Closable> open(Site& site, Socket socket, Request request) {
  auto ui = std::make_shared<UiSocket<Socket>>(site, std::move(socket));
  // The coroutine's own reference keeps the socket alive once it runs; the handle returned to the
  // Site is tracked weakly.
  asio::co_spawn(site.executor(), ui->run(std::move(request)), rethrow_unexpected);
  return ui;
}

}  // namespace

std::shared_ptr<Closable> open_ui_socket(Site& site, PlainSocket socket, Request request) {
  return open(site, std::move(socket), std::move(request));
}

std::shared_ptr<Closable> open_ui_socket(Site& site, TlsSocket socket, Request request) {
  return open(site, std::move(socket), std::move(request));
}

}  // namespace halvane_gateway_sim::web
