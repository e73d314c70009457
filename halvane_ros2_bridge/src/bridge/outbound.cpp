#include "bridge/outbound.hpp"

#include "halvane_ros2_bridge/wire/base64.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "wire/json_members.hpp"

namespace halvane_ros2_bridge::outbound {

namespace json = boost::json;

std::string message(std::string_view type, const json::object& data) {
  std::string text = R"({"type": )";
  wire::append_json_string(text, type);
  text += R"(, "data": )";
  wire::append_json(text, data);
  text += '}';
  return text;
}

namespace {

// The value of a head member of `data`: the caller's `rest` member of that name replaces it
// in its place, as a merge of head and rest would.
void append_head_value(std::string& text, const json::object& rest, std::string_view key, const json::value& own) {
  const json::value* given = rest.if_contains(key);
  wire::detail::append_json_at(text, given ? *given : own, 1);
}

}  // namespace

std::string auth(std::string_view api_key) {
  std::string text = R"({"type": "auth", "data": {"api_key": )";
  wire::append_json_string(text, api_key);
  text += "}}";
  return text;
}

// Written member by member: the snapshot is not copied into a merged object first.
std::string status_update(std::string_view device_id, std::int64_t timestamp, const json::object& snapshot) {
  std::string text;
  text.reserve(256);
  text += R"({"type": "status_update", "data": {"device_id": )";
  // Same rule as append_head_value, but the default is a plain text that can be written without
  // building a json::value.
  if (const json::value* given = snapshot.if_contains("device_id")) {
    wire::detail::append_json_at(text, *given, 1);
  } else {
    wire::append_json_string(text, device_id);
  }
  text += R"(, "timestamp": )";
  append_head_value(text, snapshot, "timestamp", json::value(timestamp));
  // The head names are left out here, or they would appear twice. For device "a", time 5 and the
  // snapshot {"x": 1, "device_id": "b"}, the data is {"device_id": "b", "timestamp": 5, "x": 1}.
  wire::detail::append_json_members(text, snapshot, {"device_id", "timestamp"}, 1);
  text += "}}";
  return text;
}

std::string frame_data(std::string_view device_id, std::span<const std::uint8_t> jpeg, std::int64_t timestamp) {
  static constexpr std::string_view head = R"({"type": "frame_data", "data": {"device_id": )";
  static constexpr std::string_view image_key = R"(, "image_base64": ")";
  static constexpr std::string_view tail = R"(", "format": "jpeg", "timestamp": )";
  std::string text;
  text.reserve(head.size() + device_id.size() + 8 + image_key.size() + wire::base64_size(jpeg.size()) + tail.size() +
               24);
  text += head;
  wire::append_json_string(text, device_id);
  text += image_key;
  wire::append_base64(text, jpeg);
  text += tail;
  text += std::to_string(timestamp);
  text += "}}";
  return text;
}

std::string command_response(const json::value& command_id, const json::object& result) {
  std::string text;
  text.reserve(128);
  text += R"({"type": "command_response", "data": {"command_id": )";
  // The id keeps its JSON type: 7 is answered as 7 and "7" as "7".
  append_head_value(text, result, "command_id", command_id);
  wire::detail::append_json_members(text, result, {"command_id"}, 1);
  text += "}}";
  return text;
}

std::string service_request(const json::object& request) { return message("service_request", request); }

}  // namespace halvane_ros2_bridge::outbound
