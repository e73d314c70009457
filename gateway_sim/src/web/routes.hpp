#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/site.hpp"

namespace halvane_gateway_sim::web {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Route {
  bool open_ui_socket = false;  // the request is the page's WebSocket upgrade, allowed
  Response response;            // otherwise the answer to send
};

// What the site does with one request. The page's files are compiled in: no part of a
// request ever reaches the file system.
Route route(const Request& request, const SiteOptions& options);

}  // namespace halvane_gateway_sim::web
