// A skills plugin of one's own (the example plugin that the -dev package ships), built against
// the installed package by this test's fixture, and the installed bridge running it beside the
// installed sample plugin, against the test Gateway.
#include "bridge_harness.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "halvane_robot_sim_test/robot_sim_process.hpp"

namespace halvane_test {
namespace {

using halvane_robot_sim::test::ChildProcess;

class OutsidePlugin : public BridgeTest {
 protected:
  void TearDown() override {
    if (HasFailure() && bridge_) std::cerr << "--- bridge process ---\n" << bridge_->log();
  }
  void start_bridge_process(const std::string& skills_library) {
    bridge_ = std::make_unique<ChildProcess>(
        INSTALLED_BRIDGE, std::vector<std::string>{},
        std::vector<std::string>{"DEVICE_ID=outside-robot", "GATEWAY_URL=" + gateway->base_url(),
                                 "API_KEY=outside-key-123", "MODE=sim", "INTERVAL=0.1",
                                 "SKILLS_LIBRARY=" + skills_library});
  }
  // Waits up to `limit` for `text` in the bridge's log.
  asio::awaitable<bool> logged(std::string text, std::chrono::milliseconds limit = 10s) {
    co_return co_await halvane_test_support::eventually([&] { return bridge_->log().find(text) != std::string::npos; },
                                                        limit);
  }

  std::unique_ptr<ChildProcess> bridge_;
};

GatewayOptions with_site(const char* site) {
  GatewayOptions options;  // answers service requests at once
  options.welcome_text = halvane_gateway_sim::make_welcome(json::object{{"site", site}});
  return options;
}

TEST_F(OutsidePlugin, RunsBesideTheSamplePluginWithTheHostsEveryPart) {
  start_gateway(with_site("lab-7"));
  start_bridge_process(std::string(INSTALLED_SAMPLE_PLUGIN) + ":" + OUTSIDE_PLUGIN);
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(20s);

        // A long command of its own: the sample's ECHO is answered while it runs.
        co_await send_command(*s, "PICK", "pick", "seconds", 1.5);
        co_await send_command(*s, "ECHO", "echo");
        const json::object first = data_of(co_await next(*s, "command_response", 10s));
        const json::object second = data_of(co_await next(*s, "command_response", 10s));
        EXPECT_EQ(first.at("command_id"), "echo");
        EXPECT_EQ(second.at("command_id"), "pick");
        EXPECT_EQ(second.at("status"), "picked");

        // An inline command that asks the Gateway: answered, not timed out.
        const json::object asked = co_await command(*s, "ASK", "ask", "question", "where is the dock?");
        EXPECT_EQ(asked.at("status"), "answered") << asked;
        EXPECT_EQ(asked.at("answer").at("status"), "ok");

        // The Gateway's context, and a message of the plugin's own on the live connection.
        const json::object where = co_await command(*s, "WHERE", "where");
        EXPECT_EQ(where.at("site"), "lab-7");
        EXPECT_EQ(where.at("disconnects"), 0);
        EXPECT_EQ((co_await command(*s, "NOTE", "note", "text", "gripper ok")).at("status"), "noted");
        bool noted = false;
        for (const auto& m : s->received())
          noted = noted || m.payload == R"({"type": "robot_note", "data": {"device_note": "gripper ok"}})";
        EXPECT_TRUE(noted);

        // The plugin hears the connection's end, and still knows it on the next connection.
        s->abort();
        EXPECT_TRUE(co_await logged("WARNING example_skills: the Gateway connection ended"));
        auto again = co_await streaming_session(20s);
        EXPECT_EQ((co_await command(*again, "WHERE", "again")).at("disconnects"), 1);
      },
      60s);
  EXPECT_EQ(bridge_->stop(10s), 0);
  EXPECT_NE(bridge_->log().find("INFO Skills plugin example_skills loaded from " OUTSIDE_PLUGIN
                                " (4 command types, built against " HALVANE_SKILLS_BUILD ")"),
            std::string::npos);
}

// Plugins that cannot be used cost their own skills only: the robot streams, the others serve.
TEST_F(OutsidePlugin, APluginOfAnotherApiVersionAndABrokenOneAreLeftOutWithAnError) {
  const std::string broken = __FILE__;
  start_gateway(with_site("lab-8"));
  start_bridge_process(std::string(TEST_PLUGIN_OTHER_VERSION) + ":" + broken + ":" + OUTSIDE_PLUGIN);
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(20s);
        EXPECT_EQ((co_await command(*s, "WHERE", "where")).at("site"), "lab-8");
      },
      60s);
  EXPECT_EQ(bridge_->stop(10s), 0);
  const std::string lines = bridge_->log();
  EXPECT_NE(lines.find(" ERROR skills plugin " TEST_PLUGIN_OTHER_VERSION
                       " is for skills API 2, this bridge speaks 1; running without its skills"),
            std::string::npos)
      << lines;
  EXPECT_NE(lines.find(" ERROR skills plugin " + broken + " cannot be opened: "), std::string::npos) << lines;
}

TEST_F(OutsidePlugin, TwoPluginsThatDeclareOneTypeStopStartUpNamingBoth) {
  const std::filesystem::path copy = std::filesystem::path(::testing::TempDir()) / "libexample_skills_copy.so";
  std::filesystem::copy_file(OUTSIDE_PLUGIN, copy, std::filesystem::copy_options::overwrite_existing);
  start_gateway();
  start_bridge_process(std::string(OUTSIDE_PLUGIN) + ":" + copy.string());
  EXPECT_EQ(bridge_->wait_exit(20s), 2);
  EXPECT_NE(bridge_->log().find(" ERROR setting SKILLS_LIBRARY: the plugins example_skills (" OUTSIDE_PLUGIN
                                ") and example_skills (" +
                                copy.string() + ") both declare the command type \"PICK\""),
            std::string::npos)
      << bridge_->log();
  std::filesystem::remove(copy);
}

}  // namespace
}  // namespace halvane_test
