// /diagnostics as ROS 2's tools read it: the bridge as a process of its own beside
// halvane-robot-sim, this process reading the topic with a DDS reader of its own.
#include "bridge_harness.hpp"
#include "robot_side.hpp"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halvane_robot_sim_test/robot_sim_process.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/messages.hpp"

namespace halvane_test {
namespace {

namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;
using halvane_robot_sim::test::ChildProcess;
using halvane_robot_sim::test::RobotSimProcess;
using halvane_ros2_bridge::Settings;

// Each wait gets this limit afresh: the first streaming session and every `wait_for` below.
constexpr auto patience = 30s;

// Owns its strings, so a kept status doesn't depend on the lifetime of the DDS message it was read
// from. The status name isn't a field: it is the key in `Statuses`.
struct Status {
  int level;
  std::string message;
  std::string hardware_id;
  std::map<std::string, std::string> values;
};
// One DiagnosticArray, by status name.
using Statuses = std::map<std::string, Status>;

// Handed to the `Recorder` to turn an array into maps the test can search by name. An empty array
// gives an empty map, and of two statuses with the same name the later one wins.
Statuses keep(const msg::DiagnosticArray& array) {
  Statuses kept;
  for (std::uint32_t i = 0; i < array.status._length; ++i) {
    const msg::DiagnosticStatus& s = array.status._buffer[i];
    Status status{s.level,
                  std::string(halvane_ros2_msgs::text(s.message)),
                  std::string(halvane_ros2_msgs::text(s.hardware_id)),
                  {}};
    // A repeated key keeps its last value, just as a repeated status name does.
    for (std::uint32_t v = 0; v < s.values._length; ++v)
      status.values[std::string(halvane_ros2_msgs::text(s.values._buffer[v].key))] =
          std::string(halvane_ros2_msgs::text(s.values._buffer[v].value));
    kept[std::string(halvane_ros2_msgs::text(s.name))] = std::move(status);
  }
  return kept;
}

// Both names are keys into `Statuses` and must match the published names exactly, or `wait_for`
// finds nothing until its time runs out.
constexpr const char* gateway_status = "halvane_bridge: Gateway connection";
constexpr const char* robot_status = "halvane_bridge: robot link";

class Diagnostics : public BridgeTest {
 protected:
  // Runs before the members are destroyed, so the child's log can still be read. `bridge_` is null
  // if the test failed before starting it.
  void TearDown() override {
    if (HasFailure() && bridge_) std::cerr << "--- bridge process ---\n" << bridge_->log();
  }
  // Held by the fixture rather than the test body, so both outlive a failed assertion. Members are
  // destroyed in reverse order: the bridge goes before the robot.
  std::unique_ptr<RobotSimProcess> robot_;
  std::unique_ptr<ChildProcess> bridge_;
};

// Once a second: the connection (OK connected, WARN once the Gateway has gone) with its
// figures, the URL's secrets masked, and the robot link with the odometry's age and the DDS
// matches of each topic.
TEST_F(Diagnostics, SayHowTheGatewayConnectionAndTheRobotLinkFare) {
  // The watcher, the robot and the bridge all get this one domain, since DDS participants discover
  // each other only within a domain.
  const std::uint32_t domain = TEST_DOMAIN_BASE;
  const dds::Participant watcher(domain, std::string(dds::loopback_config()));
  const Recorder<msg::DiagnosticArray, Statuses> diagnostics(watcher, "/diagnostics", dds::qos::ros_default, keep);
  // With the camera off, the image topic is expected to show 0 matched writers further down.
  robot_ = RobotSimProcess::on_domain(domain, {"--camera", "off"});
  start_gateway();
  // The Gateway has to be started first, as its base URL goes in here. The token is a marker: it
  // must show as `***` in the status and be absent from the bridge's log.
  Settings settings = test_settings(gateway->base_url() + "/?token=t0ken-in-the-url");
  settings.ROS_DOMAIN_ID = domain;
  // The bridge has to keep running after its Gateway goes, because the last two waits read
  // statuses published after that.
  bridge_ = bridge_process(settings, {"STOP_ON_DISCONNECT=0"});
  // The newest array whose statuses satisfy `wanted`.
  const auto wait_for = [&](auto wanted) -> asio::awaitable<std::optional<Statuses>> {
    std::optional<Statuses> found;
    // The outcome of `eventually` isn't needed: on a timeout `found` is still empty, and the
    // caller's assertion on the returned optional fails.
    co_await halvane_test_support::eventually(
        [&] {
          const auto latest = diagnostics.latest();
          // Both names are checked before `wanted` runs, because the predicates use `at()`, which
          // throws on a missing key.
          if (latest && latest->contains(gateway_status) && latest->contains(robot_status) && wanted(*latest))
            found = latest;
          return found.has_value();
        },
        patience);
    co_return found;
  };
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        // The connection and the robot link come up independently, so one array must show both at
        // level 0 (OK) and the match on /cmd_vel before the figures are compared.
        const auto connected = co_await wait_for([](const Statuses& a) {
          return a.at(gateway_status).level == 0 && a.at(robot_status).level == 0 &&
                 a.at(robot_status).values.at("matched readers on /cmd_vel") == "1";
        });
        // gtest's plain `ASSERT_TRUE` does a bare `return`, which a coroutine doesn't allow.
        // Stopping here matters, as the optional is dereferenced next.
        CO_ASSERT_TRUE(connected);
        const Status& gw = connected->at(gateway_status);
        EXPECT_EQ(gw.message, "connected");
        EXPECT_EQ(gw.hardware_id, settings.DEVICE_ID);
        EXPECT_EQ(gw.values.at("state"), "connected");
        EXPECT_EQ(gw.values.at("gateway url"), gateway->base_url() + "/?token=***");
        // The time itself varies, so only its length is compared: 20 characters, down to whole
        // seconds and a closing Z.
        EXPECT_EQ(gw.values.at("connected since").size(), std::string("2026-12-18T14:02:11Z").size());
        EXPECT_EQ(gw.values.at("reconnects"), "0");
        EXPECT_EQ(gw.values.at("last error"), "");
        EXPECT_EQ(gw.values.at("commands running"), "0");
        EXPECT_EQ(gw.values.at("pending service requests"), "0");
        EXPECT_TRUE(gw.values.contains("outbound bytes queued"));
        const Status& link = connected->at(robot_status);
        EXPECT_EQ(link.message, "odometry arriving");
        EXPECT_TRUE(link.values.at("odometry age").ends_with(" s")) << link.values.at("odometry age");
        EXPECT_EQ(link.values.at("matched writers on /odom"), "1");
        EXPECT_EQ(link.values.at("matched writers on /battery_state"), "1");
        EXPECT_EQ(link.values.at("camera frames per second"), "not subscribed");
        EXPECT_EQ(link.values.at("matched writers on /camera/image_raw/compressed"), "0");

        // A MOVE under way counts as a command running.
        co_await send_command(*s, "MOVE", "long", "speed", 0.1, "duration", 30);
        // The count was 0 above. The 30 passed as duration leaves the move under way long enough
        // for a later array to report it.
        CO_ASSERT_TRUE(co_await wait_for(
            [](const Statuses& a) { return a.at(gateway_status).values.at("commands running") == "1"; }));

        // The Gateway goes: a warning, with the reason.
        gateway.reset();
        // Level 1 is WARN. Older arrays with level 0 may still be the latest at first; the
        // predicate passes over them.
        const auto gone = co_await wait_for([](const Statuses& a) { return a.at(gateway_status).level == 1; });
        CO_ASSERT_TRUE(gone);
        EXPECT_TRUE(gone->at(gateway_status).message.starts_with("reconnecting: ")) << gone->at(gateway_status).message;
        EXPECT_EQ(gone->at(gateway_status).values.at("state"), "reconnecting");
        // The reverse of the connected state: the start time is now empty and the last error is
        // filled in.
        EXPECT_EQ(gone->at(gateway_status).values.at("connected since"), "");
        EXPECT_NE(gone->at(gateway_status).values.at("last error"), "");

        // The robot goes: the link warns that odometry has stopped.
        robot_.reset();
        const auto no_robot = co_await wait_for([](const Statuses& a) { return a.at(robot_status).level == 1; });
        CO_ASSERT_TRUE(no_robot);
        // Only the fixed start is compared, since what follows it varies from run to run.
        EXPECT_TRUE(no_robot->at(robot_status).message.starts_with("no odometry on /odom for "))
            << no_robot->at(robot_status).message;
      },
      120s);
  // Stopped before its log is searched, so that what it writes while shutting down is covered too.
  bridge_->stop(10s);
  EXPECT_EQ(bridge_->log().find("t0ken-in-the-url"), std::string::npos);
}

}  // namespace
}  // namespace halvane_test
