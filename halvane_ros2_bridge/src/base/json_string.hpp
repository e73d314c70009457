#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

// A JSON string's text in the form the Gateway's peers write (Python's json.dumps): pure
// ASCII, \uXXXX for every other character (a surrogate pair beyond U+FFFF), the two-letter
// escapes where JSON has one, "/" as it stands. The JSON writer's strings are written with
// it, and the log masks a secret in this form too, as a line that quotes our JSON shows it.
namespace halvane_ros2_bridge::base {
namespace json_string_detail {

inline constexpr char hex_digits[] = "0123456789abcdef";

// 0: copied as it stands; 'u': \u00XX; '8': start of a multi-byte sequence;
// any other value: the letter of a two-character escape.
constexpr std::array<char, 256> make_escape_table() {
  std::array<char, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[static_cast<std::size_t>(c)] = 'u';
  table['\b'] = 'b';
  table['\f'] = 'f';
  table['\n'] = 'n';
  table['\r'] = 'r';
  table['\t'] = 't';
  table['"'] = '"';
  table['\\'] = '\\';
  table[0x7f] = 'u';
  for (int c = 0x80; c < 0x100; ++c) table[static_cast<std::size_t>(c)] = '8';
  return table;
}
inline constexpr std::array<char, 256> escape_table = make_escape_table();

inline constexpr std::uint64_t ones = ~std::uint64_t{0} / 255;  // 0x0101...01
inline constexpr std::uint64_t highs = ones * 0x80;

constexpr std::uint64_t has_zero_byte(std::uint64_t v) noexcept { return (v - ones) & ~v & highs; }

// Whether any of the eight bytes needs more than a plain copy; may not say which.
constexpr bool word_needs_escape(std::uint64_t v) noexcept {
  const std::uint64_t below_space = (v - ones * 0x20) & ~v & highs;
  const std::uint64_t del_or_high = ((v + ones) | v) & highs;
  return (below_space | del_or_high | has_zero_byte(v ^ (ones * '"')) | has_zero_byte(v ^ (ones * '\\'))) != 0;
}

// Index of the first byte at or after `i` that cannot be copied as it stands.
inline std::size_t skip_plain(const unsigned char* p, std::size_t i, std::size_t n) noexcept {
  for (; i + 8 <= n; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, p + i, sizeof word);
    if (word_needs_escape(word)) break;
  }
  while (i < n && escape_table[p[i]] == 0) ++i;
  return i;
}

inline char* put_u_escape(char* d, std::uint32_t unit) noexcept {
  d[0] = '\\';
  d[1] = 'u';
  d[2] = hex_digits[(unit >> 12) & 0xf];
  d[3] = hex_digits[(unit >> 8) & 0xf];
  d[4] = hex_digits[(unit >> 4) & 0xf];
  d[5] = hex_digits[unit & 0xf];
  return d + 6;
}

}  // namespace json_string_detail

// Appends what stands between the quotes of `text` as a JSON string. Returns the offset of
// the first byte that is neither UTF-8 nor the three-byte form of a lone surrogate that the
// JSON reader keeps (WTF-8), with the text before it appended; npos once all of it is.
// Always inlined: the writer runs it for every string of every message, and a call of its own
// made a status update 3% slower to write.
[[gnu::always_inline]] inline std::size_t append_json_string_text(std::string& out, std::string_view text) {
  using namespace json_string_detail;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const std::size_t n = text.size();
  std::size_t run = 0;
  std::size_t i = 0;
  while (true) {
    i = skip_plain(p, i, n);
    out.append(text.data() + run, i - run);
    if (i == n) return std::string_view::npos;
    char buf[12];
    char* d = buf;
    const char kind = escape_table[p[i]];
    if (kind == 'u') {
      d = put_u_escape(d, p[i]);
      ++i;
    } else if (kind == '8') {
      std::uint32_t code = 0;
      const std::size_t len = decode_wtf8(p, i, n, code);
      if (len == 0) return i;
      if (code > 0xffff) {
        code -= 0x10000;
        d = put_u_escape(d, 0xd800 + (code >> 10));
        d = put_u_escape(d, 0xdc00 + (code & 0x3ff));
      } else {
        d = put_u_escape(d, code);
      }
      i += len;
    } else {
      *d++ = '\\';
      *d++ = kind;
      ++i;
    }
    out.append(buf, static_cast<std::size_t>(d - buf));
    run = i;
  }
}

}  // namespace halvane_ros2_bridge::base
