/*
 * Runs a device bridge against a test Gateway on one io_context and captures what is logged. A
 * test starts the Gateway and the bridge, which only queues their work, then passes a coroutine to
 * BridgeTest::run, which drives the loop, cancels the bridge and stops the Gateway. Inside that
 * coroutine the session helpers wait for connections and messages, and a missing one is recorded
 * as a test failure and then thrown, to end the body. TestSkills and TestRobot turn plain
 * functions into the plugins and collaborators that the bridge takes.
 */
#include "bridge_harness.hpp"

#include <algorithm>
#include <cstdlib>
#include <iostream>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "bridge/detail/cancellation.hpp"
#include "bridge/running_bridge.hpp"

namespace halvane_test {

using namespace halvane_ros2_bridge;

// The sink holds a pointer to this object, so the capture must stay in place while it is
// installed. The lock is there because lines may be logged on one thread and read on another.
LogCapture::LogCapture(Logger& logger) : logger_(logger) {
  logger_.set_sink([this, raw = std::getenv("HALVANE_TEST_RAW_LOG") != nullptr](LogLevel, std::string_view line) {
    if (raw) std::cerr << line;
    // "2026-12-18T14:30:00.123Z INFO message\n" -> "INFO message"
    const auto space = line.find(' ');
    // Without a space, find gives npos and npos + 1 wraps to 0, so the whole line is kept.
    std::string text(line.substr(space + 1));
    if (!text.empty() && text.back() == '\n') text.pop_back();
    const std::lock_guard lock(mutex_);
    lines_.push_back(std::move(text));
  });
}

// Removes the sink, which would otherwise point to a destroyed object.
LogCapture::~LogCapture() { logger_.set_sink({}); }

std::vector<std::string> LogCapture::lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

std::size_t LogCapture::count(std::string_view line_prefix) const {
  const std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& line : lines_) n += line.starts_with(line_prefix) ? 1 : 0;
  return n;
}

// Gives an index into lines(), or npos. Passing the previous index plus one as from finds the next
// match, which lets a test check the order of lines.
std::size_t LogCapture::find(std::string_view line_prefix, std::size_t from) const {
  const std::lock_guard lock(mutex_);
  for (std::size_t i = from; i < lines_.size(); ++i)
    if (lines_[i].starts_with(line_prefix)) return i;
  return std::string::npos;
}

// Counts from the start of the capture, not from this call: a line already logged satisfies it at
// once. The prefix is taken by value so that it lives in the coroutine's frame while the wait is
// suspended.
asio::awaitable<bool> LogCapture::wait_for(std::string line_prefix, std::chrono::milliseconds limit,
                                           std::size_t times) const {
  co_return co_await halvane_test_support::eventually([&] { return count(line_prefix) >= times; }, limit);
}

namespace {

// Forwards each plugin call to the shared test functions. Plugins made from the same SkillsPlugin
// therefore share one TestSkills.
class FunctionPlugin final : public skills::Plugin {
 public:
  explicit FunctionPlugin(std::shared_ptr<const TestSkills> functions) : functions_(std::move(functions)) {}
  asio::awaitable<json::value> handle_command(json::object& message) override {
    return functions_->handle_command(message);
  }
  bool should_capture_keyframe() override { return functions_->should_capture_keyframe(); }
  void capture_keyframe() override { functions_->capture_keyframe(); }
  asio::awaitable<void> maybe_upload_keyframe_batch() override { return functions_->maybe_upload_keyframe_batch(); }

 private:
  std::shared_ptr<const TestSkills> functions_;
};

bool listed(const std::vector<std::string>& list, const std::string& type) {
  return std::find(list.begin(), list.end(), type) != list.end();
}

}  // namespace

// Works on a copy, so later changes to this TestSkills do not reach the plugin.
SkillsPlugin TestSkills::plugin(std::string name) const {
  // The plugin keeps the functions, and with them the texts its declarations point into.
  auto functions = std::make_shared<const TestSkills>(*this);
  SkillsPlugin plugin;
  plugin.name = std::move(name);
  for (const std::string& type : functions->types)
    plugin.commands.push_back(
        skills::CommandSpec{type, listed(functions->background, type), listed(functions->driving, type)});
  // A configured create_failure throws before created is called, so a test can tell a failed
  // creation from a completed one.
  plugin.create = [functions](skills::Host& host) -> std::unique_ptr<skills::Plugin> {
    if (!functions->create_failure.empty()) throw std::runtime_error(functions->create_failure);
    if (functions->created) functions->created(host);
    return std::make_unique<FunctionPlugin>(functions);
  };
  return plugin;
}

std::shared_ptr<const Collaborators> TestRobot::collaborators() const {
  auto c = std::make_shared<Collaborators>();
  c->spin_thread = spin_thread;
  c->get_ros2_data = ros2_data;
  c->get_sim_data = sim_data;
  // The robot's own skills count only if they can handle commands. They come first, before
  // more_skills.
  if (skills.handle_command) c->skills.push_back(skills.plugin());
  c->skills.insert(c->skills.end(), more_skills.begin(), more_skills.end());
  return c;
}

Settings test_settings(std::string gateway_url) {
  Settings s;
  s.DEVICE_ID = "robot-7";
  s.GATEWAY_URL = std::move(gateway_url);
  s.API_KEY = "test-key-123";
  s.MODE = "sim";
  s.INTERVAL = 0.05;
  return s;
}

// The interval is ten times that of test_settings, 0.5 against 0.05, so periodic work comes less
// often around a close.
Settings settings_for_gateway_closes(std::string gateway_url) {
  Settings s = test_settings(std::move(gateway_url));
  s.INTERVAL = 0.5;
  return s;
}

