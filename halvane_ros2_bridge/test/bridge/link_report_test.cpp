// The status line that a service manager shows, and its rate limit, on a loop of the test's.
#include "bridge/link_report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "halvane_ros2_bridge/bridge/settings.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"

namespace halvane_test {
namespace {

using namespace std::chrono_literals;
using halvane_ros2_bridge::GatewayHealth;
using halvane_ros2_bridge::LinkReport;
using halvane_ros2_bridge::Settings;

struct Report : ::testing::Test {
  Report() {
    settings.DEVICE_ID = "robot-1";
    settings.GATEWAY_URL = "wss://gw.example.com:8443/base?token=t0ken-value";
  }
  Settings settings;
  halvane_ros2_bridge::SharedState state;
  // Lets `d` pass and runs what became due (a loop with nothing to do would return at once).
  void pass(std::chrono::milliseconds d) {
    std::this_thread::sleep_for(d);
    io.restart();
    io.poll();
  }
  boost::asio::io_context io;
  std::vector<std::string> lines;
};

TEST_F(Report, SaysWhatTheConnectionIsDoingAndWhatIsMissing) {
  const auto mask = state.log.mask_secret("k3y-0f-the-robot");
  LinkReport report(
      settings, state, io.get_executor(), [&](const std::string& l) { lines.push_back(l); },
      "skills plugin /x.so cannot be used: no entry point");
  EXPECT_EQ(state.health.gateway().url, "wss://gw.example.com:8443/base?token=***");
  EXPECT_EQ(state.health.gateway().state, GatewayHealth::State::starting);
  report.disconnected("cannot connect to gw.example.com:8443: Connection refused", std::chrono::duration<double>(5),
                      false);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.back(),
            "disconnected: cannot connect to gw.example.com:8443: Connection refused; next attempt in 5 s; "
            "skills plugin /x.so cannot be used: no entry point");
  EXPECT_EQ(state.health.gateway().state, GatewayHealth::State::reconnecting);
  pass(300ms);
  // A Gateway's text goes out as the log would write it: no key, no line break.
  report.disconnected("closed by the Gateway: 1008 (policy violation) bad key k3y-0f-the-robot\nSTATUS=forged",
                      std::nullopt, false);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines.back(),
            "disconnected: closed by the Gateway: 1008 (policy violation) bad key ***\\nSTATUS=forged; "
            "reconnecting; skills plugin /x.so cannot be used: no entry point");
  EXPECT_EQ(state.health.gateway().last_error,
            "closed by the Gateway: 1008 (policy violation) bad key ***\\nSTATUS=forged");
  pass(300ms);
  report.disconnected("TLS handshake failed: certificate verify failed", std::chrono::duration<double>(7.26), true);
  EXPECT_EQ(state.health.gateway().state, GatewayHealth::State::failing);
  EXPECT_TRUE(
      lines.back().starts_with("disconnected: TLS handshake failed: certificate verify failed; next attempt in "
                               "7.3 s; "))
      << lines.back();
  pass(300ms);
  report.connected();
  EXPECT_TRUE(lines.back().starts_with("connected to gw.example.com as robot-1 since ")) << lines.back();
  EXPECT_NE(lines.back().find(", 0 reconnects; skills plugin"), std::string::npos) << lines.back();
  EXPECT_EQ(state.health.gateway().state, GatewayHealth::State::connected);
  EXPECT_EQ(state.health.gateway().connected_since.size(), std::string("2026-12-18T14:02:11Z").size());
  pass(300ms);
  report.disconnected("the connection ended", std::nullopt, false);
  pass(300ms);
  report.connected();
  EXPECT_NE(lines.back().find(", 1 reconnect; "), std::string::npos) << lines.back();
  EXPECT_EQ(state.health.gateway().reconnects, 1u);
}

// Changes that come faster than the spacing: the newest one goes out at its turn, the ones
// between never.
TEST_F(Report, SendsAtMostOneLineInEachSpacing) {
  LinkReport report(
      settings, state, io.get_executor(), [&](const std::string& l) { lines.push_back(l); }, "");
  for (int i = 0; i < 20; ++i)
    report.disconnected("attempt " + std::to_string(i), std::chrono::duration<double>(5), false);
  EXPECT_EQ(lines, std::vector<std::string>{"disconnected: attempt 0; next attempt in 5 s"});
  pass(LinkReport::status_spacing + 200ms);
  EXPECT_EQ(lines, (std::vector<std::string>{"disconnected: attempt 0; next attempt in 5 s",
                                             "disconnected: attempt 19; next attempt in 5 s"}));
  // The same line again is no change.
  pass(LinkReport::status_spacing + 50ms);
  report.disconnected("attempt 19", std::chrono::duration<double>(5), false);
  EXPECT_EQ(lines.size(), 2u);
}

// The ROS 2 node's problem, as the spin thread leaves it, joins the line at the next refresh.
TEST_F(Report, NamesTheRos2NodesProblem) {
  LinkReport report(
      settings, state, io.get_executor(), [&](const std::string& l) { lines.push_back(l); }, "");
  report.connected();
  pass(LinkReport::status_spacing + 50ms);
  state.health.set_node_problem("DDS domain 0: cannot create it: Error");
  report.follow_node();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines.back().ends_with(", 0 reconnects; ROS 2 node not started: DDS domain 0: cannot create it: Error"))
      << lines.back();
  pass(LinkReport::status_spacing + 50ms);
  state.health.set_node_problem("");
  report.follow_node();
  EXPECT_TRUE(lines.back().ends_with(", 0 reconnects")) << lines.back();
}

}  // namespace
}  // namespace halvane_test
