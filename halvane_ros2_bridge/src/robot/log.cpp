#include "halvane_ros2_bridge/robot/log.hpp"

#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "wire/utf8.hpp"

#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

namespace halvane_ros2_bridge {

namespace {

// Writes all of `parts` (at most two) in as few calls as the descriptor allows, under the
// logger's lock, so lines of two threads never mix; gives up on an error, as a log cannot
// report its own failure.
void write_all(int fd, std::initializer_list<std::string_view> parts) {
  iovec vectors[2];
  std::size_t count = 0;
  for (const std::string_view part : parts) {
    if (part.empty() || count == 2) continue;
    vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = vectors;
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

// Past this much, gathered lines are written at once rather than at the turn's end.
constexpr std::size_t batch_limit = 64 * 1024;
// A flush waits at most this many times for handlers that are still logging.
constexpr int max_deferrals = 32;

// A cut secret shorter than this at the end of a message is not masked: too short to tell
// from ordinary text, and too short to give much away.
constexpr std::size_t min_masked_prefix = 4;

constexpr std::string_view mask = "***";


// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (bytes[i] < 0x80) return 1;
  std::uint32_t code = 0;
  return wire::detail::decode_utf8(bytes, i, text.size(), code);
}

// \xNN for a raw byte.
void append_byte_escape(std::string& out, unsigned value) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\x";
  out += digits[(value >> 4) & 0xF];
  out += digits[value & 0xF];
}

// \uNNNN for a character of the Basic Multilingual Plane.
void append_unicode_escape(std::string& out, std::uint32_t code) {
  static constexpr char digits[] = "0123456789abcdef";
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += digits[(code >> shift) & 0xF];
}

// Characters that are not controls to UTF-8 but act as ones on a terminal or in a viewer:
// C1 controls (terminal escapes), bidirectional controls (which reorder what follows, so a
// line reads other than it is) and the line and paragraph separators.
bool is_format_control(std::uint32_t code) {
  return (code >= 0x80 && code <= 0x9F) || code == 0x061C || code == 0x200E || code == 0x200F ||
         (code >= 0x2028 && code <= 0x202E) || (code >= 0x2066 && code <= 0x2069);
}

// The syslog priority prefix that journald reads off each line (sd-daemon.h's SD_DEBUG and
// so on, written out so that the bridge needs no systemd library).
std::string_view journal_priority(LogLevel level) {
  switch (level) {
    case LogLevel::debug: return "<7>";
    case LogLevel::info: return "<6>";
    case LogLevel::warning: return "<4>";
    case LogLevel::error: return "<3>";
  }
  return "<6>";
}

// "00" to "99", back to back.
constexpr std::array<char, 200> two_digits = [] {
  std::array<char, 200> digits{};
  for (std::size_t i = 0; i < 100; ++i) {
    digits[2 * i] = static_cast<char>('0' + i / 10);
    digits[2 * i + 1] = static_cast<char>('0' + i % 10);
  }
  return digits;
}();

// "2026-12-18T14:30:00.123Z" for now, at the end of `out`.
void append_utc_timestamp(std::string& out) {
  using namespace std::chrono;
  // Calendar arithmetic on 64-bit milliseconds: no time_t, which is 32 bits on armhf.
  const auto now = time_point_cast<milliseconds>(system_clock::now());
  const auto day = floor<days>(now);
  const year_month_day date{day};
  const hh_mm_ss time{now - day};
  // Formatted by hand, two digits at a time: this runs for every log line, on the event loop.
  char text[] = "0000-00-00T00:00:00.000Z";
  const auto put2 = [&text](std::size_t at, unsigned value) { std::memcpy(text + at, two_digits.data() + 2 * value, 2); };
  const auto year = static_cast<unsigned>(static_cast<int>(date.year()));
  put2(0, year / 100 % 100);
  put2(2, year % 100);
  put2(5, static_cast<unsigned>(date.month()));
  put2(8, static_cast<unsigned>(date.day()));
  put2(11, static_cast<unsigned>(time.hours().count()));
  put2(14, static_cast<unsigned>(time.minutes().count()));
  put2(17, static_cast<unsigned>(time.seconds().count()));
  const auto millis = static_cast<unsigned>(time.subseconds().count());
  text[20] = static_cast<char>('0' + millis / 100);
  put2(21, millis % 100);
  out.append(text, sizeof text - 1);
}

// Whether any of the 8 bytes in `word` is a control, DEL or not ASCII: the bytes that stop
// a plain run. Bytes of 0x20..0x7E have the top bit clear both as they stand and plus one.
constexpr bool has_special_byte(std::uint64_t word) noexcept {
  constexpr std::uint64_t ones = 0x0101010101010101u;
  constexpr std::uint64_t tops = 0x8080808080808080u;
  const std::uint64_t below_space = (word - 0x20 * ones) & ~word;
  const std::uint64_t del_or_above = word + ones;  // 0x7F and up carry into the top bit
  return ((below_space | del_or_above | word) & tops) != 0;
}

// Length of the run of printable ASCII at the start of `text`.
std::size_t plain_run(std::string_view text) noexcept {
  std::size_t run = 0;
  for (; run + 8 <= text.size(); run += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + run, 8);
    if (has_special_byte(word)) break;
  }
  while (run < text.size()) {
    const auto c = static_cast<unsigned char>(text[run]);
    if (c < 0x20 || c >= 0x7F) break;
    ++run;
  }
  return run;
}

// escape_control_characters(text) at the end of `out`.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    // Plain printable ASCII goes over in one run.
    const std::size_t run = i + plain_run(text.substr(i));
    out.append(text.substr(i, run - i));
    i = run;
    if (i == text.size()) break;

    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') out += "\\n";
      else if (c == '\r') out += "\\r";
      else if (c == '\t') out += "\\t";
      else append_byte_escape(out, c);
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t length = wire::detail::decode_utf8(bytes, i, text.size(), code);
    if (length == 0) {
      append_byte_escape(out, c);
      ++i;
    } else {
      if (is_format_control(code)) append_unicode_escape(out, code);
      else out.append(text.substr(i, length));
      i += length;
    }
  }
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

