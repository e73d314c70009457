// halvane-robot-sim as a process of its own, seen over DDS on loopback as a ROS 2 node
// would see it.
#include <signal.h>
#include <turbojpeg.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "halvane_robot_sim_test/robot_sim_process.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/messages.hpp"

namespace halvane_robot_sim {
namespace {

namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;
using halvane_robot_sim::test::RobotSimProcess;
using halvane_ros2_msgs::bytes;
using halvane_ros2_msgs::text;
using namespace std::chrono_literals;

// Each test that joins DDS takes a number of its own, so that its readers do not discover another
// test's robot.
constexpr std::uint32_t domain(std::uint32_t n) { return TEST_DOMAIN_BASE + n; }

// Every wait is bounded; emulated (armhf) and sanitized runs are slower, hence generous.
constexpr auto patience = 30s;

// The condition is tested before the clock, so it runs at least once and gets a last try after the
// final sleep. The limit covers only the polling: a condition that blocks is not interrupted.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit = patience) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The newest sample of a topic, kept by a delivered reader.
template <class T, class Kept>
class Latest {
 public:
  Latest(const dds::Participant& participant, const char* topic, std::function<Kept(const T&)> keep)
      : reader_(participant, topic, dds::qos::sensor_subscription, [this, keep](const T& sample) {
          // Converted before the lock is taken, so get() never waits for more than a move. `keep`
          // is captured by value because the handler outlives the constructor's parameter.
          Kept kept = keep(sample);
          const std::lock_guard lock(mutex_);
          latest_ = std::move(kept);
        }) {}

  // Returns a copy, as the handler may replace the sample at any moment. Two calls may therefore
  // see different samples; take one copy where several fields must belong together.
  std::optional<Kept> get() const {
    const std::lock_guard lock(mutex_);
    return latest_;
  }
  std::size_t matched_writers() const { return reader_.matched_writers(); }

