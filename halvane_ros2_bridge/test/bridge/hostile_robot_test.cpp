// A robot that sends what no well-behaved robot would: this process writes hand-made samples
// under the real ROS 2 topic and type names (rt/<topic>, <pkg>::msg::dds_::<Type>_) on
// loopback, and watches /cmd_vel, while halvane-bridge runs as a process of its own against
// the test Gateway here. Each test case on a DDS domain of its own.
#include <dds/dds.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/serialize.hpp>

#include "bridge_harness.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/messages.hpp"
#include "robot_side.hpp"
#include "web/jpeg_check.hpp"

namespace halvane_test {
namespace {

namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;
using halvane_robot_sim::test::ChildProcess;
using Bytes = std::vector<std::uint8_t>;

// The test cases pass 0 to 6. A new case needs a number of its own, or its endpoints could match
// those of another case that runs at the same time on loopback.
constexpr std::uint32_t domain(std::uint32_t n) { return TEST_DOMAIN_BASE + n; }
// Every wait is bounded; emulated (armhf) and sanitized runs are slower, hence generous.
constexpr auto patience = 30s;

// The two parts of a Twist that the velocity test checks: linear.x and angular.z.
struct Velocity {
  double linear, angular;
};

// Throws on bad Base64, so that a test fails there instead of comparing against bytes that were
// not decoded.
Bytes frame_bytes(const json::object& frame_data) {
  const auto bytes = halvane_gateway_sim::web::decode_base64(data_of(frame_data).at("image_base64").as_string());
  if (!bytes) throw std::runtime_error("frame_data that is not Base64");
  return *bytes;
}

// Bytes that can be told apart by seed: with seed 2 they begin 2, 33, 64. The cast wraps modulo
// 256, and since 31 is odd the sequence repeats after 256 bytes.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes bytes(size);
  for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return bytes;
}

// How many lines of `log` contain `text`.
std::size_t lines_with(const std::string& log, std::string_view text) {
  // A line that holds the text twice counts once.
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    // A last line without a line break counts too. For "a\nb" the second round starts at 2, finds
    // no break, takes end as 3 and moves start to 4, which ends the loop.
    if (end == std::string::npos) end = log.size();
    if (std::string_view(log).substr(start, end - start).find(text) != std::string_view::npos) ++count;
    start = end + 1;
  }
  return count;
}

// The longest line of `log`.
std::size_t longest_line(const std::string& log) {
  // An empty log gives 0; the line break itself is not counted.
  std::size_t longest = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    std::size_t end = log.find('\n', start);
    if (end == std::string::npos) end = log.size();
    longest = std::max(longest, end - start);
    start = end + 1;
  }
  return longest;
}

// ---- samples that cannot be read --------------------------------------------------------

// A type of another layout under a real type's name, without type information, so that
// Cyclone matches it by name alone: the header's stamp, then a length for frame_id far
// beyond the sample's end. Every message the bridge reads starts with a std_msgs/Header, so
// its reader's deserialization fails.
struct NotAHeader {
  std::uint32_t sec;
  std::uint32_t nanosec;
  std::uint32_t frame_id_length;
};
constexpr std::uint32_t four_bytes_at =
    static_cast<std::uint32_t>(DDS_OP_ADR) | static_cast<std::uint32_t>(DDS_OP_TYPE_4BY);
// One pair of words for each field, a 4-byte read and its offset in the struct, closed by
// DDS_OP_RTS. A field added to NotAHeader needs a pair here and a higher instruction count in the
// descriptor.
constexpr std::uint32_t not_a_header_ops[] = {
    four_bytes_at, offsetof(NotAHeader, sec),
    four_bytes_at, offsetof(NotAHeader, nanosec),
    four_bytes_at, offsetof(NotAHeader, frame_id_length),
    DDS_OP_RTS,
};
// A keyless, fixed-size descriptor. The 4 counts instructions, three fields and the closing
// DDS_OP_RTS, although the array holds seven words. The descriptor keeps the pointer type_name, so
// the string must outlive it; the tests pass literals.
dds_topic_descriptor_t not_a_header_named(const char* type_name) {
  return dds_topic_descriptor_t{sizeof(NotAHeader),
                                alignof(NotAHeader),
                                DDS_TOPIC_FIXED_SIZE,
                                0,
                                type_name,
                                nullptr,
                                4,
                                not_a_header_ops,
                                "",
                                {nullptr, 0},
                                {nullptr, 0},
                                0};
}

