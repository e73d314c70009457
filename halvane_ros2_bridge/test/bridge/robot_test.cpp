// The bridge and halvane-robot-sim as two processes over DDS on loopback, with the test
// Gateway in this process; each test case on a DDS domain of its own. Where a case watches
// the robot's topics itself, the bridge runs as a process of its own as well (a process has
// one participant per domain).
#include "bridge_harness.hpp"
#include "robot_side.hpp"

#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvane_robot_sim_test/robot_sim_process.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/messages.hpp"
#include "halvane_test_support/scoped_environment.hpp"
#include "web/jpeg_check.hpp"

namespace halvane_test {
namespace {

namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;
using halvane_robot_sim::test::ChildProcess;
using halvane_robot_sim::test::RobotSimProcess;
using halvane_ros2_bridge::Settings;
using Pixels = std::vector<std::uint8_t>;

// Each case in this file adds a number of its own, 0 to 8, to TEST_DOMAIN_BASE. A new case needs
// an unused one, or two cases running at once could hear each other's topics.
constexpr std::uint32_t domain(std::uint32_t n) { return TEST_DOMAIN_BASE + n; }
// Every wait is bounded; emulated (armhf) and sanitized runs are slower, hence generous.
constexpr auto patience = 30s;

// Holds the two parts of a Twist that the motion case checks. The comparison is exact, which works
// because the speeds are doubles in the JSON command and in the message alike.
struct Velocity {
  double linear, angular;
  bool operator==(const Velocity&) const = default;
  bool zero() const { return linear == 0.0 && angular == 0.0; }
};
// x and yaw show how far the robot has come, linear whether it is driving at this moment.
struct Pose {
  double x, yaw, linear;
};

// Copies the bytes, so the result does not depend on the message they came from.
Pixels bytes_of(std::span<const std::uint8_t> data) { return {data.begin(), data.end()}; }

// ---- JPEG -------------------------------------------------------------------------------

struct Decoded {
  int width = 0, height = 0;
  // Three bytes a pixel in the order red, green, blue, rows without padding: a 160x120 picture has
  // 57600 bytes.
  Pixels rgb;
};
// Reads the header first, because the pixel buffer can be sized only once width and height are
// known, then decodes into it. Either step failing throws, which ends the test body, so callers
// need not check the result.
Decoded decode(const Pixels& jpeg) {
  tjhandle decoder = tjInitDecompress();
  Decoded d;
  int subsampling = 0, colourspace = 0;
  if (tjDecompressHeader3(decoder, jpeg.data(), jpeg.size(), &d.width, &d.height, &subsampling, &colourspace) != 0) {
    tjDestroy(decoder);
    throw std::runtime_error("not a JPEG file");
  }
  // The cast comes first so that the whole product is computed as size_t rather than int.
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  // The 0 after the width is the pitch and means tightly packed rows, which matches the size
  // computed above.
  const int rc = tjDecompress2(decoder, jpeg.data(), jpeg.size(), d.rgb.data(), d.width, 0, d.height, TJPF_RGB, 0);
  // The decoder is released before the return code is looked at, so the throw below does not leak
  // it.
  tjDestroy(decoder);
  if (rc != 0) throw std::runtime_error("JPEG data does not decode");
  return d;
}

// Averages the absolute difference over all bytes. Buffers of different size give 1e9, which fails
// any sensible threshold and loses against a real match when the smallest value is sought.
double mean_difference(const Pixels& a, const Pixels& b) {
  if (a.size() != b.size()) return 1e9;
  double sum = 0;
  // Both bytes are promoted to int before the subtraction, so it cannot wrap: 10 - 200 is -190 and
  // counts as 190.
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

// Goes through the Gateway's own Base64 decoder. Text it refuses throws here, so it is not
// mistaken later for a picture that differs.
Pixels frame_bytes(const json::object& frame_data) {
  const auto bytes = halvane_gateway_sim::web::decode_base64(data_of(frame_data).at("image_base64").as_string());
  if (!bytes) throw std::runtime_error("frame_data that is not Base64");
  return *bytes;
}

// ---- the fixture -----------------------------------------------------------------------

class BridgeAndRobot : public BridgeTest {
 protected:
  Settings settings_on(std::uint32_t n) {
    Settings s = test_settings(gateway->base_url());
    s.MODE = "rclpy";
    s.INTERVAL = 0.1;
    s.ROS_DOMAIN_ID = domain(n);
    s.SKILLS_LIBRARY = HALVANE_SKILLS_PLUGIN;
    return s;
  }
  // In this process, built as the executable builds it: the ROS 2 node, the sample skills.
  void start_bridge_on(std::uint32_t n) {
    start_gateway();
    start_bridge(make_bridge(settings_on(n)));
  }
  // As a process of its own, for the Gateway started first.
  void start_bridge_process_on(std::uint32_t n, const std::vector<std::string>& more = {}) {
    bridge_process_ = bridge_process(settings_on(n), more);
  }
  void TearDown() override {
    if (HasFailure() && bridge_process_) std::cerr << "--- bridge process ---\n" << bridge_process_->log();
    if (HasFailure() && robot_) std::cerr << "--- robot ---\n" << robot_->log();
  }

  // The first status update that `wanted` accepts.
  asio::awaitable<json::object> status_where(Session& s, std::function<bool(const json::object&)> wanted) {
    // This deadline ends a stream of updates that are never accepted. Silence is bounded
    // separately by the wait for a single update, so the two together can take nearly twice the
    // patience.
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
      json::object status = data_of(co_await next(s, "status_update", patience));
      if (wanted(status)) co_return status;
      // The message names the 30 seconds of `patience` in words and has to follow it if that
      // changes.
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("no such status within 30 s");
    }
  }
  // Goes by the presence of the key, not by its value. A stale status passes as well, since it
  // still carries what the robot last reported.
  static bool from_robot(const json::object& status) { return !status.contains("simulated"); }

  // Both processes belong to the fixture rather than to the test body, so they are still there
  // when TearDown prints their logs.
  std::unique_ptr<RobotSimProcess> robot_;
  std::unique_ptr<ChildProcess> bridge_process_;
};

// ---- status ------------------------------------------------------------------------------

TEST_F(BridgeAndRobot, StatusComesFromTheRobotsOdometryAndBattery) {
  robot_ = RobotSimProcess::on_domain(domain(0), {"--camera", "off"});
  start_bridge_on(0);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session(10s);
    // Odometry and battery are separate topics and need not arrive together, so a status holding
    // just one of them is passed over.
    const json::object status =
        co_await status_where(*s, [](const json::object& d) { return from_robot(d) && d.contains("battery"); });
    // No command has been sent, so the robot stands at its origin and exact zeros can be expected.
    EXPECT_EQ(status.at("position").at("x"), 0.0);
    EXPECT_EQ(status.at("orientation").at("yaw"), 0.0);
    EXPECT_EQ(status.at("linear_velocity"), 0.0);
    EXPECT_GT(status.at("battery").to_number<double>(), 99.0);
    EXPECT_FALSE(status.contains("stale"));
    EXPECT_EQ(status.at("device_id"), "robot-7");
  });
  EXPECT_TRUE(log.contains("INFO rclpy node ready"));
}

