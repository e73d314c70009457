#include "robot/camera_feed.hpp"

#include <exception>
#include <memory>
#include <utility>
#include <vector>

#include "halvane_ros2_bridge/robot/frame_period.hpp"
#include "robot/ros2_messages.hpp"

namespace halvane_ros2_bridge::robot {

namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;

namespace {

constexpr int raw_jpeg_quality = 80;
constexpr double default_fps = 2.0;  // the telemetry loop's when the cache has none

struct Switches {
  bool wanted = false;
  double fps = default_fps;
};

Switches read_switches(const SensorCache& cache) {
  Switches switches;
  const auto on = [&cache](const char* key) {
    const auto it = cache.find(key);
    return it != cache.end() && it->second.is_true();
  };
  switches.wanted = on(cache_key::camera_stream) || on(cache_key::keyframe_capture);
  if (const auto it = cache.find(cache_key::camera_stream_fps); it != cache.end()) {
    const boost::json::value* fps = it->second.json();
    // A rate whose period the clock cannot hold would overflow the encoding interval.
    if (fps != nullptr && fps->is_number() && usable_frame_rate(fps->to_number<double>()))
      switches.fps = fps->to_number<double>();
  }
  return switches;
}

}  // namespace

CameraFeed::CameraFeed(const dds::Participant& participant, dds::WaitSet& wait_set, std::string compressed_topic,
                       std::string raw_topic, SharedState& cfg, dds::Qos qos, dds::IncompatibleQos on_incompatible)
    : participant_(participant),
      wait_set_(wait_set),
      compressed_topic_(std::move(compressed_topic)),
      raw_topic_(std::move(raw_topic)),
      cfg_(cfg),
      qos_(qos),
      on_incompatible_(std::move(on_incompatible)),
      raw_period_(std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / default_fps))) {}

CameraFeed::~CameraFeed() { unsubscribe(); }

void CameraFeed::follow_switches() {
  const Switches switches = cfg_.read_cache(read_switches);
  raw_period_ = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / switches.fps));
  const bool subscribed = compressed_ || raw_;
  if (switches.wanted && !subscribed && !failed_) subscribe();
  if (!switches.wanted && subscribed) unsubscribe();
}

void CameraFeed::subscribe() {
  problem_.reset();  // no reader: nothing raises it now
  try {
    if (raw_topic_.empty()) {
      compressed_.emplace(
          participant_, compressed_topic_, qos_, [this](const msg::CompressedImage& image) { keep_jpeg(image); },
          on_incompatible_);
    } else {
      if (!encoder_) encoder_.emplace(raw_jpeg_quality);
      raw_.emplace(participant_, raw_topic_, qos_, on_incompatible_);
      wait_set_.attach(*raw_);
      next_raw_ = Clock::now();
    }
  } catch (const std::exception& e) {
    unsubscribe();
    failed_ = true;
    cfg_.log.error(std::string("ROS 2 camera not subscribed: ") + e.what());
  }
}

void CameraFeed::unsubscribe() {
  compressed_.reset();  // waits for a listener call in progress
  if (raw_) {
    wait_set_.detach(*raw_);
    raw_.reset();
  }
  next_raw_ = Clock::time_point::max();
  // An old picture must not be the first one of the next stream.
  cfg_.set_cache(cache_key::camera_frame, ImageBytes());
}

// On one of Cyclone's receive threads: no waiting, no throwing.
void CameraFeed::keep_jpeg(const msg::CompressedImage& image) noexcept {
  try {
    const std::string_view format = halvane_ros2_msgs::text(image.format);
    if (!is_jpeg_format(format)) {
      problem_.raise("ROS 2 camera: images on " + compressed_topic_ + " are '" + cut_for_log(format) +
                     "', not JPEG; none is sent");
      return;
    }
    const auto data = halvane_ros2_msgs::bytes(image.data);
    if (data.empty()) return;
    // The one copy out of the DDS sample; from here on the bytes are shared, not copied.
    cfg_.set_cache(cache_key::camera_frame,
                   std::make_shared<const std::vector<std::uint8_t>>(data.begin(), data.end()));
    frames_.fetch_add(1, std::memory_order_relaxed);
  } catch (const std::exception&) {
    // Out of memory: this image is lost; the next one may fare better.
  }
}

CameraFeed::Clock::time_point CameraFeed::next_encode() const noexcept {
  return raw_ ? next_raw_ : Clock::time_point::max();
}

void CameraFeed::encode_newest() {
  if (!raw_) return;
  ImageBytes jpeg;
  try {
    raw_->take([&](const msg::Image& image) { jpeg = encoder_->encode(pixels_of(image)); });
  } catch (const std::exception& e) {
    problem_.raise("ROS 2 camera: images on " + raw_topic_ + " cannot be sent: " + e.what());
  }
  // A failure waits its turn as well: a camera that sends only bad images costs no more.
  next_raw_ = Clock::now() + raw_period_;
  if (jpeg) {
    cfg_.set_cache(cache_key::camera_frame, std::move(jpeg));
    frames_.fetch_add(1, std::memory_order_relaxed);
  }
}

std::size_t CameraFeed::matched_writers() const {
  if (compressed_) return compressed_->matched_writers();
  if (raw_) return raw_->matched_writers();
  return 0;
}

void CameraFeed::report_problems() { problem_.log_if_raised(cfg_.log); }

std::int32_t CameraFeed::reader_handle() const noexcept {
  if (compressed_) return compressed_->handle();
  if (raw_) return raw_->handle();
  return 0;
}

}  // namespace halvane_ros2_bridge::robot