class UnreadableWriter {
 public:
  UnreadableWriter(const dds::Participant& participant, const char* ros_topic, const char* type_name)
      : type_(not_a_header_named(type_name)), writer_(participant, type_, ros_topic, dds::qos::sensor_subscription) {}
  void write() {
    // The sample is 12 bytes long, yet its third word announces a string of 0xFFFFFF00 =
    // 4294967040 bytes. A reader gets through the stamp (1 s, 2 ns) and fails at frame_id.
    const NotAHeader sample{1, 2, 0xFFFFFF00u};
    writer_.write(&sample, "a sample that cannot be read");
  }
  std::size_t matched_readers() const { return writer_.matched_readers(); }

 private:
  const dds_topic_descriptor_t type_;  // Cyclone keeps a pointer to it
  // Must stay below type_: members are initialized in the order of their declaration, and this one
  // is built from type_. They are destroyed in reverse, so the descriptor outlives the writer.
  dds::detail::WriterCore writer_;
};

// ---- the fixture -----------------------------------------------------------------------

class HostileRobot : public BridgeTest {
 protected:
  // Needs start_gateway() first, because the settings take the URL of the running Gateway.
  halvane_ros2_bridge::Settings settings_on(std::uint32_t n) {
    halvane_ros2_bridge::Settings s = test_settings(gateway->base_url());
    s.ROS_DOMAIN_ID = domain(n);
    return s;
  }
  // The entries of `more` are written NAME=value, as in MAX_LINEAR_SPEED=0.3, and go to the
  // process beside the settings for the domain.
  void start_bridge_process_on(std::uint32_t n, const std::vector<std::string>& more = {}) {
    bridge_ = bridge_process(settings_on(n), more);
  }
  void TearDown() override {
    // bridge_ is still null when a test fails before it starts the process. The cut at 20000
    // characters keeps a log with very long lines from flooding the test's output.
    if (HasFailure() && bridge_) std::cerr << "--- bridge process ---\n" << bridge_->log().substr(0, 20000);
  }
  std::string bridge_log() const { return bridge_->log(); }
  // The text is taken by value: the coroutine suspends between polls, and its own copy stays valid
  // even if the caller's string was a temporary.
  asio::awaitable<bool> bridge_logged(std::string text, std::chrono::milliseconds limit = patience) {
    co_return co_await halvane_test_support::eventually([&] { return bridge_log().find(text) != std::string::npos; },
                                                        limit);
  }

  // Null until start_bridge_process_on(); bridge_log() dereferences it without a check, so it is
  // for use after the start.
  std::unique_ptr<ChildProcess> bridge_;
};

// A welcome that sets the distance calibration to `scale`.
GatewayOptions with_distance_scale(double scale) {
  GatewayOptions options;
  json::object calibration{{"distance_scale", scale}};
  options.welcome_text = halvane_gateway_sim::make_welcome({{"calibration", calibration}});
  return options;
}

// ---- velocity commands ------------------------------------------------------------------

TEST_F(HostileRobot, AVelocityThatOverflowsNeverReachesTheRobotAndTheSpeedLimitHolds) {
  const dds::Participant robot(domain(0), std::string(dds::loopback_config()));
  // Reliable, as the bridge writes: every command it sends is seen.
  const Recorder<msg::Twist, Velocity> cmd_vel(
      robot, "/cmd_vel", dds::qos::ros_default,
      [](const msg::Twist& t) {
        return Velocity{t.linear.x, t.angular.z};
      },
      1000);
  // With a scale of 2 a requested speed is doubled before the limit applies, which is what lets a
  // finite request overflow.
  start_gateway(with_distance_scale(2));
  start_bridge_process_on(0, {"MAX_LINEAR_SPEED=0.3"});
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(patience);
    // Commands wait until the bridge's writer is matched; otherwise the recorder could miss the
    // first ones and the checks below would look at an incomplete list.
    CO_ASSERT_TRUE(co_await halvane_test_support::eventually([&] { return cmd_vel.matched_writers() > 0; }, patience));
    // 1e308 is finite; times 2 it is not.
    const json::object refused = co_await command(*s, "MOVE", "far", "speed", 1e308, "duration", 0.3);
    EXPECT_EQ(refused.at("status"), "error");
    EXPECT_EQ(refused.at("message"), "speed times DISTANCE_SCALE is not a finite number");
    // A reverse move, so the limit has to hold for the magnitude and keep the sign: -1.0 times 2
    // is -2.0, cut to -0.3.
    const json::object limited = co_await command(*s, "MOVE", "fast", "speed", -1.0, "duration", 0.3);
    EXPECT_EQ(limited.at("status"), "completed");
    EXPECT_EQ(limited.at("limited_to"), -0.3);
    CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
        [&] {
          // At least two samples with a zero at the end mean that the move and the stop after it
          // have both been recorded, so the loop below sees the whole command.
          const auto last = cmd_vel.latest();
          return cmd_vel.samples().size() >= 2 && last && last->linear == 0.0;
        },
        patience));
    std::size_t limited_seen = 0;
    // Covers the refused command as well: had its infinite speed been published, it would be among
    // these samples.
    for (const Velocity& v : cmd_vel.samples()) {
      EXPECT_TRUE(std::isfinite(v.linear) && std::isfinite(v.angular)) << v.linear << ", " << v.angular;
      EXPECT_LE(std::abs(v.linear), 0.3);
      limited_seen += v.linear == -0.3 ? 1 : 0;
    }
    // Without this the loop would also pass if nothing but zeros had been recorded.
    EXPECT_GE(limited_seen, 1u);
  });
}

