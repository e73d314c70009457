/*
 * Resets the process-wide Config between tests and reads its sensor cache, which lets tests in one
 * process start alike.
 */
#include "halvane_test_support/shared_state.hpp"

#include <memory>
#include <utility>

#include "halvane_ros2_bridge/robot/config.hpp"

namespace halvane_test_support {

using halvane_ros2_bridge::Config;
using halvane_ros2_bridge::ImageBytes;

void reset_shared_state() {
  Config& cfg = Config::shared();
  // Config lives as long as the process, so a setting that a test changes and that has no line
  // here carries over into the next test.
  cfg.clear_cache();
  cfg._cmd_vel_pub.store(nullptr);
  cfg.ROTATION_SCALE = 1.0;
  cfg.DISTANCE_SCALE = 1.0;
  cfg.MAX_LINEAR_SPEED.reset();
  cfg.MAX_ANGULAR_SPEED.reset();
  cfg._kf_capture_active = false;
  cfg.log.set_sink(nullptr);
  cfg.log.set_threshold(halvane_ros2_bridge::LogLevel::info);
  cfg.log.set_line_form(halvane_ros2_bridge::LineForm::timestamped);
}

ImageBytes image_of(std::vector<std::uint8_t> bytes) {
  return std::make_shared<const std::vector<std::uint8_t>>(std::move(bytes));
}

boost::json::value cached_json(const char* key) {
  // The local entry keeps what get_cache returned while its JSON is copied out.
  const auto entry = Config::shared().get_cache(key);
  return entry && entry->json() ? *entry->json() : boost::json::value();
}

ImageBytes cached_image(const char* key) {
  const auto entry = Config::shared().get_cache(key);
  return entry && entry->image() ? *entry->image() : ImageBytes();
}

}  // namespace halvane_test_support
