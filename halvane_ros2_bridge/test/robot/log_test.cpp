/*
 * Checks the logger's text helpers by calling them directly, and its output by way of a sink that
 * collects each finished line, so nothing has to be read back from stderr. A message that the
 * threshold lets through reaches the sink escaped, with a timestamp in front or, in the journal
 * form, a priority. A Logger picks that form when it is constructed, from JOURNAL_STREAM and
 * stderr, and set_line_form can change it later. The last test therefore depends on when the
 * environment changes.
 */
#include "halvane_ros2_bridge/robot/log.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

using namespace halvane_ros2_bridge;

// "2026-12-18T14:30:00.123Z ": digits where the pattern has 'd'.
bool starts_with_timestamp(const std::string& line) {
  constexpr std::string_view pattern = "dddd-dd-ddTdd:dd:dd.dddZ ";
  // Keeps line[i] within the line in the loop below. A longer line is fine, since the level and
  // message follow the timestamp.
  if (line.size() < pattern.size()) return false;
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (pattern[i] == 'd' ? !digit : line[i] != pattern[i]) return false;
  }
  return true;
}

TEST(Log, EscapesWhatCouldSplitOrForgeALine) {
  // Broken UTF-8 is escaped byte by byte, a valid C1 control as one code point: the bytes c2 9b
  // become 009b. The NUL case gives its length, 3 + 1 + 4 + 1 = 9, because a string built from the
  // bare literal would end at the NUL.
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
  // The closing newline is the logger's own; the one inside the message must arrive as a backslash
  // and an n, so that one call stays one line.
  EXPECT_TRUE(lines[2].ends_with(" ERROR Command execution error: x\\ny\n"));
}

// Every line a logger writes, whole.
struct CapturedLogger {
  CapturedLogger() {
    log.set_sink([this](LogLevel, std::string_view line) { lines.emplace_back(line); });
  }
  Logger log;
  std::vector<std::string> lines;
};

TEST(Log, ThresholdKeepsItsLevelAndTheMoreSevere) {
  const std::pair<LogLevel, std::vector<std::string>> cases[] = {
      {LogLevel::debug, {"DEBUG d", "INFO i", "WARNING w", "ERROR e"}},
      {LogLevel::info, {"INFO i", "WARNING w", "ERROR e"}},
      {LogLevel::warning, {"WARNING w", "ERROR e"}},
      {LogLevel::error, {"ERROR e"}},
  };
  for (const auto& [threshold, expected] : cases) {
    CapturedLogger captured;
    captured.log.set_threshold(threshold);
    captured.log.debug("d");
    captured.log.info("i");
    captured.log.warning("w");
    captured.log.error("e");
    // Stops the test on a wrong count, since the loop below indexes captured.lines by the expected
    // size.
    ASSERT_EQ(captured.lines.size(), expected.size()) << level_name(threshold);
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_TRUE(captured.lines[i].ends_with(" " + expected[i] + "\n")) << captured.lines[i];
  }
  EXPECT_EQ(CapturedLogger().lines.size(), 0u);
  CapturedLogger by_default;
  by_default.log.debug("d");
  by_default.log.info("i");
  EXPECT_EQ(by_default.lines.size(), 1u);  // info and above unless told otherwise
}

TEST(Log, LevelNamesParseInAnyCase) {
  EXPECT_EQ(parse_log_level("DEBUG"), LogLevel::debug);
  EXPECT_EQ(parse_log_level("info"), LogLevel::info);
  EXPECT_EQ(parse_log_level("Warning"), LogLevel::warning);
  EXPECT_EQ(parse_log_level("ERROR"), LogLevel::error);
  // Names must match whole: short forms, numbers and trailing spaces are refused, and an empty
  // string gives no level either.
  for (const char* bad : {"", "WARN", "ERR", "verbose", "INFO ", "3"}) EXPECT_FALSE(parse_log_level(bad)) << bad;
}

TEST(Log, JournalLinesCarryThePriorityInsteadOfATimestamp) {
  CapturedLogger captured;
  captured.log.set_line_form(LineForm::journal);
  // Without this the default threshold would drop the debug line.
  captured.log.set_threshold(LogLevel::debug);
  captured.log.debug("Watchdog every 15000 ms");
  captured.log.info("Auth message sent");
  captured.log.warning("Welcome message timeout");
  captured.log.error("Command execution error: x\ny");
  // Whole lines can be compared because this form has no changing time in it. The numbers are
  // syslog priorities, where lower is more severe.
  EXPECT_EQ(captured.lines, (std::vector<std::string>{"<7>DEBUG Watchdog every 15000 ms\n", "<6>INFO Auth message sent\n",
                                                      "<4>WARNING Welcome message timeout\n",
                                                      "<3>ERROR Command execution error: x\\ny\n"}));
}

// "<device>:<inode>" of an open file, as systemd writes JOURNAL_STREAM.
std::string device_and_inode(int fd) {
  struct stat st {};
  // EXPECT, not ASSERT: a fatal assertion returns without a value, which a function returning a
  // string cannot do.
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

TEST(Log, JournalStreamMustNameTheVeryFile) {
  const std::string path = ::testing::TempDir() + "journal-stream-" + std::to_string(::getpid());
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  // Both files exist at once, so they cannot share an inode and the second is sure to differ.
  const int other = ::open((path + "-other").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(other, 0);
  const std::string here = device_and_inode(fd);
  EXPECT_TRUE(is_journal_stream(here.c_str(), fd));
  EXPECT_FALSE(is_journal_stream(here.c_str(), other));  // stderr redirected elsewhere by hand
  // The whole text must match: a missing part, an extra part or a stray character at either end
  // refuses it.
  for (const std::string& bad : {std::string(""), std::string("12"), here + "x", ":" + here, here + ":1", std::string("a:b")})
    EXPECT_FALSE(is_journal_stream(bad.c_str(), fd)) << bad;
  EXPECT_FALSE(is_journal_stream(nullptr, fd));
  ::close(fd);
  ::close(other);
  ::unlink(path.c_str());
  ::unlink((path + "-other").c_str());
}

TEST(Log, ALoggerStartedUnderJournaldWritesTheJournalForm) {
  const char* before = std::getenv("JOURNAL_STREAM");
  // Copied before setenv, which may invalidate the pointer that getenv gave.
  const std::string saved = before ? before : "";
  ::setenv("JOURNAL_STREAM", device_and_inode(STDERR_FILENO).c_str(), 1);
  // The form is settled here, at construction: the variable is back to its old state before either
  // logger writes.
  CapturedLogger under_journald;
  ::setenv("JOURNAL_STREAM", "1:1", 1);
  CapturedLogger elsewhere;
  if (before) ::setenv("JOURNAL_STREAM", saved.c_str(), 1);
  else ::unsetenv("JOURNAL_STREAM");
  under_journald.log.info("Auth message sent");
  elsewhere.log.info("Auth message sent");
  EXPECT_EQ(under_journald.lines.at(0), "<6>INFO Auth message sent\n");
  EXPECT_TRUE(starts_with_timestamp(elsewhere.lines.at(0))) << elsewhere.lines.at(0);
}

}  // namespace
