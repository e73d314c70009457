// The bridge against a robot on another DDS implementation: halvane-fastdds-robot (Fast DDS,
// its writers as ROS 2's rmw_fastrtps sets them up, discovering by multicast as Fast DDS does
// by default) and halvane-bridge as processes of their own, the test Gateway in this process.
// Each case runs in a network namespace of its own, on a DDS domain of its own.
#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "halvane_robot_sim_test/robot_sim_process.hpp"
#include "halvane_test_support/run_bounded.hpp"
#include "network_namespace.hpp"

namespace halvane_test {
namespace {

using halvane_robot_sim::test::ChildProcess;
using halvane_ros2_bridge::Settings;

constexpr std::uint32_t domain(std::uint32_t n) { return TEST_DOMAIN_BASE + n; }
// Every wait is bounded; sanitized runs are slower, hence generous.
constexpr auto patience = 30s;
// A peer's participant lease in Cyclone DDS: a reader whose going was not announced (or whose
// announcement was dropped) is forgotten only after it. The going of one that was announced
// is seen in milliseconds.
constexpr auto lease = 10s;

// halvane-fastdds-robot, read through the lines it writes to standard error:
// "halvane-fastdds-robot: <ms> ms: readers <topic> <n>", "... cmd_vel <linear.x> <angular.z>".
class FastDdsRobot : public ChildProcess {
 public:
  FastDdsRobot(std::uint32_t domain_id, std::vector<std::string> options)
      : ChildProcess(HALVANE_FASTDDS_ROBOT_EXECUTABLE, with_domain(domain_id, std::move(options))) {}

  // The readers that the robot's writer on `topic` has matched, each time that changed.
  std::vector<int> reader_counts(const std::string& topic) const {
    std::vector<int> counts;
    for (const std::string& rest : after("readers " + topic + " ")) counts.push_back(std::stoi(rest));
    return counts;
  }
  int readers(const std::string& topic) const {
    const std::vector<int> counts = reader_counts(topic);
    return counts.empty() ? 0 : counts.back();
  }
  struct Velocity {
    double linear, angular;
  };
  std::vector<Velocity> velocities() const {
    std::vector<Velocity> seen;
    for (const std::string& rest : after("cmd_vel ")) {
      std::istringstream in(rest);
      Velocity v{};
      in >> v.linear >> v.angular;
      seen.push_back(v);
    }
    return seen;
  }

 private:
  static std::vector<std::string> with_domain(std::uint32_t domain_id, std::vector<std::string> options) {
    options.insert(options.begin(), {"--domain-id", std::to_string(domain_id)});
    return options;
  }
  // What follows "<ms> ms: <prefix>" on each line that has it, in order.
  std::vector<std::string> after(const std::string& prefix) const {
    std::vector<std::string> found;
    std::istringstream lines(log());
    const std::string marker = " ms: " + prefix;
    for (std::string line; std::getline(lines, line);) {
      const auto at = line.find(marker);
      if (at != std::string::npos) found.push_back(line.substr(at + marker.size()));
    }
    return found;
  }
};

class BridgeAndFastDdsRobot : public BridgeTest {
 protected:
  void SetUp() override {
    const std::string refused = halvane_fastdds_robot::test::enter_network_namespace();
    if (!refused.empty()) GTEST_SKIP() << refused;
  }
  void TearDown() override {
    if (HasFailure() && bridge_) std::cerr << "--- bridge ---\n" << bridge_->log();
    if (HasFailure() && robot_) std::cerr << "--- robot ---\n" << robot_->log();
  }

  void start_robot(std::uint32_t n, std::vector<std::string> options = {}) {
    robot_ = std::make_unique<FastDdsRobot>(domain(n), std::move(options));
  }
  // halvane-bridge with the sample skills, for the running Gateway.
  void start_bridge_on(std::uint32_t n) {
    const Settings s = test_settings(gateway->base_url());
    bridge_ = std::make_unique<ChildProcess>(
        HALVANE_BRIDGE_EXECUTABLE, std::vector<std::string>{},
        std::vector<std::string>{"DEVICE_ID=" + s.DEVICE_ID, "GATEWAY_URL=" + s.GATEWAY_URL, "API_KEY=" + s.API_KEY,
                                 "MODE=rclpy", "INTERVAL=0.1", "ROS_DOMAIN_ID=" + std::to_string(domain(n)),
                                 "SKILLS_LIBRARY=" HALVANE_PROCESS_SKILLS_PLUGIN});
  }

