#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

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
// text a caller logs) can split a line or forge one; secrets given to mask_secret() (long
// enough to mask) never reach a line.
//
// On its own file descriptor a logger may gather the lines of one event-loop turn and write
// them with one system call (batch_on_this_thread()); every line is still written whole and
// in order, and before the loop next waits.
class Logger {
 public:
  using Sink = std::function<void(LogLevel, std::string_view line)>;
  // Hands `flush` to the event loop, to run after the handlers already queued.
  using Post = std::function<void(std::function<void()> flush)>;

  // Writes to standard error, in the journal's form when standard error is the journal.
  Logger();
  // Writes to `fd` (not owned), timestamped.
  explicit Logger(int fd);
  ~Logger();

  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  void debug(std::string_view message) { write(LogLevel::debug, message); }
  void info(std::string_view message) { write(LogLevel::info, message); }
  void warning(std::string_view message) { write(LogLevel::warning, message); }
  void error(std::string_view message) { write(LogLevel::error, message); }

  // Whether a line of `level` would be written: callers that build a costly message ask first.
  bool enabled(LogLevel level) const noexcept { return level >= threshold_.load(std::memory_order_relaxed); }

  // Lines below `level` are dropped (LOG_LEVEL; info at first).
  void set_threshold(LogLevel level) noexcept { threshold_.store(level, std::memory_order_relaxed); }
  void set_line_form(LineForm form) noexcept { form_.store(form, std::memory_order_relaxed); }

  // Replaces where lines go (tests capture them; an embedding process may forward them).
  // A sink gets each line at once, never gathered.
  void set_sink(Sink sink);

  // A shorter secret is not masked: its letters stand in ordinary words too, and masking
  // them would garble every line.
  static constexpr std::size_t min_secret_characters = 8;

  // While the returned handle lives, `secret` is written as "***" wherever a line would
  // show it, as it stands or in its JSON string form, and so is a beginning of it (four
  // bytes or more) that ends a message, as a cut to a length leaves it. Where a line
  // quotes JSON, a string literal whose text, its escapes read (\/, \uXXXX and surrogate
  // pairs, \n, ... and the line's own \xNN), holds the secret is written as "***" between
  // its quotes, whatever its escaping; so is a literal that the line's end cuts once its
  // text so far holds the secret or ends in a beginning of it; and outside literals, what
  // reads back to the secret goes as the secret itself does. A secret of fewer than
  // min_secret_characters characters is not masked: the handle is then empty (false).
  class [[nodiscard]] SecretMask {
   public:
    SecretMask() = default;
    SecretMask(SecretMask&& other) noexcept;
    SecretMask& operator=(SecretMask&& other) noexcept;
    ~SecretMask();

    // Whether a secret is masked while the handle lives.
    explicit operator bool() const noexcept { return logger_ != nullptr; }

   private:
    friend class Logger;
    SecretMask(Logger* logger, std::uint64_t id) : logger_(logger), id_(id) {}
    Logger* logger_ = nullptr;
    std::uint64_t id_ = 0;
  };
  SecretMask mask_secret(std::string_view secret);

  // While the returned handle lives, lines that this thread writes to the logger's file
  // descriptor are gathered: the first one of a turn posts a flush with `post`, and they
  // are written together when it runs and no line has come since it was posted (else it
  // posts itself again, up to 32 times), or earlier, past 64 KiB or before a line from
  // another thread. As long as lines wait, a flush is queued, so the loop cannot sleep.
  // The handle's end writes what is left. One thread at a time gathers; for another, the
  // handle does nothing. The handle must end before the logger, and the loop must not run
  // a posted flush once the logger is gone.
  class [[nodiscard]] Batch {
   public:
    Batch() = default;
    Batch(Batch&& other) noexcept : logger_(std::exchange(other.logger_, nullptr)) {}
    Batch& operator=(Batch&& other) noexcept;
    ~Batch();

   private:
    friend class Logger;
    explicit Batch(Logger* logger) : logger_(logger) {}
    Logger* logger_ = nullptr;
  };
  Batch batch_on_this_thread(Post post);

  // Writes the lines gathered so far.
  void flush();

  // `text` as a line would show it, without the line's start: controls escaped, secrets
  // masked. For what goes elsewhere than the log (systemd's status line, /diagnostics).
  std::string as_logged(std::string_view text);

 private:
  struct Secret {
    std::uint64_t id;
    std::string value;               // as given, for text read back from its escapes
    std::vector<std::string> forms;  // escaped as in a line
  };

  void write(LogLevel level, std::string_view message);
  // The whole line, its newline included, at the end of `out`.
  void append_line(std::string& out, LogLevel level, std::string_view message);  // under mutex_
  void mask_secrets(std::string& line, std::size_t from);  // under mutex_
  void flush_locked();
  void post_flush(std::unique_lock<std::mutex>& lock);  // unlocks
  void flush_turn();
  void unmask(std::uint64_t id);
  void end_batch();

  std::atomic<LogLevel> threshold_{LogLevel::info};
  std::atomic<LineForm> form_;
  const int fd_;
  std::mutex mutex_;
  Sink sink_;  // empty: fd_
  std::vector<Secret> secrets_;
  std::uint64_t next_secret_id_ = 1;
  std::string read_;  // what a line reads as, its escapes read, for masking
  // Gathering: the thread, how to post the flush, the lines not yet written, whether a
  // flush is posted.
  std::optional<std::thread::id> batch_thread_;
  Post post_;
  std::string pending_;
  bool flush_posted_ = false;
  bool lines_since_check_ = false;  // lines gathered since the flush was posted or put off
  int deferrals_ = 0;
};

// The URL with what may be a secret replaced by "***": each value of its query, and the
// password of its user information. The rest stands as it is.
std::string url_without_secrets(std::string_view url);

// "2026-12-18T14:30:00.123Z" for the current wall-clock time.
std::string utc_timestamp_now();

// Escapes C0 controls, DEL and bytes that are not UTF-8 as \n, \r, \t or \xNN, and C1
// controls, the bidirectional controls and the line and paragraph separators (U+2028,
// U+2029) as \uNNNN, leaving every other character as it stands.
std::string escape_control_characters(std::string_view text);

// The first `max_chars` characters (code points) of `text`; never cuts inside a UTF-8
// sequence. A byte that does not start a valid sequence counts as one character.
std::string_view first_characters(std::string_view text, std::size_t max_chars);

}  // namespace halvane_ros2_bridge