TEST_F(BridgeAndRobot, WithoutARobotTheNodeIsReadyAndTheStatusSimulated) {
  start_bridge_on(1);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session(10s);
    // Ten updates in a row, about a second's worth, show that the simulated status persists and is
    // not just what comes before the node is up.
    for (int i = 0; i < 10; ++i) EXPECT_EQ(data_of(co_await next(*s, "status_update")).at("simulated"), true);
  });
  EXPECT_TRUE(log.contains("INFO rclpy node ready"));
}

TEST_F(BridgeAndRobot, ARobotThatStartsLateTakesOverFromTheSimulation) {
  start_bridge_on(2);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session(10s);
    // The simulated status is seen before the robot is started; without this step the case would
    // not show a change from one to the other.
    EXPECT_EQ(data_of(co_await next(*s, "status_update")).at("simulated"), true);
    robot_ = RobotSimProcess::on_domain(domain(2), {"--camera", "off"});
    const json::object status = co_await status_where(*s, from_robot);
    EXPECT_EQ(status.at("position").at("x"), 0.0);
  });
}

TEST_F(BridgeAndRobot, ARobotThatStopsLeavesItsLastStatusMarkedStale) {
  robot_ = RobotSimProcess::on_domain(domain(3), {"--camera", "off"});
  start_bridge_on(3);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session(10s);
    co_await status_where(*s, from_robot);
    robot_->terminate();
    // Waits until the process is really gone. The status read next is then from after the robot's
    // end, and the case stops here if it does not exit.
    CO_ASSERT_TRUE(co_await halvane_test_support::eventually([&] { return robot_->exited(); }, patience));
    // Kept for comparison with the stale status further down, which must show the same position.
    json::object last = data_of(co_await next(*s, "status_update"));
    json::object stale = co_await status_where(*s, [](const json::object& d) { return d.contains("stale"); });
    EXPECT_EQ(stale.at("stale"), true);
    EXPECT_FALSE(stale.contains("simulated"));
    EXPECT_EQ(stale.at("position"), last.at("position"));  // the last pose, aged, not replaced
    // The node's own look at the odometry's age comes at its next turn.
    EXPECT_TRUE(co_await log.wait_for("WARNING ROS 2 node: no odometry on /odom for 2 s; the status is marked stale",
                                      patience));
  });
}

