#pragma once

#include <cstddef>
#include <cstdint>

// One strict UTF-8 decoder for the JSON writer and the log's escaping.
namespace halvane_ros2_bridge::wire::detail {

inline constexpr bool is_continuation(unsigned char c) noexcept { return (c & 0xc0) == 0x80; }

// Decodes one multi-byte sequence at p[i] strictly (no overlongs, no surrogates, nothing
// beyond U+10FFFF). Returns its length, or 0 when the bytes are not UTF-8.
inline std::size_t decode_utf8(const unsigned char* p, std::size_t i, std::size_t n,
                        std::uint32_t& code) noexcept {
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
    code = (lead & 0x07u) << 18 | (c1 & 0x3fu) << 12 | (p[i + 2] & 0x3fu) << 6 |
           (p[i + 3] & 0x3fu);
    return 4;
  }
  return 0;
}

}  // namespace halvane_ros2_bridge::wire::detail
