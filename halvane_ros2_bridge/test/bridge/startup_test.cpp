// Start-up: construction, settings, the node wait in the ROS 2 modes, and the executable's
// own contract (exit codes, --help, a clean stop on SIGTERM).
#include "bridge_harness.hpp"
#include "halvane_test_support/fifo.hpp"
#include "halvane_test_support/run_bounded.hpp"
#include "halvane_test_support/scoped_environment.hpp"
#include "halvane_test_support/threads.hpp"
#include "halvane_test_support/throwaway_ca.hpp"

#include "halvane_ros2_bridge/bridge/collaborators.hpp"
#include "halvane_ros2_bridge/robot/ros2_node.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <utility>
#include <vector>

extern char** environ;

namespace halvane_test {
namespace {

using halvane_ros2_bridge::BridgeParts;
using halvane_ros2_bridge::CmdVelPublisher;
using halvane_ros2_bridge::DeviceBridge;
using halvane_ros2_bridge::Settings;
using halvane_ros2_bridge::SharedState;
using halvane_test_support::ScopedEnvironment;

// A publisher that drops the speeds. Its mere presence in cfg().cmd_vel is what the start-up takes
// as a node that is ready.
struct StillRobot : CmdVelPublisher {
  void send(double, double) override {}
};

TEST(DeviceBridgeConstruction, KeepsItsTextsAsGivenAndDefaultsToRclpy) {
  // The space in the id and the slash at the end of the URL must survive: this constructor neither
  // checks nor tidies its texts, whereas Settings::from_lookup refuses an id such as "robot 1".
  const DeviceBridge bridge("dev 1", "ws://gw.example:9/", "k", "rclpy", TestRobot{}.collaborators());
  EXPECT_EQ(bridge.device_id, "dev 1");
  EXPECT_EQ(bridge.gateway_url, "ws://gw.example:9/");
  const DeviceBridge defaulted("d", "ws://gw.example", "k");
  EXPECT_EQ(defaulted.mode, "rclpy");
}

TEST(DeviceBridgeConstruction, FromEnvTakesTheSettings) {
  const ScopedEnvironment env({{"DEVICE_ID", "env-robot"},
                               {"GATEWAY_URL", "wss://gw.example/base"},
                               {"API_KEY", "k"},
                               {"MODE", "sim"},
                               {"INTERVAL", "0.25"},
                               {"SKILLS_LIBRARY", "/nonexistent/skills.so"}});
  // The plugin path names no file, yet construction must succeed: a plugin that cannot be opened
  // may not keep the bridge from being built.
  const DeviceBridge bridge = DeviceBridge::from_env();
  EXPECT_EQ(bridge.device_id, "env-robot");
  EXPECT_EQ(bridge.gateway_url, "wss://gw.example/base");
  EXPECT_EQ(bridge.mode, "sim");
  EXPECT_DOUBLE_EQ(bridge.settings().INTERVAL, 0.25);
}

TEST_F(BridgeTest, BridgeBuiltFromExplicitValuesNeedsNoEnvironment) {
  start_gateway();
  start_bridge(std::make_unique<DeviceBridge>("explicit-robot", gateway->base_url(), "k", "sim",
                                              BridgeParts{logger, shared_state, TestRobot{}.collaborators()}));
  // 0.5 is the built-in default. The constructor does read optional settings from the environment,
  // so this holds only while INTERVAL is not set where the tests run.
  EXPECT_DOUBLE_EQ(bridge->settings().INTERVAL, 0.5);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    EXPECT_EQ(s->device_id(), "explicit-robot");
    co_await next(*s, "status_update");
  });
}

TEST_F(BridgeTest, ExplicitValuesStandAsGivenAndOnlyTheOptionalSettingsComeFromTheEnvironment) {
  // The four values that are also passed explicitly differ from the arguments below. The URL here
  // leads to a port without a gateway, so a session can come about only if the explicit URL won.
  const ScopedEnvironment env({{"DEVICE_ID", "env-robot"},
                               {"GATEWAY_URL", "ws://127.0.0.1:1"},
                               {"API_KEY", "env-key"},
                               {"MODE", "rclpy"},
                               {"INTERVAL", "0.05"}});
  start_gateway();
  start_bridge(std::make_unique<DeviceBridge>("explicit-robot", gateway->base_url(), "explicit-key", "sim",
                                              BridgeParts{logger, shared_state, TestRobot{}.collaborators()}));
  EXPECT_EQ(bridge->settings().DEVICE_ID, "explicit-robot");
  EXPECT_EQ(bridge->settings().MODE, "sim");
  // INTERVAL has no constructor argument, so here the environment counts: 0.05 instead of the
  // default 0.5.
  EXPECT_DOUBLE_EQ(bridge->settings().INTERVAL, 0.05);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    EXPECT_EQ(s->device_id(), "explicit-robot");
    // The auth message is the first on a new connection. It is read straight from the session,
    // because it has to show which of the two keys was sent.
    const auto auth = co_await s->next_message(5s);
    CO_ASSERT_TRUE(auth);
    EXPECT_EQ(auth->payload, R"({"type": "auth", "data": {"api_key": "explicit-key"}})");
  });
}

// The letters of a key too short to mask would be masked in every word: one warning at the
// start says so instead (never showing the key), and the lines stand as they are.
TEST_F(BridgeTest, AKeyTooShortToMaskIsWarnedOfOnceAndLeavesTheLinesAlone) {
  start_gateway();
  Settings settings = test_settings(gateway->base_url());
  settings.API_KEY = "k";
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session();
    // The word "kitchen" holds the one-letter key "k" at its start and again in "kitchen_status",
    // so any masking would change the line that is waited for.
    co_await send_message(*s, "kitchen_status", "location", "kitchen");
    EXPECT_TRUE(
        co_await log.wait_for(R"(INFO WS RECV: {"type": "kitchen_status", "data": {"location": "kitchen"}})", 5s));
  });
  EXPECT_EQ(log.count("WARNING API_KEY is too short to be masked in logs (under 8 characters)"), 1u);
  // find() gives the position of the first matching line, so the comparison demands that the
  // warning stands before the first connection is reported.
  EXPECT_LT(log.find("WARNING API_KEY is too short"), log.find("INFO Connected to ")) << "at the start";
}

TEST_F(BridgeTest, AnUnusableExplicitUrlShowsAsAFailedConnection) {
  // Construction stores the text unchecked; connecting fails, and is retried.
  start_bridge(std::make_unique<DeviceBridge>("d", "http://127.0.0.1:1", "k", "sim",
                                              BridgeParts{logger, shared_state, TestRobot{}.collaborators()}));
  // The scheme http is refused only when the bridge tries to connect, so the fault appears as an
  // ordinary disconnection with its reason, and run-time code must cope with it.
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: invalid URL: ", 5s));
  });
}