TEST_F(BridgeAndRobot, AParticipantThatCannotBeCreatedIsLoggedAndTheBridgeCarriesOnSimulated) {
  // Has to be set before the bridge starts, as the bridge runs in this process and Cyclone DDS
  // reads the variable when the domain is created. The unknown element makes the configuration
  // invalid, so creation fails.
  const halvane_test_support::ScopedEnvironment bad(
      {{"CYCLONEDDS_URI", R"(<CycloneDDS><Domain id="any"><Bogus/></Domain></CycloneDDS>)"}});
  start_bridge_on(4);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session(15s);  // after the node's five seconds
    EXPECT_EQ(data_of(co_await next(*s, "status_update")).at("simulated"), true);
  });
  // Two log lines are expected: this one gives the cause, the one below says that the start-up
  // wait ran out and the bridge went on without the node.
  EXPECT_TRUE(log.contains("ERROR ROS 2 node not started: DDS domain " + std::to_string(domain(4)) +
                           ": cannot create it: Error; the status stays simulated"));
  EXPECT_TRUE(log.contains("WARNING rclpy node not ready after 5s, continuing anyway"));
}

// ---- camera ------------------------------------------------------------------------------

TEST_F(BridgeAndRobot, CameraFramesAreTheRobotsJpegFilesByteForByte) {
  // The watcher is set up before the robot starts, so it is listening by the time pictures are
  // published.
  const dds::Participant watcher(domain(5), std::string(dds::loopback_config()));
  const Recorder<msg::CompressedImage, Pixels> robot_jpegs(
      watcher, "/camera/image_raw/compressed", dds::qos::sensor_subscription,
      [](const msg::CompressedImage& image) { return bytes_of(halvane_ros2_msgs::bytes(image.data)); });
  // A small picture keeps the recorder cheap, which holds up to 100 of these files.
  robot_ = RobotSimProcess::on_domain(domain(5), {"--width", "320", "--height", "240", "--grain", "4"});
  start_gateway();
  start_bridge_process_on(5);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(patience);
    co_await command(*s, "CAMERA_STREAM_START", 1, "fps", 10);
    for (int i = 0; i < 3; ++i) {
      const Pixels frame = frame_bytes(co_await next(*s, "frame_data", patience));
      // The Gateway and this watcher get the same picture by different paths, and the frame may
      // arrive here first. The search is therefore repeated for a while before the frame counts as
      // foreign.
      const bool the_robots = co_await halvane_test_support::eventually([&] {
        for (const Pixels& jpeg : robot_jpegs.samples())
          if (jpeg == frame) return true;
        return false;
      });
      EXPECT_TRUE(the_robots) << "frame " << i << " (" << frame.size() << " bytes) is none of the robot's";
    }
  });
}

