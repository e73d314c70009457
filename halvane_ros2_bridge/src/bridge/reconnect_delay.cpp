#include "bridge/reconnect_delay.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <random>
#include <utility>

namespace halvane_ros2_bridge {

namespace {

ReconnectDelay::Random system_random() {
  auto engine = std::make_shared<std::mt19937_64>(std::random_device{}());
  return [engine] { return std::uniform_real_distribution<double>(0.0, 1.0)(*engine); };
}

}  // namespace

ReconnectDelay::ReconnectDelay(Seconds delay, Seconds max_delay, double jitter, Random random)
    : delay_(delay),
      max_delay_(std::max(delay, max_delay)),
      jitter_(std::clamp(jitter, 0.0, 1.0)),
      random_(random ? std::move(random) : system_random()) {}

ReconnectDelay::Seconds ReconnectDelay::after_failure() {
  // Doubling stops at the ceiling; the count stops well before a double could overflow.
  Seconds grown = delay_;
  for (std::uint32_t i = 0; i < failures_ && grown < max_delay_; ++i) grown *= 2;
  backed_off_ = std::min(grown, max_delay_);
  if (failures_ < 64) ++failures_;
  if (jitter_ == 0.0) return backed_off_;
  const double drawn = std::clamp(random_(), 0.0, 1.0);
  return backed_off_ * (1.0 - jitter_ + jitter_ * drawn);
}

void ReconnectDelay::connection_ended(Seconds lived) {
  if (lived >= steady_after) failures_ = 0;
}

std::string seconds_text(ReconnectDelay::Seconds seconds) {
  const double value = std::max(0.0, seconds.count());
  char text[32];
  if (value < 1.0) std::snprintf(text, sizeof text, "%.2f", std::round(value * 100) / 100);
  else std::snprintf(text, sizeof text, "%.1f", std::round(value * 10) / 10);
  std::string shown = text;
  // "5.0" is "5", "0.50" is "0.5".
  while (shown.find('.') != std::string::npos && (shown.back() == '0' || shown.back() == '.')) {
    const bool dot = shown.back() == '.';
    shown.pop_back();
    if (dot) break;
  }
  return shown;
}

}  // namespace halvane_ros2_bridge