  // The first status update that `wanted` accepts, or a failure.
  asio::awaitable<json::object> status_where(Session& s, std::function<bool(const json::object&)> wanted) {
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
      json::object status = data_of(co_await next(s, "status_update", patience));
      if (wanted(status)) co_return status;
    }
    ADD_FAILURE() << "no such status within 30 s";
    co_return json::object();
  }
  static bool from_robot(const json::object& status) { return !status.contains("simulated"); }

  asio::awaitable<bool> robot_readers(const std::string& topic, int count, std::chrono::milliseconds limit = patience) {
    return halvane_test_support::eventually([this, topic, count] { return robot_->readers(topic) == count; }, limit);
  }

  std::unique_ptr<FastDdsRobot> robot_;
  std::unique_ptr<ChildProcess> bridge_;
};

// ---- discovery ---------------------------------------------------------------------------

struct Meeting {
  const char* name;
  std::uint32_t n;  // the case's domain
  bool robot_first;
  int idle_participants;        // of the robot's process, on the domain before its own
  bool localhost_only = false;  // as ROS 2's localhost-only mode sets up Fast DDS
};
void PrintTo(const Meeting& meeting, std::ostream* out) { *out << meeting.name; }

class Discovery : public BridgeAndFastDdsRobot, public ::testing::WithParamInterface<Meeting> {};

// Cyclone's default announces the bridge every 8 s, and a robot that announces itself by
// multicast only answers the next of them.
constexpr auto found_within = 5s;

// A robot of 25 participants takes the participant indices that a bridge allowing 20 would
// need, and its own participant is one whose port such a bridge never announces itself to.
TEST_P(Discovery, TheBridgeMeetsTheRobotAndSendsItsStatus) {
  const Meeting meeting = GetParam();
  const std::uint32_t n = meeting.n;
  std::vector<std::string> options{"--idle-participants", std::to_string(meeting.idle_participants)};
  if (meeting.localhost_only) options.emplace_back("--localhost-only");
  if (meeting.robot_first) {
    start_robot(n, options);
    // Its participants are all up once it says it runs.
    ASSERT_TRUE(halvane_test_support::run_bounded(
        halvane_test_support::eventually([&] { return robot_->log().find(" ms: running") != std::string::npos; },
                                         patience),
        patience + 10s));
  }
  start_gateway();
  start_bridge_on(n);
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        if (!meeting.robot_first) {
          EXPECT_EQ(data_of(co_await next(*s, "status_update")).at("simulated"), true);
          start_robot(n, options);
          CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
              [&] { return robot_->log().find(" ms: running") != std::string::npos; }, patience));
          EXPECT_TRUE(co_await robot_readers("/odom", 1, found_within)) << "the robot is not found within 5 s";
        }
        const json::object status =
            co_await status_where(*s, [](const json::object& d) { return from_robot(d) && d.contains("battery"); });
        CO_ASSERT_TRUE(!status.empty());
        EXPECT_EQ(status.at("position").at("x"), 0.0);
        EXPECT_NEAR(status.at("battery").to_number<double>(), 87.0, 0.01);  // the robot's 0.87, in percent
        EXPECT_TRUE(co_await robot_readers("/odom", 1));
        EXPECT_EQ(robot_->readers("/camera/image_raw/compressed"), 0);  // the camera is off
      },
      60s);
  EXPECT_EQ(bridge_->log().find("not started"), std::string::npos) << bridge_->log();
}

