#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace halvane_ros2_bridge {

enum class LogLevel { info, warning, error };

std::string_view level_name(LogLevel level);

// One finished line per call: "<UTC time with ms>Z LEVEL message".
// Control characters in the message are escaped here, so no caller (and no peer whose
// text a caller logs) can split a line or forge one.
class Logger {
 public:
  using Sink = std::function<void(LogLevel, std::string_view line)>;

  Logger();  // writes to standard error

  void info(std::string_view message) { write(LogLevel::info, message); }
  void warning(std::string_view message) { write(LogLevel::warning, message); }
  void error(std::string_view message) { write(LogLevel::error, message); }

  // Replaces where lines go (tests capture them; an embedding process may forward them).
  void set_sink(Sink sink);

 private:
  void write(LogLevel level, std::string_view message);

  std::mutex mutex_;
  Sink sink_;
};

// "2026-12-18T14:30:00.123Z" for the current wall-clock time.
std::string utc_timestamp_now();

// Escapes C0 controls, DEL, C1 controls and bytes that are not UTF-8 as \n, \r, \t or \xNN,
// leaving every other character as it stands.
std::string escape_control_characters(std::string_view text);

// The first `max_chars` characters (code points) of `text`; never cuts inside a UTF-8
// sequence. A byte that does not start a valid sequence counts as one character.
std::string_view first_characters(std::string_view text, std::size_t max_chars);

}  // namespace halvane_ros2_bridge
