// The whole robot side: the ROS 2 stand-in's spin thread, the sensors and the sample
// skills plugin, driven by the test Gateway.
#include "bridge_harness.hpp"

#include "halvane_ros2_bridge/robot/ros2_node.hpp"
#include "halvane_ros2_bridge/robot/sensors.hpp"

namespace halvane_test {
namespace {

using halvane_ros2_bridge::Settings;

TestRobot sample_robot() {
  TestRobot robot;
  robot.spin_thread = halvane_ros2_bridge::ros2_node::_ros2_spin_thread;
  robot.ros2_data = halvane_ros2_bridge::sensors::get_ros2_data;
  robot.sim_data = halvane_ros2_bridge::sensors::get_sim_data;
  robot.skills = halvane_ros2_bridge::load_skills(HALVANE_SKILLS_PLUGIN);
  return robot;
}

class SampleSkills : public BridgeTest {
 protected:
  void start() {
    start_gateway();
    const TestRobot robot = sample_robot();
    ASSERT_TRUE(robot.skills.present());
    Settings settings = test_settings(gateway->base_url());
    settings.MODE = "rclpy";
    settings.INTERVAL = 0.1;
    start_bridge(settings, robot);
  }
  // Sends a command and waits for its response's data. Not a coroutine, so that the members
  // may be temporaries.
  template <class... Members>
  asio::awaitable<json::object> command(Session& s, std::string_view type, json::value id, Members&&... key_values) {
    return answered(s, members("command_type", type, "command_id", std::move(id), std::forward<Members>(key_values)...));
  }
  asio::awaitable<json::object> answered(Session& s, json::object data) {
    const json::value id = data.at("command_id");
    co_await send(s, "command", data);
    for (;;) {
      auto response = co_await next(s, "command_response", 10s);
      if (data_of(response).at("command_id") == id) co_return data_of(response);
    }
  }
};

TEST_F(SampleSkills, GoToLocationAsksTheGatewayAndAnswersWithItsResponse) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(10s);
    // No timeout given: the default applies.
    const auto response = co_await command(*s, "GO_TO_LOCATION", "go", "location", "dock");
    EXPECT_EQ(response.at("status"), "completed");
    EXPECT_EQ(response.at("response").at("status"), "ok");
    bool asked = false;
    for (const auto& m : s->received()) {
      const auto message = json::parse(m.payload).as_object();
      if (message.at("type") != "service_request") continue;
      EXPECT_EQ(data_of(message).at("service"), "get_location");
      EXPECT_EQ(data_of(message).at("location"), "dock");
      asked = true;
    }
    EXPECT_TRUE(asked);
  });
  EXPECT_TRUE(log.contains("INFO rclpy node ready"));
}

TEST_F(SampleSkills, CameraStreamSendsRealJpegFrames) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(10s);
    co_await command(*s, "CAMERA_STREAM_START", 1, "fps", 5);
    const auto frame = data_of(co_await next(*s, "frame_data", 5s));
    // Base64 of a JPEG's start-of-image marker FF D8 FF.
    EXPECT_TRUE(std::string_view(frame.at("image_base64").as_string()).starts_with("/9j/"));
    co_await command(*s, "CAMERA_STREAM_STOP", 2);
  });
}

TEST_F(SampleSkills, MoveDrivesTheSimulatedRobot) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(10s);
    const auto before = data_of(co_await next(*s, "status_update"));
    const auto moved = co_await command(*s, "MOVE", "m", "speed", 0.5, "duration", 0.5);
    EXPECT_EQ(moved.at("status"), "completed");
    const auto after = data_of(co_await next(*s, "status_update"));
    EXPECT_NE(json::serialize(before.at("position")), json::serialize(after.at("position")));
  });
}

TEST_F(SampleSkills, KeyframeCaptureUploadsBatchesAsServiceRequests) {
  start();
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(10s);
        co_await command(*s, "KEYFRAME_START", "k");
        const auto batch = co_await next(*s, "service_request", 20s);
        EXPECT_EQ(data_of(batch).at("service"), "keyframe_batch");
        EXPECT_GE(data_of(batch).at("keyframes").as_array().size(), 1u);
        co_await command(*s, "KEYFRAME_STOP", "k2");
      },
      40s);
}

// What Python's json reads is echoed back as Python would write it: a lone surrogate as its
// escape, a number beyond double's range as Infinity, one below it as 0.0.
TEST_F(SampleSkills, EchoOfALoneSurrogateAndOutOfRangeNumbersIsAnswered) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(10s);
    co_await s->send_text(R"({"type": "command", "data": {"command_type": "ECHO", "command_id": 5, "text": "\udc00", )"
                          R"("lone": "\ud800A", "big": 1E400, "tiny": 0.)" +
                          std::string(400, '0') + "1}}");
    const auto response = co_await next(*s, "command_response", 10s);
    std::string payload;
    for (const auto& m : s->received()) {
      if (m.payload.starts_with(R"({"type": "command_response")")) payload = m.payload;
    }
    EXPECT_NE(payload.find(R"("command_type": "ECHO", "command_id": 5, "text": "\udc00", "lone": "\ud800A", )"
                           R"("big": Infinity, "tiny": 0.0})"),
              std::string::npos)
        << payload;
    EXPECT_EQ(data_of(response).at("echo").at("text").as_string(), "\xed\xb0\x80");
  });
  EXPECT_FALSE(log.contains("ERROR Command execution error: "));
}

TEST_F(SampleSkills, UnknownCommandIsAnsweredWithAnError) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(10s);
    const auto response = co_await command(*s, "DANCE", 9);
    EXPECT_EQ(response.at("status"), "error");
    EXPECT_EQ(response.at("message"), "unknown command: DANCE");
  });
}

}  // namespace
}  // namespace halvane_test