Logger::Logger() : Logger(STDERR_FILENO) {
  if (is_journal_stream(std::getenv("JOURNAL_STREAM"), STDERR_FILENO)) form_.store(LineForm::journal);
}

Logger::Logger(int fd) : form_(LineForm::timestamped), fd_(fd) {}

Logger::~Logger() { flush(); }

void Logger::set_sink(Sink sink) {
  std::lock_guard lock(mutex_);
  flush_locked();
  sink_ = std::move(sink);
}

void Logger::write(LogLevel level, std::string_view message) {
  if (!enabled(level)) return;
  std::unique_lock lock(mutex_);
  // Every line is built at the end of the lines that wait, where it would go anyway: no line
  // costs a buffer of its own.
  const std::size_t start = pending_.size();
  // Whatever becomes of the line, it never stays behind in part.
  const auto take_back = [this, start] {
    pending_.resize(start);
    if (pending_.capacity() > 2 * batch_limit) pending_.shrink_to_fit();
  };
  try {
    append_line(pending_, level, message);
    if (sink_) {
      sink_(level, std::string_view(pending_).substr(start));
      take_back();
      return;
    }
  } catch (...) {
    take_back();
    throw;
  }
  if (!batch_thread_ || *batch_thread_ != std::this_thread::get_id()) {
    // Another thread: what the gathering thread has written so far goes first, so that the
    // log keeps the order in which lines were written.
    write_all(fd_, {pending_});
    pending_.clear();
    if (pending_.capacity() > 2 * batch_limit) pending_.shrink_to_fit();
    return;
  }
  if (pending_.size() >= batch_limit) {
    flush_locked();
    return;
  }
  if (flush_posted_) {
    lines_since_check_ = true;
    return;
  }
  flush_posted_ = true;
  lines_since_check_ = false;
  deferrals_ = 0;
  post_flush(lock);
}

void Logger::append_line(std::string& out, LogLevel level, std::string_view message) const {
  if (form_.load(std::memory_order_relaxed) == LineForm::journal) {
    out += journal_priority(level);
  } else {
    append_utc_timestamp(out);
    out += ' ';
  }
  out += level_name(level);
  out += ' ';
  const std::size_t text = out.size();
  append_escaped(out, message);
  // Masked in the text as written, where an escape's digits may complete a secret too.
  if (!secrets_.empty()) mask_secrets(out, text);
  out += '\n';
}

void Logger::post_flush(std::unique_lock<std::mutex>& lock) {
  // Posted outside the lock: the loop's own locks never wait on ours.
  Post post = post_;
  lock.unlock();
  try {
    post([this] { flush_turn(); });
  } catch (...) {
    flush();  // no loop to wait for: written now
  }
}

void Logger::flush_turn() {
  std::unique_lock lock(mutex_);
  if (!flush_posted_) return;  // written meanwhile
  // While the handlers before this one still log, the loop is busy (it cannot wait while
  // this flush is queued): their lines join the same write, a bounded number of times.
  if (lines_since_check_ && deferrals_ < max_deferrals) {
    lines_since_check_ = false;
    ++deferrals_;
    post_flush(lock);
    return;
  }
  flush_locked();
}

void Logger::mask_secrets(std::string& line, std::size_t from) const {
  for (const Secret& secret : secrets_) {
    for (const std::string& form : secret.forms) {
      for (std::size_t at = line.find(form, from); at != std::string::npos; at = line.find(form, at + mask.size()))
        line.replace(at, form.size(), mask);
      // A beginning of the secret that ends the line: the rest was cut off.
      const std::size_t longest = std::min(form.size() - 1, line.size() - from);
      for (std::size_t length = longest; length >= min_masked_prefix; --length) {
        if (line.back() == form[length - 1] && std::string_view(line).ends_with(std::string_view(form).substr(0, length))) {
          line.replace(line.size() - length, length, mask);
          break;
        }
      }
    }
  }
}

