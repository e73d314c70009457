/*
 * Tests what the bridge reports about the robot, from incoming messages to the status a caller
 * reads. The RobotSensors cases fill the cache of a SharedState of their own and read it back
 * through get_ros2_data, or call get_sim_data, which takes just a tick. The RobotMessages cases
 * need no state: they build messages by hand and check the conversions to JSON, the JPEG test and
 * the pixel view. Comparisons of whole JSON values also catch a key too many.
 */
#include "halvane_ros2_bridge/robot/sensors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/parse.hpp>

#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "robot/robot_status.hpp"
#include "robot/ros2_messages.hpp"

namespace halvane_ros2_bridge {
namespace {

namespace json = boost::json;

// Reduces a map to its key names, so that two layouts can be compared whatever their values and
// member order.
std::set<std::string> keys_of(const json::object& map) {
  std::set<std::string> keys;
  for (const auto& member : map) keys.emplace(member.key());
  return keys;
}

// A bridge state of its own for each case, with the helpers that fill and read its cache.
class RobotSensors : public ::testing::Test {
 protected:
  void put(const char* key, json::value value) { state.set_cache(key, std::move(value)); }
  json::value ros2_data() const { return sensors::get_ros2_data(state); }

  SharedState state;
};

TEST_F(RobotSensors, Ros2DataIsNullBeforeOdometryHasCome) {
  EXPECT_TRUE(ros2_data().is_null());
  put(cache_key::battery, 80.0);  // a battery alone is no robot status
  EXPECT_TRUE(ros2_data().is_null());
}

TEST_F(RobotSensors, Ros2DataIsTheNewestOdometryWithTheBatteryAndACopy) {
  put(cache_key::robot_status, json::parse(R"({"position": {"x": 1.5, "y": -2.0}, "linear_velocity": 0.1})"));
  // The age of the status is judged by this entry, so it is set to the present here to keep
  // "stale" out of the expected map.
  put(cache_key::odometry_time, robot::steady_clock_ms());
  EXPECT_EQ(ros2_data(), json::parse(R"({"position": {"x": 1.5, "y": -2.0}, "linear_velocity": 0.1})"));

  put(cache_key::battery, 80.0);
  const json::value snapshot = ros2_data();
  EXPECT_EQ(snapshot, json::parse(R"({"position": {"x": 1.5, "y": -2.0}, "linear_velocity": 0.1, "battery": 80.0})"));
  // A null battery in the cache takes the key out of the result; it is not passed on as a null
  // member.
  put(cache_key::battery, nullptr);         // the robot no longer knows its charge
  EXPECT_EQ(snapshot.at("battery"), 80.0);  // unaffected by the node's next update
  EXPECT_FALSE(ros2_data().as_object().contains("battery"));
}

TEST_F(RobotSensors, Ros2DataIsMarkedStaleOnceItsOdometryIsOlderThanTwoSeconds) {
  put(cache_key::robot_status, json::parse(R"({"position": {"x": 1.0, "y": 0.0}})"));
  // 1900 ms leaves 100 ms for the read to happen before the limit of 2000. The 2100 below is
  // already past it, and a slow run only adds to that. A fresh status has no "stale" key at all,
  // not one set to false.
  put(cache_key::odometry_time, robot::steady_clock_ms() - 1900);
  EXPECT_FALSE(ros2_data().as_object().contains("stale"));
  put(cache_key::odometry_time, robot::steady_clock_ms() - 2100);
  EXPECT_EQ(ros2_data(), json::parse(R"({"position": {"x": 1.0, "y": 0.0}, "stale": true})"));
}

namespace msg = halvane_ros2_msgs::msg;

TEST(RobotMessages, OdometryGivesPoseYawAndForwardAndTurningSpeeds) {
  auto odometry = halvane_ros2_msgs::make_message<msg::Odometry>();
  // Three decimals are kept: 1.23449 comes out as 1.234.
  odometry.pose.pose.position.x = 1.23449;
  odometry.pose.pose.position.y = -0.5;
  odometry.pose.pose.orientation = halvane_ros2_msgs::quaternion_from_yaw(-2.5);
  odometry.twist.twist.linear.x = 0.25;
  odometry.twist.twist.linear.y = 9.0;  // sideways: not what a differential drive reports
  odometry.twist.twist.angular.z = -0.75;
  EXPECT_EQ(json::value(robot::motion_status_of(odometry)),
            json::parse(R"({"position": {"x": 1.234, "y": -0.5}, "orientation": {"yaw": -2.5}, )"
                        R"("linear_velocity": 0.25, "angular_velocity": -0.75})"));
}

TEST(RobotMessages, BatteryIsAPercentageAndNullWhenUnknown) {
  auto battery = halvane_ros2_msgs::make_message<msg::BatteryState>();
  // 0.875 has an exact binary form, so the product 87.5 can be compared with EXPECT_EQ; the same
  // goes for 0 and 1 below.
  battery.percentage = 0.875f;
  EXPECT_EQ(robot::battery_of(battery), 87.5);
  battery.percentage = std::nanf("");
  EXPECT_TRUE(robot::battery_of(battery).is_null());
  // NaN means unknown, not wrong: battery_of gives null for it as it does for a bad fraction, and
  // just battery_out_of_range tells the two apart.
  EXPECT_FALSE(robot::battery_out_of_range(battery));
  // A fraction is 0-1: a driver that reports percent, or nonsense, is left out as unknown.
  for (const float fraction : {0.0f, 1.0f}) {
    battery.percentage = fraction;
    EXPECT_EQ(robot::battery_of(battery), fraction * 100.0) << fraction;
    EXPECT_FALSE(robot::battery_out_of_range(battery)) << fraction;
  }
  // -0.01 and 1.01 sit just outside the two accepted ends, and 87.5 is what a driver that reports
  // percent would send for 0.875.
  for (const float fraction : {-5.0f, -0.01f, 1.01f, 87.5f, std::numeric_limits<float>::infinity()}) {
    battery.percentage = fraction;
    EXPECT_TRUE(robot::battery_of(battery).is_null()) << fraction;
    EXPECT_TRUE(robot::battery_out_of_range(battery)) << fraction;
  }
}

TEST(RobotMessages, OnlyJpegCompressedImagesAreTaken) {
  // Upper and lower case count alike, and the word may stand anywhere in the text. The png string
  // below has the same "compressed" form as the jpeg one here, so the codec name has to decide.
  for (const char* jpeg : {"jpeg", "JPEG", "jpg", "bgr8; jpeg compressed bgr8", "rgb8; compressedDepth jpeg"}) {
    EXPECT_TRUE(robot::is_jpeg_format(jpeg)) << jpeg;
  }
  for (const char* other : {"png", "bgr8; png compressed bgr8", "", "theora"}) {
    EXPECT_FALSE(robot::is_jpeg_format(other)) << other;
  }
}

TEST(RobotMessages, RawImagesAreReadWhereTheyLie) {
  // Four rows of 100 bytes. An rgb8 row of 30 pixels fills 30 * 3 = 90 of them and a mono8 row 30,
  // so the pitch must come from step and cannot be worked out from the width. The image borrows
  // this buffer, which therefore has to outlive it.
  std::vector<std::uint8_t> data(4 * 100);
  auto image = halvane_ros2_msgs::make_message<msg::Image>();
  image.width = 30;
  image.height = 4;
  image.step = 100;
  halvane_ros2_msgs::borrow(image.data, data);
  using halvane_jpeg_camera::PixelFormat;
  const std::pair<const char*, PixelFormat> encodings[] = {
      {"rgb8", PixelFormat::rgb}, {"bgr8", PixelFormat::bgr}, {"mono8", PixelFormat::gray}};
  for (const auto& [encoding, format] : encodings) {
    halvane_ros2_msgs::borrow(image.encoding, encoding);
    const auto pixels = robot::pixels_of(image);
    EXPECT_EQ(pixels.format, format);
    EXPECT_EQ(pixels.bytes.data(), data.data());  // no copy
    EXPECT_EQ(pixels.width, 30);
    EXPECT_EQ(pixels.height, 4);
    EXPECT_EQ(pixels.pitch, 100u);
  }
  // The sizes and data are those accepted in the loop above, so the encoding alone can be the
  // reason for the exception.
  for (const char* unsupported : {"rgba8", "16UC1", "bayer_rggb8", "yuv422", ""}) {
    halvane_ros2_msgs::borrow(image.encoding, unsupported);
    EXPECT_THROW(robot::pixels_of(image), std::invalid_argument) << unsupported;
  }
}

TEST_F(RobotSensors, SimDataIsAMapWithTheNodesLayoutMarkedSimulated) {
  const json::value sim = sensors::get_sim_data(0);
  ASSERT_TRUE(sim.is_object());
  const json::object& status = sim.get_object();
  EXPECT_EQ(status.at("simulated"), true);

  // The expected keys come from to_status itself, so a field added to the node's status but not to
  // the simulated one fails here without an edit to this test.
  std::set<std::string> expected = keys_of(robot::to_status({}));
  expected.insert("simulated");
  EXPECT_EQ(keys_of(status), expected);
  EXPECT_EQ(keys_of(status.at("position").as_object()), (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(keys_of(status.at("orientation").as_object()), (std::set<std::string>{"yaw"}));
}

TEST_F(RobotSensors, SimDataChangesWithTheTick) {
  const json::value first = sensors::get_sim_data(0);
  const json::value next = sensors::get_sim_data(1);
  EXPECT_NE(first.at("position"), next.at("position"));
  EXPECT_NE(first.at("orientation"), next.at("orientation"));
  EXPECT_GT(first.at("battery").to_number<double>(), next.at("battery").to_number<double>());
  EXPECT_EQ(sensors::get_sim_data(1), next);  // a function of the tick alone
}

TEST_F(RobotSensors, SimDataStaysPlausibleForAnyTick) {
  // INT64_MAX leaves no headroom: adding even 1 to the tick before reducing it would overflow.
  for (const std::int64_t tick :
       {std::int64_t{0}, std::int64_t{59}, std::int64_t{7999}, std::int64_t{8000}, std::int64_t{1} << 40, INT64_MAX}) {
    SCOPED_TRACE(tick);
    const json::value sim = sensors::get_sim_data(tick);
    const double x = sim.at("position").at("x").to_number<double>();
    const double y = sim.at("position").at("y").to_number<double>();
    // The tolerance leaves room for rounded coordinates.
    EXPECT_NEAR(std::hypot(x, y), 2.0, 0.01);  // on its circle
    const double yaw = sim.at("orientation").at("yaw").to_number<double>();
    // The bounds lie just beyond half a turn (3.14159...), so a yaw of pi passes but one rounded
    // up to 3.142 would not.
    EXPECT_GT(yaw, -3.1416);
    EXPECT_LE(yaw, 3.1416);
    const double battery = sim.at("battery").to_number<double>();
    EXPECT_GE(battery, 20.0);
    EXPECT_LE(battery, 100.0);
  }
}

}  // namespace
}  // namespace halvane_ros2_bridge
