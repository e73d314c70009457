#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/robot/log.hpp"

namespace halvane_ros2_bridge {

// Settings that are missing or cannot be used: one text for each, naming the setting,
// never its value. what() is all of them, joined with "; ".
class SettingError : public std::runtime_error {
 public:
  explicit SettingError(std::vector<std::string> problems);
  const std::vector<std::string>& problems() const noexcept { return problems_; }

 private:
  std::vector<std::string> problems_;
};

// A bridge's settings: a plain value, read once and handed to the bridge, which passes it
// down. Names are the environment variables they come from.
struct Settings {
  // The four texts a bridge is built from.
  std::string DEVICE_ID;    // required
  std::string GATEWAY_URL;  // required: ws:// or wss:// with a host
  std::string API_KEY;      // required: API_KEY, or read from API_KEY_FILE or the credential
                            // api_key ($CREDENTIALS_DIRECTORY); never logged
  std::string MODE = "rclpy";
  // The optional ones.
  double INTERVAL = 0.5;  // seconds between telemetry passes, 0.001 to 3600
  boost::json::value ROTATION_SCALE = 1.0;
  boost::json::value DISTANCE_SCALE = 1.0;
  std::string SKILLS_LIBRARY;   // empty: the plugin built beside the executable
  std::string GATEWAY_CA_FILE;  // empty: the system's CA store
  bool PERMESSAGE_DEFLATE = false;
  // Bounds on what a Gateway can make the bridge keep.
  std::size_t MAX_CONTEXT_BYTES = 64 * 1024;          // the merged welcome context, as JSON text
  std::size_t MAX_BACKGROUND_COMMANDS = 1000;         // long commands running at once
  std::size_t MAX_PENDING_SERVICE_REQUESTS = 1000;    // service requests awaiting their answers
  std::size_t MAX_OUTBOUND_BYTES = 4 * 1024 * 1024;   // what may wait behind a Gateway that does not read
  // Where the ROS 2 node (modes rclpy and rosbridge) finds the robot.
  std::uint32_t ROS_DOMAIN_ID = 0;
  std::string ODOM_TOPIC = "/odom";                             // nav_msgs/Odometry
  std::string BATTERY_TOPIC = "/battery_state";                 // sensor_msgs/BatteryState
  std::string CAMERA_TOPIC = "/camera/image_raw/compressed";    // sensor_msgs/CompressedImage
  std::string CAMERA_RAW_TOPIC;  // sensor_msgs/Image; when set, the camera instead of CAMERA_TOPIC
  std::string CMD_VEL_TOPIC = "/cmd_vel";                       // geometry_msgs/Twist
  // The largest DDS sample the node takes (a camera image, in practice); larger ones are dropped.
  std::size_t MAX_CAMERA_BYTES = 8 * 1024 * 1024;
  // The fastest the sample skills drive (m/s) and turn (rad/s), either way; none when unset.
  std::optional<double> MAX_LINEAR_SPEED;
  std::optional<double> MAX_ANGULAR_SPEED;
  // The process's log threshold; the executable applies it to Config::shared().log.
  LogLevel LOG_LEVEL = LogLevel::info;

  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  // Every setting. Throws SettingError for missing required settings or values that cannot
  // be used, all of them at once.
  static Settings from_lookup(const Lookup& lookup);
  static Settings from_environment();
  // The optional settings alone (the four texts keep their defaults). Throws SettingError.
  static Settings optional_from_lookup(const Lookup& lookup);
  static Settings optional_from_environment();
};

struct SettingHelp {
  const char* name;
  const char* default_value;
  const char* meaning;
};
// Every setting with its default, for --help and the README.
const std::vector<SettingHelp>& settings_help();

}  // namespace halvane_ros2_bridge
