#pragma once

#include <stdexcept>
#include <string_view>

#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/wire/json_limits.hpp"

// The Gateway's inbound JSON: one complete document, members kept in order, the last of
// duplicate keys in the first one's place, and the bare tokens NaN, Infinity and -Infinity,
// which the Gateway's Python peers send (parity with Python's json.loads).
namespace halvane_ros2_bridge::wire {

// Inbound text that is not one complete JSON document.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Parses one complete document; accepts NaN, Infinity and -Infinity. Text must be UTF-8.
boost::json::value parse(std::string_view text);

}  // namespace halvane_ros2_bridge::wire
