// The whole robot side: the ROS 2 node, the sensors and the sample skills plugin, driven by
// the test Gateway; halvane-robot-sim over DDS where a case needs the robot, each case on a
// DDS domain of its own.
#include "bridge_harness.hpp"

#include <dds/dds.h>

#include "halvane_robot_sim_test/robot_sim_process.hpp"
#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_msgs/messages.hpp"

namespace halvane_test {
namespace {

using halvane_robot_sim::test::RobotSimProcess;
using halvane_ros2_bridge::Settings;

// Says whether a case needs the robot's process; commands that concern only the Gateway and the
// plugin run without it.
enum class Robot { absent, present };

// The number given to start() must differ from case to case: 0 to 5 are used with this fixture,
// and the plugin case at the end takes 6. Robot and bridge both add it to TEST_DOMAIN_BASE, which
// is how the two find each other.
class SampleSkills : public BridgeTest {
 protected:
  // The bridge as the process builds it (mode rclpy, node on domain `n`, the sample plugin).
  void start(std::uint32_t n, Robot robot) {
    if (robot == Robot::present) {
      robot_ = RobotSimProcess::on_domain(TEST_DOMAIN_BASE + n, {"--width", "320", "--height", "240"});
    }
    // The Gateway has to run before the settings are made, because they take its base URL.
    start_gateway();
    Settings settings = test_settings(gateway->base_url());
    settings.MODE = "rclpy";
    settings.INTERVAL = 0.1;
    settings.ROS_DOMAIN_ID = TEST_DOMAIN_BASE + n;
    settings.SKILLS_LIBRARY = HALVANE_SKILLS_PLUGIN;
    start_bridge(make_bridge(settings));
  }
  // The next status update from the robot rather than the simulation.
  asio::awaitable<json::object> robot_status(Session& s) {
    // An update with a "simulated" key is skipped whatever the key's value. The 30 s apply to each
    // update, not to the loop as a whole.
    for (;;) {
      json::object status = data_of(co_await next(s, "status_update", 30s));
      if (!status.contains("simulated")) co_return status;
    }
  }

  // Stays null when the case runs without a robot. As a member it keeps the process object alive
  // after start() returns, until the fixture is destroyed.
  std::unique_ptr<RobotSimProcess> robot_;
};

TEST_F(SampleSkills, GoToLocationAsksTheGatewayAndAnswersWithItsResponse) {
  start(0, Robot::absent);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(10s);
    // No timeout given: the default applies.
    const auto response = co_await command(*s, "GO_TO_LOCATION", "go", "location", "dock");
    EXPECT_EQ(response.at("status"), "completed");
    EXPECT_EQ(response.at("response").at("status"), "ok");
    bool asked = false;
    // The request went out while command() was still waiting for its response, so it is looked up
    // among the messages received so far.
    for (const auto& m : s->received()) {
      const auto message = json::parse(m.payload).as_object();
      if (message.at("type") != "service_request") continue;
      EXPECT_EQ(data_of(message).at("service"), "get_location");
      EXPECT_EQ(data_of(message).at("location"), "dock");
      asked = true;
    }
    // Without this check the loop would also pass if no service request had been received.
    EXPECT_TRUE(asked);
  });
  EXPECT_TRUE(log.contains("INFO rclpy node ready"));
}

TEST_F(SampleSkills, CameraStreamSendsRealJpegFrames) {
  start(1, Robot::present);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(10s);
    co_await command(*s, "CAMERA_STREAM_START", 1, "fps", 5);
    // Three bytes make exactly four Base64 characters, so the prefix can be compared without
    // decoding: FF D8 FF splits into the 6-bit values 63, 61, 35 and 63, which are "/", "9", "j"
    // and "/".
    const auto frame = data_of(co_await next(*s, "frame_data", 30s));
    // Base64 of a JPEG's start-of-image marker FF D8 FF.
    EXPECT_TRUE(std::string_view(frame.at("image_base64").as_string()).starts_with("/9j/"));
    co_await command(*s, "CAMERA_STREAM_STOP", 2);
  });
}

TEST_F(SampleSkills, MoveDrivesTheRobot) {
  start(2, Robot::present);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(10s);
    // Taken before the command as the position to compare with. It also makes sure that the
    // robot's own data is arriving before the robot is told to move.
    const auto before = co_await robot_status(*s);
    const auto moved = co_await command(*s, "MOVE", "m", "speed", 0.5, "duration", 0.5);
    EXPECT_EQ(moved.at("status"), "completed");
    const auto after = co_await robot_status(*s);
    // Any change of position passes; the distance is not checked.
    EXPECT_NE(json::serialize(before.at("position")), json::serialize(after.at("position")));
  });
}

