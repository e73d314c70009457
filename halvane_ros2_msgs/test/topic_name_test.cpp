/*
 * Checks the mapping from ROS topic names to DDS ones. Accepted names gain an rt prefix with or
 * without their leading slash, and refused ones must throw std::invalid_argument.
 */
#include "halvane_ros2_msgs/dds/topic_name.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace halvane_ros2_msgs::dds {
namespace {

TEST(TopicName, RosNamesBecomeRtTopics) {
  const struct {
    const char* ros;
    const char* dds;
  } cases[] = {
      {"/cmd_vel", "rt/cmd_vel"},
      {"cmd_vel", "rt/cmd_vel"},
      {"/camera/image_raw/compressed", "rt/camera/image_raw/compressed"},
      {"/robot_1/_private/odom2", "rt/robot_1/_private/odom2"},
  };
  for (const auto& c : cases) EXPECT_EQ(dds_topic_name(c.ros), c.dds) << c.ros;
}

TEST(TopicName, NamesRos2RejectsAreRefusedWithTheReason) {
  const struct {
    std::string name;
    const char* reason;
  } cases[] = {
      {"", "no name"},
      {"/", "no name"},
      {"/odom/", "ends with '/'"},
      {"/a//b", "'//'"},
      {"/2d/odom", "starts with a digit"},
      {"/a/9b", "starts with a digit"},
      {"~/odom", "private"},
      {"/{ns}/odom", "substituted"},
      {"/odom-1", "only letters"},
      {"/odöm", "only letters"},
      {"/" + std::string(253, 'a'), "longer than 252"},
  };
  for (const auto& c : cases) {
    try {
      dds_topic_name(c.name);
      ADD_FAILURE() << "accepted '" << c.name << "'";
    } catch (const std::invalid_argument& e) {
      // Matching a fragment leaves the rest of the message free to change. Another exception type
      // is not caught here and fails the test.
      EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << e.what();
    }
  }
  // The longest accepted name: 252 letters after the slash become "rt/" plus 252, so 255
  // characters; one more letter is refused above.
  EXPECT_EQ(dds_topic_name("/" + std::string(252, 'a')).size(), 255u);
}

}  // namespace
}  // namespace halvane_ros2_msgs::dds
