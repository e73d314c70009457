// Cyclone's log lines into the bridge's log: a limit per topic and minute, with the count of
// what was left out. The lines are given as Cyclone gives them to its sink; the clock is the
// test's.
#include "robot/cyclone_log.hpp"

#include <dds/dds.h>
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

namespace halvane_ros2_bridge::robot {
namespace {

using namespace std::chrono_literals;
using Clock = CycloneLog::Clock;

// A logger whose lines are kept as "LEVEL message".
class Lines {
 public:
  Lines() {
    // The sink is set in the constructor body, once mutex_ and lines_ exist, and it holds this, so
    // a Lines must stay where it was built.
    log.set_sink([this](LogLevel, std::string_view line) {
      // Cuts up to the first space, which takes off the timestamp and leaves the level in front. A
      // line with no space is kept whole, since npos + 1 wraps to 0.
      std::string text(line.substr(line.find(' ') + 1));
      if (text.ends_with('\n')) text.pop_back();
      const std::lock_guard lock(mutex_);
      lines_.push_back(std::move(text));
    });
  }
  std::vector<std::string> taken() {
    const std::lock_guard lock(mutex_);
    return std::exchange(lines_, {});
  }

  Logger log{2};

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// What Cyclone says of a sample it cannot deserialize, without its line end.
std::string unreadable(const char* topic, int sample) {
  // The sample number makes the texts differ while the topic stays the same, so a limit that
  // compared whole lines would hold nothing back.
  return "data(application, vendor 1.16): 1103a5b2:5e9e2f43:7d3c9a01:1103 #" + std::to_string(sample) +
         ": deserialization " + topic + " failed (for reasons unknown)";
}

TEST(CycloneLog, WritesOneLineATopicAMinuteAndThenHowManyItLeftOut) {
  Lines lines;
  CycloneLog cyclone(lines.log);
  const Clock::time_point t0{};
  for (int i = 1; i <= 3000; ++i) {
    cyclone.write(DDS_LC_WARNING, unreadable("rt/odom/nav_msgs::msg::dds_::Odometry_", i), t0 + i * 5ms);
    if (i % 100 == 0)
      cyclone.write(DDS_LC_WARNING, unreadable("rt/battery_state/sensor_msgs::msg::dds_::BatteryState_", i),
                    t0 + i * 5ms);
  }
  cyclone.report_left_out(t0 + 59s);
  EXPECT_EQ(lines.taken(),
            (std::vector<std::string>{
                "WARNING Cyclone DDS: " + unreadable("rt/odom/nav_msgs::msg::dds_::Odometry_", 1),
                "WARNING Cyclone DDS: " + unreadable("rt/battery_state/sensor_msgs::msg::dds_::BatteryState_", 100),
            }));

  // The minute of each has passed: its count, once.
  cyclone.report_left_out(t0 + 61s);
  cyclone.report_left_out(t0 + 62s);
  // Battery is expected before odometry although odometry was written first: the order fits sorted
  // keys, not arrival.
  EXPECT_EQ(lines.taken(),
            (std::vector<std::string>{
                "WARNING Cyclone DDS: 29 more lines about rt/battery_state in the last minute, not written",
                "WARNING Cyclone DDS: 2999 more lines about rt/odom in the last minute, not written",
            }));
  // And the next line of a topic is written again.
  cyclone.write(DDS_LC_WARNING, unreadable("rt/odom/nav_msgs::msg::dds_::Odometry_", 3001), t0 + 63s);
  // One line, not two: the count was given at 61 s and is not repeated ahead of the new line.
  EXPECT_EQ(lines.taken().size(), 1u);
}

TEST(CycloneLog, ALineAfterTheMinuteSaysFirstHowManyWereLeftOut) {
  Lines lines;
  CycloneLog cyclone(lines.log);
  const Clock::time_point t0{};
  for (int i = 0; i < 3; ++i) cyclone.write(DDS_LC_WARNING, "malformed packet received from vendor 1.16 state x\n", t0);
  // Exactly 60 s after the written line already counts as past the minute. No report_left_out call
  // is needed here: write itself puts out the pending count, 3 - 1 = 2, before the new line.
  cyclone.write(DDS_LC_WARNING, "malformed packet received from vendor 1.16 state y\n", t0 + 60s);
  EXPECT_EQ(lines.taken(), (std::vector<std::string>{
                               "WARNING Cyclone DDS: malformed packet received from vendor 1.16 state x",
                               "WARNING Cyclone DDS: 2 more lines like 'malformed packet received from vendor ...' in "
                               "the last minute, not written",
                               "WARNING Cyclone DDS: malformed packet received from vendor 1.16 state y",
                           }));
}

TEST(CycloneLog, LinesAreKeyedByTheirTopicElseByTheirKind) {
  struct Case {
    const char* line;
    const char* key;
  };
  // A topic is found further on in the line too and loses its last segment, the type, so slashes
  // within the topic stay. Without a topic the key is the text up to the first digit, at most 64
  // characters: the malformed packet line ends before 1.16, and the config line is cut at '[', its
  // 64th character.
  const Case cases[] = {
      {"data(application, vendor 1.16): 1:2:3:4 #5: deserialization rt/odom/nav_msgs::msg::dds_::Odometry_ failed "
       "(for reasons unknown)",
       "rt/odom"},
      {"dropping oversize (200052 > 65536) sample 3 from remote writer 1:2:3:4 "
       "rt/camera/image_raw/compressed/sensor_msgs::msg::dds_::CompressedImage_",
       "rt/camera/image_raw/compressed"},
      {"deserialization rq/add_twoRequest/example_interfaces::srv::dds_::AddTwoInts_Request_ failed",
       "rq/add_twoRequest"},
      {"malformed packet received from vendor 1.16 state parse:DATA <52545053>",
       "malformed packet received from vendor "},
      {"config: //CycloneDDS/Domain/General/Interfaces/NetworkInterface[@name]: halvane-none0: does not match an "
       "available interface",
       "config: //CycloneDDS/Domain/General/Interfaces/NetworkInterface["},
  };
  for (const Case& c : cases) EXPECT_EQ(cyclone_line_key(c.line), c.key) << c.line;
  EXPECT_EQ(cyclone_line_key("deserialization rt/" + std::string(1000, 'x') + "/T failed").size(), 64u);
}

TEST(CycloneLog, LongLinesAreCutAndTheCategoryGivesTheLevel) {
  Lines lines;
  CycloneLog cyclone(lines.log);
  cyclone.write(DDS_LC_WARNING, "a long one " + std::string(2000, 'q') + "\n");
  cyclone.write(DDS_LC_ERROR, "an error\n");
  cyclone.write(DDS_LC_INFO, "some info\n");
  cyclone.write(DDS_LC_FATAL, "the end\n");
  cyclone.write(DDS_LC_WARNING, "dropping oversize (200052 > 65536) sample 3 from remote writer 1:2:3:4 rt/c/T::I_\n");
  const std::vector<std::string> written = lines.taken();
  ASSERT_EQ(written.size(), 5u);
  // "a long one " has 11 characters, so max_line_chars - 11 of the q's remain; the bound counts
  // Cyclone's text, not the prefix or the dots.
  EXPECT_EQ(written[0], "WARNING Cyclone DDS: a long one " + std::string(CycloneLog::max_line_chars - 11, 'q') + "...");
  // DDS_LC_ERROR comes out as a WARNING; of the categories tried here, just DDS_LC_FATAL gives
  // ERROR.
  EXPECT_EQ(written[1], "WARNING Cyclone DDS: an error");
  EXPECT_EQ(written[2], "INFO Cyclone DDS: some info");
  EXPECT_EQ(written[3], "ERROR Cyclone DDS: the end");
  EXPECT_EQ(written[4],
            "WARNING Cyclone DDS: dropping oversize (200052 > 65536) sample 3 from remote writer 1:2:3:4 "
            "rt/c/T::I_; the bound is MAX_CAMERA_BYTES");
}

// A peer that makes a line of its own for every topic it invents cannot grow the counts.
TEST(CycloneLog, TopicsBeyondTheBoundShareOneCount) {
  Lines lines;
  CycloneLog cyclone(lines.log);
  const Clock::time_point t0{};
  for (int topic = 0; topic < 1000; ++topic) {
    for (int i = 0; i < 3; ++i)
      cyclone.write(DDS_LC_WARNING, "deserialization rt/t" + std::to_string(topic) + "/x::T_ failed\n", t0);
  }
  // Each of the first max_keys topics writes its first line, and the later topics together write
  // one.
  EXPECT_EQ(lines.taken().size(), CycloneLog::max_keys + 1);
  cyclone.report_left_out(t0 + 60s);
  const std::vector<std::string> counts = lines.taken();
  ASSERT_EQ(counts.size(), CycloneLog::max_keys + 1);
  // With max_keys at 64, 1000 - 64 = 936 topics share this count: 936 * 3 = 2808 lines, less the
  // one written, is 2807.
  EXPECT_EQ(counts.front(),
            "WARNING Cyclone DDS: 2807 more lines like '(other topics and kinds)...' in the last minute, not written");
}

}  // namespace
}  // namespace halvane_ros2_bridge::robot
