/*
 * Turns the command line into a CommandLine, starting from the defaults and overwriting one field
 * for each option given. parse_command_line splits an argument into name and value and passes the
 * value to the parser for its kind, which returns a checked value or throws through reject with
 * the option's name in front. The environment's domain id is looked at last, and only when no
 * option has set the domain.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/dds/topic_name.hpp"

namespace halvane_robot_sim {

namespace {

namespace dds = halvane_ros2_msgs::dds;

// Being noreturn, it lets the parsers below end on a call to it without a return statement.
[[noreturn]] void reject(std::string_view option, const std::string& what) {
  throw std::invalid_argument(std::string(option) + ": " + what);
}

// from_chars stops at the first character that doesn't fit, so the end check is what refuses "9x",
// which would otherwise read as 9. Empty text and values too large for Number fail as well.
template <class Number>
bool parse_number(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return !text.empty() && error == std::errc() && end == text.data() + text.size();
}

// Both bounds are inclusive and appear in the message, so a changed limit shows up there by
// itself.
int parse_int(std::string_view option, std::string_view text, int min, int max) {
  int value = 0;
  if (!parse_number(text, value) || value < min || value > max) {
    reject(option, "an integer from " + std::to_string(min) + " to " + std::to_string(max) + ", not '" +
                       std::string(text) + "'");
  }
  return value;
}

double parse_fps(std::string_view option, std::string_view text) {
  constexpr double max_fps = 100.0;
  double value = 0.0;
  // from_chars accepts "nan", and NaN passes both range comparisons because they are false for it,
  // hence the isfinite test. Zero must be refused because the camera divides by this value.
  if (!parse_number(text, value) || !std::isfinite(value) || value <= 0.0 || value > max_fps) {
    reject(option, "frames per second, more than 0 and at most 100, not '" + std::string(text) + "'");
  }
  return value;
}

CameraMode parse_mode(std::string_view option, std::string_view text) {
  if (text == "jpeg") return CameraMode::jpeg;
  if (text == "raw") return CameraMode::raw;
  if (text == "both") return CameraMode::both;
  if (text == "off") return CameraMode::off;
  reject(option, "jpeg, raw, both or off, not '" + std::string(text) + "'");
}

std::string parse_topic(std::string_view option, std::string_view text) {
  try {
    // Called only for its check; the converted name is dropped and the ROS name is kept as typed.
    static_cast<void>(dds::dds_topic_name(text));
  } catch (const std::invalid_argument& e) {
    reject(option, e.what());
  }
  return std::string(text);
}

std::uint32_t parse_domain(std::string_view where, std::string_view text) {
  try {
    return dds::parse_domain_id(text);
  } catch (const std::invalid_argument& e) {
    // Rethrown so that the message starts with where the id came from, the option or
    // ROS_DOMAIN_ID.
    reject(where, e.what());
  }
}

// Limits width and height alike. The usage text spells out the same number and has to change with
// it.
constexpr int max_side = 4096;

}  // namespace

CommandLine parse_command_line(std::span<const std::string_view> args, const char* ros_domain_id) {
  CommandLine result;
  Options& o = result.options;
  bool domain_given = false;
  // A pass of its own, so that help is given even when an earlier argument is bad. It matches
  // values too: "--odom-topic --help" also asks for help.
  for (const std::string_view arg : args) {
    if (arg == "--help" || arg == "-h") {
      result.help = true;
      return result;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (!arg.starts_with("--")) reject(arg, "not an option (see --help)");
    std::string_view name = arg;
    std::string_view value;
    // Splits at the first '=', so later ones stay in the value. "--width=" gives an empty value,
    // which the number parser then refuses.
    if (const auto eq = arg.find('='); eq != std::string_view::npos) {
      name = arg.substr(0, eq);
      value = arg.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      // Takes the next argument whatever it looks like and steps i past it, so that it isn't read
      // as an option. An option given twice keeps its last value.
      value = args[++i];
    } else {
      // Reached before the name is looked up, so an unknown option at the very end is also
      // reported as needing a value.
      reject(name, "needs a value");
    }

    if (name == "--domain-id") {
      o.domain_id = parse_domain(name, value);
      domain_given = true;
    } else if (name == "--odom-topic") {
      o.odom_topic = parse_topic(name, value);
    } else if (name == "--battery-topic") {
      o.battery_topic = parse_topic(name, value);
    } else if (name == "--cmd-vel-topic") {
      o.cmd_vel_topic = parse_topic(name, value);
    } else if (name == "--camera") {
      o.camera.mode = parse_mode(name, value);
    } else if (name == "--jpeg-topic") {
      o.camera.jpeg_topic = parse_topic(name, value);
    } else if (name == "--raw-topic") {
      o.camera.raw_topic = parse_topic(name, value);
    } else if (name == "--width") {
      o.camera.width = parse_int(name, value, 16, max_side);
    } else if (name == "--height") {
      o.camera.height = parse_int(name, value, 16, max_side);
    } else if (name == "--quality") {
      o.camera.quality = parse_int(name, value, 1, 100);
    } else if (name == "--grain") {
      o.camera.grain = parse_int(name, value, 0, 64);
    } else if (name == "--fps") {
      o.camera.fps = parse_fps(name, value);
    } else {
      reject(name, "unknown option (see --help)");
    }
  }
  // An empty variable counts as unset. With --domain-id given the variable isn't parsed at all, so
  // a bad one does no harm.
  if (!domain_given && ros_domain_id != nullptr && *ros_domain_id != '\0') {
    o.domain_id = parse_domain("ROS_DOMAIN_ID", ros_domain_id);
  }
  return result;
}

// The defaults and ranges are typed out by hand, so keep them in step with options.hpp and the
// limits used in parse_command_line.
std::string usage() {
  return R"(Usage: halvane-robot-sim [options]

A simulated differential-drive robot on ROS 2 topics over DDS (Cyclone DDS, no ROS
installation needed). It publishes nav_msgs/Odometry at 50 Hz and
sensor_msgs/BatteryState at 1 Hz, follows geometry_msgs/Twist on the velocity topic,
and publishes a moving test pattern as a camera. SIGINT or SIGTERM stops it.

Options (--name value or --name=value):
  --domain-id N         DDS domain, 0-232 (default: ROS_DOMAIN_ID, else 0)
  --odom-topic NAME     nav_msgs/Odometry (default /odom)
  --battery-topic NAME  sensor_msgs/BatteryState (default /battery_state)
  --cmd-vel-topic NAME  geometry_msgs/Twist to follow (default /cmd_vel)
  --camera MODE         jpeg, raw, both or off (default jpeg)
  --jpeg-topic NAME     sensor_msgs/CompressedImage, format "jpeg"
                        (default /camera/image_raw/compressed)
  --raw-topic NAME      sensor_msgs/Image, rgb8 (default /camera/image_raw)
  --width N, --height N image size, 16-4096 pixels (default 640 x 480)
  --quality Q           JPEG quality, 1-100 (default 80)
  --grain A             sensor noise of up to A levels, 0-64 (default 0); the test
                        pattern alone compresses far better than a real scene
  --fps R               camera frames per second, up to 100 (default 10)
  --help                this text

JPEG sizes: 160x120 q70 about 2.5 KB; 640x480 q80 12 KB, with --grain 8 30 KB;
1280x720 q80 --grain 10 100 KB; 1280x720 q90 --grain 16 280 KB;
1920x1080 q90 --grain 16 600 KB.

DDS runs on the loopback interface only unless CYCLONEDDS_URI gives Cyclone another
configuration.
)";
}

}  // namespace halvane_robot_sim
