/*
 * Checks parse_command_line on argument lists paired with a ROS_DOMAIN_ID value, where null means
 * unset: first accepted input, then refused input.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <vector>

namespace halvane_fastdds_robot {
namespace {

// The order of precedence is --domain-id, then the environment, then 0: with "7" in the
// environment, "9" on the command line wins.
TEST(FastDdsRobotOptions, TakeTheDomainFromTheCommandLineOrRosDomainId) {
  EXPECT_EQ(parse_command_line({}, nullptr).options.domain_id, 0u);
  EXPECT_EQ(parse_command_line({}, "7").options.domain_id, 7u);
  EXPECT_EQ(parse_command_line({"--domain-id", "9"}, "7").options.domain_id, 9u);
  const Options o =
      parse_command_line({"--camera-bytes", "150000", "--fps", "2.5", "--idle-participants", "25", "--localhost-only"},
                         nullptr)
          .options;
  EXPECT_EQ(o.camera_bytes, 150000u);
  EXPECT_EQ(o.camera_fps, 2.5);
  EXPECT_EQ(o.idle_participants, 25);
  EXPECT_TRUE(o.localhost_only);
}

// Each refusal must be a std::invalid_argument whose text contains the named part, so that a user
// learns which option to correct.
TEST(FastDdsRobotOptions, RefuseWhatTheyCannotUseNamingTheOption) {
  const struct {
    std::vector<std::string_view> args;
    const char* env;
    const char* named;
  } cases[] = {
      {{"--domain-id", "233"}, nullptr, "--domain-id"},
      {{"--domain-id"}, nullptr, "--domain-id needs a value"},
      {{}, "x", "ROS_DOMAIN_ID"},
      {{"--fps", "0"}, nullptr, "--fps"},
      {{"--camera-bytes", "-1"}, nullptr, "--camera-bytes"},
      {{"--idle-participants", "101"}, nullptr, "--idle-participants"},
      {{"--what"}, nullptr, "unknown option --what"},
  };
  for (const auto& c : cases) {
    try {
      parse_command_line(c.args, c.env);
      // Reached only when nothing was thrown; it records the failure and lets the remaining cases
      // run.
      ADD_FAILURE() << c.named << ": accepted";
    } catch (const std::invalid_argument& e) {
      EXPECT_NE(std::string_view(e.what()).find(c.named), std::string_view::npos) << e.what();
    }
  }
}

}  // namespace
}  // namespace halvane_fastdds_robot
