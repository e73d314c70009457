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
// The reading of a line longer than this is not kept for the next line.
constexpr std::size_t max_kept_read = 4096;

// Length of the longest beginning of `secret`, at least min_masked_prefix long and shorter
// than the whole, that ends `text` and starts at `not_before` or later; 0 when none does.
std::size_t cut_secret_at_end(std::string_view text, std::string_view secret, std::size_t not_before = 0) {
  if (secret.size() <= min_masked_prefix || text.size() < not_before + min_masked_prefix) return 0;
  const std::size_t longest = std::min(secret.size() - 1, text.size() - not_before);
  for (std::size_t length = longest; length >= min_masked_prefix; --length) {
    if (text.back() == secret[length - 1] && text.ends_with(secret.substr(0, length))) return length;
  }
  return 0;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// How `count` hex digits at text[at] read: the value, or -1 when one is not a digit, or -2
// when the text ends before them and what there is are digits (an escape the line cut).
long read_hex(std::string_view text, std::size_t at, std::size_t count) {
  long value = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (at + k >= text.size()) return -2;
    const int digit = hex_digit(text[at + k]);
    if (digit < 0) return -1;
    value = value << 4 | digit;
  }
  return value;
}

// One step of reading the text of a JSON string as written in a line: `taken` bytes of the
// line that read as `size` bytes; `taken` 0 for an escape that the line's end cuts.
struct ReadStep {
  std::size_t taken = 0;
  std::size_t size = 0;
  std::array<char, 4> bytes{};
};

ReadStep one_byte(std::size_t taken, char byte) {
  ReadStep step{taken, 1, {}};
  step.bytes[0] = byte;
  return step;
}