void Logger::flush() {
  std::lock_guard lock(mutex_);
  flush_locked();
}

void Logger::flush_locked() {
  flush_posted_ = false;
  if (pending_.empty()) return;
  write_all(fd_, {pending_});
  pending_.clear();
  // A burst's buffer is not kept for the quiet times after it.
  if (pending_.capacity() > 2 * batch_limit) pending_.shrink_to_fit();
}

Logger::SecretMask Logger::mask_secret(std::string_view secret) {
  if (first_characters(secret, min_secret_characters - 1).size() == secret.size()) return {};
  // As lines write them: escaped, as it stands and as the inside of a JSON string.
  Secret entry{0, {escape_control_characters(secret)}};
  std::string json;
  wire::append_json_string(json, secret);
  json = escape_control_characters(std::string_view(json).substr(1, json.size() - 2));
  if (json != entry.forms.front()) entry.forms.push_back(std::move(json));
  std::lock_guard lock(mutex_);
  entry.id = next_secret_id_++;
  secrets_.push_back(std::move(entry));
  return SecretMask(this, secrets_.back().id);
}

void Logger::unmask(std::uint64_t id) {
  std::lock_guard lock(mutex_);
  std::erase_if(secrets_, [id](const Secret& secret) { return secret.id == id; });
}

Logger::SecretMask::SecretMask(SecretMask&& other) noexcept
    : logger_(std::exchange(other.logger_, nullptr)), id_(other.id_) {}

Logger::SecretMask& Logger::SecretMask::operator=(SecretMask&& other) noexcept {
  if (this != &other) {
    if (logger_) logger_->unmask(id_);
    logger_ = std::exchange(other.logger_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

Logger::SecretMask::~SecretMask() {
  if (logger_) logger_->unmask(id_);
}

Logger::Batch Logger::batch_on_this_thread(Post post) {
  if (!post) return {};
  std::lock_guard lock(mutex_);
  if (batch_thread_) return {};
  batch_thread_ = std::this_thread::get_id();
  post_ = std::move(post);
  return Batch(this);
}

void Logger::end_batch() {
  std::lock_guard lock(mutex_);
  flush_locked();
  batch_thread_.reset();
  post_ = nullptr;
}

Logger::Batch& Logger::Batch::operator=(Batch&& other) noexcept {
  if (this != &other) {
    if (logger_) logger_->end_batch();
    logger_ = std::exchange(other.logger_, nullptr);
  }
  return *this;
}

Logger::Batch::~Batch() {
  if (logger_) logger_->end_batch();
}

std::string utc_timestamp_now() {
  std::string text;
  append_utc_timestamp(text);
  return text;
}

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string_view first_characters(std::string_view text, std::size_t max_chars) {
  // No character is shorter than a byte.
  if (text.size() <= max_chars) return text;
  std::size_t i = 0;
  std::size_t count = 0;
  // ASCII is one byte a character.
  while (count < max_chars && i < text.size() && static_cast<unsigned char>(text[i]) < 0x80) {
    ++i;
    ++count;
  }
  for (; count < max_chars && i < text.size(); ++count) {
    const std::size_t length = utf8_sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return text.substr(0, i);
}

std::string url_without_secrets(std::string_view url) {
  const std::size_t fragment = std::min(url.find('#'), url.size());
  const std::size_t query = std::min(url.find('?'), fragment);
  std::string out;
  out.reserve(url.size());

  // scheme://[user[:password]@]host...: the password goes.
  std::size_t authority = url.find("://");
  authority = authority == std::string_view::npos || authority > query ? 0 : authority + 3;
  const std::size_t authority_end = std::min(url.find('/', authority), query);
  const std::size_t at = url.substr(0, authority_end).rfind('@');
  if (authority > 0 && at != std::string_view::npos && at >= authority) {
    const std::size_t colon = url.substr(0, at).find(':', authority);
    if (colon != std::string_view::npos) {
      out.append(url.substr(0, colon + 1));
      out += mask;
      out.append(url.substr(at, query - at));
    } else {
      out.append(url.substr(0, query));
    }
  } else {
    out.append(url.substr(0, query));
  }

  // ?name=value&...: each value goes, and so does an item without a name.
  if (query < fragment) {
    out += '?';
    std::string_view items = url.substr(query + 1, fragment - query - 1);
    for (bool first = true;; first = false) {
      const std::size_t end = std::min(items.find('&'), items.size());
      const std::string_view item = items.substr(0, end);
      if (!first) out += '&';
      const std::size_t equals = item.find('=');
      if (equals != std::string_view::npos) {
        out.append(item.substr(0, equals + 1));
        if (equals + 1 < item.size()) out += mask;
      } else if (!item.empty()) {
        out += mask;
      }
      if (end == items.size()) break;
      items.remove_prefix(end + 1);
    }
  }
  out.append(url.substr(fragment));
  return out;
}

}  // namespace halvane_ros2_bridge
