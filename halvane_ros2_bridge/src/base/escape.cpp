#include "base/escape.hpp"

#include "base/utf8.hpp"
#include "halvane_ros2_bridge/base/log.hpp"

#include <cstdint>
#include <cstring>

namespace halvane_ros2_bridge {
namespace base {
namespace {

// Length of the UTF-8 sequence starting at text[i], or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  if (bytes[i] < 0x80) return 1;
  std::uint32_t code = 0;
  return decode_utf8(bytes, i, text.size(), code);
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

}  // namespace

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
    const std::size_t length = decode_utf8(bytes, i, text.size(), code);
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

}  // namespace base

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  base::append_escaped(out, text);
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
    const std::size_t length = base::utf8_sequence_length(text, i);
    i += length == 0 ? 1 : length;
  }
  return text.substr(0, i);
}

}  // namespace halvane_ros2_bridge
