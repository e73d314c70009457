/*
 * Answers the browser's requests on plain and TLS connections that arrive with their first request
 * already read. Both Site::serve overloads go through serve_on, which tracks a new HttpConnection
 * and starts its coroutine; that one sends what web::route decides and reads the next request,
 * until an error, the request limit, the end of keep-alive or a stop. An allowed upgrade moves the
 * socket on to open_ui_socket instead. Site keeps weak handles to both kinds of connection so that
 * stop() can abort them, and must itself be owned by a shared_ptr because serve_on calls
 * shared_from_this().
 */
#include "web/site.hpp"

#include <chrono>
#include <exception>
#include <type_traits>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "web/routes.hpp"
#include "web/ui_socket.hpp"

namespace halvane_gateway_sim::web {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using boost::system::error_code;

// Errors come back as a value beside the result instead of an exception, so a browser that hangs
// up just breaks the loop in run().
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::chrono::seconds idle_limit{30};   // for the next request on a kept-alive connection
constexpr std::chrono::seconds write_limit{30};  // for one response
constexpr std::chrono::seconds close_limit{2};   // for the TLS close
constexpr int max_requests = 100;                // per connection
// A browser asks for files and opens sockets; it sends no bodies worth reading.
constexpr std::size_t max_header_bytes = 8 * 1024;
constexpr std::size_t max_body_bytes = 4 * 1024;

void rethrow_unexpected(std::exception_ptr error) {
  if (error) std::rethrow_exception(error);
}

// Cuts the connection off when the step it guards has not finished within `limit`.
class Deadline {
 public:
  Deadline(const asio::any_io_executor& executor, std::weak_ptr<Closable> connection, std::chrono::seconds limit)
      : timer_(executor, limit) {
    // The handler holds a weak reference, so a pending timer does not keep a finished connection
    // alive. A cancelled wait arrives with an error and does nothing.
    timer_.async_wait([connection = std::move(connection)](const error_code& ec) {
      if (ec) return;
      if (auto alive = connection.lock()) alive->abort();
    });
  }
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;
  ~Deadline() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Requests for the page's files on one connection, until the browser is done or asks for
// the page's socket, which then takes the connection over.
template <class Socket>
class HttpConnection final : public Closable, public std::enable_shared_from_this<HttpConnection<Socket>> {
  static constexpr bool secure = std::is_same_v<Socket, TlsSocket>;

 public:
  HttpConnection(std::shared_ptr<Site> site, Socket socket, beast::flat_buffer buffer)
      : site_(std::move(site)), socket_(std::move(socket)), buffer_(std::move(buffer)) {}

  asio::awaitable<void> run(Request request) {
    auto self = this->shared_from_this();
    for (int served = 1; !site_->stopped(); ++served) {
      Route route = web::route(request, site_->options());
      if (route.open_ui_socket) {
        // The socket now belongs to the UI connection, whose handle is tracked so that stop()
        // reaches it. Returning here skips finish(), which would act on a moved-from socket.
        site_->track(open_ui_socket(*site_, std::move(socket_), std::move(request)));
        co_return;
      }
      // The count starts at 1 for the request that came with the connection, so response 100 is
      // the last: 100 < 100 is false.
      const bool again = route.response.keep_alive() && served < max_requests;
      {
        const Deadline deadline(site_->executor(), self, write_limit);
        auto [ec, size] = co_await http::async_write(socket_, route.response, use_tuple);
        if (ec) break;
      }
      if (!again) break;
      // A Beast parser reads one message, so each round needs a new one; buffer_ stays, as it may
      // already hold the start of the next request.
      http::request_parser<http::string_body> parser;
      parser.header_limit(max_header_bytes);
      parser.body_limit(max_body_bytes);
      {
        const Deadline deadline(site_->executor(), self, idle_limit);
        auto [ec, size] = co_await http::async_read(socket_, buffer_, parser, use_tuple);
        if (ec) break;
      }
      request = parser.release();
    }
    co_await finish();
  }

  // Closes the TCP socket even under TLS, without a handshake. A pending read or write then
  // completes with an error, which ends run().
  void abort() override {
    error_code ignored;
    beast::get_lowest_layer(socket_).close(ignored);
  }

 private:
  asio::awaitable<void> finish() {
    if constexpr (secure) {
      const Deadline deadline(site_->executor(), this->shared_from_this(), close_limit);
      co_await socket_.async_shutdown(use_tuple);
    } else {
      error_code ignored;
      socket_.shutdown(PlainSocket::shutdown_send, ignored);
    }
    abort();
  }

  std::shared_ptr<Site> site_;
  Socket socket_;
  beast::flat_buffer buffer_;
};

template <class Socket>
void serve_on(Site& site, Socket socket, Request request, beast::flat_buffer buffer) {
  auto connection =
      std::make_shared<HttpConnection<Socket>>(site.shared_from_this(), std::move(socket), std::move(buffer));
  site.track(connection);
  asio::co_spawn(site.executor(), connection->run(std::move(request)), rethrow_unexpected);
}

}  // namespace

Site::Site(asio::any_io_executor executor, SiteOptions options, std::shared_ptr<Dashboard> dashboard)
    : executor_(std::move(executor)), options_(std::move(options)), dashboard_(std::move(dashboard)) {}

void Site::serve(PlainSocket socket, Request request, beast::flat_buffer buffer) {
  serve_on(*this, std::move(socket), std::move(request), std::move(buffer));
}

void Site::serve(TlsSocket socket, Request request, beast::flat_buffer buffer) {
  serve_on(*this, std::move(socket), std::move(request), std::move(buffer));
}

void Site::track(const std::shared_ptr<Closable>& connection) {
  if (stopped_) {
    connection->abort();
    return;
  }
  // Dropping ended connections on each call keeps the list from growing with every connection ever
  // served.
  std::erase_if(connections_, [](const auto& weak) { return weak.expired(); });
  connections_.push_back(connection);
}

void Site::stop() {
  // Set before the aborts, so that a connection tracked from now on is cut off by track().
  stopped_ = true;
  for (auto& weak : connections_) {
    if (auto connection = weak.lock()) connection->abort();
  }
  connections_.clear();
}

}  // namespace halvane_gateway_sim::web
