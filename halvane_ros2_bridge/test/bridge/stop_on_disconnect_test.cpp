// STOP_ON_DISCONNECT against halvane-robot-sim: the bridge as a process of its own (with the
// sample skills), this process watching /cmd_vel; each case on a DDS domain of its own.
#include "bridge_harness.hpp"
#include "robot_side.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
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
using Clock = std::chrono::steady_clock;

// Every wait is bounded; emulated (armhf) and sanitized runs are slower, hence generous.
constexpr auto patience = 30s;

struct Velocity {
  double linear;
  Clock::time_point seen;
};

class StopOnDisconnect : public BridgeTest, public ::testing::WithParamInterface<bool> {
 protected:
  void TearDown() override {
    if (HasFailure() && bridge_) std::cerr << "--- bridge process ---\n" << bridge_->log();
  }
  std::unique_ptr<RobotSimProcess> robot_;
  std::unique_ptr<ChildProcess> bridge_;
};

// A long MOVE is under way when the Gateway drops the connection: with the setting, the next
// velocity the robot gets is a zero and no motion follows it; without, the motion goes on.
TEST_P(StopOnDisconnect, DecidesWhetherAMotionOutlivesTheConnection) {
  const bool stop = GetParam();
  const std::uint32_t domain = TEST_DOMAIN_BASE + (stop ? 0 : 1);
  const dds::Participant watcher(domain, std::string(dds::loopback_config()));
  const Recorder<msg::Twist, Velocity> cmd_vel(
      watcher, "/cmd_vel", dds::qos::ros_default,
      [](const msg::Twist& t) {
        return Velocity{t.linear.x, Clock::now()};
      },
      1000);
  robot_ = RobotSimProcess::on_domain(domain, {"--camera", "off"});
  start_gateway();
  Settings settings = test_settings(gateway->base_url());
  settings.ROS_DOMAIN_ID = domain;
  bridge_ = bridge_process(settings, {std::string("STOP_ON_DISCONNECT=") + (stop ? "1" : "0")});
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        for (;;) {  // the bridge's node has met the robot
          const json::object status = data_of(co_await next(*s, "status_update", patience));
          if (!status.contains("simulated")) break;
        }
        co_await send_command(*s, "MOVE", "long", "speed", 0.3, "duration", 30);
        CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
            [&] {
              const std::vector<Velocity> seen = cmd_vel.samples();
              return std::count_if(seen.begin(), seen.end(), [](const Velocity& v) { return v.linear == 0.3; }) >= 2;
            },
            patience));
        const std::size_t before = cmd_vel.samples().size();
        const auto dropped = Clock::now();
        s->abort();
        const auto since_drop = [&] {
          const std::vector<Velocity> seen = cmd_vel.samples();
          return std::vector<Velocity>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end());
        };
        if (stop) {
          CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
              [&] {
                const std::vector<Velocity> after = since_drop();
                return std::any_of(after.begin(), after.end(), [](const Velocity& v) { return v.linear == 0.0; });
              },
              patience));
          co_await sleep_for(1s);  // ten repeat periods of a motion that would go on
          const std::vector<Velocity> after = since_drop();
          const auto zero = std::find_if(after.begin(), after.end(), [](const Velocity& v) { return v.linear == 0.0; });
          CO_ASSERT_TRUE(zero != after.end());
          EXPECT_TRUE(std::all_of(zero, after.end(), [](const Velocity& v) { return v.linear == 0.0; }));
          // Shown, not asserted: how long the robot drove on.
          std::printf("zero velocity %lld ms after the connection was dropped\n",
                      static_cast<long long>(
                          std::chrono::duration_cast<std::chrono::milliseconds>(zero->seen - dropped).count()));
          EXPECT_NE(
              bridge_->log().find("INFO Connection ended: 1 commands that drive the robot cancelled, robot stopped "
                                  "(STOP_ON_DISCONNECT)"),
              std::string::npos);
          EXPECT_EQ(bridge_->log().find("Command execution error"), std::string::npos);  // cancelled: no error line
        } else {
          co_await sleep_for(1500ms);
          const std::vector<Velocity> after = since_drop();
          EXPECT_GE(std::count_if(after.begin(), after.end(), [](const Velocity& v) { return v.linear == 0.3; }), 5);
          EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const Velocity& v) { return v.linear == 0.0; }));
        }
      },
      120s);
  bridge_->stop(10s);
}