// ---- camera ----------------------------------------------------------------------------

// A CompressedImage of `data`, format "jpeg" (the bridge does not decode it).
void write_jpeg(dds::Writer<msg::CompressedImage>& writer, const Bytes& data, const char* format = "jpeg") {
  auto image = halvane_ros2_msgs::make_message<msg::CompressedImage>();
  halvane_ros2_msgs::borrow(image.format, format);
  halvane_ros2_msgs::borrow(image.data, data);
  writer.write(image);
}

TEST_F(HostileRobot, ACameraSampleOverMaxCameraBytesIsDroppedWithAWarningAndTheNextOneGoesOn) {
  const dds::Participant camera(domain(1), std::string(dds::loopback_config()));
  dds::Writer<msg::CompressedImage> jpegs(camera, "/camera/image_raw/compressed", dds::qos::ros_default);
  start_gateway();
  start_bridge_process_on(1, {"MAX_CAMERA_BYTES=65536"});
  // 200 KiB is 204800 bytes, above the limit of 65536, and 20 KiB is 20480, below it. The seeds
  // differ, so a piece of the oversized image cannot pass for the fitting one.
  const Bytes oversized = pattern(200 * 1024, 1), fitting = pattern(20 * 1024, 2);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(patience);
    co_await command(*s, "CAMERA_STREAM_START", 1, "fps", 10);
    CO_ASSERT_TRUE(co_await halvane_test_support::eventually([&] { return jpegs.matched_readers() > 0; }, patience));
    // Twenty oversized samples, so that the single log line counted at the end shows the repeats
    // being held back.
    for (int i = 0; i < 20; ++i) {
      write_jpeg(jpegs, oversized);
      co_await sleep_for(20ms);
    }
    EXPECT_TRUE(co_await bridge_logged("WARNING Cyclone DDS: dropping oversize"));
    // Then the camera behaves: its next image is the first frame.
    std::optional<json::object> frame;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!frame && std::chrono::steady_clock::now() < deadline) {
      // Written again on each round, since one image might fall between two frames of the stream;
      // each round waits up to 200 ms for a frame.
      write_jpeg(jpegs, fitting);
      frame = co_await s->next_of_type("frame_data", 200ms);
    }
    CO_ASSERT_TRUE(frame);
    // Equality of all the bytes shows that the first frame is the fitting image, unchanged, and
    // not a truncated part of an oversized one.
    EXPECT_EQ(frame_bytes(*frame), fitting);
    // One line for the topic within the minute, however many samples.
    EXPECT_EQ(lines_with(bridge_log(), "dropping oversize"), 1u);
    EXPECT_EQ(lines_with(bridge_log(), "MAX_CAMERA_BYTES"), 1u);
  });
}

TEST_F(HostileRobot, AFormatOfAMegabyteIsCutInTheLog) {
  const dds::Participant camera(domain(2), std::string(dds::loopback_config()));
  dds::Writer<msg::CompressedImage> jpegs(camera, "/camera/image_raw/compressed", dds::qos::ros_default);
  start_gateway();
  start_bridge_process_on(2);
  const std::string format(1024 * 1024, 'p');
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(patience);
    co_await command(*s, "CAMERA_STREAM_START", 1, "fps", 10);
    CO_ASSERT_TRUE(co_await halvane_test_support::eventually([&] { return jpegs.matched_readers() > 0; }, patience));
    const Bytes data = pattern(1000, 3);
    // This condition has a side effect: each poll writes another image before it looks at the log,
    // so the number of images sent depends on how soon the warning appears.
    const auto written = [&] {
      write_jpeg(jpegs, data, format.c_str());
      return bridge_log().find("not JPEG") != std::string::npos;
    };
    CO_ASSERT_TRUE(co_await halvane_test_support::eventually(written, patience));
    const std::string text = bridge_log();
    // Of the 1048576 characters, 64 are shown, followed by "...".
    EXPECT_NE(text.find("WARNING ROS 2 camera: images on /camera/image_raw/compressed are '" + std::string(64, 'p') +
                        "...', not JPEG; none is sent"),
              std::string::npos);
    // Looks at the whole log, so the long format must not slip through in some other line either.
    EXPECT_LT(longest_line(text), 1000u);
  });
}

