#include "bridge/outbound.hpp"

#include "halvane_ros2_bridge/wire/base64.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"

namespace halvane_ros2_bridge::outbound {

namespace json = boost::json;

namespace {

std::string message(std::string_view type, const json::object& data) {
  std::string text = R"({"type": )";
  wire::append_json_string(text, type);
  text += R"(, "data": )";
  wire::append_json(text, data);
  text += '}';
  return text;
}

// `head`, then the members of `rest`, each replacing a member of `head` of the same name.
json::object merged(json::object head, const json::object& rest) {
  for (const auto& [key, value] : rest) head[key] = value;
  return head;
}

}  // namespace

std::string auth(std::string_view api_key) {
  std::string text = R"({"type": "auth", "data": {"api_key": )";
  wire::append_json_string(text, api_key);
  text += "}}";
  return text;
}

std::string status_update(std::string_view device_id, std::int64_t timestamp, const json::object& snapshot) {
  return message("status_update", merged(json::object{{"device_id", device_id}, {"timestamp", timestamp}}, snapshot));
}

std::string frame_data(std::string_view device_id, std::span<const std::uint8_t> jpeg, std::int64_t timestamp) {
  static constexpr std::string_view head = R"({"type": "frame_data", "data": {"device_id": )";
  static constexpr std::string_view image_key = R"(, "image_base64": ")";
  static constexpr std::string_view tail = R"(", "format": "jpeg", "timestamp": )";
  std::string text;
  text.reserve(head.size() + device_id.size() + 8 + image_key.size() + wire::base64_size(jpeg.size()) +
               tail.size() + 24);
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
  return message("command_response", merged(json::object{{"command_id", command_id}}, result));
}

std::string service_request(const json::object& request) { return message("service_request", request); }

}  // namespace halvane_ros2_bridge::outbound
