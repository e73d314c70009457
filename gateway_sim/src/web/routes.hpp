#pragma once

#include <optional>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "web/site.hpp"

namespace halvane_gateway_sim::web {

using Response = boost::beast::http::response<boost::beast::http::string_body>;

struct Route {
  bool open_ui_socket = false;  // the request is the page's WebSocket upgrade, allowed
  Response response;            // otherwise the answer to send
};

// What any request to the listener must pass before it is served, the page's and the
// devices' alike: one Host header (two are a 400 Bad Request: which one counts would be the
// reader's guess), and it names this listener (else a 403 Forbidden: another name may be a
// DNS rebinding of an attacker's site onto this address). Nothing when it passes.
std::optional<boost::beast::http::status> host_refusal(const Request& request, const SiteOptions& listener);

// What the site does with one request. The page's files are compiled in: no part of a
// request ever reaches the file system.
Route route(const Request& request, const SiteOptions& options);

}  // namespace halvane_gateway_sim::web
