/*
 * Calls the command-line parser directly with literal argument lists and compares the options it
 * returns, or the exact text of the exception it throws. The lists leave out the program name, as
 * main does. The value of ROS_DOMAIN_ID is passed in as an argument, so the tests do not depend on
 * the environment they run in.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace halvane_robot_sim {
namespace {

// The span refers to `args`, which lives until the call returns; the result owns its strings. A
// null `ros_domain_id` stands for an unset variable.
CommandLine parse(std::vector<std::string_view> args, const char* ros_domain_id = nullptr) {
  return parse_command_line(args, ros_domain_id);
}

TEST(Options, DefaultsAreRos2sTopicsOnDomainZero) {
  const Options o = parse({}).options;
  EXPECT_EQ(o.domain_id, 0u);
  EXPECT_EQ(o.odom_topic, "/odom");
  EXPECT_EQ(o.battery_topic, "/battery_state");
  EXPECT_EQ(o.cmd_vel_topic, "/cmd_vel");
  EXPECT_EQ(o.camera.mode, CameraMode::jpeg);
  EXPECT_EQ(o.camera.jpeg_topic, "/camera/image_raw/compressed");
  EXPECT_EQ(o.camera.raw_topic, "/camera/image_raw");
}

// Each value differs from its default, so an option that is accepted but not stored shows up. The
// list mixes the two forms, with each option in one of them.
TEST(Options, EveryOptionInBothForms) {
  const Options o =
      parse({"--domain-id", "7", "--odom-topic=/r1/odom", "--battery-topic", "/r1/battery",
             "--cmd-vel-topic=/r1/cmd_vel", "--camera", "both", "--jpeg-topic", "/r1/jpeg", "--raw-topic=/r1/raw",
             "--width", "1280", "--height=720", "--quality", "90", "--grain", "12", "--fps=2.5"})
          .options;
  EXPECT_EQ(o.domain_id, 7u);
  EXPECT_EQ(o.odom_topic, "/r1/odom");
  EXPECT_EQ(o.battery_topic, "/r1/battery");
  EXPECT_EQ(o.cmd_vel_topic, "/r1/cmd_vel");
  EXPECT_TRUE(o.camera.jpeg() && o.camera.raw());
  EXPECT_EQ(o.camera.jpeg_topic, "/r1/jpeg");
  EXPECT_EQ(o.camera.raw_topic, "/r1/raw");
  EXPECT_EQ(o.camera.width, 1280);
  EXPECT_EQ(o.camera.height, 720);
  EXPECT_EQ(o.camera.quality, 90);
  EXPECT_EQ(o.camera.grain, 12);
  EXPECT_EQ(o.camera.fps, 2.5);
}

TEST(Options, DomainFromRosDomainIdUnlessGiven) {
  EXPECT_EQ(parse({}, "42").options.domain_id, 42u);
  // An empty variable counts as unset, not as a bad number.
  EXPECT_EQ(parse({}, "").options.domain_id, 0u);
  EXPECT_EQ(parse({"--domain-id", "3"}, "42").options.domain_id, 3u);
  // A bad variable does no harm when the option is given; without the option, the same text is an
  // error.
  EXPECT_EQ(parse({"--domain-id", "3"}, "junk").options.domain_id, 3u);
  EXPECT_THROW(parse({}, "junk"), std::invalid_argument);
}

TEST(Options, HelpWinsOverEverythingElse) {
  // The width is out of range and comes before --help, so the parser must not give up at the first
  // bad value.
  EXPECT_TRUE(parse({"--width", "1", "--help"}).help);
  EXPECT_TRUE(parse({"-h"}, "junk").help);
  EXPECT_NE(usage().find("--cmd-vel-topic"), std::string::npos);
}

TEST(Options, BadValuesNameTheOptionAndWhatItTakes) {
  // Most numbers lie just outside their range, such as 15 for a minimum of 16. "9x" catches a
  // parser that stops at the first character that is not a digit, and "nan" catches a range check
  // that only asks whether the value is too small or too large, as both comparisons are false for
  // NaN.
  const struct {
    std::vector<std::string_view> args;
    const char* message;
  } cases[] = {
      {{"--width", "15"}, "--width: an integer from 16 to 4096, not '15'"},
      {{"--height=4097"}, "--height: an integer from 16 to 4096, not '4097'"},
      {{"--quality", "0"}, "--quality: an integer from 1 to 100, not '0'"},
      {{"--quality", "9x"}, "--quality: an integer from 1 to 100, not '9x'"},
      {{"--grain", "65"}, "--grain: an integer from 0 to 64, not '65'"},
      {{"--fps", "0"}, "--fps: frames per second, more than 0 and at most 100, not '0'"},
      {{"--fps", "nan"}, "--fps: frames per second, more than 0 and at most 100, not 'nan'"},
      {{"--camera", "mjpeg"}, "--camera: jpeg, raw, both or off, not 'mjpeg'"},
      {{"--domain-id", "233"}, "--domain-id: a DDS domain id is an integer from 0 to 232, not '233'"},
      {{"--odom-topic", "/odom/"}, "--odom-topic: ROS 2 topic name '/odom/': ends with '/'"},
      {{"--width"}, "--width: needs a value"},
      {{"--speed", "1"}, "--speed: unknown option (see --help)"},
      {{"width"}, "width: not an option (see --help)"},
  };
  for (const auto& c : cases) {
    try {
      parse(c.args);
      ADD_FAILURE() << "accepted " << c.message;
    } catch (const std::invalid_argument& e) {
      // The whole message is compared, so rewording one in the parser means changing it here too.
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
}

}  // namespace
}  // namespace halvane_robot_sim
