#include "halvane_ros2_bridge/robot/config.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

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

}  // namespace

Settings Settings::from_lookup(const Lookup& lookup) {
  Settings s;
  s.DEVICE_ID = required_text(lookup, "DEVICE_ID");
  s.GATEWAY_URL = required_text(lookup, "GATEWAY_URL");
  try {
    transport::parse_websocket_url(s.GATEWAY_URL);
  } catch (const std::invalid_argument& e) {
    bad_setting("GATEWAY_URL", e.what());
  }
  s.API_KEY = required_text(lookup, "API_KEY");
  if (auto mode = lookup("MODE"); mode && !mode->empty()) s.MODE = *mode;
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
  return s;
}

Settings Settings::from_environment() {
  return from_lookup([](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
  });
}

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
  };
  return help;
}

Config& Config::shared() {
  // Never destroyed: the spin thread is never joined and may still use it at exit.
  static Config* const instance = new Config();
  return *instance;
}

Config::Config() : _random(std::random_device{}()) {}

const Settings& Config::settings() {
  if (!settings_) use_settings(Settings::from_environment());
  return *settings_;
}

const Settings& Config::settings_for(const std::string& device_id, const std::string& gateway_url,
                                     const std::string& api_key, const std::string& mode) {
  if (settings_) return *settings_;
  const std::pair<const char*, const std::string*> given[] = {
      {"DEVICE_ID", &device_id}, {"GATEWAY_URL", &gateway_url}, {"API_KEY", &api_key}, {"MODE", &mode}};
  use_settings(Settings::from_lookup([&](const char* name) -> std::optional<std::string> {
    if (const char* value = std::getenv(name); value && *value) return std::string(value);
    for (const auto& [key, text] : given)
      if (std::string_view(name) == key) return *text;
    return std::nullopt;
  }));
  return *settings_;
}

std::string Config::skills_library() const {
  if (settings_) return settings_->SKILLS_LIBRARY;
  const char* path = std::getenv("SKILLS_LIBRARY");
  return path ? path : "";
}

void Config::use_settings(Settings settings) {
  ROTATION_SCALE = settings.ROTATION_SCALE;
  DISTANCE_SCALE = settings.DISTANCE_SCALE;
  settings_ = std::move(settings);
}

}  // namespace halvane_ros2_bridge
