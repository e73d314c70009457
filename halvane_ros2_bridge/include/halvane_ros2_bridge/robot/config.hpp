#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/robot/log.hpp"
#include "halvane_ros2_bridge/robot/cmd_vel.hpp"
#include "halvane_ros2_bridge/robot/sensor_cache.hpp"

namespace halvane_ros2_bridge {

namespace transport {
class Connection;
}
class PendingServiceCall;

// A setting that is missing or cannot be used. what() names the setting, never its value.
class SettingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The settings, read once. Names are the environment variables they come from.
struct Settings {
  std::string DEVICE_ID;    // required
  std::string GATEWAY_URL;  // required: ws:// or wss:// with a host
  std::string API_KEY;      // required; never logged
  std::string MODE = "rclpy";
  double INTERVAL = 0.5;  // seconds between telemetry passes
  boost::json::value ROTATION_SCALE = 1.0;
  boost::json::value DISTANCE_SCALE = 1.0;
  std::string SKILLS_LIBRARY;   // empty: the plugin built beside the executable
  std::string GATEWAY_CA_FILE;  // empty: the system's CA store
  bool PERMESSAGE_DEFLATE = false;

  using Lookup = std::function<std::optional<std::string>(const char* name)>;
  // Throws SettingError for a missing required setting or a value that cannot be used.
  static Settings from_lookup(const Lookup& lookup);
  static Settings from_environment();
};

struct SettingHelp {
  const char* name;
  const char* default_value;
  const char* meaning;
};
// Every setting with its default, for --help and the README.
const std::vector<SettingHelp>& settings_help();

// The keyframe capture state that the skills keep between telemetry passes.
struct KeyframeState {
  std::vector<boost::json::object> batch;        // captured, not yet uploaded
  std::int64_t last_capture_ms = 0;               // steady clock
  std::int64_t uploaded = 0;                      // keyframes acknowledged by the Gateway
};

// The shared settings and state of the bridge's components: the one owner of process-wide
// mutable state. Everything but _ros2_cache (under _ros2_lock) and _cmd_vel_pub (its own
// lock) is used on the event-loop thread only.
class Config {
 public:
  static Config& shared();

  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // Read from the environment on first use unless use_settings() came first; throws
  // SettingError. Call it from the thread that starts the bridge, before it starts.
  const Settings& settings();
  // The settings a bridge built from explicit values runs with: the ones already read, or
  // else the environment's, where these four values stand in for missing required ones.
  const Settings& settings_for(const std::string& device_id, const std::string& gateway_url,
                               const std::string& api_key, const std::string& mode);

  // SKILLS_LIBRARY alone, so that a bridge built from explicit values needs no other
  // setting: from the settings once they are read, else from the environment.
  std::string skills_library() const;

  // For an embedding process or a test: settings given directly, before the bridge starts.
  // Also resets the two scales to the settings' values.
  void use_settings(Settings settings);

  Logger log;

  SensorCache _ros2_cache;
  std::mutex _ros2_lock;

  boost::json::object _gw_context;
  std::unordered_map<std::string, std::shared_ptr<PendingServiceCall>> _service_futures;

  CmdVelHandle _cmd_vel_pub;

  boost::json::value ROTATION_SCALE = 1.0;
  boost::json::value DISTANCE_SCALE = 1.0;

  std::shared_ptr<transport::Connection> _ws_ref;

  bool _kf_capture_active = false;
  KeyframeState _keyframes;

  // Source of request ids; seeded from the system's entropy.
  std::mt19937 _random;

 private:
  Config();

  std::optional<Settings> settings_;
};

}  // namespace halvane_ros2_bridge
