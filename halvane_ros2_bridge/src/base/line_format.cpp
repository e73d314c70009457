/*
 * Builds the start of a log line and the small conversions around it. append_line_start writes
 * either a journal priority or a UTC timestamp from append_utc_timestamp, then the level's name;
 * parse_log_level reads the same names back. is_journal_stream compares a descriptor with a
 * "device:inode" text, by which a caller can choose the form. No function here keeps state or
 * takes a lock, and the append functions leave what the string already holds alone.
 */
#include "base/line_format.hpp"

#include "base/ascii.hpp"

#include <sys/stat.h>

#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <system_error>

namespace halvane_ros2_bridge {
namespace {

// The syslog priority prefix that journald reads off each line (sd-daemon.h's SD_DEBUG and
// so on, written out so that the bridge needs no systemd library).
std::string_view journal_priority(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "<7>";
    case LogLevel::info:
      return "<6>";
    case LogLevel::warning:
      return "<4>";
    case LogLevel::error:
      return "<3>";
  }
  // Reached only by a value that is no enumerator, through a cast say; level_name falls back to
  // info as well, so the two agree.
  return "<6>";
}

// "00" to "99", back to back.
constexpr std::array<char, 200> two_digits = [] {
  // The digits of i sit at 2 * i and 2 * i + 1: 47 has '4' at 94 and '7' at 95.
  std::array<char, 200> digits{};
  for (std::size_t i = 0; i < 100; ++i) {
    digits[2 * i] = static_cast<char>('0' + i / 10);
    digits[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return digits;
}();

template <class Number>
bool parse_whole(std::string_view text, Number& value) {
  // from_chars stops at the first character that is no digit and still reports success, so "12a"
  // is refused only by the check of `end`. A number too large for the type comes back as an error.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

namespace base {

void append_line_start(std::string& out, LineForm form, LogLevel level) {
  if (form == LineForm::journal) {
    out += journal_priority(level);
  } else {
    append_utc_timestamp(out);
    out += ' ';
  }
  out += level_name(level);
  out += ' ';
}

void append_utc_timestamp(std::string& out) {
  using namespace std::chrono;
  // Calendar arithmetic on 64-bit milliseconds: no time_t, which is 32 bits on armhf.
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  // floor goes to the earlier midnight even for a clock set before 1970, so `now - day` is never
  // negative.
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  // Formatted by hand, two digits at a time: this runs for every log line, on the event loop.
  char text[] = "0000-00-00T00:00:00.000Z";
  // `value` must be below 100, or the copy reads past the table.
  const auto put2 = [&text](std::size_t at, unsigned value) {
    std::memcpy(text + at, two_digits.data() + 2 * value, 2);
  };
  // 2026 goes in as 2026 / 100 % 100 = 20 and 2026 % 100 = 26; the first remainder keeps the
  // table's index in range for a longer year.
  const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
  put2(0, year / 100 % 100);
  put2(2, year % 100);
  put2(5, static_cast<unsigned>(date.month()));
  put2(8, static_cast<unsigned>(date.day()));
  put2(11, static_cast<unsigned>(time.hours().count()));
  put2(14, static_cast<unsigned>(time.minutes().count()));
  put2(17, static_cast<unsigned>(time.seconds().count()));
  // 0 to 999, since `now` was cut to milliseconds: 7 is written as '0' and "07".
  const auto millis = static_cast<unsigned>(time.subseconds().count());
  text[20] = static_cast<char>('0' + millis / 100);
  put2(21, millis % 100);
  // Without the terminating zero that sizeof counts.
  out.append(text, sizeof text - 1);
}

}  // namespace base

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug:
      return "DEBUG";
    case LogLevel::info:
      return "INFO";
    case LogLevel::warning:
      return "WARNING";
    case LogLevel::error:
      return "ERROR";
  }
  return "INFO";
}

std::optional<LogLevel> parse_log_level(std::string_view name) {
  // Compared with level_name's own words, so the two cannot drift apart; a new level has to join
  // this list to be found.
  for (const LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error})
    if (base::equal_ignoring_case(name, level_name(level))) return level;
  return std::nullopt;
}

bool is_journal_stream(const char* journal_stream, int fd) {
  // getenv gives null for a variable that is not set.
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!parse_whole(text.substr(0, colon), device) || !parse_whole(text.substr(colon + 1), inode)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  // A process inherits the variable even when its output was redirected, so its presence proves
  // nothing: both numbers must match what `fd` is open on now.
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

std::string utc_timestamp_now() {
  std::string text;
  base::append_utc_timestamp(text);
  return text;
}

}  // namespace halvane_ros2_bridge
