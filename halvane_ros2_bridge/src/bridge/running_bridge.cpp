/*
 * Lets code that has only an executor find the session running on its event loop. A Registration
 * enters the session for as long as it lives, and the lookup goes through a weak_ptr, so a session
 * that has died gives null.
 */
#include "bridge/running_bridge.hpp"

#include <stdexcept>

#include <boost/asio/execution/context.hpp>
#include <boost/asio/query.hpp>

namespace halvane_ros2_bridge {

namespace asio = boost::asio;

namespace {

RunningBridge& service_of(const asio::any_io_executor& executor) {
  // use_service creates the service on first use, so a loop without a bridge simply has an empty
  // weak_ptr.
  return asio::use_service<RunningBridge>(asio::query(executor, asio::execution::context));
}

}  // namespace

asio::execution_context::id RunningBridge::id;

RunningBridge::RunningBridge(asio::execution_context& loop) : asio::execution_context::service(loop) {}

std::shared_ptr<GatewaySession> RunningBridge::on(const asio::any_io_executor& executor) {
  return service_of(executor).session_.lock();
}

RunningBridge::Registration::Registration(const asio::any_io_executor& executor,
                                          const std::shared_ptr<GatewaySession>& session)
    : service_(service_of(executor)) {
  if (!service_.session_.expired()) throw std::logic_error("another bridge runs on this event loop already");
  service_.session_ = session;
}

RunningBridge::Registration::~Registration() { service_.session_.reset(); }

}  // namespace halvane_ros2_bridge