TEST(Settings, BadOrMissingValuesNameTheSetting) {
  // The smallest set that is accepted: these three settings have no default. Each case below
  // starts from it, so exactly the changed setting can be at fault.
  const std::map<std::string, std::string> good{
      {"DEVICE_ID", "d"}, {"GATEWAY_URL", "ws://127.0.0.1:1"}, {"API_KEY", "secret"}};
  // Each case pairs the changed settings with a text that the error must contain, usually the
  // setting's name. A value may be bad only beside another: RECONNECT_MAX_DELAY "4" fails because
  // the default RECONNECT_DELAY is 5, and 9.5 fails beside a delay of 10.
  const std::pair<std::map<std::string, std::string>, const char*> cases[] = {
      {{{"DEVICE_ID", ""}}, "DEVICE_ID"},
      {{{"API_KEY", ""}}, "API_KEY"},
      {{{"GATEWAY_URL", "http://127.0.0.1"}}, "GATEWAY_URL"},
      {{{"GATEWAY_URL", "ws://"}}, "GATEWAY_URL"},
      {{{"INTERVAL", "fast"}}, "INTERVAL"},
      {{{"INTERVAL", "-1"}}, "INTERVAL"},
      // A pass rate the loop cannot keep (0 spins it), or a pause that is a typo.
      {{{"INTERVAL", "0"}}, "INTERVAL"},
      {{{"INTERVAL", "0.0009"}}, "INTERVAL"},
      {{{"INTERVAL", "3600.5"}}, "INTERVAL"},
      {{{"INTERVAL", "1e-320"}}, "INTERVAL"},
      // The device id stands unescaped in the endpoint's path: nothing that ends it, and no
      // segment that a server would resolve to another path.
      {{{"DEVICE_ID", "robot 1"}}, "DEVICE_ID"},
      {{{"DEVICE_ID", "robot#1"}}, "DEVICE_ID"},
      {{{"DEVICE_ID", "robot?x=1"}}, "DEVICE_ID"},
      {{{"DEVICE_ID", "robot\x01"}}, "DEVICE_ID"},
      {{{"DEVICE_ID", "."}}, "DEVICE_ID"},
      {{{"DEVICE_ID", ".."}}, "DEVICE_ID"},
      {{{"DEVICE_ID", "site-a/../robot-1"}}, "DEVICE_ID"},
      // It goes out in every status update as JSON text.
      {{{"DEVICE_ID", "caf\xe9"}}, "DEVICE_ID"},
      // So does the key, in the auth message (its value is never shown: "secret" is checked below).
      {{{"API_KEY", "secret\xff"}}, "API_KEY"},
      // A pause that would hammer the Gateway, a ceiling below the pause, a share beyond all.
      {{{"RECONNECT_DELAY", "0"}}, "RECONNECT_DELAY"},
      {{{"RECONNECT_DELAY", "0.09"}}, "RECONNECT_DELAY"},
      {{{"RECONNECT_DELAY", "5s"}}, "RECONNECT_DELAY"},
      {{{"RECONNECT_MAX_DELAY", "3600.5"}}, "RECONNECT_MAX_DELAY"},
      {{{"RECONNECT_MAX_DELAY", "4"}}, "RECONNECT_MAX_DELAY: must not be less than RECONNECT_DELAY"},
      {{{"RECONNECT_DELAY", "10"}, {"RECONNECT_MAX_DELAY", "9.5"}}, "RECONNECT_MAX_DELAY"},
      {{{"RECONNECT_JITTER", "1.01"}}, "RECONNECT_JITTER"},
      {{{"RECONNECT_JITTER", "-0.1"}}, "RECONNECT_JITTER"},
      {{{"RECONNECT_JITTER", "half"}}, "RECONNECT_JITTER"},
      {{{"MAX_CONTEXT_BYTES", "0"}}, "MAX_CONTEXT_BYTES"},
      {{{"MAX_CONTEXT_BYTES", "64k"}}, "MAX_CONTEXT_BYTES"},
      {{{"MAX_BACKGROUND_COMMANDS", "-1"}}, "MAX_BACKGROUND_COMMANDS"},
      {{{"MAX_OUTBOUND_BYTES", "4MB"}}, "MAX_OUTBOUND_BYTES"},
      {{{"MAX_PENDING_SERVICE_REQUESTS", "99999999999999999999999"}}, "MAX_PENDING_SERVICE_REQUESTS"},
      {{{"ROTATION_SCALE", "1.1x"}}, "ROTATION_SCALE"},
      {{{"DISTANCE_SCALE", "nan"}}, "DISTANCE_SCALE"},
      {{{"PERMESSAGE_DEFLATE", "maybe"}}, "PERMESSAGE_DEFLATE"},
      {{{"GATEWAY_CA_FILE", "/nonexistent/ca.pem"}}, "GATEWAY_CA_FILE"},
      {{{"ROS_DOMAIN_ID", "233"}}, "ROS_DOMAIN_ID"},
      {{{"ROS_DOMAIN_ID", "seven"}}, "ROS_DOMAIN_ID"},
      {{{"ODOM_TOPIC", "odom data"}}, "ODOM_TOPIC"},
      {{{"BATTERY_TOPIC", "/battery/"}}, "BATTERY_TOPIC"},
      {{{"CAMERA_TOPIC", "~/image"}}, "CAMERA_TOPIC"},
      {{{"CAMERA_RAW_TOPIC", "/camera//image"}}, "CAMERA_RAW_TOPIC"},
      {{{"CMD_VEL_TOPIC", "/2cmd_vel"}}, "CMD_VEL_TOPIC"},
      {{{"LOG_LEVEL", "LOUD"}}, "LOG_LEVEL"},
      {{{"MAX_CAMERA_BYTES", "65535"}}, "MAX_CAMERA_BYTES"},
      {{{"MAX_CAMERA_BYTES", "2147483648"}}, "MAX_CAMERA_BYTES"},
      {{{"MAX_CAMERA_BYTES", "8MiB"}}, "MAX_CAMERA_BYTES"},
      {{{"MAX_LINEAR_SPEED", "0"}}, "MAX_LINEAR_SPEED"},
      {{{"MAX_LINEAR_SPEED", "-0.5"}}, "MAX_LINEAR_SPEED"},
      {{{"MAX_LINEAR_SPEED", "inf"}}, "MAX_LINEAR_SPEED"},
      {{{"MAX_ANGULAR_SPEED", "fast"}}, "MAX_ANGULAR_SPEED"},
      {{{"MAX_ANGULAR_SPEED", "nan"}}, "MAX_ANGULAR_SPEED"},
      {{{"ROS_LOCALHOST_ONLY", "yes"}}, "ROS_LOCALHOST_ONLY"},
      {{{"ROS_AUTOMATIC_DISCOVERY_RANGE", "localhost"}}, "ROS_AUTOMATIC_DISCOVERY_RANGE"},
      {{{"ROS_AUTOMATIC_DISCOVERY_RANGE", "LAN"}}, "ROS_AUTOMATIC_DISCOVERY_RANGE"},
      // A peer goes into Cyclone's XML.
      {{{"ROS_STATIC_PEERS", "10.0.0.2;a\"/><Peer address=\"b"}}, "ROS_STATIC_PEERS"},
      {{{"ROS_STATIC_PEERS", "robot one"}}, "ROS_STATIC_PEERS"},
      {{{"ROS_NODE_NAME", "halvane-bridge"}}, "ROS_NODE_NAME"},
      {{{"ROS_NODE_NAME", "1bridge"}}, "ROS_NODE_NAME"},
      {{{"ROS_NAMESPACE", "/robot1/"}}, "ROS_NAMESPACE"},
      {{{"ROS_DISTRO", "noetic"}}, "ROS_DISTRO"},
      {{{"CMD_VEL_STAMPED", "stamped"}}, "CMD_VEL_STAMPED"},
      {{{"CMD_VEL_FRAME_ID", "base\xff"}}, "CMD_VEL_FRAME_ID"},
      {{{"ODOM_QOS", "reliable"}}, "ODOM_QOS"},
      {{{"BATTERY_QOS", "reliable,volatile,0"}}, "BATTERY_QOS"},
      {{{"CAMERA_QOS", "best_effort,durable,1"}}, "CAMERA_QOS"},
      {{{"CMD_VEL_QOS", "sometimes,volatile,10"}}, "CMD_VEL_QOS"},
  };
  for (const auto& [change, name] : cases) {
    auto values = good;
    // Assignment replaces a value of the base set, which insert() would not do; cases such as an
    // empty DEVICE_ID depend on that.
    for (const auto& [k, v] : change) values[k] = v;
    try {
      Settings::from_lookup([&](const char* key) -> std::optional<std::string> {
        auto it = values.find(key);
        // An absent setting is reported as nullopt, not as empty text, so that from_lookup can
        // apply its default.
        if (it == values.end()) return std::nullopt;
        return it->second;
      });
      ADD_FAILURE() << "accepted a bad " << name;
    } catch (const halvane_ros2_bridge::SettingError& e) {
      // The thrown text is searched rather than compared in full, so the wording may change as
      // long as it names the setting.
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
      // The base key is "secret" and one bad key begins with it, so this catches a message that
      // quotes the key, whichever setting was refused.
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
  // Only the three required settings are given here, so the checks that follow pin the defaults. A
  // changed default has to be changed here as well.
  const Settings s = Settings::from_lookup([&](const char* key) -> std::optional<std::string> {
    auto it = good.find(key);
    if (it == good.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(s.MODE, "rclpy");
  EXPECT_DOUBLE_EQ(s.INTERVAL, 0.5);
  EXPECT_EQ(s.RECONNECT_DELAY, 5.0);
  // An unset ceiling stays empty rather than taking a number; the same goes for the two speed
  // limits below.
  EXPECT_FALSE(s.RECONNECT_MAX_DELAY);
  EXPECT_EQ(s.RECONNECT_JITTER, 0.0);
  EXPECT_EQ(s.api_key_source, "API_KEY");
  EXPECT_FALSE(s.PERMESSAGE_DEFLATE);
  EXPECT_EQ(s.ROS_DOMAIN_ID, 0u);
  EXPECT_EQ(s.ODOM_TOPIC, "/odom");
  EXPECT_EQ(s.CAMERA_TOPIC, "/camera/image_raw/compressed");
  EXPECT_EQ(s.CAMERA_RAW_TOPIC, "");
  EXPECT_EQ(s.CMD_VEL_TOPIC, "/cmd_vel");
  EXPECT_EQ(s.LOG_LEVEL, halvane_ros2_bridge::LogLevel::info);
  EXPECT_EQ(s.MAX_CONTEXT_BYTES, 1048576u);
  EXPECT_EQ(s.MAX_BACKGROUND_COMMANDS, 1000u);
  EXPECT_EQ(s.MAX_OUTBOUND_BYTES, 4194304u);
  EXPECT_EQ(s.MAX_PENDING_SERVICE_REQUESTS, 1000u);
  EXPECT_EQ(s.MAX_CAMERA_BYTES, 8388608u);
  EXPECT_FALSE(s.MAX_LINEAR_SPEED);
  EXPECT_FALSE(s.MAX_ANGULAR_SPEED);
  EXPECT_FALSE(s.ROS_LOCALHOST_ONLY);
  EXPECT_EQ(s.ROS_AUTOMATIC_DISCOVERY_RANGE, "LOCALHOST");
  EXPECT_TRUE(s.ROS_STATIC_PEERS.empty());
  EXPECT_EQ(s.ROS_NODE_NAME, "halvane_bridge");
  EXPECT_EQ(s.ROS_NAMESPACE, "/");
  EXPECT_EQ(s.ROS_DISTRO, "jazzy");
  EXPECT_FALSE(s.CMD_VEL_STAMPED);
  EXPECT_EQ(s.CMD_VEL_FRAME_ID, "base_link");
  EXPECT_EQ(s.ODOM_QOS, "best_effort,volatile,1");
  EXPECT_EQ(s.BATTERY_QOS, "best_effort,volatile,1");
  EXPECT_EQ(s.CAMERA_QOS, "best_effort,volatile,1");
  EXPECT_EQ(s.CMD_VEL_QOS, "reliable,volatile,10");
  // The counterpart of the refused cases: values that lie exactly on a limit must pass. INTERVAL
  // takes 0.001 where 0.0009 was refused, and RECONNECT_DELAY takes 0.1 where 0.09 was refused.
  auto edges = good;
  edges["INTERVAL"] = "0.001";
  edges["RECONNECT_DELAY"] = "0.1";
  // Equal to RECONNECT_DELAY, and accepted: the rule is only that the ceiling must not be less
  // than the delay.
  edges["RECONNECT_MAX_DELAY"] = "0.1";
  edges["RECONNECT_JITTER"] = "1";
  // Characters that may stand in a path are kept as they are, including a slash between segments
  // and a percent sign that starts no valid escape. The last two bytes are one UTF-8 character,
  // whereas the lone byte \xe9 among the refused cases is not valid UTF-8.
  edges["DEVICE_ID"] = "site-a/robot-1.a_b~c:d@e%41!$&'()*+,;=%zz\xc3\xa9";
  edges["MAX_CONTEXT_BYTES"] = "1";
  edges["MAX_CAMERA_BYTES"] = "65536";
  edges["MAX_LINEAR_SPEED"] = "0.25";
  edges["MAX_ANGULAR_SPEED"] = "1e-3";
  const auto edge_settings = Settings::from_lookup([&](const char* key) -> std::optional<std::string> {
    auto it = edges.find(key);
    if (it == edges.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_DOUBLE_EQ(edge_settings.INTERVAL, 0.001);
  EXPECT_EQ(edge_settings.RECONNECT_DELAY, 0.1);
  EXPECT_EQ(edge_settings.RECONNECT_MAX_DELAY, 0.1);
  EXPECT_EQ(edge_settings.RECONNECT_JITTER, 1.0);
  // The id must come back byte for byte, with nothing escaped or decoded on the way.
  EXPECT_EQ(edge_settings.DEVICE_ID, edges["DEVICE_ID"]);
  EXPECT_EQ(edge_settings.MAX_CONTEXT_BYTES, 1u);
  EXPECT_EQ(edge_settings.MAX_CAMERA_BYTES, 65536u);
  EXPECT_EQ(edge_settings.MAX_LINEAR_SPEED, 0.25);
  EXPECT_EQ(edge_settings.MAX_ANGULAR_SPEED, 1e-3);
  // The upper limit of the camera size: 2147483647 passes, while 2147483648 was refused above. The
  // lookup reads the changed map anew, so the other edge values apply here too.
  edges["MAX_CAMERA_BYTES"] = "2147483647";
  EXPECT_EQ(Settings::from_lookup([&](const char* key) -> std::optional<std::string> {
              auto it = edges.find(key);
              if (it == edges.end()) return std::nullopt;
              return it->second;
            }).MAX_CAMERA_BYTES,
            2147483647u);
  // The upper limit of the interval: 3600 seconds pass, while 3600.5 was refused.
  edges["INTERVAL"] = "3600";
  EXPECT_DOUBLE_EQ(Settings::from_lookup([&](const char* key) -> std::optional<std::string> {
                     auto it = edges.find(key);
                     if (it == edges.end()) return std::nullopt;
                     return it->second;
                   }).INTERVAL,
                   3600.0);
  auto quiet = good;
  // The level is given in lower case and must still be recognised, although the error message
  // lists the names in capitals.
  quiet["LOG_LEVEL"] = "warning";
  EXPECT_EQ(Settings::from_lookup([&](const char* key) -> std::optional<std::string> {
              auto it = quiet.find(key);
              if (it == quiet.end()) return std::nullopt;
              return it->second;
            }).LOG_LEVEL,
            halvane_ros2_bridge::LogLevel::warning);
}

TEST(Settings, TheRos2SideTakesItsDomainAndTopics) {
  const std::map<std::string, std::string> values{
      {"ROS_DOMAIN_ID", "42"},         {"ODOM_TOPIC", "/base/odom"},         {"BATTERY_TOPIC", "battery"},
      {"CAMERA_TOPIC", "/front/jpeg"}, {"CAMERA_RAW_TOPIC", "/front/image"}, {"CMD_VEL_TOPIC", "/base/cmd_vel"}};
  // Nothing here supplies the device id, URL or key. optional_from_lookup accepts that, whereas
  // from_lookup would report each of them as missing.
  const Settings s = Settings::optional_from_lookup([&](const char* key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
  EXPECT_EQ(s.ROS_DOMAIN_ID, 42u);
  EXPECT_EQ(s.ODOM_TOPIC, "/base/odom");
  // A relative topic stays as given in the settings. It is resolved only in node_options, which
  // knows the namespace.
  EXPECT_EQ(s.BATTERY_TOPIC, "battery");
  EXPECT_EQ(s.CAMERA_TOPIC, "/front/jpeg");
  EXPECT_EQ(s.CAMERA_RAW_TOPIC, "/front/image");
  EXPECT_EQ(s.CMD_VEL_TOPIC, "/base/cmd_vel");
}

// Every bad ROS 2 setting at once, each named: a person fixes them in one go.
TEST(Settings, BadRos2SettingsAreRefusedTogether) {
  try {
    // ODOM_QOS is bad here because it has only two of its three parts, reliability, durability and
    // depth; a full value looks like "reliable,volatile,10".
    Settings::optional_from_lookup([](const char* key) -> std::optional<std::string> {
      const std::map<std::string, std::string> values{
          {"ROS_AUTOMATIC_DISCOVERY_RANGE", "WIDE"}, {"ROS_STATIC_PEERS", "a b"}, {"ODOM_QOS", "reliable,volatile"}};
      const auto it = values.find(key);
      if (it == values.end()) return std::nullopt;
      return it->second;
    });
    ADD_FAILURE() << "accepted bad settings";
  } catch (const halvane_ros2_bridge::SettingError& e) {
    // An ASSERT, because the indexed checks below would read past the end of a shorter list.
    ASSERT_EQ(e.problems().size(), 3u) << e.what();
    // The problems stand in the order of the settings, not in the alphabetical order of the map,
    // where ODOM_QOS would come first.
    EXPECT_NE(e.problems()[0].find("ROS_AUTOMATIC_DISCOVERY_RANGE"), std::string::npos);
    EXPECT_NE(e.problems()[1].find("ROS_STATIC_PEERS"), std::string::npos);
    EXPECT_NE(e.problems()[2].find("ODOM_QOS"), std::string::npos);
  }
}

TEST(Settings, TheNodeTakesTheRos2ConventionsAndResolvesRelativeTopicsInItsNamespace) {
  const std::map<std::string, std::string> values{{"ROS_LOCALHOST_ONLY", "1"},
                                                  {"ROS_AUTOMATIC_DISCOVERY_RANGE", "SUBNET"},
                                                  {"ROS_STATIC_PEERS", "10.0.0.2;robot.local"},
                                                  {"ROS_NODE_NAME", "arm_bridge"},
                                                  {"ROS_NAMESPACE", "robot1"},
                                                  {"ROS_DISTRO", "humble"},
                                                  {"ODOM_TOPIC", "odom"},
                                                  {"CMD_VEL_TOPIC", "/cmd_vel"},
                                                  {"CMD_VEL_STAMPED", "1"},
                                                  {"CMD_VEL_FRAME_ID", "base_footprint"},
                                                  {"CMD_VEL_QOS", "best_effort,volatile,keep_all"}};
  const Settings s = Settings::optional_from_lookup([&](const char* key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  });
  // The settings keep the texts of the user; this step turns them into what the node needs, with
  // the peers split at the semicolon and the names made absolute.
  const auto node = halvane_ros2_bridge::node_options(s);
  EXPECT_TRUE(node.localhost_only);
  EXPECT_EQ(node.discovery_range, "SUBNET");
  EXPECT_EQ(node.static_peers, (std::vector<std::string>{"10.0.0.2", "robot.local"}));
  EXPECT_EQ(node.node_name, "arm_bridge");
  // A namespace without a leading slash gets one: "robot1" becomes "/robot1".
  EXPECT_EQ(node.node_namespace, "/robot1");
  // The size follows ROS_DISTRO: 24 for humble, and 16 for the default jazzy, which the last check
  // reads from untouched settings.
  EXPECT_EQ(node.gid_size, 24u);
  // The relative "odom" is joined to the namespace, giving "/robot1/odom". The absolute "/cmd_vel"
  // and the default "/battery_state" begin with a slash and stay outside it.
  EXPECT_EQ(node.odom_topic, "/robot1/odom");
  EXPECT_EQ(node.cmd_vel_topic, "/cmd_vel");
  EXPECT_EQ(node.battery_topic, "/battery_state");
  EXPECT_TRUE(node.cmd_vel_stamped);
  EXPECT_EQ(node.cmd_vel_frame_id, "base_footprint");
  EXPECT_EQ(node.cmd_vel_qos, "best_effort,volatile,keep_all");
  EXPECT_EQ(halvane_ros2_bridge::node_options(Settings()).gid_size, 16u);  // jazzy
}

Settings::Lookup lookup_in(const std::map<std::string, std::string>& values) {
  // The map is copied into the returned function, so a lookup stays valid even when the map it was
  // made from is gone.
  return [values](const char* key) -> std::optional<std::string> {
    auto it = values.find(key);
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// A directory of files for one test, removed with it.
class FileDirectory {
 public:
  // The name joins the process id and a running number, so test processes running side by side,
  // and several directories within one test, do not share files.
  FileDirectory()
      : path_(::testing::TempDir() + "settings-" + std::to_string(::getpid()) + "-" + std::to_string(next_++)) {
    std::filesystem::create_directories(path_);
  }
  ~FileDirectory() { std::filesystem::remove_all(path_); }
  // Returns the full path, so a call can stand directly as the value of a setting. A second call
  // with the same name replaces the content.
  std::string write(const std::string& name, const std::string& content) const {
    const std::string file = path_ + "/" + name;
    // Binary mode writes the bytes unchanged, which the cases on line ends depend on. The
    // temporary stream is closed at the end of this statement, so the file is complete before the
    // path is returned.
    std::ofstream(file, std::ios::binary) << content;
    return file;
  }
  const std::string& path() const { return path_; }

 private:
  // Shared by all objects of the class, so two directories in one test get different numbers.
  static inline int next_ = 0;
  std::string path_;
};

TEST(Settings, TheKeyComesFromApiKeyItsFileOrTheSystemdCredential) {
  FileDirectory files;
  FileDirectory credentials;
  // The file name matters: the key is looked up as "api_key" within the directory that
  // CREDENTIALS_DIRECTORY names.
  credentials.write("api_key", "credential-key\n");
  FileDirectory empty_credential;
  empty_credential.write("api_key", "");
  const std::map<std::string, std::string> base{{"DEVICE_ID", "d"}, {"GATEWAY_URL", "ws://127.0.0.1:1"}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> values;
    const char* key;
  };
  // The last cases fix the order of the sources: the variable and the file each come before the
  // credential. Just the line end is cut off, so the space within "file key" stays.
  const Case cases[] = {
      {"the variable", {{"API_KEY", "env-key"}}, "env-key"},
      {"a file with a line end", {{"API_KEY_FILE", files.write("unix", "file-key\n")}}, "file-key"},
      {"a file with a DOS line end", {{"API_KEY_FILE", files.write("dos", "file-key\r\n")}}, "file-key"},
      {"a file without a line end", {{"API_KEY_FILE", files.write("bare", "file key")}}, "file key"},
      {"the credential", {{"CREDENTIALS_DIRECTORY", credentials.path()}}, "credential-key"},
      {"the file before the credential",
       {{"API_KEY_FILE", files.write("first", "file-key")}, {"CREDENTIALS_DIRECTORY", credentials.path()}},
       "file-key"},
      {"the variable before the credential",
       {{"API_KEY", "env-key"}, {"CREDENTIALS_DIRECTORY", credentials.path()}},
       "env-key"},
  };
  for (const auto& c : cases) {
    auto values = base;
    // insert() leaves existing entries alone, which is enough because the base holds no setting
    // for the key.
    values.insert(c.values.begin(), c.values.end());
    EXPECT_EQ(Settings::from_lookup(lookup_in(values)).API_KEY, c.key) << c.name;
  }
  // Two sources named by the user are a contradiction and refused, whereas the credential simply
  // gives way. An empty credential, or a directory without one, counts as no key at all, so the
  // message is the one for a missing key.
  const std::pair<std::map<std::string, std::string>, const char*> refused[] = {
      {{{"API_KEY", "env-key"}, {"API_KEY_FILE", files.write("both", "file-key")}},
       "setting API_KEY: set either API_KEY or API_KEY_FILE, not both"},
      {{{"API_KEY_FILE", files.path() + "/missing"}}, "setting API_KEY_FILE: file cannot be read"},
      {{{"API_KEY_FILE", files.path()}}, "setting API_KEY_FILE: not a regular file"},  // a directory
      {{{"API_KEY_FILE", files.write("empty", "\n")}}, "setting API_KEY_FILE: file is empty"},
      {{{"API_KEY_FILE", files.write("two", "secret-one\nsecret-two\n")}},
       "setting API_KEY_FILE: file holds more than one line"},
      {{{"API_KEY_FILE", files.write("huge", std::string(100 * 1024, 's'))}},
       "setting API_KEY_FILE: file is too large for a key"},
      {{{"CREDENTIALS_DIRECTORY", empty_credential.path()}}, "setting API_KEY: required but not set"},
      {{{"CREDENTIALS_DIRECTORY", files.path() + "/none"}}, "setting API_KEY: required but not set"},
  };
  for (const auto& [change, problem] : refused) {
    auto values = base;
    values.insert(change.begin(), change.end());
    try {
      Settings::from_lookup(lookup_in(values));
      ADD_FAILURE() << "accepted: " << problem;
    } catch (const halvane_ros2_bridge::SettingError& e) {
      // Exactly one problem: a key file that cannot be used must not also be reported as a missing
      // API_KEY.
      ASSERT_EQ(e.problems().size(), 1u) << e.what();
      // Only the start is compared, so a message may go on with a hint or a reason from the
      // system.
      EXPECT_TRUE(e.problems()[0].starts_with(problem)) << e.problems()[0];
      // The bad files contain "secret" and the refused variable is "env-key", so these two checks
      // catch a message that quotes what it read.
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
      EXPECT_EQ(std::string(e.what()).find("env-key"), std::string::npos) << e.what();
    }
  }
}

TEST(Settings, FilesThatAreNoRegularFilesAreRefusedWithoutBeingRead) {
  // Opened for reading, a FIFO waits for a writer: start-up would hang without a word.
  const halvane_test_support::Fifo fifo;
  const FileDirectory credentials;
  // The credential is itself a FIFO, placed under the name that the bridge looks for, because a
  // credential's path cannot be given directly.
  const halvane_test_support::Fifo credential(credentials.path() + "/api_key");
  halvane_test_support::ThrowawayCa ca;
  // A genuine certificate and key: in the two client cases one half is good, so only the FIFO in
  // the other half can cause the refusal.
  const auto client = ca.issue_client("robot-1");
  const std::map<std::string, std::string> base{{"DEVICE_ID", "d"}, {"GATEWAY_URL", "ws://127.0.0.1:1"}};
  const struct {
    std::map<std::string, std::string> change;
    const halvane_test_support::Fifo& opened;  // the one a reader would wait on
    std::string problem;
  } refused[] = {
      {{{"API_KEY_FILE", fifo.path()}}, fifo, "setting API_KEY_FILE: not a regular file"},
      {{{"API_KEY_FILE", "/dev/null"}}, fifo, "setting API_KEY_FILE: not a regular file"},
      {{{"CREDENTIALS_DIRECTORY", credentials.path()}},
       credential,
       "setting API_KEY (credential api_key): not a regular file"},
      {{{"API_KEY", "k"}, {"GATEWAY_CA_FILE", fifo.path()}}, fifo, "setting GATEWAY_CA_FILE: not a regular file"},
      {{{"API_KEY", "k"}, {"GATEWAY_CA_FILE", credentials.path()}},
       fifo,
       "setting GATEWAY_CA_FILE: not a regular file"},
      {{{"API_KEY", "k"}, {"GATEWAY_CLIENT_CERT", client.certificate_chain}, {"GATEWAY_CLIENT_KEY", fifo.path()}},
       fifo,
       "setting GATEWAY_CLIENT_KEY: " + fifo.path() + " is not a regular file"},
      {{{"API_KEY", "k"}, {"GATEWAY_CLIENT_CERT", fifo.path()}, {"GATEWAY_CLIENT_KEY", client.private_key}},
       fifo,
       "setting GATEWAY_CLIENT_CERT: " + fifo.path() + " is not a regular file"},
  };
  for (const auto& [change, opened, problem] : refused) {
    SCOPED_TRACE(problem);
    auto values = base;
    values.insert(change.begin(), change.end());
    std::vector<std::string> problems;
    // The settings are read under a limit of 5 s, so a read that blocks on the FIFO becomes a
    // failed check instead of a test that hangs.
    const bool returned = opened.returns_within(
        [&] {
          try {
            Settings::from_lookup(lookup_in(values));
          } catch (const halvane_ros2_bridge::SettingError& e) {
            // A problem is noted here and compared outside, so the code under the time limit does
            // nothing but read the settings.
            problems = e.problems();
          }
        },
        5s);
    EXPECT_TRUE(returned) << "reading the settings waited on the FIFO";
    // The whole list is compared: the refusal must be the only problem, with exactly this text.
    EXPECT_EQ(problems, std::vector<std::string>{problem});
  }
}

TEST(Settings, EveryProblemIsReportedAtOnceInTheOrderOfTheSettings) {
  // DEVICE_ID is left out on purpose, and DISTANCE_SCALE "2" is a good value that must not show up
  // among the problems.
  const std::map<std::string, std::string> values{
      {"GATEWAY_URL", "http://gw.example"}, {"API_KEY", "secret"}, {"INTERVAL", "soon"},
      {"PERMESSAGE_DEFLATE", "maybe"},      {"LOG_LEVEL", "LOUD"}, {"DISTANCE_SCALE", "2"}};
  try {
    Settings::from_lookup([&](const char* key) -> std::optional<std::string> {
      auto it = values.find(key);
      if (it == values.end()) return std::nullopt;
      return it->second;
    });
    ADD_FAILURE() << "accepted bad settings";
  } catch (const halvane_ros2_bridge::SettingError& e) {
    // A missing setting takes its place in the order like a bad one, so DEVICE_ID comes first. The
    // map would yield its keys alphabetically, which shows that the order comes from the settings
    // themselves.
    const std::vector<std::string> expected{
        "setting DEVICE_ID: required but not set",
        "setting GATEWAY_URL: URL scheme must be ws or wss",
        "setting INTERVAL: not a number",
        "setting PERMESSAGE_DEFLATE: expected 1/0, true/false, yes/no or on/off",
        "setting LOG_LEVEL: expected DEBUG, INFO, WARNING or ERROR",
    };
    // The loop reads both lists with one index, so the sizes have to agree first.
    ASSERT_EQ(e.problems().size(), expected.size()) << e.what();
    for (std::size_t i = 0; i < expected.size(); ++i)
      EXPECT_TRUE(e.problems()[i].starts_with(expected[i])) << e.problems()[i];
    EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos);
  }
}

TEST_F(BridgeTest, ModeComparisonIsExact) {
  start_gateway();
  TestRobot robot;
  bool started = false;
  // The flag is set only if the bridge starts the ROS 2 side, which makes a mode accepted by
  // mistake visible.
  robot.spin_thread = [&](std::stop_token, std::shared_ptr<SharedState>) { started = true; };
  Settings settings = test_settings(gateway->base_url());
  settings.MODE = "RCLPY";
  start_bridge(settings, robot);
  // A status update still arrives, so the bridge really is running when the checks find no trace
  // of rclpy.
  run([&]() -> asio::awaitable<void> { co_await next(*co_await session(), "status_update"); });
  EXPECT_FALSE(started);
  EXPECT_FALSE(log.contains("INFO rclpy"));
  EXPECT_FALSE(log.contains("WARNING rclpy"));
}

TEST_F(BridgeTest, AModeOtherThanTheTwoRos2ModesRunsSimulatedAndSaysSo) {
  const std::vector<std::string> modes{"rcply", "sim", "RCLPY", ""};
  for (std::size_t i = 0; i < modes.size(); ++i) {
    SCOPED_TRACE(modes[i]);
    start_gateway();
    Settings settings = test_settings(gateway->base_url());
    settings.MODE = modes[i];
    start_bridge(settings);
    run([&]() -> asio::awaitable<void> { co_await next(*co_await session(), "status_update"); });
    // The log is not cleared between rounds, so the total grows by one for each bridge: 1 after
    // "rcply", 2 after "sim", and so on.
    EXPECT_EQ(log.count("WARNING MODE "), i + 1);
    // The mode is quoted in the message, which keeps the empty mode visible. Each spelling is
    // different, so its own line occurs exactly once.
    EXPECT_EQ(log.count("WARNING MODE \"" + modes[i] + "\" is neither rclpy nor rosbridge: the status is simulated"),
              1u);
  }
}

// Tests that want a ready node store a publisher in cfg().cmd_vel before calling start(). With the
// default spin thread none appears by itself, which is how a node that never comes up is played.
class RclpyStartUp : public BridgeTest {
 protected:
  // A bridge in the mode rclpy whose spin thread does nothing of its own.
  void start(std::function<void(std::stop_token, std::shared_ptr<SharedState>)> spin_thread =
                 [](std::stop_token, std::shared_ptr<SharedState>) {}) {
    // The gateway must run first, because the settings take its address.
    start_gateway();
    TestRobot robot;
    robot.spin_thread = std::move(spin_thread);
    Settings settings = test_settings(gateway->base_url());
    settings.MODE = "rclpy";
    start_bridge(settings, robot);
  }
};

TEST_F(RclpyStartUp, NodeAlreadyReadyIsReportedWithoutAPause) {
  // Stored before start(), so the first look at the node already finds it ready.
  cfg().cmd_vel.store(std::make_shared<StillRobot>());
  start();
  run([&]() -> asio::awaitable<void> { co_await next(*co_await session(), "status_update"); });
  const auto started = log.find("INFO rclpy spin thread started, waiting for node...");
  // Stops the test here if the line is missing, since npos + 1 would wrap round to 0 and the next
  // check would look at the first line of the log.
  ASSERT_NE(started, std::string::npos);
  // The two lines must be neighbours: anything logged between them would mean that the start-up
  // did something else first.
  EXPECT_EQ(log.lines().at(started + 1), "INFO rclpy node ready");
  EXPECT_FALSE(log.contains("WARNING MODE "));
}

TEST_F(RclpyStartUp, NodeThatNeverComesUpIsGivenFiveSeconds) {
  start();
  std::chrono::steady_clock::duration waited{};
  run([&]() -> asio::awaitable<void> {
    const auto start = std::chrono::steady_clock::now();
    // The limit of 8 s leaves 3 s beyond the expected 5 s, so a slow machine does not fail the
    // test.
    EXPECT_TRUE(co_await log.wait_for("WARNING rclpy node not ready after 5s, continuing anyway", 8s));
    waited = std::chrono::steady_clock::now() - start;
    // The wait ends in going on: without any node the bridge must still connect and send its
    // status.
    co_await next(*co_await session(), "status_update");
  });
  // The lower bound is 4.8 s rather than 5 s, which leaves 200 ms for the clock of the test and
  // that of the bridge not starting together.
  EXPECT_GE(waited, 4800ms);
  EXPECT_FALSE(log.contains("INFO rclpy node ready"));
}

TEST_F(RclpyStartUp, EachRunStartsItsNodeAndStopsItLeavingNoThreadBehind) {
  // Bridges one after another in one process, each with the ROS 2 node (no robot on its domain).
  halvane_ros2_bridge::ros2_node::NodeOptions node;
  node.domain_id = TEST_DOMAIN_BASE;
  // A run without the node first: the event loop keeps Asio's resolver thread for good.
  start_gateway();
  start_bridge();
  run([&]() -> asio::awaitable<void> { co_await next(*co_await session(), "status_update"); });
  // Counted after the first run has ended, so threads that stay for good are part of the number
  // that each later round is measured against.
  const std::size_t threads_before = halvane_test_support::thread_count();
  // Two rounds, because a leftover of the first node would show only when the second one starts,
  // or in the second count of threads.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // The node options are copied into the lambda, and the bridge's stop token is passed on, so
    // the end of a run is what ends the node.
    start([node](std::stop_token stop, std::shared_ptr<SharedState> state) {
      halvane_ros2_bridge::ros2_node::_ros2_spin_thread(stop, node, std::move(state));
    });
    run([&]() -> asio::awaitable<void> {
      co_await next(*co_await session(), "status_update");
      EXPECT_GT(halvane_test_support::thread_count(), threads_before + 3);  // Cyclone's and the spin thread
    });
    EXPECT_EQ(cfg().cmd_vel.load(), nullptr);  // the node is gone with its run
    // and so are its threads: joined, they leave the process's task list at once, or nearly.
    EXPECT_TRUE(halvane_test_support::run_bounded(
        halvane_test_support::eventually([&] { return halvane_test_support::thread_count() <= threads_before; }, 5s)))
        << halvane_test_support::thread_count() << " threads, " << threads_before << " before";
  }
  // The log covers the whole test, so 2 means one line for each round: the second node came up as
  // well as the first.
  EXPECT_EQ(log.count("INFO rclpy node ready"), 2u);
}

// ---- the executable ------------------------------------------------------------------

// A test that fails before it waits for its child still ends the child, which would otherwise
// outlive the test and go on reconnecting.
struct Child {
  // -1 stands for no child. The destructor must not act on it, because kill() with -1 signals
  // every process the caller may signal.
  pid_t pid = -1;
  std::string stderr_path;
  // Mutable because the tests hold their child as const and wait_exit takes a const reference, yet
  // has to record that the process is gone.
  mutable bool reaped = false;  // by wait_exit

  Child() = default;
  // The moved-from object is left with pid -1, so its destructor leaves the process alone and only
  // the new owner ends it.
  Child(Child&& other) noexcept
      : pid(std::exchange(other.pid, -1)), stderr_path(std::move(other.stderr_path)), reaped(other.reaped) {}
  Child& operator=(Child&&) = delete;
  ~Child() {
    // Once a child has been waited for, its pid can be given to a new process, so a kill here
    // could hit a stranger.
    if (pid <= 0 || reaped) return;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// `command`: the program and its arguments.
Child spawn_command(std::vector<std::string> argv_text, const std::map<std::string, std::string>& env,
                    const std::string& stdout_path = "/dev/null") {
  Child child;
  // The path depends only on the pid of the test process, so the next child of the same process
  // empties this file. Read the output of one child before starting another.
  child.stderr_path = ::testing::TempDir() + "bridge-stderr-" + std::to_string(::getpid()) + ".txt";
  std::vector<std::string> env_text;
  // All strings are finished before any pointer is taken: growing the vector moves the strings,
  // which would leave earlier pointers dangling.
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  // Both lists must end with a null pointer. The child gets just the variables passed in and
  // inherits none of the test's own, so a setting in the shell cannot change the outcome.
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, child.stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 1, stdout_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // The first argument doubles as the path of the program. posix_spawn does not search PATH, so it
  // has to be a full or relative path.
  EXPECT_EQ(posix_spawn(&child.pid, argv[0], &actions, nullptr, argv.data(), envp.data()), 0);
  posix_spawn_file_actions_destroy(&actions);
  return child;
}

Child spawn_bridge(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                   const std::string& stdout_path = "/dev/null") {
  // Puts the executable in front, so that the callers pass only its options.
  std::vector<std::string> command{HALVANE_BRIDGE_EXECUTABLE};
  command.insert(command.end(), args.begin(), args.end());
  return spawn_command(std::move(command), env, stdout_path);
}

// Exit code, or -1 when the child did not end within `limit` (then it is killed).
asio::awaitable<int> wait_exit(const Child& child, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  // With WNOHANG the call returns 0 while the child still runs. Polling with short sleeps keeps
  // the event loop turning, so other coroutines can go on while the child shuts down; a blocking
  // wait would halt them.
  while (::waitpid(child.pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child.pid, SIGKILL);
      ::waitpid(child.pid, &status, 0);
      // The child has just been waited for, so its destructor must not signal the pid again.
      child.reaped = true;
      co_return -1;
    }
    co_await sleep_for(10ms);
  }
  child.reaped = true;
  // A death by signal becomes 128 plus its number, as shells report it: a child killed by SIGTERM
  // gives 143, which cannot be mistaken for the 0 of a clean stop.
  co_return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// search and not as an exception.
std::string read_file(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(BridgeTest, ExecutableRefusesBadSettingsWithExitCodeTwo) {
  run([&]() -> asio::awaitable<void> {
    const auto child = spawn_bridge(
        {}, {{"DEVICE_ID", "d"}, {"GATEWAY_URL", "ws://127.0.0.1:1"}, {"API_KEY", "k"}, {"INTERVAL", "soon"}});
    EXPECT_EQ(co_await wait_exit(child, 10s), 2);
    const std::string err = read_file(child.stderr_path);
    EXPECT_NE(err.find("ERROR setting INTERVAL: "), std::string::npos) << err;
    // One line feed means one line: the message about the setting is the entire output.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    // The second child writes to the same file, which is possible here because the first output
    // has already been read.
    const auto missing = spawn_bridge({}, {{"GATEWAY_URL", "ws://127.0.0.1:1"}, {"API_KEY", "k"}});
    EXPECT_EQ(co_await wait_exit(missing, 10s), 2);
    EXPECT_NE(read_file(missing.stderr_path).find("DEVICE_ID"), std::string::npos);
  });
}

TEST_F(BridgeTest, ExecutableReportsEveryBadSettingOnALineOfItsOwn) {
  run([&]() -> asio::awaitable<void> {
    // LOG_LEVEL is the only good optional setting, set to ERROR to show that problems are still
    // printed at that level.
    const auto child =
        spawn_bridge({}, {{"GATEWAY_URL", "ws://127.0.0.1:1"}, {"INTERVAL", "soon"}, {"LOG_LEVEL", "ERROR"}});
    EXPECT_EQ(co_await wait_exit(child, 10s), 2);
    const std::string err = read_file(child.stderr_path);
    // Three problems on three lines: the two missing settings and the bad interval.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
    // The line for API_KEY goes on after the bracket, so only its start is fixed; the other two
    // are compared up to their line end.
    for (const char* line :
         {" ERROR setting DEVICE_ID: required but not set\n", " ERROR setting API_KEY: required but not set (",
          " ERROR setting INTERVAL: not a number\n"})
      EXPECT_NE(err.find(line), std::string::npos) << line << " in " << err;
  });
}

TEST_F(BridgeTest, ExecutableTakesTheKeyFromItsSystemdCredentialAndNeverLogsIt) {
  start_gateway();
  FileDirectory credentials;
  // The line feed at the end must not reach the gateway, as the payload checked below shows.
  credentials.write("api_key", "key-from-credential\n");
  run([&]() -> asio::awaitable<void> {
    // The level DEBUG makes the child log as much as it can, which gives the key the best chance
    // to appear if it were not masked.
    const auto child = spawn_bridge({}, {{"DEVICE_ID", "cred-robot"},
                                         {"GATEWAY_URL", gateway->base_url()},
                                         {"CREDENTIALS_DIRECTORY", credentials.path()},
                                         {"MODE", "sim"},
                                         {"LOG_LEVEL", "DEBUG"}});
    auto s = co_await session(10s);
    const auto auth = co_await s->next_message(5s);
    CO_ASSERT_TRUE(auth);
    EXPECT_EQ(auth->payload, R"({"type": "auth", "data": {"api_key": "key-from-credential"}})");
    ::kill(child.pid, SIGTERM);
    // Waiting for the exit comes before reading the file, so the search covers everything the
    // child wrote, its shutdown included.
    EXPECT_EQ(co_await wait_exit(child, 15s), 0);
    EXPECT_EQ(read_file(child.stderr_path).find("key-from-credential"), std::string::npos);
  });
}

TEST_F(BridgeTest, ExecutableVersionIsTheProjectsOwn) {
  const std::string out = ::testing::TempDir() + "bridge-version-" + std::to_string(::getpid()) + ".txt";
  run([&]() -> asio::awaitable<void> {
    // No environment at all: the version must be printed without any of the required settings.
    const auto child = spawn_bridge({"--version"}, {}, out);
    EXPECT_EQ(co_await wait_exit(child, 10s), 0);
  });
  // HALVANE_VERSION has to be a string literal, because the text is joined at compile time. The
  // full output is compared, so nothing else may be printed.
  EXPECT_EQ(read_file(out), "halvane-bridge " HALVANE_VERSION "\n");
  ::unlink(out.c_str());
}

// A datagram socket where a child started with NOTIFY_SOCKET set to path() sends what
// sd_notify sends to systemd.
class NotifySocket {
 public:
  // bind() fails on a path that already exists, so a socket file left by an earlier process with
  // the same pid is removed first.
  NotifySocket() : path_(::testing::TempDir() + "notify-" + std::to_string(::getpid()) + ".sock") {
    ::unlink(path_.c_str());
    // Non-blocking, so that received() can empty the socket and return; close-on-exec, so that the
    // spawned bridge does not inherit the descriptor.
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // One byte is left over, and the address was zeroed above, so the path always ends in a zero
    // byte.
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  }
  ~NotifySocket() {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  // The object owns a descriptor and a file name; a copy would close and remove them a second
  // time.
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  const std::string& path() const { return path_; }
  // The messages that have come so far, appended to those before.
  const std::vector<std::string>& received() {
    char buffer[512];
    // Each recv() returns one whole datagram, hence one message, cut off at 512 bytes. Once the
    // queue is empty the call returns -1, which ends the loop.
    for (ssize_t n; (n = ::recv(fd_, buffer, sizeof buffer, 0)) > 0;)
      messages_.emplace_back(buffer, static_cast<std::size_t>(n));
    return messages_;
  }

 private:
  std::string path_;
  int fd_ = -1;
  std::vector<std::string> messages_;
};

// The messages but the status lines.
std::vector<std::string> without_status(std::vector<std::string> messages) {
  // Works on its own copy, so the messages kept by the socket stay complete for later checks.
  std::erase_if(messages, [](const std::string& m) { return m.starts_with("STATUS="); });
  return messages;
}

// The status lines alone, without "STATUS=".
std::vector<std::string> status_lines(const std::vector<std::string>& messages) {
  // The prefix "STATUS=" is 7 characters long, so "STATUS=connected" yields "connected".
  std::vector<std::string> lines;
  for (const std::string& m : messages)
    if (m.starts_with("STATUS=")) lines.push_back(m.substr(7));
  return lines;
}

// systemctl status answers what the bridge is doing: connected, since when, how often it
// reconnected; or why it is not, and when it tries again.
TEST_F(BridgeTest, ExecutableStatusSaysWhatTheConnectionIsDoing) {
  start_gateway();
  NotifySocket notify;
  run(
      [&]() -> asio::awaitable<void> {
        // The key is a recognisable text, because the end of the test searches the status lines
        // for it.
        const auto child = spawn_bridge({}, {{"DEVICE_ID", "svc-robot"},
                                             {"GATEWAY_URL", gateway->base_url()},
                                             {"API_KEY", "status-key-1234"},
                                             {"MODE", "sim"},
                                             {"INTERVAL", "0.05"},
                                             {"NOTIFY_SOCKET", notify.path()}});
        // Searches all status lines so far and not just the last, since a short-lived status may
        // already have been replaced by the time it is looked for.
        const auto saw = [&](const std::string& start) {
          const auto lines = status_lines(notify.received());
          return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(start); });
        };
        auto s = co_await streaming_session(10s);
        CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
            [&] { return saw("connected to 127.0.0.1 as svc-robot since "); }, 10s));
        const auto first = status_lines(notify.received()).back();
        EXPECT_TRUE(first.ends_with(", 0 reconnects")) << first;
        // The time of day differs from run to run, so only the length is compared, with a sample
        // time standing in: the time must take eight characters, as 14:02:11 does.
        EXPECT_EQ(first.size(), std::string("connected to 127.0.0.1 as svc-robot since 14:02:11, 0 reconnects").size())
            << first;
        // The Gateway ends the connection after 5 s of it: the bridge comes back at once.
        co_await sleep_for(5200ms);
        co_await s->close();
        auto again = co_await streaming_session(10s);
        CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
            [&] { return saw("disconnected: closed by the Gateway: 1000 (normal); reconnecting"); }, 10s));
        // Looks at the last line, so the new count must be the current status. The singular
        // "reconnect" is checked on purpose, against "0 reconnects" before.
        CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
            [&] { return status_lines(notify.received()).back().ends_with(", 1 reconnect"); }, 10s));
        // A Gateway that has gone: why, and when the next attempt comes.
        gateway.reset();
        EXPECT_TRUE(co_await halvane_test_support::eventually(
            [&] {
              // back() needs at least one line, which the checks above have already made certain.
              // The 5 s are the default RECONNECT_DELAY, as the child was given no other.
              const std::string last = status_lines(notify.received()).back();
              return last.starts_with("disconnected: ") && last.ends_with("; next attempt in 5 s");
            },
            20s));
        ::kill(child.pid, SIGTERM);
        EXPECT_EQ(co_await wait_exit(child, 15s), 0);
        const auto lines = status_lines(notify.received());
        // The status lines are printed only after a failure, because the checks on them do not
        // show the whole sequence.
        if (HasFailure()) {
          for (const std::string& line : lines) std::cerr << "STATUS=" << line << "\n";
        }
        EXPECT_TRUE(std::none_of(lines.begin(), lines.end(),
                                 [](const std::string& l) { return l.find("status-key-1234") != std::string::npos; }));
        const std::string err = read_file(child.stderr_path);
        // The log names the setting that the key came from, but the key's value must stay out of
        // it.
        EXPECT_NE(err.find(" INFO API key from API_KEY\n"), std::string::npos) << err;
        EXPECT_NE(err.find(" INFO Shutting down on SIGTERM: closing the Gateway connection, cancelling the commands "
                           "under way\n"),
                  std::string::npos)
            << err;
      },
      60s);
}

TEST_F(BridgeTest, ExecutableTellsSystemdItIsReadyWhileOfflineAndAliveWhileItsLoopTurns) {
  NotifySocket notify;
  run([&]() -> asio::awaitable<void> {
    // Nothing listens on the Gateway's port: readiness must not wait for it.
    const auto child = spawn_bridge({}, {{"DEVICE_ID", "svc-robot"},
                                         {"GATEWAY_URL", "ws://127.0.0.1:1"},
                                         {"API_KEY", "k"},
                                         {"MODE", "sim"},
                                         {"NOTIFY_SOCKET", notify.path()},
                                         {"WATCHDOG_USEC", "200000"}});
    // received() is called anew on each count, so messages that arrived in the meantime are
    // included.
    const auto count = [&](const std::string& message) {
      const auto& all = notify.received();
      return std::count(all.begin(), all.end(), message);
    };
    // Waits for at most 500 times 10 ms, about 5 s, and stops as soon as both kinds of message are
    // there.
    for (int i = 0; i < 500 && (count("READY=1") == 0 || count("WATCHDOG=1") < 3); ++i) co_await sleep_for(10ms);
    EXPECT_EQ(count("READY=1"), 1);
    EXPECT_GE(count("WATCHDOG=1"), 3);  // every 100 ms, half of WatchdogSec
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(co_await wait_exit(child, 15s), 0);
    // The child has ended by now, so its last message is already waiting in the socket.
    EXPECT_EQ(count("STOPPING=1"), 1);
    const std::string err = read_file(child.stderr_path);
    // The failed connection in the log confirms that READY=1 was sent by a bridge that was really
    // offline.
    EXPECT_NE(err.find("WARNING Disconnected: "), std::string::npos) << err;
  });
}

// A plugin that cannot be used costs its skills, not the robot: the bridge streams without
// it, and systemd's status line says why.
TEST_F(BridgeTest, ExecutableRunsWithoutASkillsPluginThatCannotBeOpenedAndSaysWhy) {
  start_gateway();
  NotifySocket notify;
  run([&]() -> asio::awaitable<void> {
    // This source file serves as the plugin, since no loader will accept it as a library.
    const std::string not_a_library = __FILE__;
    const auto child = spawn_bridge({}, {{"DEVICE_ID", "d"},
                                         {"GATEWAY_URL", gateway->base_url()},
                                         {"API_KEY", "k"},
                                         {"MODE", "sim"},
                                         {"SKILLS_LIBRARY", not_a_library},
                                         {"NOTIFY_SOCKET", notify.path()}});
    auto s = co_await session(10s);
    // Several updates, so that the bridge is seen to keep streaming rather than to send one status
    // and stop.
    for (int i = 0; i < 3; ++i) co_await next(*s, "status_update", 10s);
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(co_await wait_exit(child, 15s), 0);
    const std::string err = read_file(child.stderr_path);
    const std::string error = "skills plugin " + not_a_library + " cannot be opened: ";
    EXPECT_NE(err.find(" ERROR " + error), std::string::npos) << err;
    EXPECT_NE(err.find("; running without its skills"), std::string::npos) << err;
    const auto& told = notify.received();
    // The first status line of all is wanted here, because later ones describe the connection.
    const auto status =
        std::find_if(told.begin(), told.end(), [](const std::string& m) { return m.starts_with("STATUS="); });
    CO_ASSERT_TRUE(status != told.end());
    EXPECT_TRUE(status->starts_with("STATUS=" + error)) << *status;
    // Positions in the list stand for the order of sending: the reason must reach systemd before
    // the bridge reports itself ready.
    EXPECT_LT(status - told.begin(), std::find(told.begin(), told.end(), "READY=1") - told.begin());
  });
}

TEST_F(BridgeTest, ExecutableSendsNoHeartbeatWithoutAWatchdog) {
  NotifySocket notify;
  run([&]() -> asio::awaitable<void> {
    const auto child = spawn_bridge({}, {{"DEVICE_ID", "svc-robot"},
                                         {"GATEWAY_URL", "ws://127.0.0.1:1"},
                                         {"API_KEY", "k"},
                                         {"MODE", "sim"},
                                         {"NOTIFY_SOCKET", notify.path()}});
    // The first message shows that the child is up, so the 300 ms that follow are not used up by
    // its start.
    for (int i = 0; i < 500 && notify.received().empty(); ++i) co_await sleep_for(10ms);
    co_await sleep_for(300ms);
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(co_await wait_exit(child, 15s), 0);
    // The whole list is compared, so any heartbeat would be an extra entry and fail the test.
    // Status lines are taken out because their number depends on the connection attempts.
    EXPECT_EQ(without_status(notify.received()), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  });
}

// systemd names the watched process in WATCHDOG_PID; a child that inherited the variables
// from a watched parent must not send heartbeats in the parent's name.
TEST_F(BridgeTest, ExecutableSendsNoHeartbeatForAWatchdogOfAnotherProcess) {
  NotifySocket notify;
  run([&]() -> asio::awaitable<void> {
    // WATCHDOG_PID is the pid of the test and not of the child. At 100000 microseconds a heartbeat
    // would be due every 50 ms, so about six would arrive in the 300 ms below if the pid were
    // ignored.
    const auto child = spawn_bridge({}, {{"DEVICE_ID", "svc-robot"},
                                         {"GATEWAY_URL", "ws://127.0.0.1:1"},
                                         {"API_KEY", "k"},
                                         {"MODE", "sim"},
                                         {"NOTIFY_SOCKET", notify.path()},
                                         {"WATCHDOG_USEC", "100000"},
                                         {"WATCHDOG_PID", std::to_string(::getpid())}});
    for (int i = 0; i < 500 && notify.received().empty(); ++i) co_await sleep_for(10ms);
    co_await sleep_for(300ms);
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(co_await wait_exit(child, 15s), 0);
    EXPECT_EQ(without_status(notify.received()), (std::vector<std::string>{"READY=1", "STOPPING=1"}));
  });
}

TEST_F(BridgeTest, ExecutableHelpListsEverySetting) {
  const std::string out_path = ::testing::TempDir() + "bridge-help-" + std::to_string(::getpid()) + ".txt";
  run([&]() -> asio::awaitable<void> {
    const auto child = spawn_bridge({"--help"}, {}, out_path);
    EXPECT_EQ(co_await wait_exit(child, 10s), 0);
  });
  const std::string help = read_file(out_path);
  std::filesystem::remove(out_path);
  // The list comes from the bridge's own table, so a setting added there is checked here without a
  // change to this test.
  for (const auto& row : halvane_ros2_bridge::settings_table()) {
    // A setting without a default value has a null value, and the help shows its unset text in
    // that place.
    const std::string default_text = row.value ? row.value : row.unset;
    // The line start before the name and the space after it make the match exact; without the
    // space, API_KEY would also be found in API_KEY_FILE.
    EXPECT_NE(help.find("\n  " + std::string(row.name) + " "), std::string::npos) << row.name;
    EXPECT_NE(help.find(std::string(row.help) + "\n"), std::string::npos) << row.name;
    EXPECT_NE(help.find("default: " + default_text + "\n"), std::string::npos) << row.name;
  }
}

TEST_F(BridgeTest, ExecutableStopsCleanlyOnSigterm) {
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    const auto child = spawn_bridge({}, {{"DEVICE_ID", "proc-robot"},
                                         {"GATEWAY_URL", gateway->base_url()},
                                         {"API_KEY", "k"},
                                         {"MODE", "sim"},
                                         {"INTERVAL", "0.05"}});
    auto s = co_await session(10s);
    // The signal is sent only after a status update, so the stop is tested on a bridge that is
    // connected and at work.
    co_await next(*s, "status_update", 10s);
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(co_await wait_exit(child, 15s), 0);
    // The child may be gone a moment before the gateway notices, so the closing gets up to a
    // second to arrive.
    for (int i = 0; i < 100 && s->is_open(); ++i) co_await sleep_for(10ms);
    EXPECT_FALSE(s->is_open());
    const std::string err = read_file(child.stderr_path);
    EXPECT_NE(err.find("INFO Bridge v2 starting: device=proc-robot mode=sim"), std::string::npos) << err;
    // API_KEY "k": too short to mask, said once.
    const std::string warning = " WARNING API_KEY is too short to be masked in logs (under 8 characters)\n";
    // The second search starts one character after the first hit, so it finds only a repeated
    // warning.
    const std::size_t first = err.find(warning);
    EXPECT_NE(first, std::string::npos) << err;
    EXPECT_EQ(err.find(warning, first + 1), std::string::npos) << err;
  });
}

// The executable as installed: the public library, which opens the TLS module beside it on the
// first wss:// connection, and completes the handshake.
TEST_F(BridgeTest, ExecutableConnectsOverWssThroughItsTlsModule) {
  halvane_test_support::ThrowawayCa ca;
  // The certificate is issued for localhost by an authority made for this test, and the child
  // learns of that authority through GATEWAY_CA_FILE below.
  const auto files = ca.issue_localhost();
  GatewayOptions options;
  options.tls = halvane_gateway_sim::TlsFiles{files.certificate_chain, files.private_key};
  start_gateway(options);
  ASSERT_TRUE(gateway->base_url().starts_with("wss://"));
  run([&]() -> asio::awaitable<void> {
    const auto child = spawn_bridge({}, {{"DEVICE_ID", "tls-robot"},
                                         {"GATEWAY_URL", gateway->base_url()},
                                         {"GATEWAY_CA_FILE", ca.ca_file()},
                                         {"API_KEY", "k"},
                                         {"MODE", "sim"},
                                         {"INTERVAL", "0.05"}});
    auto s = co_await session(20s);
    // A status update is sent over the finished connection, so it proves more than an open socket
    // would.
    co_await next(*s, "status_update", 10s);
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(co_await wait_exit(child, 15s), 0);
  });
}

// A broken install, its ROS 2 module missing, costs the robot's status, not the robot: the
// bridge says why and goes on with simulated status. The executable and the library are
// copied into a tree of their own without the module.
TEST_F(BridgeTest, ExecutableWithoutItsRos2ModuleSaysWhyAndGoesOnSimulated) {
  namespace fs = std::filesystem;
  // The pid in the name keeps test processes that run side by side out of each other's tree.
  const fs::path tree = fs::path(::testing::TempDir()) / ("bridge-without-ros2-module-" + std::to_string(::getpid()));
  fs::create_directories(tree / "bin");
  fs::create_directories(tree / HALVANE_LIBDIR);
  fs::copy_file(HALVANE_BRIDGE_BINARY, tree / "bin/halvane-bridge", fs::copy_options::overwrite_existing);
  // The copy is named after the library's SONAME, because that is the name the dynamic loader
  // looks for when the executable starts.
  fs::copy_file(HALVANE_BRIDGE_LIBRARY, tree / HALVANE_LIBDIR / HALVANE_BRIDGE_LIBRARY_SONAME,
                fs::copy_options::overwrite_existing);
  std::vector<std::string> command{(tree / "bin/halvane-bridge").string()};
  NotifySocket notify;
  // With an emulator set, it becomes the program that is started, and the copied bridge its first
  // argument. Without one, the command stays as it is.
  if (const std::string emulator = HALVANE_EMULATOR; !emulator.empty()) command.insert(command.begin(), emulator);
  start_gateway();
  run([&]() -> asio::awaitable<void> {
    // The mode is rclpy, so the bridge does try to open the module; the domain differs from the
    // one used by the node test above.
    const auto child = spawn_command(command, {{"DEVICE_ID", "no-module-robot"},
                                               {"GATEWAY_URL", gateway->base_url()},
                                               {"API_KEY", "k"},
                                               {"MODE", "rclpy"},
                                               {"INTERVAL", "0.05"},
                                               {"ROS_DOMAIN_ID", std::to_string(TEST_DOMAIN_BASE + 1)},
                                               {"NOTIFY_SOCKET", notify.path()}});
    auto s = co_await session(20s);
    co_await next(*s, "status_update", 10s);
    // systemctl status says it too, after the connection.
    CO_ASSERT_TRUE(co_await halvane_test_support::eventually(
        [&] {
          const auto lines = status_lines(notify.received());
          // Both parts must stand in the same line: the fault of the node is kept in the status
          // after the connection has taken over its beginning.
          return !lines.empty() && lines.back().starts_with("connected to 127.0.0.1 as no-module-robot since ") &&
                 lines.back().find("; ROS 2 node not started: cannot open the ROS 2 module: ") != std::string::npos;
        },
        10s));
    ::kill(child.pid, SIGTERM);
    EXPECT_EQ(co_await wait_exit(child, 15s), 0);
    const std::string err = read_file(child.stderr_path);
    EXPECT_NE(err.find(" ERROR ROS 2 node not started: cannot open the ROS 2 module: "), std::string::npos) << err;
    // The usual wait of 5 s still runs its course after the failure, and only then does the bridge
    // go on without a node.
    EXPECT_NE(err.find(" WARNING rclpy node not ready after 5s, continuing anyway"), std::string::npos) << err;
  });
  // Removed only after the child has been waited for, so nothing is still running from the tree.
  fs::remove_all(tree);
}

}  // namespace
}  // namespace halvane_test
