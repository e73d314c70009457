#include "halvane_ros2_bridge/bridge/settings.hpp"

#include <unistd.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <numeric>
#include <utility>

#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "transport/websocket_url.hpp"

namespace halvane_ros2_bridge {

namespace {

std::string joined(const std::vector<std::string>& problems) {
  if (problems.empty()) return {};
  return std::accumulate(std::next(problems.begin()), problems.end(), problems.front(),
                         [](std::string text, const std::string& next) { return std::move(text) + "; " + next; });
}

}  // namespace

SettingError::SettingError(std::vector<std::string> problems)
    : std::runtime_error(joined(problems)), problems_(std::move(problems)) {}

namespace {

[[noreturn]] void bad_setting(const char* name, const char* why) {
  throw SettingError({std::string("setting ") + name + ": " + why});
}

std::string required_text(const Settings::Lookup& lookup, const char* name) {
  auto value = lookup(name);
  if (!value || value->empty()) bad_setting(name, "required but not set");
  return *value;
}

// Far more than any key; a bound so that a wrong path (a log, a device) is not read whole.
constexpr std::streamsize max_key_file_bytes = 64 * 1024;
// The name under which systemd passes the key (LoadCredential=api_key:...).
constexpr const char* api_key_credential = "api_key";

// The key in a file: its content less one line end. What the file holds is never shown.
std::string key_from_file(const std::string& path, const char* setting) {
  std::ifstream in(path, std::ios::binary);
  if (!in) bad_setting(setting, "file cannot be read");
  std::string key(static_cast<std::size_t>(max_key_file_bytes) + 1, '\0');
  in.read(key.data(), max_key_file_bytes + 1);
  if (in.bad()) bad_setting(setting, "file cannot be read");
  key.resize(static_cast<std::size_t>(in.gcount()));
  if (key.size() > static_cast<std::size_t>(max_key_file_bytes)) bad_setting(setting, "file is too large for a key");
  if (key.ends_with('\n')) key.pop_back();
  if (key.ends_with('\r')) key.pop_back();
  if (key.find_first_of("\r\n") != std::string::npos) bad_setting(setting, "file holds more than one line");
  return key;
}

// API_KEY itself, or read from the file API_KEY_FILE names, or from the systemd credential
// api_key, so that the key need not stand in an environment file. An empty credential counts
// as none.
std::string api_key_setting(const Settings::Lookup& lookup) {
  const auto key = lookup("API_KEY");
  const auto file = lookup("API_KEY_FILE");
  const bool has_key = key && !key->empty();
  const bool has_file = file && !file->empty();
  if (has_key && has_file) bad_setting("API_KEY", "set either API_KEY or API_KEY_FILE, not both");
  if (has_key) return *key;
  if (has_file) {
    std::string from_file = key_from_file(*file, "API_KEY_FILE");
    if (from_file.empty()) bad_setting("API_KEY_FILE", "file is empty");
    return from_file;
  }
  if (const auto credentials = lookup("CREDENTIALS_DIRECTORY"); credentials && !credentials->empty()) {
    const std::string path = *credentials + "/" + api_key_credential;
    if (::access(path.c_str(), F_OK) == 0) {
      std::string from_credential = key_from_file(path, "API_KEY (credential api_key)");
      if (!from_credential.empty()) return from_credential;
    }
  }
  bad_setting("API_KEY", "required but not set (nor API_KEY_FILE, nor the credential api_key)");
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

// A whole number of at least 1; `fallback` when unset or empty.
std::size_t count_setting(const Settings::Lookup& lookup, const char* name, std::size_t fallback) {
  const auto text = lookup(name);
  if (!text || text->empty()) return fallback;
  std::size_t value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || value < 1) bad_setting(name, "must be a whole number of at least 1");
  return value;
}

// A whole number from `least` to `most`; `fallback` when unset or empty.
std::size_t count_setting_between(const Settings::Lookup& lookup, const char* name, std::size_t fallback,
                                  std::size_t least, std::size_t most) {
  const auto text = lookup(name);
  if (!text || text->empty()) return fallback;
  std::size_t value = 0;
  const char* first = text->data();
  const char* last = first + text->size();
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc() || end != last || value < least || value > most)
    bad_setting(name, ("must be a whole number from " + std::to_string(least) + " to " + std::to_string(most)).c_str());
  return value;
}

// A speed limit: a positive number, or none when unset or empty.
std::optional<double> speed_limit_setting(const Settings::Lookup& lookup, const char* name) {
  const auto limit = number_setting(lookup, name);
  if (limit && !(*limit > 0)) bad_setting(name, "must be a positive number");
  return limit;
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

// Runs each setting's reading in turn and keeps what it refuses, so that one bad setting
// does not hide the next: a person fixes them all in one go.
class SettingProblems {
 public:
  template <class Read>
  void check(Read&& read) {
    try {
      std::forward<Read>(read)();
    } catch (const SettingError& e) {
      problems_.insert(problems_.end(), e.problems().begin(), e.problems().end());
    }
  }
  void throw_if_any() const {
    if (!problems_.empty()) throw SettingError(problems_);
  }

 private:
  std::vector<std::string> problems_;
};

std::optional<std::string> from_environment_variable(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

}  // namespace

Settings Settings::from_lookup(const Lookup& lookup) {
  SettingProblems problems;
  std::string device_id;
  std::string gateway_url;
  std::string api_key;
  problems.check([&] {
    device_id = required_text(lookup, "DEVICE_ID");
    // It stands in the endpoint's path unescaped: one segment, nothing that ends or splits it.
    if (!transport::is_path_segment(device_id))
      bad_setting("DEVICE_ID", "must be one URL path segment (letters, digits and -._~!$&'()*+,;=:@ or %XX)");
  });
  problems.check([&] {
    gateway_url = required_text(lookup, "GATEWAY_URL");
    try {
      transport::parse_websocket_url(gateway_url);
    } catch (const std::invalid_argument& e) {
      bad_setting("GATEWAY_URL", e.what());
    }
  });
  problems.check([&] { api_key = api_key_setting(lookup); });
  Settings s;
  problems.check([&] { s = optional_from_lookup(lookup); });
  problems.throw_if_any();
  s.DEVICE_ID = std::move(device_id);
  s.GATEWAY_URL = std::move(gateway_url);
  s.API_KEY = std::move(api_key);
  if (auto mode = lookup("MODE"); mode && !mode->empty()) s.MODE = *mode;
  return s;
}

Settings Settings::optional_from_lookup(const Lookup& lookup) {
  SettingProblems problems;
  Settings s;
  problems.check([&] {
    if (auto interval = number_setting(lookup, "INTERVAL")) {
      // Shorter passes spin the loop; longer ones are a typo, not a telemetry rate.
      if (!(*interval >= 0.001 && *interval <= 3600)) bad_setting("INTERVAL", "must be between 0.001 and 3600 seconds");
      s.INTERVAL = *interval;
    }
  });
  problems.check([&] {
    if (auto rot = number_setting(lookup, "ROTATION_SCALE")) s.ROTATION_SCALE = *rot;
  });
  problems.check([&] {
    if (auto dist = number_setting(lookup, "DISTANCE_SCALE")) s.DISTANCE_SCALE = *dist;
  });
  if (auto path = lookup("SKILLS_LIBRARY")) s.SKILLS_LIBRARY = *path;
  problems.check([&] {
    if (auto path = lookup("GATEWAY_CA_FILE"); path && !path->empty()) {
      if (::access(path->c_str(), R_OK) != 0) bad_setting("GATEWAY_CA_FILE", "file cannot be read");
      s.GATEWAY_CA_FILE = *path;
    }
  });
  problems.check([&] { s.PERMESSAGE_DEFLATE = switch_setting(lookup, "PERMESSAGE_DEFLATE", false); });
  problems.check([&] { s.MAX_CONTEXT_BYTES = count_setting(lookup, "MAX_CONTEXT_BYTES", s.MAX_CONTEXT_BYTES); });
  problems.check(
      [&] { s.MAX_BACKGROUND_COMMANDS = count_setting(lookup, "MAX_BACKGROUND_COMMANDS", s.MAX_BACKGROUND_COMMANDS); });
  problems.check([&] {
    s.MAX_PENDING_SERVICE_REQUESTS =
        count_setting(lookup, "MAX_PENDING_SERVICE_REQUESTS", s.MAX_PENDING_SERVICE_REQUESTS);
  });
  problems.check([&] { s.MAX_OUTBOUND_BYTES = count_setting(lookup, "MAX_OUTBOUND_BYTES", s.MAX_OUTBOUND_BYTES); });
  problems.check([&] {
    if (auto level = lookup("LOG_LEVEL"); level && !level->empty()) {
      const auto parsed = parse_log_level(*level);
      if (!parsed) bad_setting("LOG_LEVEL", "expected DEBUG, INFO, WARNING or ERROR");
      s.LOG_LEVEL = *parsed;
    }
  });
  problems.check([&] {
    if (auto domain = lookup("ROS_DOMAIN_ID"); domain && !domain->empty()) {
      try {
        s.ROS_DOMAIN_ID = ros2_node::parse_domain_id(*domain);
      } catch (const std::invalid_argument& e) {
        bad_setting("ROS_DOMAIN_ID", e.what());
      }
    }
  });
  problems.check([&] { s.ODOM_TOPIC = topic_setting(lookup, "ODOM_TOPIC", s.ODOM_TOPIC); });
  problems.check([&] { s.BATTERY_TOPIC = topic_setting(lookup, "BATTERY_TOPIC", s.BATTERY_TOPIC); });
  problems.check([&] { s.CAMERA_TOPIC = topic_setting(lookup, "CAMERA_TOPIC", s.CAMERA_TOPIC); });
  problems.check([&] { s.CAMERA_RAW_TOPIC = topic_setting(lookup, "CAMERA_RAW_TOPIC", s.CAMERA_RAW_TOPIC); });
  problems.check([&] { s.CMD_VEL_TOPIC = topic_setting(lookup, "CMD_VEL_TOPIC", s.CMD_VEL_TOPIC); });
  problems.check([&] {
    // Cyclone holds the bound in 31 bits; below 64 KiB it would drop discovery data as well.
    s.MAX_CAMERA_BYTES = count_setting_between(lookup, "MAX_CAMERA_BYTES", s.MAX_CAMERA_BYTES, 65536, 2147483647);
  });
  problems.check([&] { s.MAX_LINEAR_SPEED = speed_limit_setting(lookup, "MAX_LINEAR_SPEED"); });
  problems.check([&] { s.MAX_ANGULAR_SPEED = speed_limit_setting(lookup, "MAX_ANGULAR_SPEED"); });
  problems.throw_if_any();
  return s;
}

Settings Settings::from_environment() { return from_lookup(from_environment_variable); }

Settings Settings::optional_from_environment() { return optional_from_lookup(from_environment_variable); }

const std::vector<SettingHelp>& settings_help() {
  static const std::vector<SettingHelp> help{
      {"DEVICE_ID", "(required)", "the robot's identity at the Gateway; one URL path segment, as it stands"},
      {"GATEWAY_URL", "(required)", "the Gateway's base URL, ws://host[:port][/path] or wss://..."},
      {"API_KEY", "(required, or API_KEY_FILE)", "the key sent in the auth message; never logged"},
      {"API_KEY_FILE", "the credential api_key, if any",
       "a file that holds the key instead (one line); under systemd, LoadCredential=api_key:..."},
      {"MODE", "rclpy", "rclpy or rosbridge: status from the ROS 2 node; anything else: simulated status"},
      {"INTERVAL", "0.5", "seconds between telemetry passes (0.001-3600)"},
      {"ROTATION_SCALE", "1.0", "rotation calibration factor until the Gateway sends one"},
      {"DISTANCE_SCALE", "1.0", "distance calibration factor until the Gateway sends one"},
      {"SKILLS_LIBRARY", HALVANE_DEFAULT_SKILLS_LIBRARY " from the executable's directory",
       "the skills plugin; a path that does not exist means no skills, one that cannot be opened stops start-up"},
      {"GATEWAY_CA_FILE", "the system's CA store", "PEM file of CA certificates for wss://"},
      {"PERMESSAGE_DEFLATE", "0", "1 to offer WebSocket compression (costly for camera frames)"},
      {"MAX_CONTEXT_BYTES", "65536",
       "the most the merged Gateway context may take as JSON; a welcome that makes it larger fails"},
      {"MAX_BACKGROUND_COMMANDS", "1000", "long commands running at once; one more is answered with an error"},
      {"MAX_PENDING_SERVICE_REQUESTS", "1000",
       "service requests awaiting their answers; one more fails with an error"},
      {"MAX_OUTBOUND_BYTES", "4194304",
       "what may wait to be sent; status and frames are shed first, then the connection fails"},
      {"ROS_DOMAIN_ID", "0", "the DDS domain of the robot's ROS 2 nodes (0-232), the same as theirs"},
      {"ODOM_TOPIC", "/odom", "nav_msgs/Odometry: the status's pose and velocities"},
      {"BATTERY_TOPIC", "/battery_state", "sensor_msgs/BatteryState: the status's battery"},
      {"CAMERA_TOPIC", "/camera/image_raw/compressed", "sensor_msgs/CompressedImage (JPEG): the camera"},
      {"CAMERA_RAW_TOPIC", "(none)",
       "sensor_msgs/Image (rgb8, bgr8, mono8) in place of CAMERA_TOPIC, encoded to JPEG here"},
      {"CMD_VEL_TOPIC", "/cmd_vel", "geometry_msgs/Twist: where velocity commands go"},
      {"MAX_CAMERA_BYTES", "8388608",
       "the largest DDS sample the ROS 2 node takes (camera images are the largest); larger ones are dropped"},
      {"MAX_LINEAR_SPEED", "(no limit)", "m/s: the sample skills' MOVE drives no faster, either way"},
      {"MAX_ANGULAR_SPEED", "(no limit)", "rad/s: the sample skills' TURN turns no faster, either way"},
      {"CYCLONEDDS_URI", "loopback only",
       "Cyclone DDS's own: a configuration (XML or file://) in place of the built-in one"},
      {"LOG_LEVEL", "INFO", "DEBUG, INFO, WARNING or ERROR: the least severe lines that are written"},
  };
  return help;
}

}  // namespace halvane_ros2_bridge
