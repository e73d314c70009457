#pragma once

#include <memory>

#include "web/site.hpp"

namespace halvane_gateway_sim::web {

// The page's live socket: accepts the upgrade in `request` (already allowed), then pushes
// the dashboard's updates to the page and runs the page's requests, until either side
// ends it. The returned handle cuts it off.
std::shared_ptr<Closable> open_ui_socket(Site& site, PlainSocket socket, Request request);
std::shared_ptr<Closable> open_ui_socket(Site& site, TlsSocket socket, Request request);

}  // namespace halvane_gateway_sim::web
