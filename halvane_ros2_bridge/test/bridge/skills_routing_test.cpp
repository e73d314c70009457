// Commands and the skills plugins of a run: which plugin a command goes to, which run in the
// background, several plugins side by side, and what a plugin is handed.
#include "bridge_harness.hpp"

namespace halvane_test {
namespace {

using halvane_ros2_bridge::SettingError;
using halvane_ros2_bridge::Settings;
namespace skills = halvane_ros2_bridge::skills;

// Answers {"status": "ok", "plugin": name} after the command's "hold" in milliseconds.
TestSkills answering(std::string name, std::vector<std::string> types) {
  // The plugin's name goes only into its answers, which is how a test sees who served a command;
  // the bridge knows the plugin by another name, the one given to plugin().
  TestSkills plugin;
  plugin.types = std::move(types);
  // The name is copied into the lambda because commands arrive long after this function has
  // returned. A coroutine lambda reads its captures through the lambda object, so the stored
  // handler must outlive each command still under way.
  plugin.handle_command = [name](json::object& message) -> asio::awaitable<json::value> {
    const json::object& data = data_of(message);
    // Without "hold" the handler answers without suspending. With it, the wait is a suspension and
    // not a blocked thread, so the event loop goes on serving other commands meanwhile.
    if (const auto* hold = data.if_contains("hold"))
      co_await sleep_for(std::chrono::milliseconds(hold->to_number<int>()));
    co_return json::object{{"status", "ok"}, {"plugin", name}};
  };
  return plugin;
}

class SkillsRouting : public BridgeTest {};

// A long command of a plugin's own holds nothing up, as the built-in long types do not.
TEST_F(SkillsRouting, ACommandTypeAPluginRunsInTheBackgroundLetsLaterCommandsThrough) {
  TestRobot robot;
  robot.skills = answering("mine", {"PICK", "ECHO"});
  // Both types belong to one plugin, but only PICK is named as background. ECHO stays inline, so
  // the test shows that the choice is made per type and not per plugin.
  robot.skills.background = {"PICK"};
  start_gateway();
  start_bridge(robot);
  std::vector<std::string> order;
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session();
    // The hold of 1500 ms must be clearly longer than ECHO's round trip, and both answers must
    // still arrive within the 5 s given to next() below.
    co_await send_command(*s, "PICK", "pick", "hold", 1500);
    co_await send_command(*s, "ECHO", "echo");
    for (int i = 0; i < 2; ++i)
      order.emplace_back(data_of(co_await next(*s, "command_response", 5s)).at("command_id").as_string());
  });
  // PICK was sent first but still sleeps when ECHO answers, so the ids come back as echo, pick.
  // Were PICK run inline, ECHO would wait behind it and the order would be reversed.
  EXPECT_EQ(order, (std::vector<std::string>{"echo", "pick"}));
}

TEST_F(SkillsRouting, EachCommandGoesToThePluginThatDeclaresItsTypeAndAnUndeclaredOneIsUnknown) {
  TestRobot robot;
  robot.skills = answering("first", {"A"});
  robot.more_skills.push_back(answering("second", {"B"}).plugin("second"));
  start_gateway();
  start_bridge(robot);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session();
    EXPECT_EQ((co_await command(*s, "A", 1)).at("plugin"), "first");
    EXPECT_EQ((co_await command(*s, "B", 2)).at("plugin"), "second");
    const json::object unknown = co_await command(*s, "DANCE", 3);
    // The whole answer is compared, so an extra field would fail too. The command_id comes back as
    // the number 3 that was sent, not as text.
    EXPECT_EQ(unknown, (json::object{{"command_id", 3}, {"status", "error"}, {"message", "unknown command: DANCE"}}));
  });
  EXPECT_TRUE(log.contains("INFO Command response sent: error"));
}

TEST_F(SkillsRouting, TwoPluginsThatDeclareOneTypeCannotMakeABridge) {
  TestRobot robot;
  robot.skills = answering("first", {"A", "SAME"});
  robot.more_skills.push_back(answering("second", {"SAME"}).plugin("second"));
  try {
    // The bridge is only built here, not run: the clash has to be found during construction,
    // before a connection to the URL could matter.
    make_bridge(test_settings("ws://127.0.0.1:1"), robot.collaborators());
    FAIL() << "expected SettingError";
  } catch (const SettingError& e) {
    // The message calls the first plugin test_skills, since "first" is only the text of its
    // answers. "second" matches because the same word was also passed to plugin().
    EXPECT_STREQ(e.what(),
                 "setting SKILLS_LIBRARY: the plugins test_skills and second both declare the command type \"SAME\"");
  }
}

