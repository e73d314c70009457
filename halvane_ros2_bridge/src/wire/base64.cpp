#include "halvane_ros2_bridge/wire/base64.hpp"

#include <algorithm>
#include <array>
#include <cstring>

namespace halvane_ros2_bridge::wire {
namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both output characters for every 12-bit group, so three input bytes cost two look-ups.
constexpr std::array<std::array<char, 2>, 4096> make_pair_table() {
  std::array<std::array<char, 2>, 4096> table{};
  for (std::size_t v = 0; v < table.size(); ++v) table[v] = {alphabet[v >> 6], alphabet[v & 63]};
  return table;
}
constexpr auto pair_table = make_pair_table();

// Encodes whole groups of three bytes; `d` has room for `n / 3 * 4` characters.
char* encode_groups(char* d, const std::uint8_t* s, std::size_t n) {
  for (std::size_t i = 0; i + 3 <= n; i += 3, d += 4) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8 | s[i + 2];
    std::memcpy(d, pair_table[v >> 12].data(), 2);
    std::memcpy(d + 2, pair_table[v & 0xfff].data(), 2);
  }
  return d;
}

// Input bytes per chunk: its text stays in L1 until it is appended.
constexpr std::size_t chunk_bytes = 3 * 1024;

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  // Chunks through a small stack buffer instead of one resize: resize() would zero-fill the
  // whole text before it is overwritten, and C++20 has no uninitialised growth of a string.
  // The appends land in the caller's reserved capacity, so each byte of `out` is written once.
  const std::size_t n = bytes.size();
  out.reserve(out.size() + base64_size(n));
  const std::uint8_t* s = bytes.data();
  const std::size_t whole = n / 3 * 3;
  char chunk[chunk_bytes / 3 * 4];
  for (std::size_t i = 0; i < whole; i += chunk_bytes) {
    const std::size_t take = std::min(chunk_bytes, whole - i);
    const char* end = encode_groups(chunk, s + i, take);
    out.append(chunk, static_cast<std::size_t>(end - chunk));
  }
  const std::size_t rest = n - whole;
  char tail[4];
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{s[whole]} << 16;
    tail[0] = alphabet[v >> 18];
    tail[1] = alphabet[(v >> 12) & 63];
    tail[2] = '=';
    tail[3] = '=';
    out.append(tail, 4);
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{s[whole]} << 16 | std::uint32_t{s[whole + 1]} << 8;
    tail[0] = alphabet[v >> 18];
    tail[1] = alphabet[(v >> 12) & 63];
    tail[2] = alphabet[(v >> 6) & 63];
    tail[3] = '=';
    out.append(tail, 4);
  }
}

}  // namespace halvane_ros2_bridge::wire
