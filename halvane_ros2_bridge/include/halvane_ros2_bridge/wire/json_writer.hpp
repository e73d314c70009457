#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/wire/json_limits.hpp"

// The Gateway's outbound JSON form: ", " and ": " separators, pure-ASCII output with \uXXXX
// escapes (surrogate pairs beyond U+FFFF), "/" unescaped, shortest round-trip floats that
// keep a fraction (2.0), and the bare tokens NaN, Infinity and -Infinity. This is the form
// Python's json.dumps writes; the Gateway's peers are Python, so it is kept to the byte.
// Strings are UTF-8, except that a lone surrogate that the reader kept as its three-byte
// form (WTF-8) is written back as its \u escape, as Python's json does.
namespace halvane_ros2_bridge::wire {

// A value that has no JSON form (text that is not UTF-8, nesting too deep to write).
// The message never names the offending content, which may be a secret.
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string to_json(const boost::json::value& value);
void append_json(std::string& out, const boost::json::value& value);
// Appends `utf8` as a quoted JSON string in the outbound form.
void append_json_string(std::string& out, std::string_view utf8);
// A number as it is written on the wire (1, 1.1, 2.0, NaN); also the text used in log lines.
std::string number_text(double value);

}  // namespace halvane_ros2_bridge::wire