TEST_F(SkillsRouting, APluginWhoseSetUpFailsIsLeftOutOfTheRunAndTheOthersServe) {
  TestRobot robot;
  robot.skills = answering("first", {"A"});
  TestSkills failing = answering("second", {"B"});
  // This text must come back in the log line checked at the end, after "set-up failed: ", so the
  // reason reaches whoever reads the log.
  failing.create_failure = "no gripper";
  robot.more_skills.push_back(failing.plugin("failing"));
  start_gateway();
  start_bridge(robot);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session();
    EXPECT_EQ((co_await command(*s, "A", 1)).at("plugin"), "first");
    // B was declared only by the plugin that was left out, so it is answered exactly like a type
    // that no plugin declares.
    EXPECT_EQ((co_await command(*s, "B", 2)).at("message"), "unknown command: B");
  });
  EXPECT_EQ(
      log.count("ERROR skills plugin failing cannot be used: set-up failed: no gripper; running without its skills"),
      1u);
}

// STOP_ON_DISCONNECT cancels what drives the robot, inline or in the background, and only
// that; without a velocity publisher there is no zero to send.
TEST_F(SkillsRouting, TheConnectionsEndCancelsOnlyTheCommandsThatDriveUnderStopOnDisconnect) {
  // The list is shared with the handler, which keeps its own reference, so the test can read it
  // after the run.
  auto cancelled = std::make_shared<std::vector<std::string>>();
  TestRobot robot;
  robot.skills.types = {"CREEP", "DRIVE", "HOLD"};
  robot.skills.driving = {"CREEP", "DRIVE"};
  // The three types cover the cases: CREEP drives inline, DRIVE drives in the background, and HOLD
  // runs in the background without driving.
  robot.skills.background = {"DRIVE", "HOLD"};
  robot.skills.handle_command = [cancelled](json::object& message) -> asio::awaitable<json::value> {
    const std::string type(data_of(message).at("command_type").as_string());
    try {
      // Three seconds is far longer than the 300 ms before the connection is aborted, so the
      // commands are still asleep when it ends.
      co_await sleep_for(3s);
    } catch (const boost::system::system_error&) {
      // A cancelled sleep throws, so a type is recorded only if its command was cut short. The
      // rethrow passes the cancellation on; swallowing it would let the handler return "ok" for a
      // cancelled command.
      cancelled->push_back(type);
      throw;
    }
    co_return json::object{{"status", "ok"}};
  };
  Settings settings = settings_for_gateway_closes("");
  settings.STOP_ON_DISCONNECT = true;
  start_gateway();
  // The address is read only after start_gateway() has made the gateway, which is why the settings
  // are completed here.
  settings.GATEWAY_URL = gateway->base_url();
  start_bridge(settings, robot);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session();
    // The background commands go first. Sent before them, the inline CREEP would keep DRIVE and
    // HOLD waiting, and neither would be under way at the abort.
    co_await send_command(*s, "DRIVE", "drive");
    co_await send_command(*s, "HOLD", "hold");
    co_await send_command(*s, "CREEP", "creep");  // inline: the runner waits for it
    co_await sleep_for(300ms);
    s->abort();
    EXPECT_TRUE(co_await log.wait_for("INFO Connection ended: 2 commands that drive the robot cancelled (", 5s));
    co_await sleep_for(3500ms);  // HOLD finishes
  });
  // The order in which the two commands are cancelled is not part of the contract, so the list is
  // sorted before it is compared.
  std::sort(cancelled->begin(), cancelled->end());
  EXPECT_EQ(*cancelled, (std::vector<std::string>{"CREEP", "DRIVE"}));
  // A cancelled run logs nothing; HOLD's answer may meet the dropped connection.
  EXPECT_LE(log.count("ERROR Command execution error"), 1u);
}

// Settings as text, as the environment would give them; never the key.
TEST_F(SkillsRouting, APluginReadsTheSettingsButNeverTheKey) {
  // All four start empty. The values expected of interval and limit prove that the set-up callback
  // ran, so the empty key and unknown are real answers.
  std::optional<std::string> interval, key, limit, unknown;
  TestRobot robot;
  robot.skills = answering("first", {"A"});
  robot.skills.created = [&](skills::Host& host) {
    interval = host.setting("INTERVAL");
    key = host.setting("API_KEY");
    limit = host.setting("MAX_LINEAR_SPEED");
    unknown = host.setting("NO_SUCH_SETTING");
  };
  Settings settings = test_settings("ws://127.0.0.1:1");
  settings.MAX_LINEAR_SPEED = 0.25;
  start_bridge(settings, robot);
  // No gateway runs here. The run lasts until the first failed connection, by which time the
  // plugin must have been set up.
  run([&]() -> asio::awaitable<void> { co_await log.wait_for("WARNING Disconnected: ", 5s); });
  EXPECT_EQ(interval, "0.05");
  EXPECT_EQ(key, std::nullopt);
  // The limit was set as the number 0.25 and reaches the plugin as the text "0.25".
  EXPECT_EQ(limit, "0.25");
  EXPECT_EQ(unknown, std::nullopt);
}

