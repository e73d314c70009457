#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace halvane_ros2_bridge::transport {

// XORs a client frame's payload with its masking key (the key's bytes in memory order,
// as the frame header carries them), in the buffer we already own.
void mask_in_place(std::string& payload, std::uint32_t key);

namespace detail {

// Masks `size` bytes at `bytes`, the first with the key's first byte.
using Masker = void (*)(unsigned char* bytes, std::size_t size, std::uint32_t key);

struct NamedMasker {
  std::string_view name;
  Masker mask;
};

// Those this processor runs, fastest first; the portable one is always last.
std::vector<NamedMasker> runnable_maskers();

}  // namespace detail
}  // namespace halvane_ros2_bridge::transport
