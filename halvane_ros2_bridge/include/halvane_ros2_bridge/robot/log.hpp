#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace halvane_ros2_bridge {

// In rising order: a threshold keeps its own level and those above it.
enum class LogLevel { debug, info, warning, error };

std::string_view level_name(LogLevel level);
// "DEBUG", "INFO", "WARNING" or "ERROR", in any case; nothing for anything else.
std::optional<LogLevel> parse_log_level(std::string_view name);

// How a line starts: our own UTC timestamp, or, under journald, which stamps every line
// itself, the line's priority as sd-daemon.h writes it ("<4>" for a warning), so that
// `journalctl -p` can filter.
enum class LineForm { timestamped, journal };

// True when `journal_stream` (the value of JOURNAL_STREAM, "<device>:<inode>") names the
// file that `fd` is open on: systemd connected it to journald.
bool is_journal_stream(const char* journal_stream, int fd);

// One finished line per call: "<UTC time with ms>Z LEVEL message", or "<N>LEVEL message".
// Control characters in the message are escaped here, so no caller (and no peer whose
// text a caller logs) can split a line or forge one.
class Logger {
 public:
  using Sink = std::function<void(LogLevel, std::string_view line)>;

  // Writes to standard error, in the journal's form when standard error is the journal.
  Logger();

  void debug(std::string_view message) { write(LogLevel::debug, message); }
  void info(std::string_view message) { write(LogLevel::info, message); }
  void warning(std::string_view message) { write(LogLevel::warning, message); }
  void error(std::string_view message) { write(LogLevel::error, message); }

  // Lines below `level` are dropped (LOG_LEVEL; info at first).
  void set_threshold(LogLevel level) noexcept { threshold_.store(level, std::memory_order_relaxed); }
  void set_line_form(LineForm form) noexcept { form_.store(form, std::memory_order_relaxed); }

  // Replaces where lines go (tests capture them; an embedding process may forward them).
  void set_sink(Sink sink);

 private:
  void write(LogLevel level, std::string_view message);

  std::atomic<LogLevel> threshold_{LogLevel::info};
  std::atomic<LineForm> form_;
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
