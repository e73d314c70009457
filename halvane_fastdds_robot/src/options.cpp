/*
 * Turns the environment's domain and the argument list into one CommandLine, or throws
 * std::invalid_argument with a message that names the offender. Defaults come from Options, the
 * environment is applied over them and the arguments last, so a later source overrides an earlier
 * one. Numeric text passes through one range-checked parser.
 */
#include "options.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>

namespace halvane_fastdds_robot {

namespace {

template <class T>
T number(std::string_view option, std::string_view text, T low, T high) {
  T value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed: "12x" parses as 12 but stops before the x, and is refused, as
  // is empty text. The range test is written as a negation so that "nan", which from_chars accepts
  // for a double, fails it too.
  if (error != std::errc() || end != text.data() + text.size() || !(value >= low && value <= high)) {
    throw std::invalid_argument(std::string(option) + ": '" + std::string(text) + "' is not a number from " +
                                std::to_string(low) + " to " + std::to_string(high));
  }
  return value;
}

}  // namespace

CommandLine parse_command_line(const std::vector<std::string_view>& args, const char* domain_env) {
  CommandLine c;
  Options& o = c.options;
  // An empty variable counts as unset. A malformed one throws even when --domain-id or --help
  // follows, as it is parsed first.
  if (domain_env != nullptr && *domain_env != '\0') {
    o.domain_id = number<std::uint32_t>("ROS_DOMAIN_ID", domain_env, 0, 232);
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view option = args[i];
    // Advances the loop's own index, so the value is not read again as an option; call it once per
    // option.
    const auto value = [&]() -> std::string_view {
      if (i + 1 >= args.size()) throw std::invalid_argument(std::string(option) + " needs a value");
      return args[++i];
    };
    // Parsing goes on after --help, so a bad argument behind it still throws.
    if (option == "--help") c.help = true;
    else if (option == "--domain-id") o.domain_id = number<std::uint32_t>(option, value(), 0, 232);
    else if (option == "--camera-bytes") o.camera_bytes = number<std::size_t>(option, value(), 0, 16000000);
    else if (option == "--fps") o.camera_fps = number<double>(option, value(), 0.1, 100.0);
    else if (option == "--idle-participants") o.idle_participants = number<int>(option, value(), 0, 100);
    else if (option == "--localhost-only") o.localhost_only = true;
    else throw std::invalid_argument("unknown option " + std::string(option) + " (see --help)");
  }
  return c;
}

std::string usage() {
  return "usage: halvane-fastdds-robot [options]\n"
         "A test robot on Fast DDS with ROS 2's topics: nav_msgs/Odometry on /odom (50 Hz),\n"
         "sensor_msgs/BatteryState on /battery_state (1 Hz), optionally sensor_msgs/CompressedImage\n"
         "on /camera/image_raw/compressed, and geometry_msgs/Twist read from /cmd_vel. Its writers are\n"
         "set up as ROS 2's rmw_fastrtps sets them up. On standard error, each line stamped with the\n"
         "milliseconds since start: the readers each writer matches, the writers of /cmd_vel, and\n"
         "every Twist that arrives.\n"
         "  --domain-id N          DDS domain, 0-232 (ROS_DOMAIN_ID, else 0)\n"
         "  --camera-bytes N       publish images of N bytes (format \"jpeg\"); 0 (default): no camera\n"
         "  --fps F                images per second (5)\n"
         "  --idle-participants N  first create N participants that do nothing (0)\n"
         "  --localhost-only       UDP on 127.0.0.1 only, no shared memory (ROS 2's localhost-only\n"
         "                         set-up); default: Fast DDS's own (multicast discovery)\n";
}

}  // namespace halvane_fastdds_robot
