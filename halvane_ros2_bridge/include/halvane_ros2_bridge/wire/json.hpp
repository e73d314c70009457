#pragma once

#include <stdexcept>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

// The Gateway's JSON form: ", " and ": " separators, pure-ASCII output with \uXXXX escapes
// (surrogate pairs beyond U+FFFF), "/" unescaped, shortest round-trip floats that keep a
// fraction (2.0), and the bare tokens NaN, Infinity and -Infinity in both directions.
// Strings are UTF-8, except that a \u escape of a lone surrogate (which Python's json reads
// and writes) is kept as its three-byte form (WTF-8) and written back as the same escape.
namespace halvane_ros2_bridge::wire {

// A value that has no JSON form (text that is not UTF-8 or a kept lone surrogate, nesting
// too deep to write).
// The message never names the offending content, which may be a secret.
class EncodeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Inbound text that is not one complete JSON document.
class ParseError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Nesting deeper than this is refused both ways, so neither side can exhaust the stack.
inline constexpr std::size_t max_depth = 512;

std::string to_json(const boost::json::value& value);
void append_json(std::string& out, const boost::json::value& value);
// Appends `utf8` as a quoted JSON string in the outbound form.
void append_json_string(std::string& out, std::string_view utf8);
// A number as it is written on the wire (1, 1.1, 2.0, NaN); also the text used in log lines.
std::string number_text(double value);

// Parses one complete document as Python's json.loads does; accepts NaN, Infinity and
// -Infinity. Text must be UTF-8. Numbers: an integer that int64 or uint64 holds keeps its
// exact value; any other number becomes the nearest double (beyond its range, an infinity
// or a zero).
boost::json::value parse(std::string_view text);

}  // namespace halvane_ros2_bridge::wire
