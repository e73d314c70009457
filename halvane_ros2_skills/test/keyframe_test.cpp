/*
 * Checks when camera keyframes are taken, what they hold and what becomes of a full batch, first
 * on a batch object owned by the test and then through the exports of the loaded sample plugin.
 * Input travels through the process-wide Config: a test puts an image and a robot status in its
 * cache, and the batch reads them at the moment of capture. Capture times are passed in as plain
 * milliseconds, so no test has to sleep through a capture period.
 */
#include "halvane_ros2_skills/keyframe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "sample_skills.hpp"

namespace halvane_ros2_skills::test {
namespace {

namespace json = boost::json;
using halvane_ros2_bridge::Config;
using halvane_test_support::image_of;
using keyframe::KeyframeBatch;
namespace cache_key = halvane_ros2_bridge::cache_key;

// The status carries velocity and battery as well, so that a test can tell whether the pose is cut
// down to position and orientation.
void put_camera_and_pose() {
  // The start of a JPEG file: FF D8 FF, which is "/9j/" in Base64.
  Config::shared().set_cache(cache_key::camera_frame, image_of({0xFF, 0xD8, 0xFF}));
  Config::shared().set_cache(cache_key::robot_status,
                             json::parse(R"({"position": {"x": 1.0, "y": 2.0}, "orientation": {"yaw": 0.5},
                                             "linear_velocity": 0.0, "battery": 90.0})"));
}

// Cuts down to whole milliseconds, so 1999.7 ms gives 1999. Bounds compared with a timestamp must
// therefore be inclusive: a capture can fall in the same millisecond as either of them.
std::int64_t ms_since_epoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
}

// A batch of its own for each test, on a steady clock the test gives; capture switched on.
class Keyframes : public ::testing::Test {
 protected:
  void SetUp() override {
    Config::shared()._kf_capture_active = true;
    Config::shared().log.set_sink([this](halvane_ros2_bridge::LogLevel, std::string_view line) {
      log_lines.emplace_back(line);
    });
  }
  // Takes keyframes at 0, 1, 2 and so on times the capture period. An image must be in the cache
  // beforehand, or the batch stays empty.
  void capture(std::size_t times) {
    for (std::size_t i = 0; i < times; ++i) batch.capture(static_cast<std::int64_t>(i) * keyframe::capture_period_ms);
  }

  KeyframeBatch batch;
  std::vector<std::string> log_lines;
};

// A new batch is due even at time 0 once capture is on, as the next test shows, so the refusal
// here comes from the switch and not from the period.
TEST_F(Keyframes, NoCaptureWhileCaptureIsOff) {
  Config::shared()._kf_capture_active = false;
  EXPECT_FALSE(batch.due(5000));
}

TEST_F(Keyframes, CapturesTheCameraImageWithThePose) {
  put_camera_and_pose();
  ASSERT_TRUE(batch.due(0));
  // The keyframe's timestamp is wall-clock time, unrelated to the steady time 0 passed to
  // capture(), so it can only be checked by bracketing the call.
  const auto before = std::chrono::system_clock::now();
  batch.capture(0);
  const auto after = std::chrono::system_clock::now();

  ASSERT_EQ(batch.keyframes().size(), 1u);
  const json::object& keyframe = batch.keyframes().front();
  EXPECT_EQ(keyframe.at("image_base64"), "/9j/");
  EXPECT_EQ(keyframe.at("pose"), json::parse(R"({"position": {"x": 1.0, "y": 2.0}, "orientation": {"yaw": 0.5}})"));
  ASSERT_TRUE(keyframe.at("timestamp").is_int64());
  EXPECT_GE(keyframe.at("timestamp").as_int64(), ms_since_epoch(before));
  EXPECT_LE(keyframe.at("timestamp").as_int64(), ms_since_epoch(after));
}

TEST_F(Keyframes, NextCaptureWaitsForItsPeriod) {
  put_camera_and_pose();
  batch.capture(7000);
  // One millisecond short of the period is too early; exactly one period after the last capture is
  // due again.
  EXPECT_FALSE(batch.due(7000 + keyframe::capture_period_ms - 1));
  EXPECT_TRUE(batch.due(7000 + keyframe::capture_period_ms));
}

TEST_F(Keyframes, NothingCapturedWithoutAnImage) {
  Config::shared().set_cache(cache_key::robot_status, json::parse(R"({"position": {"x": 0.0, "y": 0.0}})"));
  batch.capture(0);
  EXPECT_TRUE(batch.keyframes().empty());
  EXPECT_TRUE(batch.due(1));  // still due, once an image comes

  // An image message without any bytes counts as no image, just like a missing cache entry.
  Config::shared().set_cache(cache_key::camera_frame, image_of({}));
  batch.capture(0);
  EXPECT_TRUE(batch.keyframes().empty());
}

TEST_F(Keyframes, PoseIsNullBeforeTheRobotReports) {
  // One byte is enough to count as an image, and no robot status is cached here. The keyframe is
  // still taken, with a null pose in place of the missing one.
  Config::shared().set_cache(cache_key::camera_frame, image_of({0x00}));
  batch.capture(0);
  ASSERT_EQ(batch.keyframes().size(), 1u);
  EXPECT_TRUE(batch.keyframes().front().at("pose").is_null());
}

TEST_F(Keyframes, BatchWaitsUntilFull) {
  put_camera_and_pose();
  // One keyframe short of a full batch: the upload call must return without sending, dropping or
  // logging anything.
  capture(keyframe::batch_size - 1);
  run_bounded(batch.maybe_upload());
  EXPECT_EQ(batch.keyframes().size(), keyframe::batch_size - 1);
  EXPECT_TRUE(log_lines.empty());
}

TEST_F(Keyframes, FailedUploadDropsTheBatchWithAWarning) {
  put_camera_and_pose();
  capture(keyframe::batch_size);
  run_bounded(batch.maybe_upload());  // no bridge runs on this loop: the request fails
  // A failed batch is not kept for another try, and its keyframes do not count as uploaded.
  EXPECT_TRUE(batch.keyframes().empty());
  EXPECT_EQ(batch.uploaded(), 0);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_NE(log_lines[0].find("WARNING Keyframe batch upload failed: service request failed: "), std::string::npos)
      << log_lines[0];
}

// ---- the plugin's own batch, through its exports ---------------------------------------

TEST_F(SampleSkills, NoCaptureWhileCaptureIsOff) { EXPECT_FALSE(skills.should_capture_keyframe()); }

TEST_F(SampleSkills, StopKeepsAPartBatchForLater) {
  // Reading the number of pending keyframes also switches capture off, since the count comes from
  // the answer to KEYFRAME_STOP.
  const auto pending = [this] {
    return run_command(R"({"data": {"command_type": "KEYFRAME_STOP"}})").at("pending").as_int64();
  };
  // The plugin's batch is not created anew by this test and may already hold keyframes, so the
  // test compares with a starting count instead of zero.
  const std::int64_t before = pending();
  put_camera_and_pose();
  run_command(R"({"data": {"command_type": "KEYFRAME_START"}})");
  // Both calls add a keyframe although they come back to back: capture_keyframe does not check the
  // period itself, which is left to should_capture_keyframe.
  skills.capture_keyframe();
  skills.capture_keyframe();
  EXPECT_EQ(pending(), before + 2);
  EXPECT_FALSE(skills.should_capture_keyframe());
}

}  // namespace
}  // namespace halvane_ros2_skills::test
