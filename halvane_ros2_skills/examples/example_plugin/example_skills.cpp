// A skills plugin of one's own, built against the installed bridge (see CMakeLists.txt beside
// it and docs/skills.md). It adds four commands to the robot's, beside the sample skills:
//   PICK   a long task (a gripper at work for "seconds"), run in the background: the bridge
//          goes on with other commands meanwhile
//   ASK    asks the Gateway a question (a service request) and answers with its answer
//   WHERE  answers with the site that the Gateway's context names, and how often the
//          connection has been lost since the plugin started
//   NOTE   sends a message of its own, "robot_note", on the live connection
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/skills/plugin.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace skills = halvane_ros2_bridge::skills;

double number_or(const json::object& data, std::string_view key, double fallback) {
  const json::value* value = data.if_contains(key);
  return value && value->is_number() ? value->to_number<double>() : fallback;
}

// One object per run of the bridge, made with that run's host; all its state lives here.
class ExampleSkills final : public skills::Plugin {
 public:
  explicit ExampleSkills(skills::Host& host)
      : host_(host), connection_(host.on_connection([this](skills::ConnectionEvent event) { on_connection(event); })) {}

  // Only the types this plugin declares come here.
  asio::awaitable<json::value> handle_command(json::object& message) override {
    const json::object& data = message.at("data").as_object();
    const std::string_view type = data.at("command_type").as_string();
    if (type == "PICK") co_return co_await pick(data);
    if (type == "ASK") co_return co_await ask(data);
    if (type == "NOTE") co_return co_await note(data);
    co_return where();
  }

 private:
  asio::awaitable<json::value> pick(const json::object& data) {
    const double seconds = number_or(data, "seconds", 1.0);
    asio::steady_timer timer(host_.executor(), std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                   std::chrono::duration<double>(seconds)));
    co_await timer.async_wait(asio::use_awaitable);
    co_return json::object{{"status", "picked"}, {"seconds", seconds}};
  }

  // Inline, and still answered: the bridge reads the Gateway's answer while this waits.
  asio::awaitable<json::value> ask(const json::object& data) {
    const json::value* question = data.if_contains("question");
    json::object request{{"service", "example_question"}, {"question", question ? *question : json::value("")}};
    json::object answer = co_await host_.send_service_request(request, 10.0);
    const json::value* status = answer.if_contains("status");
    const bool failed = status && status->is_string() && status->get_string() == "error";
    co_return json::object{{"status", failed ? "error" : "answered"}, {"answer", std::move(answer)}};
  }

  asio::awaitable<json::value> note(const json::object& data) {
    const json::value* text = data.if_contains("text");
    json::object note{{"device_note", text ? *text : json::value("")}};
    co_await host_.send_message("robot_note", std::move(note));  // throws when there is no connection
    co_return json::object{{"status", "noted"}};
  }

  json::value where() const {
    const json::value* site = host_.gateway_context().if_contains("site");
    return json::object{{"status", "ok"}, {"site", site ? *site : json::value(nullptr)}, {"disconnects", disconnects_}};
  }

  // Handlers return at once: this one counts and logs.
  void on_connection(skills::ConnectionEvent event) {
    if (event != skills::ConnectionEvent::disconnected) return;
    ++disconnects_;
    host_.log(halvane_ros2_bridge::LogLevel::warning, "example_skills: the Gateway connection ended");
  }

  skills::Host& host_;
  std::int64_t disconnects_ = 0;
  skills::Subscription connection_;  // last: it ends before what its handler uses
};

constexpr skills::CommandSpec commands[] = {
    {.type = "PICK", .background = true},
    {.type = "ASK"},
    {.type = "WHERE"},
    {.type = "NOTE"},
};

std::unique_ptr<skills::Plugin> create(skills::Host& host) { return std::make_unique<ExampleSkills>(host); }

constexpr skills::PluginTable table{.name = "example_skills", .commands = commands, .create = create};

}  // namespace

HALVANE_DEFINE_SKILLS_PLUGIN(table)