TEST_F(BridgeAndRobot, RawImagesOfTheRobotAreEncodedToJpeg) {
  const dds::Participant watcher(domain(6), std::string(dds::loopback_config()));
  // Raw pictures are large, hence 50 rather than the default 100: at 160 * 120 * 3 = 57600 bytes
  // each that is just under 3 MB.
  const Recorder<msg::Image, Pixels> robot_pixels(
      watcher, "/camera/image_raw", dds::qos::sensor_subscription,
      [](const msg::Image& image) { return bytes_of(halvane_ros2_msgs::bytes(image.data)); }, 50);
  robot_ = RobotSimProcess::on_domain(domain(6), {"--camera", "raw", "--width", "160", "--height", "120"});
  start_gateway();
  start_bridge_process_on(6, {"CAMERA_RAW_TOPIC=/camera/image_raw"});
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(patience);
    co_await command(*s, "CAMERA_STREAM_START", 1, "fps", 5);
    const Decoded frame = decode(frame_bytes(co_await next(*s, "frame_data", patience)));
    EXPECT_EQ(frame.width, 160);
    EXPECT_EQ(frame.height, 120);
    // Lossy, but one of the robot's pictures, colours in their places.
    double closest = 1e9;
    // The frame does not say which picture it was made from, so it is compared with all those
    // recorded and the nearest counts. The robot's bytes are taken as packed RGB; with red and
    // blue exchanged the difference would grow wherever the two differ.
    for (const Pixels& rgb : robot_pixels.samples()) closest = std::min(closest, mean_difference(rgb, frame.rgb));
    EXPECT_LT(closest, 8.0);
  });
}

TEST_F(BridgeAndRobot, BgrAndMonoImagesAreEncodedAndOtherEncodingsAreReported) {
  const dds::Participant camera(domain(7), std::string(dds::loopback_config()));
  dds::Writer<msg::Image> images(camera, "/camera/image_raw", dds::qos::ros_default);
  start_gateway();
  start_bridge_process_on(7, {"CAMERA_RAW_TOPIC=/camera/image_raw"});
  // A flat 32x16 picture of one colour in `encoding`.
  const auto publish = [&](const char* encoding, const Pixels& pixel) {
    Pixels data;
    for (int i = 0; i < 32 * 16; ++i) data.insert(data.end(), pixel.begin(), pixel.end());
    auto image = halvane_ros2_msgs::make_message<msg::Image>();
    image.width = 32;
    image.height = 16;
    image.step = static_cast<std::uint32_t>(32 * pixel.size());
    halvane_ros2_msgs::borrow(image.encoding, encoding);
    halvane_ros2_msgs::borrow(image.data, data);
    images.write(image);
  };
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(patience);
    co_await command(*s, "CAMERA_STREAM_START", 1, "fps", 10);
    // Publishes `pixel` in `encoding` until a frame of about `rgb` comes.
    const auto shown = [&](const char* encoding, const Pixels& pixel, std::array<int, 3> rgb) -> asio::awaitable<bool> {
      const auto deadline = std::chrono::steady_clock::now() + patience;
      while (std::chrono::steady_clock::now() < deadline) {
        publish(encoding, pixel);
        const auto message = co_await s->next_of_type("frame_data", 200ms);
        if (!message) continue;
        const Decoded frame = decode(frame_bytes(*message));
        if (std::abs(frame.rgb[0] - rgb[0]) < 8 && std::abs(frame.rgb[1] - rgb[1]) < 8 &&
            std::abs(frame.rgb[2] - rgb[2]) < 8)
          co_return true;
      }
      co_return false;
    };
    // Named first: a braced list cannot stand in a co_await expression (see docs/gcc12-coroutines.md).
    const Pixels bgr{200, 40, 10}, grey{90}, rgb{10, 200, 40}, rgba{1, 2, 3, 4};
    const std::array<int, 3> bgr_as_rgb{10, 40, 200}, grey_as_rgb{90, 90, 90}, rgb_as_rgb{10, 200, 40};
    EXPECT_TRUE(co_await shown("bgr8", bgr, bgr_as_rgb));  // blue, green, red in memory
    EXPECT_TRUE(co_await shown("mono8", grey, grey_as_rgb));
    EXPECT_TRUE(co_await shown("rgb8", rgb, rgb_as_rgb));
    publish("rgba8", rgba);
    const bool reported = co_await halvane_test_support::eventually(
        [&] {
          return bridge_process_->log().find(
                     "WARNING ROS 2 camera: images on /camera/image_raw cannot be sent: "
                     "encoding 'rgba8' is not rgb8, bgr8 or mono8") != std::string::npos;
        },
        patience);
    EXPECT_TRUE(reported);
  });
}

