#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/execution_context.hpp>

namespace halvane_ros2_bridge {

struct GatewaySession;

// Which bridge runs on an event loop, for code that has only the loop: send_service_request
// finds the pending calls of the bridge beside which its caller runs. Kept as a service of
// the loop's execution context, so it is per event loop, never process-wide.
class RunningBridge final : public boost::asio::execution_context::service {
 public:
  static boost::asio::execution_context::id id;

  explicit RunningBridge(boost::asio::execution_context& loop);

  // The session of the bridge running on `executor`'s event loop; null when none runs there.
  static std::shared_ptr<GatewaySession> on(const boost::asio::any_io_executor& executor);

  // `session` runs on the loop while this lives. Throws std::logic_error when another bridge
  // runs there already.
  class Registration {
   public:
    Registration(const boost::asio::any_io_executor& executor, const std::shared_ptr<GatewaySession>& session);
    ~Registration();
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;

   private:
    RunningBridge& service_;
  };

 private:
  void shutdown() override {}

  std::weak_ptr<GatewaySession> session_;
};

}  // namespace halvane_ros2_bridge
