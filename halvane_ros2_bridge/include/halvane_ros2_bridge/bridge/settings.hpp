#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/base/log.hpp"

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
// down. Names are the environment variables they come from. What each one means, its
// default and how it is read and checked stand in one place, settings_table(); a
// default-constructed Settings holds the defaults of that table.
struct Settings {
  Settings();

  // The four texts a bridge is built from.
  std::string DEVICE_ID;    // required
  std::string GATEWAY_URL;  // required: ws:// or wss:// with a host
  std::string API_KEY;      // required: API_KEY, or read from API_KEY_FILE or the credential
                            // api_key ($CREDENTIALS_DIRECTORY); never logged
  std::string MODE;
  // The optional ones.
  double INTERVAL{};  // seconds between telemetry passes
  // The pause before a new connection attempt after a failed one (seconds), its ceiling as it
  // doubles with each failure in a row (none: RECONNECT_DELAY, no growth), and the share of it
  // drawn at random (0-1).
  double RECONNECT_DELAY{};
  std::optional<double> RECONNECT_MAX_DELAY;
  double RECONNECT_JITTER{};
  boost::json::value ROTATION_SCALE;
  boost::json::value DISTANCE_SCALE;
  std::string SKILLS_LIBRARY;   // empty: the plugin built beside the executable
  std::string GATEWAY_CA_FILE;  // empty: the system's CA store
  // The client certificate (PEM, its chain after it) for wss://, and the file of its key:
  // GATEWAY_CLIENT_KEY, or the credential client_key ($CREDENTIALS_DIRECTORY). Both or none;
  // checked at start (readable, PEM, the key the certificate's, not expired).
  std::string GATEWAY_CLIENT_CERT;
  std::string GATEWAY_CLIENT_KEY;
  // HTTP proxies as curl reads them, lower case first (http_proxy, then HTTP_PROXY): the
  // proxy's URL for ws:// and for wss://, and the hosts reached without one. Empty: none.
  std::string HTTP_PROXY;
  std::string HTTPS_PROXY;
  std::string NO_PROXY;
  bool PERMESSAGE_DEFLATE{};
  // Bounds on what a Gateway can make the bridge keep.
  std::size_t MAX_CONTEXT_BYTES{};             // the kept welcome context, as JSON text
  std::size_t MAX_BACKGROUND_COMMANDS{};       // long commands running at once
  std::size_t MAX_PENDING_SERVICE_REQUESTS{};  // service requests awaiting their answers
  std::size_t MAX_OUTBOUND_BYTES{};            // what may wait behind a Gateway that does not read
  // When the Gateway connection ends: cancel the commands that drive the robot, send a zero velocity.
  bool STOP_ON_DISCONNECT{};
  // Where the ROS 2 node (modes rclpy and rosbridge) finds the robot.
  std::uint32_t ROS_DOMAIN_ID{};
  // ROS 2's discovery conventions: how far the node looks for the robot's nodes.
  bool ROS_LOCALHOST_ONLY{};
  std::string ROS_AUTOMATIC_DISCOVERY_RANGE;  // LOCALHOST, SUBNET, OFF or SYSTEM_DEFAULT
  std::vector<std::string> ROS_STATIC_PEERS;  // hosts or addresses
  // The node as ROS 2's tools show it, and the layout of the graph that they read.
  std::string ROS_NODE_NAME;
  std::string ROS_NAMESPACE;     // absolute ("/" or "/a/b")
  std::string ROS_DISTRO;        // the robot's ROS 2 release: humble, jazzy, ...
  std::string ODOM_TOPIC;        // nav_msgs/Odometry
  std::string BATTERY_TOPIC;     // sensor_msgs/BatteryState
  std::string CAMERA_TOPIC;      // sensor_msgs/CompressedImage
  std::string CAMERA_RAW_TOPIC;  // sensor_msgs/Image; when set, the camera instead of CAMERA_TOPIC
  std::string CMD_VEL_TOPIC;     // geometry_msgs/Twist
  bool CMD_VEL_STAMPED{};        // geometry_msgs/TwistStamped instead
  std::string CMD_VEL_FRAME_ID;  // the frame of a stamped velocity
  // Each topic's QoS: reliability,durability,depth.
  std::string ODOM_QOS;
  std::string BATTERY_QOS;
  std::string CAMERA_QOS;
  std::string CMD_VEL_QOS;
  // The largest DDS sample the node takes (a camera image, in practice); larger ones are dropped.
  std::size_t MAX_CAMERA_BYTES{};
  // The fastest the sample skills drive (m/s) and turn (rad/s), either way; none when unset.
  std::optional<double> MAX_LINEAR_SPEED;
  std::optional<double> MAX_ANGULAR_SPEED;
  // The process's log threshold; the executable applies it to its logger.
  LogLevel LOG_LEVEL{};

