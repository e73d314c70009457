#pragma once

#include <boost/json/value.hpp>

namespace halvane_ros2_bridge {

// False for null, false, zero, and empty text, arrays and maps; true for everything else.
// Parity: this is Python's truth test, which the Python peers apply to the same values.
bool is_true(const boost::json::value& value) noexcept;

}  // namespace halvane_ros2_bridge
