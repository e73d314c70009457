#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// Every message the bridge sends, as the text of one frame in the Gateway's wire form:
// {"type": ..., "data": {...}}, members in the order given here. Throws wire::EncodeError for
// a value that has no JSON form.
namespace halvane_ros2_bridge::outbound {

// {"type": type, "data": data}: a message of a skill's own.
std::string message(std::string_view type, const boost::json::object& data);

// {"api_key"} alone.
std::string auth(std::string_view api_key);

// device_id, timestamp, then the snapshot's members; a snapshot member of either name
// replaces the value in its place.
std::string status_update(std::string_view device_id, std::int64_t timestamp, const boost::json::object& snapshot);

// device_id, image_base64 (the JPEG's bytes), format "jpeg", timestamp. Built in one buffer:
// the Base64 text is encoded straight into the message.
std::string frame_data(std::string_view device_id, std::span<const std::uint8_t> jpeg, std::int64_t timestamp);

// command_id (the command's, with its JSON type), then the result's members; a result member
// named command_id replaces the echoed one in first place.
std::string command_response(const boost::json::value& command_id, const boost::json::object& result);

// The caller's request map as it stands (its request_id already set).
std::string service_request(const boost::json::object& request);

}  // namespace halvane_ros2_bridge::outbound
