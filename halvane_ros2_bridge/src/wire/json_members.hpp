#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// Pieces of the outbound form for messages written member by member, so that a message's
// head and a map of the caller's go out without first being merged into one object. Both
// take `depth`, the number of containers the value sits in, so that the nesting limit
// counts as it would for the whole message.
namespace halvane_ros2_bridge::wire::detail {

// `value` inside `depth` open containers.
void append_json_at(std::string& out, const boost::json::value& value, std::size_t depth);

// `, "key": value` for each member of `object` not named in `skip`, in the object's order;
// `depth` counts `object` itself.
void append_json_members(std::string& out, const boost::json::object& object,
                         std::initializer_list<std::string_view> skip, std::size_t depth);

}  // namespace halvane_ros2_bridge::wire::detail