INSTANTIATE_TEST_SUITE_P(StartOrders, Discovery,
                         ::testing::Values(Meeting{"RobotFirst", 0, true, 0}, Meeting{"BridgeFirst", 1, false, 0},
                                           Meeting{"RobotOf25ParticipantsFirst", 2, true, 25},
                                           Meeting{"BridgeFirstThenARobotOf25Participants", 3, false, 25},
                                           Meeting{"BridgeFirstThenALocalhostOnlyRobot", 8, false, 0, true}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- camera --------------------------------------------------------------------------------

// The bridge's camera reader exists only while the stream is on; the robot must see it go, or
// it goes on sending its images to a reader that is no more.
TEST_F(BridgeAndFastDdsRobot, EveryCameraStopTakesTheBridgesReaderOffTheRobotsCamera) {
  constexpr std::size_t image_bytes = 150000;  // in fragments
  start_robot(4, {"--camera-bytes", std::to_string(image_bytes), "--fps", "5"});
  start_gateway();
  start_bridge_on(4);
  const std::string camera = "/camera/image_raw/compressed";
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        co_await status_where(*s, from_robot);
        for (int round = 0; round < 3; ++round) {
          SCOPED_TRACE(round);
          EXPECT_EQ((co_await command(*s, "CAMERA_STREAM_START", round, "fps", 5)).at("status"), "ok");
          const json::object frame = co_await next(*s, "frame_data", patience);
          EXPECT_EQ(data_of(frame).at("image_base64").as_string().size(), (image_bytes + 2) / 3 * 4);
          EXPECT_EQ(robot_->readers(camera), 1);
          EXPECT_EQ((co_await command(*s, "CAMERA_STREAM_STOP", round)).at("status"), "ok");
          CO_ASSERT_TRUE(co_await robot_readers(camera, 0));
        }
        EXPECT_EQ(robot_->reader_counts(camera), (std::vector<int>{1, 0, 1, 0, 1, 0}));
      },
      120s);
}

// ---- motion --------------------------------------------------------------------------------

TEST_F(BridgeAndFastDdsRobot, AMoveReachesTheRobotAndEndsWithAZeroVelocity) {
  start_robot(5);
  start_gateway();
  start_bridge_on(5);
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        co_await status_where(*s, from_robot);
        // The robot's reader matching the bridge's writer is not the bridge's writer matching the
        // robot's reader: what the writer wrote before that is not sent (volatile). So again, until
        // a MOVE reaches the robot.
        bool stopped = false;
        for (int attempt = 0; attempt < 10 && !stopped; ++attempt) {
          EXPECT_EQ((co_await command(*s, "MOVE", attempt, "speed", 0.3, "duration", 0.6)).at("status"), "completed");
          stopped = co_await halvane_test_support::eventually(
              [&] {
                const auto seen = robot_->velocities();
                return !seen.empty() && seen.back().linear == 0.0 && seen.back().angular == 0.0;
              },
              3s);
        }
        CO_ASSERT_TRUE(stopped);
        const auto seen = robot_->velocities();
        const auto moving = std::count_if(seen.begin(), seen.end(), [](const auto& v) { return v.linear == 0.3; });
        EXPECT_GE(moving, 2);  // repeated while the motion runs
        EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](const auto& v) { return v.angular == 0.0; }));
        // The robot drove and stopped: its odometry, through the bridge.
        const json::object status = co_await status_where(*s, [](const json::object& d) {
          return from_robot(d) && d.at("position").at("x").to_number<double>() > 0.1 && d.at("linear_velocity") == 0.0;
        });
        EXPECT_FALSE(status.empty());
      },
      60s);
}

// ---- leaving -------------------------------------------------------------------------------

TEST_F(BridgeAndFastDdsRobot, ARobotThatExitsLeavesItsLastStatusMarkedStale) {
  start_robot(6);
  start_gateway();
  start_bridge_on(6);
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        co_await status_where(*s, from_robot);
        EXPECT_EQ(robot_->stop(patience), 0);
        const json::object stale = co_await status_where(*s, [](const json::object& d) { return d.contains("stale"); });
        CO_ASSERT_TRUE(!stale.empty());
        EXPECT_EQ(stale.at("stale"), true);
        EXPECT_FALSE(stale.contains("simulated"));
      },
      60s);
}

TEST_F(BridgeAndFastDdsRobot, ABridgeThatExitsIsSeenToGoAtOnce) {
  start_robot(7);
  start_gateway();
  start_bridge_on(7);
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        co_await status_where(*s, from_robot);
        CO_ASSERT_TRUE(co_await robot_readers("/odom", 1));
        bridge_->terminate();
        // Before the lease runs out: the bridge's leaving was announced and taken.
        EXPECT_TRUE(
            co_await robot_readers("/odom", 0, std::chrono::duration_cast<std::chrono::milliseconds>(lease) - 2s));
        EXPECT_TRUE(co_await robot_readers("/battery_state", 0, 1s));
        EXPECT_EQ(bridge_->wait_exit(patience), 0);
      },
      60s);
}

}  // namespace
}  // namespace halvane_test
