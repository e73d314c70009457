#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// What a skills plugin exports. A plugin is a shared library built against
// halvane_ros2_bridge that defines these extern "C" functions; the bridge opens it with
// dlopen at start-up and resolves them with dlsym. All of them run on the bridge's
// event-loop thread and may use Config::shared() and _send_service_request.
// An export cannot itself be a coroutine (C linkage would give its parts one name): the
// asynchronous ones return the awaitable of an ordinary C++ coroutine.
namespace halvane_ros2_bridge::skills_api {

// Runs one command (the whole inbound message, which the handler may change). Returns a
// map whose members become the command response, or null/an empty map for no response.
using HandleCommand = boost::asio::awaitable<boost::json::value>(boost::json::object& message);
// Asked on every telemetry pass while Config::_kf_capture_active is true.
using ShouldCaptureKeyframe = bool();
// Captures one keyframe; must return at once.
using CaptureKeyframe = void();
// Uploads what has been captured when a batch is due.
using MaybeUploadKeyframeBatch = boost::asio::awaitable<void>();
// Optional set-up, called when the process first opens the plugin (and again after a set-up
// that threw); a throw stops start-up.
using Setup = void();

inline constexpr const char* handle_command_symbol = "halvane_skills_handle_command";
inline constexpr const char* should_capture_keyframe_symbol = "halvane_skills_should_capture_keyframe";
inline constexpr const char* capture_keyframe_symbol = "halvane_skills_capture_keyframe";
inline constexpr const char* maybe_upload_keyframe_batch_symbol = "halvane_skills_maybe_upload_keyframe_batch";
inline constexpr const char* setup_symbol = "halvane_skills_setup";

}  // namespace halvane_ros2_bridge::skills_api
