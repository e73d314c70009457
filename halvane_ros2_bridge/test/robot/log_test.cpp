#include "halvane_ros2_bridge/robot/log.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace halvane_ros2_bridge;

// "2026-12-18T14:30:00.123Z ": digits where the pattern has 'd'.
bool starts_with_timestamp(const std::string& line) {
  constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:dd.dddZ ";
  if (line.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
  }
  return true;
}

TEST(Log, EscapesWhatCouldSplitOrForgeALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text / with \"quotes\"", "plain text / with \"quotes\""},
      {"two\nlines\r\n", "two\\nlines\\r\\n"},
      {"tab\there", "tab\\there"},
      {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
      {"esc\x1b[31mred", "esc\\x1b[31mred"},
      {"del\x7f", "del\\x7f"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},  // printable UTF-8 stays
      {"c1 \xc2\x9b", "c1 \\u009b"},                 // a C1 control (CSI)
      {"bad \xff\xc3", "bad \\xff\\xc3"},             // not UTF-8
      {"overlong \xc0\xaf", "overlong \\xc0\\xaf"},
      {"kept lone surrogate \xed\xb0\x80", "kept lone surrogate \\xed\\xb0\\x80"},  // as the JSON reader keeps \udc00
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(escape_control_characters(in), out) << out;
}

TEST(Log, FirstCharactersCountsCodePointsNotBytes) {
  EXPECT_EQ(first_characters("abcdef", 3), "abc");
  EXPECT_EQ(first_characters("ab", 3), "ab");
  EXPECT_EQ(first_characters("", 3), "");
  EXPECT_EQ(first_characters("\xc3\xa9\xc3\xa9\xc3\xa9", 2), "\xc3\xa9\xc3\xa9");
  EXPECT_EQ(first_characters("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");
  EXPECT_EQ(first_characters("\xff\xfe", 1), "\xff");  // a stray byte counts as one
}

TEST(Log, LinesAreTimestampLevelMessage) {
  Logger log;
  std::vector<std::string> lines;
  log.set_sink([&](LogLevel, std::string_view line) { lines.emplace_back(line); });
  log.info("Auth message sent");
  log.warning("Welcome message timeout");
  log.error("Command execution error: x\ny");
  ASSERT_EQ(lines.size(), 3u);
  for (const auto& line : lines) EXPECT_TRUE(starts_with_timestamp(line)) << line;
  EXPECT_TRUE(lines[0].ends_with(" INFO Auth message sent\n"));
  EXPECT_TRUE(lines[1].ends_with(" WARNING Welcome message timeout\n"));
  EXPECT_TRUE(lines[2].ends_with(" ERROR Command execution error: x\\ny\n"));
}

}  // namespace