// ---- motion ------------------------------------------------------------------------------

TEST_F(BridgeAndRobot, MoveAndTurnReachTheRobotAndAZeroVelocityFollowsEveryMotion) {
  const dds::Participant watcher(domain(8), std::string(dds::loopback_config()));
  // Reliable, as the bridge writes: every command it sends is seen.
  const Recorder<msg::Twist, Velocity> cmd_vel(
      watcher, "/cmd_vel", dds::qos::ros_default,
      [](const msg::Twist& t) {
        return Velocity{t.linear.x, t.angular.z};
      },
      1000);
  const Recorder<msg::Odometry, Pose> odom(
      watcher, "/odom", dds::qos::sensor_subscription,
      [](const msg::Odometry& o) {
        return Pose{o.pose.pose.position.x, halvane_ros2_msgs::yaw_of(o.pose.pose.orientation), o.twist.twist.linear.x};
      },
      1);
  robot_ = RobotSimProcess::on_domain(domain(8), {"--camera", "off"});
  start_gateway();
  start_bridge_process_on(8);
  // The commands seen since `from`: several of `motion` (repeated while it runs), then a zero.
  const auto motion_then_zero = [&](std::size_t from, Velocity motion) {
    const std::vector<Velocity> seen = cmd_vel.samples();
    if (seen.size() <= from) return false;
    const std::vector<Velocity> since(seen.begin() + static_cast<std::ptrdiff_t>(from), seen.end());
    const auto repeats = std::count(since.begin(), since.end(), motion);
    const auto others =
        std::count_if(since.begin(), since.end(), [&](const Velocity& v) { return !(v == motion) && !v.zero(); });
    return repeats >= 2 && others == 0 && since.back().zero();
  };
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        co_await status_where(*s, from_robot);  // the bridge's node has met the robot

        std::size_t from = cmd_vel.samples().size();
        EXPECT_EQ((co_await command(*s, "MOVE", "m", "speed", 0.3, "duration", 0.6)).at("status"), "completed");
        EXPECT_TRUE(co_await halvane_test_support::eventually(
            [&] {
              return motion_then_zero(from, {0.3, 0.0});
            },
            patience));
        EXPECT_TRUE(co_await halvane_test_support::eventually([&] { return odom.latest() && odom.latest()->x > 0.1; },
                                                              patience));

        from = cmd_vel.samples().size();
        EXPECT_EQ((co_await command(*s, "TURN", "t", "angular_speed", 0.5, "duration", 0.6)).at("status"), "completed");
        EXPECT_TRUE(co_await halvane_test_support::eventually(
            [&] {
              return motion_then_zero(from, {0.0, 0.5});
            },
            patience));
        EXPECT_TRUE(co_await halvane_test_support::eventually([&] { return odom.latest() && odom.latest()->yaw > 0.1; },
                                                              patience));

        // A motion cut short: the bridge is stopped while it drives.
        from = cmd_vel.samples().size();
        co_await send_command(*s, "MOVE", "long", "speed", 0.2, "duration", 60);
        CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
            [&] { return odom.latest() && odom.latest()->linear == 0.2 && cmd_vel.samples().size() >= from + 2; },
            patience));
        bridge_process_->terminate();
        CO_ASSERT_TRUE(co_await halvane_test_support::eventually([&] { return bridge_process_->exited(); }, patience));
        EXPECT_EQ(bridge_process_->wait_exit(0ms), 0);
        EXPECT_TRUE(motion_then_zero(from, {0.2, 0.0}));
        EXPECT_TRUE(co_await halvane_test_support::eventually([&] { return odom.latest()->linear == 0.0; }, patience));
      },
      180s);
}

}  // namespace
}  // namespace halvane_test
