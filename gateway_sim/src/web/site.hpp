#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

// The browser's side of the Gateway's listener: connections whose first request is not a
// device's. The page's own files, and the page's live socket at /ui/ws.
namespace halvane_gateway_sim::web {

class Dashboard;

struct SiteOptions {
  bool secure = false;     // TLS on the listener: https:// and wss://
  std::string address;     // the listening address, as configured
  std::uint16_t port = 0;  // the bound port
};

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using PlainSocket = boost::asio::ip::tcp::socket;
using TlsSocket = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A connection the site cuts off when the Gateway stops.
class Closable {
 public:
  virtual ~Closable() = default;
  virtual void abort() = 0;
};

class Site : public std::enable_shared_from_this<Site> {
 public:
  Site(boost::asio::any_io_executor executor, SiteOptions options, std::shared_ptr<Dashboard> dashboard);

  // Takes over a connection whose first request has been read into `request`, with what
  // followed it still in `buffer`.
  void serve(PlainSocket socket, Request request, boost::beast::flat_buffer buffer);
  void serve(TlsSocket socket, Request request, boost::beast::flat_buffer buffer);
  // Cuts off every connection; later ones are closed at once.
  void stop();

  const SiteOptions& options() const { return options_; }
  const std::shared_ptr<Dashboard>& dashboard() const { return dashboard_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  bool stopped() const { return stopped_; }
  void track(const std::shared_ptr<Closable>& connection);

 private:
  boost::asio::any_io_executor executor_;
  SiteOptions options_;
  std::shared_ptr<Dashboard> dashboard_;
  std::vector<std::weak_ptr<Closable>> connections_;
  bool stopped_ = false;
};

}  // namespace halvane_gateway_sim::web