// The sample STOP while a MOVE of 10 s runs: the robot gets a zero and no motion after it, the
// MOVE is cancelled (no answer, no error line), and STOP says how many it stopped. The
// connection stays up, STOP_ON_DISCONNECT off.
TEST_F(StopOnDisconnect, StopCommandCancelsARunningMove) {
  const std::uint32_t domain = STOP_COMMAND_DOMAIN;
  const dds::Participant watcher(domain, std::string(dds::loopback_config()));
  const Recorder<msg::Twist, Velocity> cmd_vel(
      watcher, "/cmd_vel", dds::qos::ros_default,
      [](const msg::Twist& t) {
        return Velocity{t.linear.x, Clock::now()};
      },
      1000);
  robot_ = RobotSimProcess::on_domain(domain, {"--camera", "off"});
  start_gateway();
  Settings settings = test_settings(gateway->base_url());
  settings.ROS_DOMAIN_ID = domain;
  bridge_ = bridge_process(settings, {"STOP_ON_DISCONNECT=0"});
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        for (;;) {
          const json::object status = data_of(co_await next(*s, "status_update", patience));
          if (!status.contains("simulated")) break;
        }
        co_await send_command(*s, "MOVE", "long", "speed", 0.3, "duration", 10);
        CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
            [&] {
              const std::vector<Velocity> seen = cmd_vel.samples();
              return std::count_if(seen.begin(), seen.end(), [](const Velocity& v) { return v.linear == 0.3; }) >= 2;
            },
            patience));
        const std::size_t before = cmd_vel.samples().size();
        co_await send_command(*s, "STOP", "stop");
        bool move_answered = false;
        json::object stop_answer;
        for (;;) {
          const auto response = co_await s->next_of_type("command_response", patience);
          CO_ASSERT_TRUE(response);
          const json::object& data = data_of(*response);
          if (data.at("command_id") == "long") move_answered = true;
          if (data.at("command_id") == "stop") {
            stop_answer = data;
            break;
          }
        }
        EXPECT_EQ(stop_answer, (json::object{{"command_id", "stop"}, {"status", "ok"}, {"stopped", 1}}));
        const auto since_stop = [&] {
          const std::vector<Velocity> seen = cmd_vel.samples();
          return std::vector<Velocity>(seen.begin() + static_cast<std::ptrdiff_t>(before), seen.end());
        };
        CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
            [&] {
              const std::vector<Velocity> after = since_stop();
              return std::any_of(after.begin(), after.end(), [](const Velocity& v) { return v.linear == 0.0; });
            },
            patience));
        // Ten repeat periods of a motion that would go on; its answer would come meanwhile too.
        const auto later = co_await s->next_of_type("command_response", 1s);
        if (later && data_of(*later).at("command_id") == "long") move_answered = true;
        const std::vector<Velocity> after = since_stop();
        const auto zero = std::find_if(after.begin(), after.end(), [](const Velocity& v) { return v.linear == 0.0; });
        CO_ASSERT_TRUE(zero != after.end());
        EXPECT_TRUE(std::all_of(zero, after.end(), [](const Velocity& v) { return v.linear == 0.0; }));
        EXPECT_FALSE(move_answered);
        EXPECT_TRUE(s->is_open());
        EXPECT_EQ(bridge_->log().find("Command execution error"), std::string::npos);
      },
      120s);
  bridge_->stop(10s);
}

INSTANTIATE_TEST_SUITE_P(Bridge, StopOnDisconnect, ::testing::Values(true, false),
                         [](const auto& param_info) { return param_info.param ? "On" : "Off"; });

}  // namespace
}  // namespace halvane_test
