// The telemetry pass: status updates, camera frames at their cadence, keyframe hooks and
// progress lines, and the failures that end a connection.
#include "bridge_harness.hpp"

#include "halvane_ros2_bridge/wire/base64.hpp"

namespace halvane_test {
namespace {

using halvane_ros2_bridge::ImageBytes;
using halvane_ros2_bridge::Settings;
using halvane_test_support::image_of;
namespace cache_key = halvane_ros2_bridge::cache_key;

// Writes the camera's cache entries one at a time. With no `fps` the rate entry is left as it
// stands, so the first-pass test runs without setting a rate at all.
void set_camera(halvane_ros2_bridge::SharedState& cfg, bool stream, std::optional<json::value> fps, ImageBytes image) {
  cfg.set_cache(cache_key::camera_stream, json::value(stream));
  if (fps) cfg.set_cache(cache_key::camera_stream_fps, *fps);
  cfg.set_cache(cache_key::camera_frame, std::move(image));
}

// The types of what the device sent after its auth, with the tick of each status update.
struct Sent {
  std::string type;
  // Stays -1 for other messages and for a status update whose data has no tick member.
  std::int64_t tick = -1;
  json::object data;
};

// Parses all that the session has received so far, in order of arrival. The auth message is item
// 0, so the telemetry starts at item 1.
std::vector<Sent> sent_by(const Session& s) {
  std::vector<Sent> out;
  for (const auto& m : s.received()) {
    auto message = json::parse(m.payload).as_object();
    Sent item{std::string(message.at("type").as_string()), -1, data_of(message)};
    // The contains() check comes first because at() throws on a missing member, and a test may
    // supply a snapshot without a tick.
    if (item.type == "status_update" && item.data.contains("tick")) item.tick = item.data.at("tick").as_int64();
    out.push_back(std::move(item));
  }
  return out;
}

TEST_F(BridgeTest, FirstPassSendsStatusThenFrameAndLogsProgressZero) {
  // These six bytes make two full base64 groups, so there is no padding: FF D8 FF splits into 63,
  // 61, 35, 63, which is "/9j/", and 00 10 D9 into 0, 1, 3, 25, which is "ABDZ".
  set_camera(cfg(), true, std::nullopt, image_of({0xFF, 0xD8, 0xFF, 0x00, 0x10, 0xD9}));
  start_gateway();
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "frame_data");
    const auto sent = sent_by(*s);
    // A coroutine cannot contain the plain return of gtest's ASSERT macros, hence the CO_ variant.
    // It must stop the test here, since the indices below need three messages.
    CO_ASSERT_TRUE(sent.size() >= 3u);
    EXPECT_EQ(sent[0].type, "auth");
    EXPECT_EQ(sent[1].type, "status_update");
    EXPECT_EQ(sent[1].tick, 0);
    EXPECT_EQ(sent[2].type, "frame_data");
    const auto& frame = sent[2].data;
    // A Boost.JSON object iterates in insertion order, so this comparison fixes the order of the
    // members on the wire as well as their names.
    std::vector<std::string> keys;
    for (const auto& m : frame) keys.emplace_back(m.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"device_id", "image_base64", "format", "timestamp"}));
    EXPECT_EQ(frame.at("device_id"), "robot-7");
    EXPECT_EQ(frame.at("image_base64"), "/9j/ABDZ");
    EXPECT_EQ(frame.at("format"), "jpeg");
    EXPECT_TRUE(frame.at("timestamp").is_int64());
  });
  EXPECT_TRUE(log.contains("INFO Sent 0 status_updates"));
}

TEST_F(BridgeTest, StatusUpdateCarriesTheSnapshotAfterIdAndTimestamp) {
  start_gateway();
  TestRobot robot;
  robot.sim_data = [](std::int64_t) {
    return json::value(json::object{{"battery", 87.5}, {"timestamp", 5}, {"name", "caf\xc3\xa9"}});
  };
  start_bridge(robot);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "status_update");
    // The raw payload is compared, not parsed JSON, so spacing, member order and escapes all
    // count. Index 1 is the message right after the auth.
    const auto received = s->received();
    CO_ASSERT_TRUE(received.size() >= 2u);
    // A snapshot member named timestamp replaces the clock's, in second place.
    EXPECT_EQ(
        received[1].payload,
        R"({"type": "status_update", "data": {"device_id": "robot-7", "timestamp": 5, "battery": 87.5, "name": "caf\u00e9"}})");
  });
}

