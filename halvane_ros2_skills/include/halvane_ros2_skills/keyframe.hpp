#pragma once

#include <cstddef>

#include <boost/asio/awaitable.hpp>

// Keyframe capture: while capture is on, one camera image with the robot's pose about once
// a second, uploaded to the Gateway in batches ("keyframe_batch" service requests).
// State lives in Config::_keyframes; everything runs on the event-loop thread.
namespace halvane_ros2_skills::keyframe {

// A batch is uploaded once it holds this many keyframes.
inline constexpr std::size_t batch_size = 5;

// True when capture is on and the last capture is at least a second old.
bool _should_capture_keyframe();

// Adds the current camera image and pose to the batch; nothing when no image is cached.
void _capture_keyframe();

// Uploads the batch when it is full; keyframes the Gateway accepted are counted in
// Config::_keyframes.uploaded. A failed upload drops that batch with a warning.
boost::asio::awaitable<void> _maybe_upload_keyframe_batch();

}  // namespace halvane_ros2_skills::keyframe
