#include "halvane_ros2_bridge/robot/log.hpp"

#include "wire/utf8.hpp"

#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>

namespace halvane_ros2_bridge {

namespace {

void write_to_stderr(LogLevel, std::string_view line) {
  // One write per line: lines from two threads never mix.
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (bytes[i] < 0x80) return 1;
  std::uint32_t code = 0;
  return wire::detail::decode_utf8(bytes, i, text.size(), code);
}

// `prefix` and the byte in two hex digits: \xNN for a raw byte, \u00NN for a C1 control.
void append_hex_escape(std::string& out, std::string_view prefix, unsigned value) {
  static constexpr char digits[] = "0123456789abcdef";
  out += prefix;
  out += digits[(value >> 4) & 0xF];
  out += digits[value & 0xF];
}

// The priority prefix of sd-daemon.h that journald reads off each line.
std::string_view journal_priority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return SD_DEBUG;
    case LogLevel::info: return SD_INFO;
    case LogLevel::warning: return SD_WARNING;
    case LogLevel::error: return SD_ERR;
  }
  return SD_INFO;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

template <class Number>
bool parse_whole(std::string_view text, Number& value) {
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size() && !text.empty();
}

}  // namespace

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "DEBUG";
    case LogLevel::info: return "INFO";
    case LogLevel::warning: return "WARNING";
    case LogLevel::error: return "ERROR";
  }
  return "INFO";
}

std::optional<LogLevel> parse_log_level(std::string_view name) {
  for (const LogLevel level : {LogLevel::debug, LogLevel::info, LogLevel::warning, LogLevel::error})
    if (ascii_equal_ignoring_case(name, level_name(level))) return level;
  return std::nullopt;
}

bool is_journal_stream(const char* journal_stream, int fd) {
  if (journal_stream == nullptr) return false;
  const std::string_view text(journal_stream);
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  if (!parse_whole(text.substr(0, colon), device) || !parse_whole(text.substr(colon + 1), inode)) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return static_cast<std::uint64_t>(st.st_dev) == device && static_cast<std::uint64_t>(st.st_ino) == inode;
}

Logger::Logger()
    : form_(is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO) ? LineForm::journal
                                                                             : LineForm::timestamped),
      sink_(write_to_stderr) {}

void Logger::set_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  sink_ = sink ? std::move(sink) : Sink(write_to_stderr);
}

void Logger::write(LogLevel level, std::string_view message) {
  if (level < threshold_.load(std::memory_order_relaxed)) return;
  std::string line;
  if (form_.load(std::memory_order_relaxed) == LineForm::journal) {
    line = journal_priority(level);
  } else {
    line = utc_timestamp_now();
    line += ' ';
  }
  line += level_name(level);
  line += ' ';
  line += escape_control_characters(message);
  line += '\n';
  std::lock_guard lock(mutex_);
  sink_(level, line);
}

std::string utc_timestamp_now() {
  using namespace std::chrono;
  // Calendar arithmetic on 64-bit milliseconds: no time_t, which is 32 bits on armhf.
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  // Formatted by hand: this runs for every log line, on the event loop.
  char text[] = "0000-00-00T00:00:00.000Z";
  const auto put = [&text](std::size_t at, unsigned value, std::size_t digits) {
    for (std::size_t i = digits; i-- > 0; value /= 10) text[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, static_cast<unsigned>(static_cast<int>(date.year())), 4);
  put(5, static_cast<unsigned>(date.month()), 2);
  put(8, static_cast<unsigned>(date.day()), 2);
  put(11, static_cast<unsigned>(time.hours().count()), 2);
  put(14, static_cast<unsigned>(time.minutes().count()), 2);
  put(17, static_cast<unsigned>(time.seconds().count()), 2);
  put(20, static_cast<unsigned>(time.subseconds().count()), 3);
  return std::string(text, sizeof text - 1);
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain printable ASCII goes over in one run.
    std::size_t run = i;
    while (run < text.size()) {
      const auto c = static_cast<unsigned char>(text[run]);
      if (c < 0x20 || c >= 0x7F) break;
      ++run;
    }
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t length = utf8_sequence_length(text, i);
    if (length == 0) {
      append_hex_escape(out, "\\x", c);
      ++i;
    } else if (length == 1) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else append_hex_escape(out, "\\x", c);
      ++i;
    } else {
      // C1 controls (U+0080..U+009F) are terminal escapes too.
      const auto second = static_cast<unsigned char>(text[i + 1]);
      if (length == 2 && c == 0xC2 && second < 0xA0) {
        append_hex_escape(out, "\\u00", second);
      } else {
        out.append(text.substr(i, length));
      }
      i += length;
    }
  }
  return out;
}

std::string_view first_characters(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t count = 0; count < max_chars && i < text.size(); ++count) {
    const std::size_t length = utf8_sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return text.substr(0, i);
}

}  // namespace halvane_ros2_bridge
