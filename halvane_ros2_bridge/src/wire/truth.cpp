/*
 * Judges a JSON value as Python's bool() would: null, false, zero and empty strings, arrays and
 * objects are false and all else is true, so the string "false" and the array [0] both count as
 * true.
 */
#include "halvane_ros2_bridge/wire/truth.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace halvane_ros2_bridge {

bool is_true(const boost::json::value& value) noexcept {
  namespace json = boost::json;
  switch (value.kind()) {
    case json::kind::null:
      return false;
    case json::kind::bool_:
      return value.get_bool();
    case json::kind::int64:
      return value.get_int64() != 0;
    case json::kind::uint64:
      return value.get_uint64() != 0;
    case json::kind::double_:
      return value.get_double() != 0.0;  // NaN compares unequal, so it counts as true
    case json::kind::string:
      return !value.get_string().empty();
    case json::kind::array:
      return !value.get_array().empty();
    case json::kind::object:
      return !value.get_object().empty();
  }
  // Every kind returns inside the switch; this keeps the function from running off its end.
  return true;
}

}  // namespace halvane_ros2_bridge