  // Where API_KEY came from, for the log (never the key): "API_KEY", "the file
  // /etc/... (API_KEY_FILE)", "the systemd credential api_key"; empty when it was given as is.
  std::string api_key_source;

  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  // Every setting. Throws SettingError for missing required settings or values that cannot
  // be used, all of them at once, in the order of the table.
  static Settings from_lookup(const Lookup& lookup);
  static Settings from_environment();
  // The optional settings alone (the four texts keep their defaults). Throws SettingError.
  static Settings optional_from_lookup(const Lookup& lookup);
  static Settings optional_from_environment();
};

// One setting of the table: its name, how it is read into its member of Settings, its
// default and its help. Texts are plain unless said to be Markdown (the README's).
struct SettingRow {
  // Reads the setting called `name` from `lookup` into its member of `settings`; throws
  // SettingError ("setting NAME: why") for a value it refuses.
  using ReadFunction = void (*)(const char* name, Settings& settings, const Settings::Lookup& lookup);
  // The member's value as the environment would give it; none when it holds no value.
  using ShowFunction = std::optional<std::string> (*)(const Settings& settings);
  struct Read {
    constexpr Read() = default;
    // Both implicit by design: a table row reads `nullptr` (not shown: API_KEY) or a reader.
    constexpr Read(std::nullptr_t) {}                          // NOLINT(google-explicit-constructor)
    constexpr Read(ReadFunction reader) : function(reader) {}  // NOLINT(google-explicit-constructor)
    constexpr Read(ReadFunction reader, ShowFunction shower) : function(reader), show(shower) {}
    void operator()(const char* setting, Settings& into, const Settings::Lookup& lookup) const {
      function(setting, into, lookup);
    }
    constexpr bool operator==(std::nullptr_t) const noexcept { return function == nullptr; }
    constexpr explicit operator bool() const noexcept { return function != nullptr; }
    ReadFunction function = nullptr;
    ShowFunction show = nullptr;
  };

  const char* name;  // the environment variable
  // Null for a setting read with another one (API_KEY_FILE with API_KEY) or by a library of
  // its own (CYCLONEDDS_URI): documented here, read elsewhere.
  Read read = nullptr;
  // One of the four texts DeviceBridge's constructors take as given: optional_from_lookup
  // leaves it at its default.
  bool bridge_text = false;
  // The default as it would be written in the environment ("0.5"); a default-constructed
  // Settings holds it read. Null when the default is no value of the setting.
  const char* value = nullptr;
  const char* unset = nullptr;     // for a null `value`: what applies when unset ("(required)")
  const char* unset_md = nullptr;  // the same in Markdown, for the README; null: `unset` as it is
  const char* help = nullptr;      // one line for --help
  const char* meaning = nullptr;   // Markdown, for the README and the manual; null: `help`
};

// Every setting in the order of --help and the README's table.
std::span<const SettingRow> settings_table();

// The setting `name` of `settings` as text, as the environment would give it; none for a
// setting that holds no value, one that is not in the table, and API_KEY.
std::optional<std::string> setting_text(const Settings& settings, std::string_view name);

}  // namespace halvane_ros2_bridge
