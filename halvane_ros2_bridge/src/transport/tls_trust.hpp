#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "transport/websocket_connection.hpp"

namespace halvane_ros2_bridge::transport::client {

using LoadContext = std::shared_ptr<boost::asio::ssl::context> (*)(const ConnectionOptions& options);

// The context for a connection with `options`: the one their TlsTrustCache holds while the
// files its CA certificates (and its client certificate and key) came from are the same and
// unchanged, else load(options)'s, which the cache then keeps. Without a cache, load(options)'s. What load throws passes through.
std::shared_ptr<boost::asio::ssl::context> cached_context(const ConnectionOptions& options, LoadContext load);

}  // namespace halvane_ros2_bridge::transport::client
