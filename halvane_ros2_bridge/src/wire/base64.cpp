#include "halvane_ros2_bridge/wire/base64.hpp"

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

}  // namespace

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  const std::size_t n = bytes.size();
  const std::size_t start = out.size();
  out.resize(start + base64_size(n));
  char* d = out.data() + start;
  const std::uint8_t* s = bytes.data();
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3, d += 4) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8 | s[i + 2];
    std::memcpy(d, pair_table[v >> 12].data(), 2);
    std::memcpy(d + 2, pair_table[v & 0xfff].data(), 2);
  }
  const std::size_t rest = n - i;
  if (rest == 1) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16;
    d[0] = alphabet[v >> 18];
    d[1] = alphabet[(v >> 12) & 63];
    d[2] = '=';
    d[3] = '=';
  } else if (rest == 2) {
    const std::uint32_t v = std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8;
    d[0] = alphabet[v >> 18];
    d[1] = alphabet[(v >> 12) & 63];
    d[2] = alphabet[(v >> 6) & 63];
    d[3] = '=';
  }
}

}  // namespace halvane_ros2_bridge::wire
