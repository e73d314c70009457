#include "halvane_ros2_skills/keyframe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include <boost/json/parse.hpp>

#include "sample_skills.hpp"

namespace halvane_ros2_skills::test {
namespace {

namespace json = boost::json;
using halvane_ros2_bridge::CacheValue;
using halvane_ros2_bridge::Config;
using halvane_ros2_bridge::ImageBytes;
namespace cache_key = halvane_ros2_bridge::cache_key;

class SkillsKeyframes : public SampleSkills {
 protected:
  void SetUp() override {
    SampleSkills::SetUp();
    run_command(R"({"data": {"command_type": "KEYFRAME_START"}})");
  }

  static void put_camera_and_pose() {
    // The start of a JPEG file: FF D8 FF, which is "/9j/" in Base64.
    set_cache(cache_key::camera_frame, ImageBytes(std::make_shared<const std::vector<std::uint8_t>>(
                                           std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF})));
    set_cache(cache_key::robot_status,
              json::parse(R"({"position": {"x": 1.0, "y": 2.0}, "orientation": {"yaw": 0.5},
                             "linear_velocity": 0.0, "battery": 90.0})"));
  }

  static std::vector<json::object>& batch() { return Config::shared()._keyframes.batch; }
};

TEST_F(SampleSkills, NoCaptureWhileCaptureIsOff) { EXPECT_FALSE(skills._should_capture_keyframe()); }

TEST_F(SkillsKeyframes, CapturesTheCameraImageWithThePose) {
  put_camera_and_pose();
  ASSERT_TRUE(skills._should_capture_keyframe());
  const auto before = std::chrono::system_clock::now();
  skills._capture_keyframe();
  const auto after = std::chrono::system_clock::now();

  ASSERT_EQ(batch().size(), 1u);
  const json::object& keyframe = batch().front();
  EXPECT_EQ(keyframe.at("image_base64"), "/9j/");
  EXPECT_EQ(keyframe.at("pose"), json::parse(R"({"position": {"x": 1.0, "y": 2.0}, "orientation": {"yaw": 0.5}})"));
  ASSERT_TRUE(keyframe.at("timestamp").is_int64());
  const auto ms = [](auto time) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
  };
  EXPECT_GE(keyframe.at("timestamp").as_int64(), ms(before));
  EXPECT_LE(keyframe.at("timestamp").as_int64(), ms(after));
}

TEST_F(SkillsKeyframes, NextCaptureWaitsForItsPeriod) {
  put_camera_and_pose();
  skills._capture_keyframe();
  EXPECT_FALSE(skills._should_capture_keyframe());  // a second has not passed
  // Going back in time by the period stands in for waiting it out.
  Config::shared()._keyframes.last_capture_ms -= 1000;
  EXPECT_TRUE(skills._should_capture_keyframe());
}

TEST_F(SkillsKeyframes, NothingCapturedWithoutAnImage) {
  set_cache(cache_key::robot_status, json::parse(R"({"position": {"x": 0.0, "y": 0.0}})"));
  skills._capture_keyframe();
  EXPECT_TRUE(batch().empty());
  EXPECT_TRUE(skills._should_capture_keyframe());  // still due, once an image comes

  set_cache(cache_key::camera_frame, ImageBytes(std::make_shared<const std::vector<std::uint8_t>>()));
  skills._capture_keyframe();
  EXPECT_TRUE(batch().empty());
}

TEST_F(SkillsKeyframes, PoseIsNullBeforeTheRobotReports) {
  set_cache(cache_key::camera_frame, ImageBytes(std::make_shared<const std::vector<std::uint8_t>>(1, 0x00)));
  skills._capture_keyframe();
  ASSERT_EQ(batch().size(), 1u);
  EXPECT_TRUE(batch().front().at("pose").is_null());
}

TEST_F(SkillsKeyframes, BatchWaitsUntilFull) {
  put_camera_and_pose();
  for (int i = 0; i < 4; ++i) skills._capture_keyframe();
  run_bounded(skills._maybe_upload_keyframe_batch());
  EXPECT_EQ(batch().size(), 4u);
  EXPECT_TRUE(log_lines.empty());
}

TEST_F(SkillsKeyframes, FailedUploadDropsTheBatchWithAWarning) {
  put_camera_and_pose();
  for (std::size_t i = 0; i < keyframe::batch_size; ++i) skills._capture_keyframe();
  run_bounded(skills._maybe_upload_keyframe_batch());  // no Gateway connection in this test
  EXPECT_TRUE(batch().empty());
  EXPECT_EQ(Config::shared()._keyframes.uploaded, 0);
  ASSERT_EQ(log_lines.size(), 1u);
  EXPECT_NE(log_lines[0].find("WARNING Keyframe batch upload failed: "), std::string::npos) << log_lines[0];
  EXPECT_TRUE(Config::shared()._service_futures.empty());
}

TEST_F(SkillsKeyframes, StopKeepsAPartBatchForLater) {
  put_camera_and_pose();
  skills._capture_keyframe();
  skills._capture_keyframe();
  EXPECT_EQ(run_command(R"({"data": {"command_type": "KEYFRAME_STOP"}})"),
            json::parse(R"({"status": "ok", "keyframe_capture": false, "pending": 2, "uploaded": 0})"));
  EXPECT_FALSE(skills._should_capture_keyframe());
  EXPECT_EQ(batch().size(), 2u);
}

}  // namespace
}  // namespace halvane_ros2_skills::test