TEST_F(SampleSkills, KeyframeCaptureUploadsBatchesAsServiceRequests) {
  start(3, Robot::present);
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(10s);
        co_await command(*s, "KEYFRAME_START", "k");
        // The keyframes arrive in a service request from the robot side, not in the response to
        // KEYFRAME_START.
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
  start(4, Robot::absent);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(10s);
    // Sent as raw text, so the Gateway side does not change these values on the way. 1E400 exceeds
    // the largest double, about 1.8e308. The tiny number has 400 zeros before its 1, which is
    // 1e-401 and far below the smallest double, about 4.9e-324.
    co_await s->send_text(R"({"type": "command", "data": {"command_type": "ECHO", "command_id": 5, "text": "\udc00", )"
                          R"("lone": "\ud800A", "big": 1E400, "tiny": 0.)" +
                          std::string(400, '0') + "1}}");
    const auto response = co_await next(*s, "command_response", 10s);
    std::string payload;
    // The payload is compared as text, because parsing it would hide how the numbers and escapes
    // were written. If several responses were received, the last one is kept.
    for (const auto& m : s->received()) {
      if (m.payload.starts_with(R"({"type": "command_response")")) payload = m.payload;
    }
    EXPECT_NE(payload.find(R"("command_type": "ECHO", "command_id": 5, "text": "\udc00", "lone": "\ud800A", )"
                           R"("big": Infinity, "tiny": 0.0})"),
              std::string::npos)
        << payload;
    // Once parsed, U+DC00 is held in the three-byte pattern of UTF-8: its bits 1101 110000 000000
    // give ED B0 80.
    EXPECT_EQ(data_of(response).at("echo").at("text").as_string(), "\xed\xb0\x80");
  });
  EXPECT_FALSE(log.contains("ERROR Command execution error: "));
}

TEST_F(SampleSkills, UnknownCommandIsAnsweredWithAnError) {
  start(5, Robot::absent);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(10s);
    const auto response = co_await command(*s, "DANCE", 9);
    EXPECT_EQ(response.at("status"), "error");
    // The answer names the command, so the sender learns which type was not known.
    EXPECT_EQ(response.at("message"), "unknown command: DANCE");
  });
}

// The node's participant reaches a plugin, which makes a topic and a writer of its own on it:
// the way to what the bridge does not know.
TEST_F(BridgeTest, APluginMakesATopicAndAWriterOfItsOwnOnTheNodesParticipant) {
  namespace skills = halvane_ros2_bridge::skills;
  start_gateway();
  Settings settings = test_settings(gateway->base_url());
  settings.MODE = "rclpy";
  settings.INTERVAL = 0.1;
  settings.ROS_DOMAIN_ID = TEST_DOMAIN_BASE + 6;
  // Built by hand here, so that its skills can be exchanged before the bridge is made from it.
  auto robot_side = std::make_shared<halvane_ros2_bridge::Collaborators>(
      *halvane_ros2_bridge::Collaborators::bind("", halvane_ros2_bridge::node_options(settings), *logger));
  // The plugin is given its host only when it is created, after both lambdas exist. They share
  // this slot: created fills it and handle_command reads it later.
  auto host = std::make_shared<skills::Host*>(nullptr);
  TestSkills plugin;
  plugin.types = {"DDS"};
  plugin.created = [host](skills::Host& given) { *host = &given; };
  plugin.handle_command = [host](json::object&) -> asio::awaitable<json::value> {
    const auto participant = (*host)->dds_participant();
    if (!participant) co_return json::object{{"status", "error"}, {"message", "no participant"}};
    dds_domainid_t domain = 0;
    // The domain is asked from DDS itself, so the test can compare it with the one the participant
    // object announces.
    const dds_return_t got = dds_get_domainid(participant->entity, &domain);
    // Create calls return a positive handle or a negative error code, hence the checks for > 0
    // below. The "rt/" in front is what ROS 2 puts before its topic names on DDS.
    const dds_entity_t topic = dds_create_topic(
        participant->entity, &halvane_ros2_msgs::MessageType<halvane_ros2_msgs::msg::Twist>::descriptor(),
        "rt/plugin_velocity", nullptr, nullptr);
    // If the topic failed, its error code becomes the writer's, and the answer then reports false.
    const dds_entity_t writer = topic > 0 ? dds_create_writer(participant->entity, topic, nullptr, nullptr) : topic;
    // The writer goes before the topic it uses. The participant is not deleted, as it belongs to
    // the node.
    if (writer > 0) dds_delete(writer);
    if (topic > 0) dds_delete(topic);
    // A failed query is reported as domain -1, so it shows in the comparison below.
    co_return json::object{{"status", "ok"},
                           {"domain", got == DDS_RETCODE_OK ? std::int64_t(domain) : std::int64_t(-1)},
                           {"announced_domain", participant->domain_id},
                           {"writer", writer > 0}};
  };
  // The test's plugin takes the place of whatever skills were bound before.
  robot_side->skills = {plugin.plugin()};
  start_bridge(make_bridge(settings, robot_side));
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(30s);
    EXPECT_TRUE(log.contains("INFO rclpy node ready"));
    const json::object answer = co_await command(*s, "DDS", 1);
    EXPECT_EQ(answer.at("domain"), TEST_DOMAIN_BASE + 6) << answer;
    EXPECT_EQ(answer.at("announced_domain"), TEST_DOMAIN_BASE + 6);
    EXPECT_EQ(answer.at("writer"), true);
  });
}

}  // namespace
}  // namespace halvane_test
