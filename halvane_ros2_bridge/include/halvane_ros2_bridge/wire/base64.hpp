#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

namespace halvane_ros2_bridge::wire {

// RFC 4648 standard alphabet, "=" padding, no line breaks.
constexpr std::size_t base64_size(std::size_t bytes) noexcept { return (bytes + 2) / 3 * 4; }

// Encodes straight onto the end of `out` (one resize, no intermediate buffer).
void append_base64(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace halvane_ros2_bridge::wire
