#include "halvane_ros2_bridge/bridge/settings.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "transport/websocket_url.hpp"

namespace halvane_ros2_bridge {

namespace {

[[noreturn]] void bad_setting(const char* name, const char* why) {
  throw SettingError(std::string("setting ") + name + ": " + why);
}

std::string required_text(const Settings::Lookup& lookup, const char* name) {
  auto value = lookup(name);
  if (!value || value->empty()) bad_setting(name, "required but not set");
  return *value;
}

std::optional<double> number_setting(const Settings::Lookup& lookup, const char* name) {
  const auto text = lookup(name);
  if (!text || text->empty()) return std::nullopt;
  double value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || !std::isfinite(value)) bad_setting(name, "not a number");
  return value;
}

bool switch_setting(const Settings::Lookup& lookup, const char* name, bool fallback) {
  const auto text = lookup(name);
  if (!text || text->empty()) return fallback;
  for (const char* yes : {"1", "true", "yes", "on"})
    if (*text == yes) return true;
  for (const char* no : {"0", "false", "no", "off"})
    if (*text == no) return false;
  bad_setting(name, "expected 1/0, true/false, yes/no or on/off");
}

// A ROS 2 topic name; `fallback` when unset or empty.
std::string topic_setting(const Settings::Lookup& lookup, const char* name, std::string fallback) {
  auto text = lookup(name);
  if (!text || text->empty()) return fallback;
  try {
    ros2_node::check_topic_name(*text);
  } catch (const std::invalid_argument& e) {
    bad_setting(name, e.what());
  }
  return *text;
}

std::optional<std::string> from_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

Settings Settings::from_lookup(const Lookup& lookup) {
  std::string device_id = required_text(lookup, "DEVICE_ID");
  std::string gateway_url = required_text(lookup, "GATEWAY_URL");
  try {
    transport::parse_websocket_url(gateway_url);
  } catch (const std::invalid_argument& e) {
    bad_setting("GATEWAY_URL", e.what());
  }
  std::string api_key = required_text(lookup, "API_KEY");
  Settings s = optional_from_lookup(lookup);
  s.DEVICE_ID = std::move(device_id);
  s.GATEWAY_URL = std::move(gateway_url);
  s.API_KEY = std::move(api_key);
  if (auto mode = lookup("MODE"); mode && !mode->empty()) s.MODE = *mode;
  return s;
}

Settings Settings::optional_from_lookup(const Lookup& lookup) {
  Settings s;
  if (auto interval = number_setting(lookup, "INTERVAL")) {
    if (*interval < 0) bad_setting("INTERVAL", "must not be negative");
    s.INTERVAL = *interval;
  }
  if (auto rot = number_setting(lookup, "ROTATION_SCALE")) s.ROTATION_SCALE = *rot;
  if (auto dist = number_setting(lookup, "DISTANCE_SCALE")) s.DISTANCE_SCALE = *dist;
  if (auto path = lookup("SKILLS_LIBRARY")) s.SKILLS_LIBRARY = *path;
  if (auto path = lookup("GATEWAY_CA_FILE"); path && !path->empty()) {
    if (::access(path->c_str(), R_OK) != 0) bad_setting("GATEWAY_CA_FILE", "file cannot be read");
    s.GATEWAY_CA_FILE = *path;
  }
  s.PERMESSAGE_DEFLATE = switch_setting(lookup, "PERMESSAGE_DEFLATE", false);
  if (auto domain = lookup("ROS_DOMAIN_ID"); domain && !domain->empty()) {
    try {
      s.ROS_DOMAIN_ID = ros2_node::parse_domain_id(*domain);
    } catch (const std::invalid_argument& e) {
      bad_setting("ROS_DOMAIN_ID", e.what());
    }
  }
  s.ODOM_TOPIC = topic_setting(lookup, "ODOM_TOPIC", s.ODOM_TOPIC);
  s.BATTERY_TOPIC = topic_setting(lookup, "BATTERY_TOPIC", s.BATTERY_TOPIC);
  s.CAMERA_TOPIC = topic_setting(lookup, "CAMERA_TOPIC", s.CAMERA_TOPIC);
  s.CAMERA_RAW_TOPIC = topic_setting(lookup, "CAMERA_RAW_TOPIC", s.CAMERA_RAW_TOPIC);
  s.CMD_VEL_TOPIC = topic_setting(lookup, "CMD_VEL_TOPIC", s.CMD_VEL_TOPIC);
  return s;
}

Settings Settings::from_environment() { return from_lookup(from_environment_variable); }

Settings Settings::optional_from_environment() { return optional_from_lookup(from_environment_variable); }

const std::vector<SettingHelp>& settings_help() {
  static const std::vector<SettingHelp> help{
      {"DEVICE_ID", "(required)", "the robot's identity at the Gateway"},
      {"GATEWAY_URL", "(required)", "the Gateway's base URL, ws://host[:port][/path] or wss://..."},
      {"API_KEY", "(required)", "the key sent in the auth message; never logged"},
      {"MODE", "rclpy", "rclpy or rosbridge: status from the ROS 2 node; anything else: simulated status"},
      {"INTERVAL", "0.5", "seconds between telemetry passes"},
      {"ROTATION_SCALE", "1.0", "rotation calibration factor until the Gateway sends one"},
      {"DISTANCE_SCALE", "1.0", "distance calibration factor until the Gateway sends one"},
      {"SKILLS_LIBRARY", "../lib/libhalvane_ros2_skills.so beside the executable",
       "the skills plugin; a path that does not exist means no skills"},
      {"GATEWAY_CA_FILE", "the system's CA store", "PEM file of CA certificates for wss://"},
      {"PERMESSAGE_DEFLATE", "0", "1 to offer WebSocket compression (costly for camera frames)"},
      {"ROS_DOMAIN_ID", "0", "the DDS domain of the robot's ROS 2 nodes (0-232), the same as theirs"},
      {"ODOM_TOPIC", "/odom", "nav_msgs/Odometry: the status's pose and velocities"},
      {"BATTERY_TOPIC", "/battery_state", "sensor_msgs/BatteryState: the status's battery"},
      {"CAMERA_TOPIC", "/camera/image_raw/compressed", "sensor_msgs/CompressedImage (JPEG): the camera"},
      {"CAMERA_RAW_TOPIC", "(none)",
       "sensor_msgs/Image (rgb8, bgr8, mono8) in place of CAMERA_TOPIC, encoded to JPEG here"},
      {"CMD_VEL_TOPIC", "/cmd_vel", "geometry_msgs/Twist: where velocity commands go"},
      {"CYCLONEDDS_URI", "loopback only",
       "Cyclone DDS's own: a configuration (XML or file://) in place of the built-in one"},
  };
  return help;
}

}  // namespace halvane_ros2_bridge
