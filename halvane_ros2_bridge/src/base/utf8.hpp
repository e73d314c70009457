#pragma once

#include <cstddef>
#include <cstdint>

// One strict UTF-8 decoder for the JSON reader, the writer and the log's escaping.
namespace halvane_ros2_bridge::base {

inline constexpr bool is_continuation(unsigned char c) noexcept { return (c & 0xc0) == 0x80; }

// Decodes one multi-byte sequence at p[i] strictly (no overlongs, no surrogates, nothing
// beyond U+10FFFF). Returns its length, or 0 when the bytes are not UTF-8.
inline std::size_t decode_utf8(const unsigned char* p, std::size_t i, std::size_t n, std::uint32_t& code) noexcept {
  const unsigned char lead = p[i];
  const std::size_t left = n - i;
  if (lead >= 0xc2 && lead <= 0xdf) {
    if (left < 2 || !is_continuation(p[i + 1])) return 0;
    code = (lead & 0x1fu) << 6 | (p[i + 1] & 0x3fu);
    return 2;
  }
  if (lead >= 0xe0 && lead <= 0xef) {
    if (left < 3) return 0;
    const unsigned char c1 = p[i + 1];
    const unsigned char lo = lead == 0xe0 ? 0xa0 : 0x80;
    const unsigned char hi = lead == 0xed ? 0x9f : 0xbf;
    if (c1 < lo || c1 > hi || !is_continuation(p[i + 2])) return 0;
    code = (lead & 0x0fu) << 12 | (c1 & 0x3fu) << 6 | (p[i + 2] & 0x3fu);
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (left < 4) return 0;
    const unsigned char c1 = p[i + 1];
    const unsigned char lo = lead == 0xf0 ? 0x90 : 0x80;
    const unsigned char hi = lead == 0xf4 ? 0x8f : 0xbf;
    if (c1 < lo || c1 > hi || !is_continuation(p[i + 2]) || !is_continuation(p[i + 3])) {
      return 0;
    }
    code = (lead & 0x07u) << 18 | (c1 & 0x3fu) << 12 | (p[i + 2] & 0x3fu) << 6 | (p[i + 3] & 0x3fu);
    return 4;
  }
  return 0;
}

// As decode_utf8, but also takes the three-byte form of a surrogate (ED A0..BF xx): the JSON
// reader keeps a \u escape of a lone surrogate that way (WTF-8), and the writer turns it back
// into the escape. Raw input text never holds that form: the reader refuses it as not UTF-8.
inline std::size_t decode_wtf8(const unsigned char* p, std::size_t i, std::size_t n, std::uint32_t& code) noexcept {
  if (p[i] == 0xed && n - i >= 3 && p[i + 1] >= 0xa0 && p[i + 1] <= 0xbf && is_continuation(p[i + 2])) {
    code = 0xd000u | (p[i + 1] & 0x3fu) << 6 | (p[i + 2] & 0x3fu);
    return 3;
  }
  return decode_utf8(p, i, n, code);
}

}  // namespace halvane_ros2_bridge::base