TEST_F(HostileRobot, RawImagesJpegCannotHoldAreReportedBeforeAnyEncodingAndTheNextOneIsEncoded) {
  const dds::Participant camera(domain(3), std::string(dds::loopback_config()));
  dds::Writer<msg::Image> images(camera, "/camera/image_raw", dds::qos::ros_default);
  start_gateway();
  start_bridge_process_on(3, {"CAMERA_RAW_TOPIC=/camera/image_raw"});
  // mono8 takes one byte for each pixel, so step equals width and the data must hold width times
  // height bytes: 100000 x 1 and 32 x 16 = 512 for the two images below.
  const auto publish = [&](std::uint32_t width, std::uint32_t height, const Bytes& data) {
    auto image = halvane_ros2_msgs::make_message<msg::Image>();
    image.width = width;
    image.height = height;
    image.step = width;
    halvane_ros2_msgs::borrow(image.encoding, "mono8");
    halvane_ros2_msgs::borrow(image.data, data);
    images.write(image);
  };
  const Bytes line = pattern(100000, 4), small = pattern(32 * 16, 5);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(patience);
    co_await command(*s, "CAMERA_STREAM_START", 1, "fps", 10);
    CO_ASSERT_TRUE(co_await halvane_test_support::eventually([&] { return images.matched_readers() > 0; }, patience));
    // Publishes on each poll, until the log shows the refusal.
    const auto reported = [&] {
      publish(100000, 1, line);  // one row wider than JPEG's 65500
      return bridge_log().find("cannot be sent") != std::string::npos;
    };
    CO_ASSERT_TRUE(co_await halvane_test_support::eventually(reported, patience));
    EXPECT_NE(bridge_log().find("WARNING ROS 2 camera: images on /camera/image_raw cannot be sent: JPEG encoder: "
                                "100000 x 1 pixels is more than JPEG allows (65500 x 65500)"),
              std::string::npos);
    std::optional<json::object> frame;
    const auto deadline = std::chrono::steady_clock::now() + patience;
    while (!frame && std::chrono::steady_clock::now() < deadline) {
      publish(32, 16, small);
      frame = co_await s->next_of_type("frame_data", 200ms);
    }
    // The presence of a frame is enough here: the image is encoded as JPEG, so its bytes cannot be
    // compared with the pixels that were published.
    EXPECT_TRUE(frame);
  });
}

// ---- what Cyclone says about the robot's samples -------------------------------------------

TEST_F(HostileRobot, UnreadableSamplesAreLoggedThroughTheBridgesLogOncePerTopicAMinute) {
  const dds::Participant robot(domain(4), std::string(dds::loopback_config()));
  // Topic and type name must be the ones that the bridge's readers use, or nothing matches and no
  // sample is ever deserialized.
  UnreadableWriter odometry(robot, "/odom", "nav_msgs::msg::dds_::Odometry_");
  UnreadableWriter battery(robot, "/battery_state", "sensor_msgs::msg::dds_::BatteryState_");
  start_gateway();
  start_bridge_process_on(4);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(patience);
    CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
        [&] { return odometry.matched_readers() > 0 && battery.matched_readers() > 0; }, patience));
    // 3000 samples on /odom, and 30 on /battery_state (i = 0, 100, ... 2900), with a pause after
    // each hundred.
    for (int i = 0; i < 3000; ++i) {
      odometry.write();
      if (i % 100 == 0) battery.write();
      if (i % 100 == 99) co_await sleep_for(5ms);  // a rate the receive thread keeps up with
    }
    CO_ASSERT_TRUE(co_await bridge_logged("deserialization rt/battery_state"));
    // Leaves time for surplus lines to arrive before they are counted.
    co_await sleep_for(500ms);
    const std::string text = bridge_log();
    // Two topics, one line each, however many samples failed.
    EXPECT_EQ(lines_with(text, "deserialization"), 2u) << lines_with(text, "deserialization") << " lines";
    // Equal counts: the log holds no Cyclone warning beyond those about deserialization.
    EXPECT_EQ(lines_with(text, "deserialization"), lines_with(text, "WARNING Cyclone DDS: "));
    EXPECT_EQ(lines_with(text, "deserialization rt/odom/nav_msgs::msg::dds_::Odometry_ failed"), 1u);
    // The status is still the simulated one, because no odometry could be read.
    EXPECT_EQ(data_of(co_await next(*s, "status_update", patience)).at("simulated"), true);  // and the bridge goes on
  });
}

