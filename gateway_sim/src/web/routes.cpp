#include "web/routes.hpp"

#include <array>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/beast/websocket/rfc6455.hpp>

#include "base/ascii.hpp"
#include "base/url.hpp"
#include "web/assets.hpp"

namespace halvane_gateway_sim::web {

namespace {

namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using halvane_ros2_bridge::base::equal_ignoring_case;

// Our own script and style sheet only, no inline script, nothing from elsewhere; frames
// arrive as data: images and live updates over the page's own socket.
constexpr std::string_view content_security_policy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src 'self'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";

struct PageFile {
  std::string_view path;
  std::string_view type;
  const std::string_view& body;
};

const std::array<PageFile, 3> page_files{{
    {"/", "text/html; charset=utf-8", assets::index_html},
    {"/app.js", "text/javascript; charset=utf-8", assets::app_js},
    {"/style.css", "text/css; charset=utf-8", assets::style_css},
}};

constexpr std::string_view ui_socket_path = "/ui/ws";

// The Host a browser sends for this listener: its address or "localhost", with the port
// (which a browser leaves out when it is the scheme's default). Any other name may be a
// DNS rebinding of an attacker's site onto this address.
bool known_host(std::string_view host, const SiteOptions& options) {
  std::string address = options.address;
  if (address.find(':') != std::string::npos) address = "[" + address + "]";
  const std::string port = ":" + std::to_string(options.port);
  const bool default_port = options.port == (options.secure ? 443 : 80);
  for (const std::string& name : {address, std::string("localhost")}) {
    if (equal_ignoring_case(host, name + port) || (default_port && equal_ignoring_case(host, name))) return true;
  }
  return false;
}

Response respond(const Request& request, http::status status, std::string_view type, std::string_view body) {
  Response response{status, request.version()};
  response.set(http::field::content_type, type);
  response.set("Content-Security-Policy", content_security_policy);
  response.set("X-Content-Type-Options", "nosniff");
  response.set("Referrer-Policy", "no-referrer");
  response.set(http::field::cache_control, "no-store");
  response.keep_alive(request.keep_alive());
  if (request.method() == http::verb::head) {
    response.content_length(body.size());
  } else {
    response.body() = std::string(body);
    response.prepare_payload();
  }
  return response;
}

Response refuse(const Request& request, http::status status) {
  std::string text(http::obsolete_reason(status));
  text += "\n";
  return respond(request, status, "text/plain; charset=utf-8", text);
}

}  // namespace

std::optional<http::status> host_refusal(const Request& request, const SiteOptions& listener) {
  if (request.count(http::field::host) > 1) return http::status::bad_request;
  if (!known_host(request[http::field::host], listener)) return http::status::forbidden;
  return std::nullopt;
}

Route route(const Request& request, const SiteOptions& options) {
  if (const auto refusal = host_refusal(request, options)) return {false, refuse(request, *refusal)};
  const std::string_view target = request.target();
  const std::string_view path = halvane_ros2_bridge::base::split_request_target(target).path;
  const bool upgrade = websocket::is_upgrade(request);

  if (path == ui_socket_path) {
    if (!upgrade) return {false, refuse(request, http::status::bad_request)};
    // A page from anywhere else could drive the robot through a browser on this machine.
    std::string page = options.secure ? "https://" : "http://";
    page += request[http::field::host];
    if (!equal_ignoring_case(request[http::field::origin], page))
      return {false, refuse(request, http::status::forbidden)};
    return {true, {}};
  }
  if (upgrade) return {false, refuse(request, http::status::not_found)};
  for (const PageFile& file : page_files) {
    if (path != file.path) continue;
    if (request.method() != http::verb::get && request.method() != http::verb::head) {
      Route route{false, refuse(request, http::status::method_not_allowed)};
      route.response.set(http::field::allow, "GET, HEAD");
      return route;
    }
    return {false, respond(request, http::status::ok, file.type, file.body)};
  }
  return {false, refuse(request, http::status::not_found)};
}

}  // namespace halvane_gateway_sim::web
