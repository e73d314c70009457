#include "halvane_ros2_bridge/wire/base64.hpp"

#include "wire/base64_encoders.hpp"

#include <algorithm>
#include <array>
#include <bit>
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

// Big-endian 64 bits from any address (the compiler makes this one load and a byte swap).
std::uint64_t load_be64(const std::uint8_t* p) {
  std::uint64_t x;
  std::memcpy(&x, p, sizeof x);
  if constexpr (std::endian::native == std::endian::little) x = __builtin_bswap64(x);
  return x;
}

void put_group(char* d, std::uint32_t v) {
  std::memcpy(d, pair_table[v >> 12].data(), 2);
  std::memcpy(d + 2, pair_table[v & 0xfff].data(), 2);
}

// Input bytes per chunk: its text stays in L1 until it is appended.
constexpr std::size_t chunk_bytes = 3 * 1024;

}  // namespace

// Twelve bytes a step through two 64-bit loads (of which six bytes each are used), sixteen
// characters stored at once; the last groups one by one, so nothing past `n` is read.
char* detail::encode_groups_portable(char* d, const std::uint8_t* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 12, d += 16) {
    const std::uint64_t x = load_be64(s + i);
    const std::uint64_t y = load_be64(s + i + 6);
    char out[16];
    put_group(out, static_cast<std::uint32_t>(x >> 40));
    put_group(out + 4, static_cast<std::uint32_t>(x >> 16) & 0xffffff);
    put_group(out + 8, static_cast<std::uint32_t>(y >> 40));
    put_group(out + 12, static_cast<std::uint32_t>(y >> 16) & 0xffffff);
    std::memcpy(d, out, sizeof out);
  }
  for (; i + 3 <= n; i += 3, d += 4) put_group(d, std::uint32_t{s[i]} << 16 | std::uint32_t{s[i + 1]} << 8 | s[i + 2]);
  return d;
}

void append_base64(std::string& out, std::span<const std::uint8_t> bytes) {
  // Chunks through a small stack buffer instead of one resize: resize() would zero-fill the
  // whole text before it is overwritten, and C++20 has no uninitialised growth of a string.
  // The appends land in the caller's reserved capacity, so each byte of `out` is written once.
  const std::size_t n = bytes.size();
  out.reserve(out.size() + base64_size(n));
  const std::uint8_t* s = bytes.data();
  const std::size_t whole = n / 3 * 3;
  // The processor's best encoder, chosen once.
  static const detail::GroupEncoder encode_groups = detail::best_group_encoder(base::this_processor());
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