TEST_F(SkillsRouting, EveryPluginsKeyframeHooksRun) {
  int first_captures = 0;
  int second_captures = 0;
  TestRobot robot;
  robot.skills = answering("first", {"A"});
  robot.skills.should_capture_keyframe = [] { return true; };
  // Each plugin counts its own captures, so a bridge that asked only the first plugin would leave
  // the second counter at 0.
  robot.skills.capture_keyframe = [&first_captures] { ++first_captures; };
  TestSkills second = answering("second", {"B"});
  second.should_capture_keyframe = [] { return true; };
  second.capture_keyframe = [&second_captures] { ++second_captures; };
  robot.more_skills.push_back(second.plugin("second"));
  cfg().keyframe_capture = true;
  start_gateway();
  start_bridge(robot);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    // Three status updates give the hooks time to run. How many captures fit in is a matter of
    // timing, so the checks ask only for more than zero.
    for (int i = 0; i < 3; ++i) co_await next(*s, "status_update");
  });
  EXPECT_GT(first_captures, 0);
  EXPECT_GT(second_captures, 0);
}

// What the host hands a plugin: the Gateway's context, a message of its own on the live
// connection, and the connection's events.
TEST_F(SkillsRouting, APluginReadsTheContextSendsItsOwnMessagesAndHearsOfTheConnection) {
  auto events = std::make_shared<std::vector<std::string>>();
  // The handler is set before any Host exists, so both lambdas share this slot: created fills in
  // the pointer, and the handler follows it when a command arrives.
  auto host = std::make_shared<skills::Host*>(nullptr);
  // The subscription is stored outside the created callback, so it lasts beyond the set-up and
  // through the reconnection at the end of the test.
  auto subscription = std::make_shared<skills::Subscription>();
  TestRobot robot;
  robot.skills.types = {"SITE", "SAY"};
  robot.skills.created = [events, host, subscription](skills::Host& given) {
    *host = &given;
    *subscription = given.on_connection([events](skills::ConnectionEvent event) {
      events->push_back(event == skills::ConnectionEvent::connected ? "connected" : "disconnected");
    });
  };
  robot.skills.handle_command = [host](json::object& message) -> asio::awaitable<json::value> {
    skills::Host& h = **host;
    if (data_of(message).at("command_type") == "SITE") {
      // A context without "site" gives JSON null in the answer rather than a missing field, so
      // at("site") in the test would fail by comparison and not by throwing.
      const json::value* site = h.gateway_context().if_contains("site");
      co_return json::object{{"status", "ok"}, {"site", site ? *site : json::value(nullptr)}};
    }
    json::object said{{"text", "hello"}};
    // Awaiting the send before returning puts the note ahead of the command's answer, which the
    // test relies on when it searches the messages received so far.
    co_await h.send_message("robot_note", std::move(said));
    co_return json::object{{"status", "ok"}, {"connected", h.connected()}};
  };
  GatewayOptions options;
  options.welcome_text = R"({"type": "welcome", "data": {"context": {"site": "lab-3"}}})";  // every connection's
  start_gateway(options);
  start_bridge(settings_for_gateway_closes(gateway->base_url()), robot);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session();
    EXPECT_EQ((co_await command(*s, "SITE", 1)).at("site"), "lab-3");
    const json::object said = co_await command(*s, "SAY", 2);
    EXPECT_EQ(said.at("connected"), true);
    // Sent before the answer, on the same connection.
    bool noted = false;
    // The raw text is compared, so the order of the keys and the spaces after the colons and
    // commas count as well.
    for (const auto& m : s->received())
      noted = noted || m.payload == R"({"type": "robot_note", "data": {"text": "hello"}})";
    EXPECT_TRUE(noted);
    co_await s->close();
    auto again = co_await streaming_session(10s);
    // The first session gives "connected", the close "disconnected", and the second session
    // "connected" again: a single subscription follows the bridge across connections.
    EXPECT_EQ(*events, (std::vector<std::string>{"connected", "disconnected", "connected"}));
  });
}

}  // namespace
}  // namespace halvane_test
