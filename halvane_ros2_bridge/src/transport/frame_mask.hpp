#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/cpu_features.hpp"

namespace halvane_ros2_bridge::transport {

// XORs a client frame's payload with its masking key (the key's bytes in memory order,
// as the frame header carries them), in the buffer we already own.
void mask_in_place(std::string& payload, std::uint32_t key);

// Masking keys from the kernel's cryptographic generator: RFC 6455 asks for keys that whoever
// chooses a payload cannot predict, so that they cannot choose the bytes on the wire. Drawn a
// batch per system call; one per connection.
class MaskKeys {
 public:
  // Draws the first batch. Throws std::system_error when the kernel gives none.
  MaskKeys() { refill(); }

  std::uint32_t next() {
    if (next_ == keys_.size()) refill();
    return keys_[next_++];
  }

 private:
  void refill();

  // 256 bytes: what getrandom() always fills whole in one call.
  std::array<std::uint32_t, 64> keys_{};
  std::size_t next_ = 0;
};

namespace detail {

// Masks `size` bytes at `bytes`, the first with the key's first byte.
using Masker = void (*)(unsigned char* bytes, std::size_t size, std::uint32_t key);

struct NamedMasker {
  std::string_view name;
  Masker mask;
};

// The fastest that `cpu` runs.
Masker best_masker(base::CpuFeatures cpu) noexcept;

// Those this processor runs, fastest first; the portable one is always last.
std::vector<NamedMasker> runnable_maskers();

}  // namespace detail
}  // namespace halvane_ros2_bridge::transport
