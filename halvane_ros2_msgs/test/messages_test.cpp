#include "halvane_ros2_msgs/messages.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <numbers>
#include <type_traits>

namespace halvane_ros2_msgs {
namespace {

TEST(Messages, DefaultsAreRos2s) {
  const auto odom = make_message<msg::Odometry>();
  EXPECT_EQ(odom.pose.pose.orientation.w, 1.0);
  EXPECT_EQ(odom.pose.pose.orientation.z, 0.0);
  EXPECT_EQ(text(odom.header.frame_id), "");
  EXPECT_EQ(text(odom.child_frame_id), "");
  EXPECT_EQ(odom.twist.twist.linear.x, 0.0);

  const auto battery = make_message<msg::BatteryState>();
  EXPECT_EQ(text(battery.location), "");
  EXPECT_EQ(text(battery.serial_number), "");
  EXPECT_EQ(battery.cell_voltage._length, 0u);

  EXPECT_EQ(text(make_message<msg::CompressedImage>().format), "");
  EXPECT_EQ(text(make_message<msg::Image>().encoding), "");
  EXPECT_EQ(text(nullptr), "");
}

TEST(Messages, YawSurvivesTheQuaternion) {
  for (const double yaw : {0.0, 0.5, -1.25, 3.0, -3.0, std::numbers::pi}) {
    const msg::Quaternion q = quaternion_from_yaw(yaw);
    EXPECT_NEAR(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w, 1.0, 1e-12);
    // pi and -pi are the same heading, so the difference is reduced by whole turns: 2 pi counts as
    // 0.
    EXPECT_NEAR(std::remainder(yaw_of(q) - yaw, 2 * std::numbers::pi), 0.0, 1e-12) << yaw;
  }
  EXPECT_EQ(yaw_of(make_message<msg::Pose>().orientation), 0.0);
  // Not normalised (as some drivers send it): same yaw.
  msg::Quaternion scaled = quaternion_from_yaw(1.0);
  // Both arguments of atan2 grow by 3 * 3 = 9, so their ratio, and with it the yaw, stays.
  scaled.z *= 3.0;
  scaled.w *= 3.0;
  EXPECT_NEAR(yaw_of(scaled), 1.0, 1e-12);
}

TEST(Messages, RosTimeSplitsSecondsAndNanoseconds) {
  using namespace std::chrono;
  const msg::Time t = to_ros_time(system_clock::time_point(seconds(1700000000) + nanoseconds(123456789)));
  EXPECT_EQ(t.sec, 1700000000);
  EXPECT_EQ(t.nanosec, 123456789u);
  // -1.5 s floors to -2 s with 0.5 s left over. Truncating would give -1 and a remainder of -0.5
  // s, which the unsigned nanosec cannot hold.
  const msg::Time before_epoch = to_ros_time(system_clock::time_point(-milliseconds(1500)));
  EXPECT_EQ(before_epoch.sec, -2);
  EXPECT_EQ(before_epoch.nanosec, 500000000u);
}

// rosidl maps a message's uint8 (and char) to IDL uint8, and only byte to octet; none of these
// messages has a byte field. In Cyclone's C the scalars are uint8_t either way, but the
// sequences are types of their own, which shows which one the IDL declares.
TEST(Messages, Uint8FieldsAreIdlUint8AsRosidlMapsThem) {
  EXPECT_TRUE((std::is_same_v<decltype(msg::Image::data), dds_sequence_uint8>));
  EXPECT_TRUE((std::is_same_v<decltype(msg::CompressedImage::data), dds_sequence_uint8>));
  EXPECT_TRUE((std::is_same_v<decltype(msg::Image::is_bigendian), std::uint8_t>));
  EXPECT_TRUE((std::is_same_v<decltype(msg::BatteryState::power_supply_status), std::uint8_t>));
}

TEST(Messages, BorrowedBytesAreNotCopied) {
  const std::array<std::uint8_t, 3> data{1, 2, 3};
  auto image = make_message<msg::CompressedImage>();
  borrow(image.data, data);
  borrow(image.format, "jpeg");
  // The same address shows that the field points into the array, which therefore has to outlive
  // any write of the message.
  EXPECT_EQ(bytes(image.data).data(), data.data());
  EXPECT_EQ(bytes(image.data).size(), 3u);
  EXPECT_FALSE(image.data._release);
  EXPECT_EQ(text(image.format), "jpeg");
}

}  // namespace
}  // namespace halvane_ros2_msgs