TEST_F(BridgeTest, FramesFollowTheCadenceInPasses) {
  // 20 passes a second, 4 frames a second: a frame on every fifth pass.
  set_camera(cfg(), true, json::value(4), image_of({1, 2, 3}));
  start_gateway();
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    // Twelve updates are ticks 0 to 11. A frame follows the status update of its own pass, so only
    // the update of tick 11 shows that the frame of tick 10 has already arrived.
    for (int i = 0; i < 12; ++i) co_await next(*s, "status_update");
    const auto sent = sent_by(*s);
    // Frames carry no tick, so each takes that of the last status update before it. A frame ahead
    // of every update would be recorded as -1.
    std::int64_t tick = -1;
    std::vector<std::int64_t> frame_ticks;
    for (const auto& item : sent) {
      if (item.type == "status_update") tick = item.tick;
      if (item.type == "frame_data") frame_ticks.push_back(tick);
    }
    CO_ASSERT_TRUE(frame_ticks.size() >= 3u);
    EXPECT_EQ(frame_ticks[0], 0);
    EXPECT_EQ(frame_ticks[1], 5);
    EXPECT_EQ(frame_ticks[2], 10);
  });
}

TEST_F(BridgeTest, NoFrameWhileTheStreamIsOffOrTheImageIsEmpty) {
  set_camera(cfg(), false, json::value(0), image_of({1, 2, 3}));  // a rate of 0 does no harm while off
  start_gateway();
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    for (int i = 0; i < 3; ++i) co_await next(*s, "status_update");
    // Switched while the connection is up: the stream is now on at a valid rate, which leaves the
    // empty image as the only reason to send no frame. Three more updates give the bridge passes
    // under the new state.
    set_camera(cfg(), true, json::value(30), image_of({}));
    for (int i = 0; i < 3; ++i) co_await next(*s, "status_update");
    for (const auto& item : sent_by(*s)) EXPECT_NE(item.type, "frame_data");
  });
  EXPECT_FALSE(log.contains("WARNING Disconnected: "));
}

TEST_F(BridgeTest, FrameRateOfZeroEndsTheConnectionAsFloatDivisionByZero) {
  set_camera(cfg(), true, json::value(0), image_of({1, 2, 3}));
  start_gateway();
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 5s));
    // The pass failed after its status update and before its increment.
    co_await next(*s, "status_update");
  });
  EXPECT_TRUE(log.contains("WARNING Disconnected: float division by zero, reconnecting in 5s..."));
  // The update of tick 0 did go out, but the progress line is written later in the pass than the
  // frame step that failed.
  EXPECT_FALSE(log.contains("INFO Sent 0 status_updates"));
}

TEST_F(BridgeTest, SnapshotThatIsNoMapEndsTheConnection) {
  start_gateway();
  TestRobot robot;
  // An array is valid JSON but has no named members to merge into the update's data, so the pass
  // fails and takes the connection with it.
  robot.sim_data = [](std::int64_t) { return json::value(json::array{1, 2}); };
  start_bridge(robot);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    EXPECT_TRUE(co_await s->wait_ended(5s));
  });
  EXPECT_TRUE(log.contains("WARNING Disconnected: sensor snapshot is not a map, reconnecting in 5s..."));
}

TEST_F(BridgeTest, ProgressLineNamesTheCounterBeforeItsIncrement) {
  start_gateway();
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    // Updates 0 to 21. The progress line follows the status update of its pass, so waiting for
    // number 21 ensures that pass 20 has finished and logged.
    for (int i = 0; i < 22; ++i) co_await next(*s, "status_update");
  });
  EXPECT_EQ(log.find("INFO Sent 0 status_updates") < log.find("INFO Sent 10 status_updates"), true);
  EXPECT_TRUE(log.contains("INFO Sent 20 status_updates"));
  // The space after the 1 matters: without it the text would also match the line for 10.
  EXPECT_FALSE(log.contains("INFO Sent 1 status_updates"));
}