// ---- the battery -----------------------------------------------------------------------

TEST_F(HostileRobot, ABatteryPercentageOutsideZeroToOneIsLeftOutWithOneWarning) {
  const dds::Participant robot(domain(5), std::string(dds::loopback_config()));
  dds::Writer<msg::Odometry> odometry(robot, "/odom", dds::qos::sensor_subscription);
  dds::Writer<msg::BatteryState> battery(robot, "/battery_state", dds::qos::sensor_subscription);
  start_gateway();
  start_bridge_process_on(5);
  // Odometry goes out with each battery sample, so that the bridge has readable robot data and its
  // status can stop being simulated.
  const auto report = [&](float fraction) {
    odometry.write(halvane_ros2_msgs::make_message<msg::Odometry>());
    auto state = halvane_ros2_msgs::make_message<msg::BatteryState>();
    state.percentage = fraction;
    battery.write(state);
  };
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(patience);
    // Until the status comes from the robot, with the fraction out of its range.
    const auto status_with = [&](float fraction) -> asio::awaitable<json::object> {
      const auto deadline = std::chrono::steady_clock::now() + patience;
      for (;;) {
        report(fraction);
        json::object status = data_of(co_await next(*s, "status_update", patience));
        // Past the deadline the last status is returned even if it is simulated, so the caller's
        // check fails instead of the loop going on forever. The deadline is looked at after each
        // status, not during the wait for one.
        if (!status.contains("simulated") || std::chrono::steady_clock::now() > deadline) co_return status;
      }
    };
    // Far below the range, above it, and just below zero.
    for (const float fraction : {-5.0f, 1.5f, -0.01f}) {
      json::object status = co_await status_with(fraction);
      EXPECT_FALSE(status.contains("simulated"));
      EXPECT_FALSE(status.contains("battery")) << fraction << ": " << json::serialize(status);
      // A status may have been made before the bridge handled the newest battery sample, so three
      // more are taken for the same fraction.
      for (int i = 0; i < 3; ++i) status = co_await status_with(fraction);
      EXPECT_FALSE(status.contains("battery")) << fraction << ": " << json::serialize(status);
    }
    // One line for all three fractions; the next check shows that it names the first, -5.
    EXPECT_EQ(lines_with(bridge_log(), "ROS 2 node: battery"), 1u);
    EXPECT_NE(bridge_log().find("WARNING ROS 2 node: battery percentage -5 on /battery_state is not within 0-1; "
                                "the status leaves it out"),
              std::string::npos);
    // A fraction of 0-1 is the battery again.
    bool back = false;
    // Retries because the next statuses may still reflect the last bad fraction; it stops at the
    // first one with a battery.
    for (int i = 0; i < 50 && !back; ++i) back = (co_await status_with(0.5f)).contains("battery");
    EXPECT_TRUE(back);
  });
}

// ---- stopping ----------------------------------------------------------------------------

// A FIFO as the configuration: Cyclone opens it and waits for a writer that never comes.
TEST_F(HostileRobot, SigtermEndsTheBridgeWhileItsNodeWaitsForItsConfiguration) {
  // The process id keeps test runs in the same directory apart. mkfifo fails on an existing path,
  // so a leftover is unlinked first.
  const std::string fifo = ::testing::TempDir() + "halvane-dds-config-" + std::to_string(::getpid()) + ".fifo";
  ::unlink(fifo.c_str());
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  start_gateway();
  // Opening a FIFO for reading blocks until some process opens it for writing, which holds the
  // node in its start-up.
  start_bridge_process_on(6, {"CYCLONEDDS_URI=file://" + fifo});
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        // A status arrives although the node is stuck: the Gateway connection does not wait for
        // it.
        co_await next(*s, "status_update", patience);
        bridge_->terminate();
        CO_ASSERT_TRUE(co_await halvane_test_support::eventually([&] { return bridge_->exited(); }, patience));
        // The process has already exited, so no wait is needed; 0 means that it ended by itself
        // and was not killed by the signal.
        EXPECT_EQ(bridge_->wait_exit(0ms), 0);
        EXPECT_NE(bridge_log().find("WARNING ROS 2 node still running 3 s after the stop; leaving it"),
                  std::string::npos);
      },
      60s);
  ::unlink(fifo.c_str());
}

}  // namespace
}  // namespace halvane_test
