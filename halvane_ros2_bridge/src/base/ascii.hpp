#pragma once

#include <cstddef>
#include <string_view>

// ASCII letters compared without their case, as URL schemes, HTTP's names and our settings'
// values are; every other byte as it stands. No locale: std::tolower would take the process's.
namespace halvane_ros2_bridge::base {

constexpr char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

constexpr bool equal_ignoring_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

}  // namespace halvane_ros2_bridge::base