 private:
  mutable std::mutex mutex_;
  std::optional<Kept> latest_;
  dds::Reader<T> reader_;  // last: its handler uses the members above
};

struct Pose {
  double x, y, yaw, linear, angular;
  std::string frame, child_frame;
  double w;
};
struct Battery {
  float percentage, voltage, temperature;
  std::uint8_t status;
  bool present;
};
struct Jpeg {
  std::string format, frame;
  std::vector<std::uint8_t> data;
};
struct Raw {
  std::string encoding;
  std::uint32_t width, height, step;
  std::uint8_t is_bigendian;
  std::size_t size;
};

// The values follow the order of Pose's members; two swapped doubles would still compile.
Pose pose_of(const msg::Odometry& o) {
  return {o.pose.pose.position.x,
          o.pose.pose.position.y,
          halvane_ros2_msgs::yaw_of(o.pose.pose.orientation),
          o.twist.twist.linear.x,
          o.twist.twist.angular.z,
          std::string(text(o.header.frame_id)),
          std::string(text(o.child_frame_id)),
          o.pose.pose.orientation.w};
}

msg::Twist twist(double linear_x, double angular_z) {
  auto t = halvane_ros2_msgs::make_message<msg::Twist>();
  t.linear.x = linear_x;
  t.angular.z = angular_z;
  return t;
}

TEST(RobotSim, PublishesItsSensorsFollowsCmdVelAndLeavesOnSigterm) {
  // The readers and the writer exist before the robot starts. The test then goes through its whole
  // life on one domain: idle sensors, driving, turning, standing still and a stop.
  const dds::Participant participant(domain(0), std::string(dds::loopback_config()));
  Latest<msg::Odometry, Pose> odom(participant, "/odom", pose_of);
  Latest<msg::BatteryState, Battery> battery(participant, "/battery_state", [](const msg::BatteryState& b) {
    return Battery{b.percentage, b.voltage, b.temperature, b.power_supply_status, b.present};
  });
  Latest<msg::CompressedImage, Jpeg> jpeg(
      participant, "/camera/image_raw/compressed", [](const msg::CompressedImage& c) {
        // Copied into a vector, so the kept sample owns its data after the handler returns.
        const auto data = bytes(c.data);
        return Jpeg{std::string(text(c.format)), std::string(text(c.header.frame_id)), {data.begin(), data.end()}};
      });
  Latest<msg::Image, Raw> raw(participant, "/camera/image_raw", [](const msg::Image& i) {
    return Raw{std::string(text(i.encoding)), i.width, i.height, i.step, i.is_bigendian, bytes(i.data).size()};
  });
  dds::Writer<msg::Twist> cmd_vel(participant, "/cmd_vel", dds::qos::ros_default);

  RobotSimProcess robot({"--domain-id", std::to_string(domain(0)), "--camera", "both", "--width", "160", "--height",
                         "120", "--quality", "70", "--fps", "20"});

  // Fatal, because the next line dereferences the optional. Once a sample has arrived, the
  // optional is never emptied again, so later checks may dereference it directly.
  ASSERT_TRUE(eventually([&] { return odom.get().has_value(); })) << robot.log();
  const Pose start = *odom.get();
  EXPECT_EQ(start.frame, "odom");
  EXPECT_EQ(start.child_frame, "base_link");
  // Exactly 0, even if earlier samples were missed: without a command the robot does not move.
  EXPECT_EQ(start.x, 0.0);
  EXPECT_EQ(start.w, 1.0);  // the identity rotation, not a zeroed quaternion

  ASSERT_TRUE(eventually([&] { return battery.get().has_value(); }));
  const Battery b = *battery.get();
  // The charge is a fraction from 0 to 1. Idling drains 0.005 % per second, so falling to 0.99
  // would take 200 seconds, well beyond the wait for a first sample.
  EXPECT_GT(b.percentage, 0.99f);
  EXPECT_LE(b.percentage, 1.0f);
  EXPECT_GT(b.voltage, 12.0f);
  EXPECT_TRUE(std::isnan(b.temperature));
  EXPECT_EQ(b.status, sensor_msgs_msg_dds__BatteryState_Constants_POWER_SUPPLY_STATUS_DISCHARGING);
  EXPECT_TRUE(b.present);

  ASSERT_TRUE(eventually([&] { return jpeg.get().has_value(); }));
  const Jpeg j = *jpeg.get();
  EXPECT_EQ(j.format, "jpeg");
  EXPECT_EQ(j.frame, "camera");
  tjhandle decoder = tjInitDecompress();
  int width = 0, height = 0, subsampling = 0, colourspace = 0;
  EXPECT_EQ(tjDecompressHeader3(decoder, j.data.data(), j.data.size(), &width, &height, &subsampling, &colourspace), 0);
  tjDestroy(decoder);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(height, 120);

  ASSERT_TRUE(eventually([&] { return raw.get().has_value(); }));
  const Raw r = *raw.get();
  EXPECT_EQ(r.encoding, "rgb8");
  EXPECT_EQ(r.width, 160u);
  EXPECT_EQ(r.height, 120u);
  // Packed rows: 160 * 3 = 480 bytes each, and 57,600 bytes for all 120.
  EXPECT_EQ(r.step, 160u * 3);
  EXPECT_EQ(r.is_bigendian, 0);
  EXPECT_EQ(r.size, 160u * 120 * 3);

  // Reliable, so one command is enough once the robot's reader is matched.
  ASSERT_TRUE(eventually([&] { return cmd_vel.matched_readers() == 1; }));
  cmd_vel.write(twist(0.5, 0.0));
  // At 0.5 m/s this takes about 0.1 s, or five odometry samples at 50 Hz.
  ASSERT_TRUE(eventually([&] { return odom.get()->x > 0.05; }));
  // Exact, since the model takes a commanded velocity at once and does not ramp up to it.
  EXPECT_EQ(odom.get()->linear, 0.5);
  // The heading is still 0, so all of the motion is along x. This has to be checked before the
  // turn below.
  EXPECT_NEAR(odom.get()->y, 0.0, 1e-9);

  cmd_vel.write(twist(0.0, 1.0));
  ASSERT_TRUE(eventually([&] { return odom.get()->yaw > 0.1; }));
  EXPECT_EQ(odom.get()->angular, 1.0);
  EXPECT_EQ(odom.get()->linear, 0.0);

  cmd_vel.write(twist(0.0, 0.0));
  // Waits until odometry shows that the stop has been applied; a pose taken any earlier could
  // still be turning.
  ASSERT_TRUE(eventually([&] { return odom.get()->angular == 0.0; }));
  const Pose stopped = *odom.get();
  // Long enough for about five more samples at 50 Hz, so the comparison is not with the same
  // sample again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(odom.get()->x, stopped.x);
  EXPECT_EQ(odom.get()->yaw, stopped.yaw);

  EXPECT_EQ(robot.stop(patience), 0) << robot.log();
  // The robot prints this only after its main loop has returned normally, so it tells a clean end
  // from an early exit.
  EXPECT_NE(robot.log().find("halvane-robot-sim: stopped"), std::string::npos) << robot.log();
  // A participant that is deleted says so; one that died would linger for its 10 s lease.
  EXPECT_TRUE(eventually([&] { return odom.matched_writers() == 0; }, 8s));
}

// Started as a shell starts a background job: with SIGINT ignored, which the robot undoes.
std::unique_ptr<RobotSimProcess> start_with_sigint_ignored(const std::vector<std::string>& args) {
  // An ignored signal stays ignored across exec, whereas a handler is reset to the default.
  // Setting SIG_IGN in this process is therefore enough for the child to inherit it.
  struct sigaction ignore {
  }, previous{};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGINT, &ignore, &previous);
  // The robot has to be started between the two sigaction calls: before the first it would not
  // inherit the ignored signal, and the second gives the test process its own setting back.
  auto robot = std::make_unique<RobotSimProcess>(args);
  ::sigaction(SIGINT, &previous, nullptr);
  return robot;
}

TEST(RobotSim, SigintStopsItEvenWhenStartedWithSigintIgnored) {
  const dds::Participant participant(domain(1), std::string(dds::loopback_config()));
  // Only the arrival of a sample matters here, so a single number is kept.
  Latest<msg::Odometry, double> odom(participant, "/r1/odom",
                                     [](const msg::Odometry& o) { return o.pose.pose.position.x; });
  const auto robot_process = start_with_sigint_ignored(
      {"--domain-id", std::to_string(domain(1)), "--odom-topic", "/r1/odom", "--camera", "off"});
  RobotSimProcess& robot = *robot_process;
  // Odometry shows that the robot has already restored SIGINT's default and blocked it for its
  // main loop. Sent earlier, the signal could still be discarded.
  ASSERT_TRUE(eventually([&] { return odom.get().has_value(); })) << robot.log();
  ::kill(robot.pid(), SIGINT);
  // An exit code of 0 means that the main loop took the signal and returned; it did not kill the
  // process.
  EXPECT_EQ(robot.wait_exit(patience), 0) << robot.log();
  EXPECT_TRUE(eventually([&] { return odom.matched_writers() == 0; }, 8s));
}

TEST(RobotSim, RefusesABadOptionAndHelps) {
  RobotSimProcess bad({"--quality", "101"});
  // main returns 2 for a bad command line and 1 for a failure while running.
  EXPECT_EQ(bad.wait_exit(patience), 2);
  // The whole log is compared, so this also shows that the robot stops before it announces its
  // domain and topics.
  EXPECT_EQ(bad.log(), "halvane-robot-sim: --quality: an integer from 1 to 100, not '101'\n");
  RobotSimProcess help({"--help"});
  EXPECT_EQ(help.wait_exit(patience), 0);
}

}  // namespace
}  // namespace halvane_robot_sim