void BridgeTest::start_gateway(GatewayOptions options) {
  gateway = std::make_unique<Gateway>(io.get_executor(), std::move(options));
  gateway->start();
}

void BridgeTest::start_bridge(Settings settings, const TestRobot& robot) {
  start_bridge(make_bridge(std::move(settings), robot.collaborators()));
}

std::unique_ptr<DeviceBridge> BridgeTest::make_bridge(Settings settings,
                                                      std::shared_ptr<const Collaborators> collaborators) {
  return std::make_unique<DeviceBridge>(std::move(settings),
                                        BridgeParts{logger, shared_state, std::move(collaborators)});
}

// The outcome is reset before the spawn, so that a second bridge in the same test does not inherit
// the first one's. _run uses the bridge object, which must live until the handler sets
// bridge_finished. A null outcome means that _run returned without an exception.
void BridgeTest::start_bridge(std::unique_ptr<DeviceBridge> made) {
  bridge = std::move(made);
  bridge_finished = false;
  bridge_outcome = nullptr;
  asio::co_spawn(io, bridge->_run(), asio::bind_cancellation_slot(stop_bridge_.slot(), [this](std::exception_ptr e) {
                   bridge_finished = true;
                   bridge_outcome = e;
                 }));
}

// Drives the loop until the body ends or the limit passes, then shuts down in a fixed order:
// bridge, Gateway, leftovers. An exception from the body is kept and rethrown last, so that the
// shutdown and the log output still happen.
void BridgeTest::run(std::function<asio::awaitable<void>()> body, std::chrono::seconds limit) {
  // A loop that ran out of work in an earlier run stays stopped until it is restarted.
  io.restart();
  bool done = false;
  std::exception_ptr failure;
  asio::co_spawn(io, body(), [&](std::exception_ptr e) {
    done = true;
    failure = e;
  });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done && std::chrono::steady_clock::now() < deadline) io.run_for(10ms);
  EXPECT_TRUE(done) << "the test did not finish within " << limit.count() << " s";
  // Emitted off the loop, co_spawn posts the cancellation: the bridge must have taken it
  // before the Gateway drops its connections, or a pass meets the dropped connection first.
  if (bridge && !bridge_finished) {
    stop_bridge_.emit(asio::cancellation_type::terminal);
    const auto stop_deadline = std::chrono::steady_clock::now() + 2s;
    while (!bridge_finished && std::chrono::steady_clock::now() < stop_deadline) io.run_for(10ms);
  }
  if (gateway) gateway->stop();
  io.run_for(2s);  // let closes and cancelled tasks finish
  EXPECT_TRUE(!bridge || bridge_finished) << "the bridge did not stop within 2 s of its cancellation";
  // Cancellation is how the bridge is meant to end here; any other exception fails the test, even
  // if the body succeeded.
  if (bridge_outcome && !halvane_ros2_bridge::detail::is_cancellation(bridge_outcome)) {
    ADD_FAILURE() << "the bridge's _run failed: " << halvane_ros2_bridge::detail::describe(bridge_outcome);
  }
  if (HasFailure() || std::getenv("HALVANE_TEST_SHOW_LOG")) {
    for (const auto& line : log.lines()) std::cerr << "  log: " << line.substr(0, 300) << '\n';
  }
  if (failure) std::rethrow_exception(failure);
}

GatewaySession& BridgeTest::bridge_state() {
  const auto session = RunningBridge::on(io.get_executor());
  if (!session) throw std::runtime_error("no bridge runs on the test's loop");
  return *session;  // the running bridge keeps it
}

// EXPECT_TRUE followed by a throw stands in for ASSERT_TRUE, whose plain return is not allowed in
// a coroutine.
asio::awaitable<std::shared_ptr<Session>> BridgeTest::session(std::chrono::milliseconds limit) {
  auto s = co_await gateway->next_session(limit);
  EXPECT_TRUE(s) << "no device connected within " << limit.count() << " ms";
  if (!s) throw std::runtime_error("no session");
  co_return s;
}

// Returns once the first status_update has arrived. The limit applies to each of the two waits, so
// the whole can take up to twice as long.
asio::awaitable<std::shared_ptr<Session>> BridgeTest::streaming_session(std::chrono::milliseconds limit) {
  auto s = co_await session(limit);
  co_await next(*s, "status_update", limit);
  co_return s;
}

asio::awaitable<json::object> BridgeTest::next(Session& s, std::string type, std::chrono::milliseconds limit) {
  auto message = co_await s.next_of_type(type, limit);
  EXPECT_TRUE(message) << "no " << type << " within " << limit.count() << " ms";
  if (!message) throw std::runtime_error("no " + type);
  co_return *message;
}

// Sends a command and waits for the response with the same command_id, passing over responses to
// other commands. The 30 s start anew for each response. data must hold a command_id, or at()
// throws before anything is sent.
asio::awaitable<json::object> BridgeTest::answered(Session& s, json::object data) {
  const json::value id = data.at("command_id");
  co_await send(s, "command", data);
  for (;;) {
    auto response = co_await next(s, "command_response", 30s);
    if (data_of(response).at("command_id") == id) co_return data_of(response);
  }
}

// Returns a reference into message, which must outlive it. Throws if "data" is missing or is not
// an object.
const json::object& data_of(const json::object& message) { return message.at("data").as_object(); }

asio::awaitable<void> send(Session& s, std::string_view type, const json::object& data) {
  return s.send_text(wire::to_json(json::object{{"type", type}, {"data", data}}));
}

// Suspends only the calling coroutine: the bridge and the Gateway on the same loop go on
// meanwhile.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace halvane_test