TEST_F(BridgeTest, RosModesTakeTheRosSnapshotAndFallBackToSimulation) {
  start_gateway();
  TestRobot robot;
  std::atomic<int> ros2_calls{0};
  struct StillRobot : halvane_ros2_bridge::CmdVelPublisher {
    void send(double, double) override {}
  };
  // Replaces the real spin thread: it stores a publisher in the shared state and returns at once.
  // The test then expects the bridge to log that the node is ready.
  robot.spin_thread = [](std::stop_token, std::shared_ptr<halvane_ros2_bridge::SharedState> state) {
    state->cmd_vel.store(std::make_shared<StillRobot>());
  };
  // Call 0 returns a ros2 snapshot and call 1 an empty object, so the first two updates come from
  // different sources.
  robot.ros2_data = [&](const halvane_ros2_bridge::SharedState&) -> json::value {
    // Every other pass the node has nothing: the simulation fills in.
    return ros2_calls++ % 2 == 0 ? json::value(json::object{{"source", "ros2"}}) : json::value(json::object{});
  };
  robot.sim_data = [](std::int64_t tick) { return json::value(json::object{{"source", "sim"}, {"tick", tick}}); };
  Settings settings = test_settings(gateway->base_url());
  settings.MODE = "rosbridge";
  start_bridge(settings, robot);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session(10s);
    const auto a = data_of(co_await next(*s, "status_update", 10s));
    const auto b = data_of(co_await next(*s, "status_update"));
    EXPECT_EQ(a.at("source"), "ros2");
    EXPECT_EQ(b.at("source"), "sim");
    // The simulation is first asked on the second pass and still gets tick 1: it is handed the
    // pass counter, not a count of its own calls.
    EXPECT_EQ(b.at("tick"), 1);
  });
  EXPECT_TRUE(log.contains("INFO rclpy spin thread started, waiting for node..."));
  EXPECT_TRUE(log.contains("INFO rclpy node ready"));
}

struct KeyframeCalls {
  int should = 0, capture = 0, upload = 0;
};

// The hooks keep a reference to `calls`, which therefore has to outlive every use of the returned
// robot.
TestRobot keyframe_robot(KeyframeCalls& calls, bool capture_due) {
  TestRobot robot;
  robot.skills.handle_command = [](json::object&) -> asio::awaitable<json::value> { co_return json::value(); };
  robot.skills.should_capture_keyframe = [&calls, capture_due] {
    ++calls.should;
    return capture_due;
  };
  robot.skills.capture_keyframe = [&calls] { ++calls.capture; };
  robot.skills.maybe_upload_keyframe_batch = [&calls]() -> asio::awaitable<void> {
    ++calls.upload;
    co_return;
  };
  return robot;
}

TEST_F(BridgeTest, KeyframeHooksRunOnlyWhileCaptureIsActive) {
  struct Case {
    bool active, due;
    // What to expect: whether the due check is asked at all, and whether capture and upload run.
    bool should, capture_and_upload;
  };
  // Inactive with a frame due must not even ask; active but not due asks and stops there; active
  // and due runs all three hooks.
  for (const Case c : {Case{false, true, false, false}, Case{true, false, true, false}, Case{true, true, true, true}}) {
    SCOPED_TRACE(testing::Message() << "active " << c.active << " due " << c.due);
    KeyframeCalls calls;
    cfg().keyframe_capture = c.active;
    start_gateway();
    start_bridge(keyframe_robot(calls, c.due));
    run([&]() -> asio::awaitable<void> {
      auto s = co_await session();
      // The hooks run after the status update of their pass, so the third update shows that two
      // passes have been through them.
      for (int i = 0; i < 3; ++i) co_await next(*s, "status_update");
    });
    EXPECT_EQ(calls.should > 0, c.should);
    EXPECT_EQ(calls.capture > 0, c.capture_and_upload);
    // Capture and upload go in pairs, which also holds as 0 and 0 in the cases without a capture.
    EXPECT_EQ(calls.upload, calls.capture);
  }
}

TEST_F(BridgeTest, ActiveCaptureWithoutSkillsEndsTheConnection) {
  cfg().keyframe_capture = true;
  start_gateway();
  start_bridge();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    co_await next(*s, "status_update");  // the hooks come after it in the pass
    EXPECT_TRUE(co_await s->wait_ended(5s));
  });
  EXPECT_TRUE(log.contains(
      "WARNING Disconnected: skills not loaded: _should_capture_keyframe is unavailable, reconnecting in 5s..."));
}

}  // namespace
}  // namespace halvane_test
