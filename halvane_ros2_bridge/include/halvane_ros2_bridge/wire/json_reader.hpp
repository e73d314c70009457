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

// Parses one complete document as Python's json.loads does; accepts NaN, Infinity and
// -Infinity. Text must be UTF-8; a \u escape of a lone surrogate is kept as its three-byte
// form (WTF-8). Numbers: an integer that int64 or uint64 holds keeps its exact value; any
// other number becomes the nearest double (beyond its range, an infinity or a zero).
boost::json::value parse(std::string_view text);

}  // namespace halvane_ros2_bridge::wire