// UTF-8 of `code`; a lone surrogate in its three-byte form, as the JSON reader keeps it.
ReadStep code_point(std::size_t taken, std::uint32_t code) {
  ReadStep step{taken, 0, {}};
  const auto put = [&step](std::uint32_t byte) { step.bytes[step.size++] = static_cast<char>(byte); };
  if (code < 0x80) {
    put(code);
  } else if (code < 0x800) {
    put(0xC0 | code >> 6);
    put(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    put(0xE0 | code >> 12);
    put(0x80 | (code >> 6 & 0x3F));
    put(0x80 | (code & 0x3F));
  } else {
    put(0xF0 | code >> 18);
    put(0x80 | (code >> 12 & 0x3F));
    put(0x80 | (code >> 6 & 0x3F));
    put(0x80 | (code & 0x3F));
  }
  return step;
}

// Reads what starts at text[i]: a byte as it stands, or an escape of JSON (\" \\ \/ \b \f
// \n \r \t \uXXXX, a surrogate pair as one character) or of the line itself (\xNN for a
// byte, \n, \r, \t). A backslash that starts neither stands for itself.
ReadStep read_step(std::string_view text, std::size_t i) {
  if (text[i] != '\\') return one_byte(1, text[i]);
  if (i + 1 == text.size()) return {};
  const char c = text[i + 1];
  switch (c) {
    case '"':
    case '\\':
    case '/': return one_byte(2, c);
    case 'b': return one_byte(2, '\b');
    case 'f': return one_byte(2, '\f');
    case 'n': return one_byte(2, '\n');
    case 'r': return one_byte(2, '\r');
    case 't': return one_byte(2, '\t');
    case 'x': {
      const long value = read_hex(text, i + 2, 2);
      if (value == -2) return {};
      return value < 0 ? one_byte(1, '\\') : one_byte(4, static_cast<char>(value));
    }
    case 'u': {
      const long high = read_hex(text, i + 2, 4);
      if (high == -2) return {};
      if (high < 0) return one_byte(1, '\\');
      if (high < 0xD800 || high > 0xDBFF) return code_point(6, static_cast<std::uint32_t>(high));
      // A high surrogate: with the low one that follows, one character.
      const std::size_t next = i + 6;
      const std::string_view rest = text.substr(next, 2);
      if (rest.size() < 2 ? rest == std::string_view("\\u").substr(0, rest.size()) : rest == "\\u") {
        const long low = read_hex(text, next + 2, 4);
        if (low == -2 || rest.size() < 2) return {};
        if (low >= 0xDC00 && low <= 0xDFFF)
          return code_point(12, 0x10000 + ((static_cast<std::uint32_t>(high) - 0xD800) << 10) +
                                    (static_cast<std::uint32_t>(low) - 0xDC00));
      }
      return code_point(6, static_cast<std::uint32_t>(high));
    }
    default: return one_byte(1, '\\');
  }
}

// What text[begin, end) reads as, in `buffer` (made large enough: no escape reads as more
// bytes than it takes, and the buffer only grows, so that a line costs no allocation).
std::string_view read_into(std::string& buffer, std::string_view text, std::size_t begin, std::size_t end) {
  if (buffer.size() < end - begin) buffer.resize(end - begin);
  char* const out = buffer.data();
  std::size_t size = 0;
  for (std::size_t i = begin; i < end;) {
    const void* found = std::memchr(text.data() + i, '\\', end - i);
    const std::size_t escape = found ? static_cast<std::size_t>(static_cast<const char*>(found) - text.data()) : end;
    std::memcpy(out + size, text.data() + i, escape - i);
    size += escape - i;
    if (escape == end) break;
    const ReadStep step = read_step(text, escape);
    if (step.taken == 0) break;  // cut: nothing read
    std::memcpy(out + size, step.bytes.data(), step.size);
    size += step.size;
    i = escape + step.taken;
  }
  return {out, size};
}

// The stretch of text[begin, end) that reads as bytes [from, to) of what it reads as,
// widened to whole escapes.
std::pair<std::size_t, std::size_t> written_stretch(std::string_view text, std::size_t begin, std::size_t end,
                                                    std::size_t from, std::size_t to) {
  std::size_t read = 0;
  std::size_t start = end;
  for (std::size_t i = begin; i < end;) {
    const ReadStep step = read_step(text, i);
    if (step.taken == 0) break;
    if (start == end && read + step.size > from) start = i;
    read += step.size;
    i += step.taken;
    if (read >= to) return {start, i};
  }
  return {start, end};
}

// Masks, in line[from, ...), what shows `secret` once JSON escapes are read. The text is
// taken apart at the quotes that no escape takes: from the start, every other stretch is a
// string literal. A literal that reads as holding the secret, or that the end cuts once what
// it reads as so far holds it or ends in a beginning of it, is written as "***" between its
// quotes. Between literals (or where quotes do not pair up as the JSON's did) only what reads
// as the secret goes, as the secret itself does; the stretches there without escapes are
// left to the masking of the text as written.
void mask_json_strings(std::string& line, std::size_t from, std::string_view secret, std::string& read) {
  const std::string_view text(line);
  std::vector<std::pair<std::size_t, std::size_t>> masked;
  bool literal = false;
  for (std::size_t begin = from;;) {
    std::size_t end = begin;
    bool escapes = false;
    while (end < text.size() && text[end] != '"') {
      if (text[end] != '\\') {
        ++end;
        continue;
      }
      escapes = true;
      const std::size_t taken = read_step(text, end).taken;
      end = taken == 0 ? text.size() : end + taken;
    }
    const bool cut = end == text.size();
    const std::string_view reads_as = escapes ? read_into(read, text, begin, end) : text.substr(begin, end - begin);
    if (literal) {
      if (reads_as.find(secret) != std::string_view::npos || (cut && cut_secret_at_end(reads_as, secret) > 0))
        masked.emplace_back(begin, end);
    } else if (escapes) {
      std::size_t after = 0;
      for (std::size_t at = reads_as.find(secret); at != std::string_view::npos; at = reads_as.find(secret, after)) {
        after = at + secret.size();
        masked.push_back(written_stretch(text, begin, end, at, after));
      }
      if (const std::size_t length = cut ? cut_secret_at_end(reads_as, secret, after) : 0; length > 0)
        masked.emplace_back(written_stretch(text, begin, end, reads_as.size() - length, reads_as.size()).first, end);
    }
    if (cut) break;
    begin = end + 1;
    literal = !literal;
  }
  // In order; two that share an escape go as one.
  for (std::size_t k = masked.size(); k-- > 0;) {
    auto [begin, end] = masked[k];
    while (k > 0 && masked[k - 1].second > begin) begin = masked[--k].first;
    line.replace(begin, end - begin, mask);
  }
}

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

void Logger::append_line(std::string& out, LogLevel level, std::string_view message) {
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

std::string Logger::as_logged(std::string_view text) {
  std::string out;
  append_escaped(out, text);
  const std::lock_guard lock(mutex_);
  if (!secrets_.empty()) mask_secrets(out, 0);
  return out;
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

void Logger::mask_secrets(std::string& line, std::size_t from) {
  // Quotes are not escapes: what the whole text reads as holds what each of its JSON strings
  // reads as. Without a backslash it reads as it is written, as nearly every line does.
  const bool escapes = std::memchr(line.data() + from, '\\', line.size() - from) != nullptr;
  bool read_is_stale = true;
  std::string_view read;
  const auto reads_as = [&] {
    if (!escapes) return std::string_view(line).substr(from);
    if (read_is_stale) read = read_into(read_, line, from, line.size());
    read_is_stale = false;
    return read;
  };
  for (const Secret& secret : secrets_) {
    if (!escapes) {
      // Not shown as it stands: nor in its other forms, which hold a backslash.
      const std::string_view text = std::string_view(line).substr(from);
      const std::string_view form = secret.forms.front();
      if (text.find(form) == std::string_view::npos && cut_secret_at_end(text, form) == 0) continue;
    }
    const std::string_view text = reads_as();
    if (text.find(secret.value) != std::string_view::npos || cut_secret_at_end(text, secret.value) > 0) {
      mask_json_strings(line, from, secret.value, read_);
      read_is_stale = true;
    }
    for (const std::string& form : secret.forms) {
      for (std::size_t at = line.find(form, from); at != std::string::npos; at = line.find(form, at + mask.size())) {
        line.replace(at, form.size(), mask);
        read_is_stale = true;
      }
      // A beginning of the secret that ends the line: the rest was cut off.
      if (const std::size_t length = cut_secret_at_end(std::string_view(line).substr(from), form); length > 0) {
        line.replace(line.size() - length, length, mask);
        read_is_stale = true;
      }
    }
  }
  // The reading of a long line is not kept.
  if (read_.size() > max_kept_read) std::string().swap(read_);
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
  Secret entry{0, std::string(secret), {escape_control_characters(secret)}};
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
