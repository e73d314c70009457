#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/cpu_features.hpp"

// The encoders of whole three-byte groups behind append_base64: the portable one and those
// that need an instruction set the baseline build does not assume, chosen by what the
// processor runs (base/cpu_features.hpp).
namespace halvane_ros2_bridge::wire::detail {

// Encodes the `n / 3` groups at `s` (`n` a multiple of three) into `d`, which has room for
// `n / 3 * 4` characters; returns the end. Reads nothing at or past `s + n`.
using GroupEncoder = char* (*)(char* d, const std::uint8_t* s, std::size_t n);

struct NamedGroupEncoder {
  std::string_view name;
  GroupEncoder encode;
};

char* encode_groups_portable(char* d, const std::uint8_t* s, std::size_t n);

// The fastest that `cpu` runs.
GroupEncoder best_group_encoder(base::CpuFeatures cpu) noexcept;

// Those this processor runs, fastest first; the portable one is always last.
std::vector<NamedGroupEncoder> runnable_group_encoders();

}  // namespace halvane_ros2_bridge::wire::detail
