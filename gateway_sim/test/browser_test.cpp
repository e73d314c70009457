// The web page in a real browser: Debian's chromium, headless, loads the page of a test
// Gateway to which a real bridge (halvane-bridge, MODE=rclpy, with halvane-robot-sim over DDS
// as its robot) is connected, and the test drives it through the DevTools protocol over the
// bridge's own WebSocket client. Everything stays on 127.0.0.1. One screenshot of the page is
// written to the build directory.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "halvane_gateway_sim/gateway.hpp"
#include "halvane_robot_sim_test/robot_sim_process.hpp"
#include "transport/websocket_connection.hpp"
#include "halvane_test_support/run_bounded.hpp"
#include "web/jpeg_check.hpp"

// POSIX leaves this declaration to the program. start_browser() walks the array up to its closing
// null pointer.
extern char** environ;

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using halvane_gateway_sim::Gateway;
using halvane_gateway_sim::GatewayOptions;
using halvane_ros2_bridge::transport::Connection;
using halvane_ros2_bridge::transport::ConnectionOptions;
using halvane_ros2_bridge::transport::ReceiveStatus;
using halvane_test_support::require;
using Clock = std::chrono::steady_clock;

// The scripts below spell this id out again in their selectors and in the WebSocket path, so a
// change here must be made there too.
constexpr const char* device_id = "browser-robot";

// Suspends only the calling coroutine. The Gateway runs on the same io_context, so a blocking
// sleep would stop it from serving the page and the bridge while the test waits.
asio::awaitable<void> sleep_for(std::chrono::milliseconds pause) {
  asio::steady_timer timer(co_await asio::this_coro::executor, pause);
  co_await timer.async_wait(asio::use_awaitable);
}

// A file that cannot be opened reads as an empty string. devtools_url() relies on this while the
// browser has not yet written its port file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Keeps the end, where the reason for a failure tends to be: of 5000 bytes the first 2000 are
// dropped, while 3000 or fewer come back whole.
std::string tail(const std::string& text, std::size_t bytes = 3000) {
  return text.size() <= bytes ? text : text.substr(text.size() - bytes);
}

// Debian's browser itself, not its wrapper script (which adds extensions and flags).
std::string find_chromium() {
  // The variable wins without a check that the file exists, so a wrong path shows up only when
  // Child tries to start it. An empty result means no browser was found, and SetUp() fails on it.
  if (const char* given = std::getenv("HALVANE_CHROMIUM")) return given;
  for (const char* path : {"/usr/lib/chromium/chromium", "/usr/bin/chromium"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

// A child process that is stopped (SIGTERM, then SIGKILL) when the test ends, however it ends.
class Child {
 public:
  // The pointer arrays borrow the strings of `args` and `env`, which outlive the spawn call. Both
  // arrays must end with a null pointer, and `args` must not be empty.
  Child(const std::vector<std::string>& args, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> argv;
    for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& entry : env) envp.push_back(const_cast<char*>(entry.c_str()));
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // File actions run in the order they were added, so descriptor 1 is already the log when it is
    // copied to 2. Standard output and errors thus share one file and one write position.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    // posix_spawn does not search PATH, so args[0] has to be a usable path. It returns the error
    // number instead of setting errno.
    const int failed = posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) throw std::runtime_error("cannot start " + args[0]);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() { stop(); }

  // Also reaps the child. waitpid gives 0 while it still runs; any other result clears pid_, so
  // that a later stop() cannot signal a process that has since been given the same number.
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == 0) return true;
    pid_ = -1;
    return false;
  }

  void stop() {
    if (!running()) return;
    ::kill(pid_, SIGTERM);
    // Allows five seconds for a clean exit, looking every 20 ms, which is at most about 250 looks.
    // running() reaps the child as soon as it has gone.
    const auto deadline = Clock::now() + 5s;
    while (running() && Clock::now() < deadline) ::usleep(20000);
    // SIGKILL cannot be caught, so the wait that follows may block: the child is bound to end, and
    // waiting for it leaves no zombie behind.
    if (running()) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  pid_t pid_ = -1;
};

// One DevTools connection to the browser: commands by id, events skipped.
class DevTools {
 public:
  explicit DevTools(std::shared_ptr<Connection> connection) : connection_(std::move(connection)) {}

  // Sends one command and reads until the answer with its id arrives. Whatever else comes in
  // meanwhile is thrown away, so calls must follow one another: two at once on this connection
  // could discard each other's answers.
  asio::awaitable<json::object> call(std::string method, json::object params = {}, std::string session = {}) {
    const std::int64_t id = ++last_id_;
    json::object message{{"id", id}, {"method", method}, {"params", std::move(params)}};
    // Without a session id the command goes to the browser itself, as Target.createTarget does;
    // with one it goes to the attached page.
    if (!session.empty()) message.emplace("sessionId", session);
    co_await connection_->send_text(json::serialize(message));
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      // The deadline is fixed once per call and only the remainder is waited for. If events use up
      // 12 s, the next receive gets 18 s, so a steady stream of events cannot stretch the 30 s.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      require(left.count() > 0, method + " answered within 30 s");
      const auto received = co_await connection_->receive_for(left);
      require(received.status == ReceiveStatus::message, method + " answered before the browser went away");
      json::value reply = json::parse(received.message.payload);
      const json::object& fields = reply.as_object();
      const json::value* reply_id = fields.if_contains("id");
      // Events carry no id, hence the null check before the comparison.
      if (reply_id == nullptr || *reply_id != id) continue;  // an event or another answer
      if (const json::value* error = fields.if_contains("error")) {
        throw std::runtime_error(method + " failed: " + json::serialize(*error));
      }
      co_return fields.at("result").as_object();
    }
  }

 private:
  std::shared_ptr<Connection> connection_;
  std::int64_t last_id_ = 0;
};

// Owns the Gateway, the robot, the bridge and the browser for one test. The Gateway runs in this
// process on io_, while bridge and browser are child processes that the test starts itself, after
// SetUp() has made the directory for their logs.
class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    chromium_ = find_chromium();
    ASSERT_FALSE(chromium_.empty()) << "chromium is not installed; scripts/install-deps-browser.sh installs it";
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/halvane-browser-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    GatewayOptions options;
    options.web_page = true;
    gateway_ = std::make_unique<Gateway>(io_.get_executor(), options);
    gateway_->start();
  }

  void TearDown() override {
    // The clients stop before the Gateway they talk to, and before their logs are read, so the
    // logs include what they wrote on the way out. After a failed SetUp() these pointers are null
    // and the resets do nothing.
    browser_.reset();
    bridge_.reset();
    if (HasFailure()) {
      if (robot_) std::cerr << "--- robot log ---\n" << robot_->log() << "\n";
      std::cerr << "--- bridge log (end) ---\n" << tail(read_file(dir_ / "bridge.log")) << "\n"
                << "--- chromium log (end) ---\n" << tail(read_file(dir_ / "chromium.log")) << std::endl;
    }
    gateway_.reset();
    // With an error code remove_all does not throw, so a leftover file cannot turn a passed test
    // into a failed one.
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  void start_bridge() {
    // The size of the camera picture is checked later: the test waits for a frame 320 pixels wide,
    // so the two must change together. The robot and the bridge must also share the same ROS
    // domain, set here and in the bridge's environment.
    robot_ = halvane_robot_sim::test::RobotSimProcess::on_domain(TEST_DOMAIN_BASE, {"--width", "320", "--height", "240"});
    std::vector<std::string> env{"DEVICE_ID=" + std::string(device_id), "GATEWAY_URL=" + gateway_->base_url(),
                                 "API_KEY=browser-key", "MODE=rclpy", "INTERVAL=0.2",
                                 "SKILLS_LIBRARY=" HALVANE_SKILLS_PLUGIN,
                                 "ROS_DOMAIN_ID=" + std::to_string(TEST_DOMAIN_BASE)};
    // The bridge gets a short list of variables instead of the test's whole environment, so
    // settings in the caller's shell cannot change its behaviour. The sanitizer options are passed
    // on so that an instrumented bridge runs with the same ones.
    for (const char* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
    }
    bridge_ = std::make_unique<Child>(std::vector<std::string>{HALVANE_BRIDGE_EXECUTABLE}, env, dir_ / "bridge.log");
  }

  void start_browser() {
    // The first entry is also the path that Child executes. Port 0 lets the browser pick a free
    // port, which devtools_url() then reads from the profile; the profile lies in the test's own
    // directory, so no earlier run's state or port file is found there.
    std::vector<std::string> args{chromium_,
                                  "--headless",
                                  "--disable-gpu",
                                  "--disable-quic",
                                  "--no-first-run",
                                  "--disable-background-networking",
                                  "--disable-component-update",
                                  "--disable-sync",
                                  "--user-data-dir=" + (dir_ / "profile").string(),
                                  "--remote-debugging-address=127.0.0.1",
                                  "--remote-debugging-port=0",
                                  "--window-size=1280,1000"};
    // The browser's own sandbox needs user namespaces that root may not use.
    if (::geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back("about:blank");
    std::vector<std::string> env;
    // The rest of the environment is passed on, but the old HOME has to go first: with two entries
    // of that name, which one counts would be up to the reader.
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (std::string_view(*entry).starts_with("HOME=")) continue;
      env.emplace_back(*entry);
    }
    env.push_back("HOME=" + dir_.string());  // caches of the browser stay in the test's directory
    browser_ = std::make_unique<Child>(args, env, dir_ / "chromium.log");
  }

  // The browser writes its DevTools port and path into the profile once it listens.
  asio::awaitable<std::string> devtools_url() {
    const fs::path file = dir_ / "profile" / "DevToolsActivePort";
    const auto deadline = Clock::now() + 30s;
    for (;;) {
      std::istringstream lines(read_file(file));
      std::string port;
      std::string path;
      if (std::getline(lines, port) && std::getline(lines, path) && !path.empty()) {
        co_return "ws://127.0.0.1:" + port + path;
      }
      // Checked on every round, so a browser that dies at startup fails the test at once instead
      // of after 30 s.
      require(browser_->running(), "chromium keeps running");
      require(Clock::now() < deadline, "chromium listens for DevTools within 30 s");
      co_await sleep_for(100ms);
    }
  }

  // The JSON text that `expression` returns, parsed. (Parameters are built outside co_await
  // expressions: g++ 12 mishandles initializer lists inside them.)
  static asio::awaitable<json::value> evaluate(DevTools& devtools, const std::string& session, std::string expression) {
    // returnByValue asks for the value itself instead of a handle to an object in the page. The
    // expression must yield a string of JSON, which is why the scripts end in JSON.stringify.
    json::object params{{"expression", std::move(expression)}, {"returnByValue", true}};
    const json::object result = co_await devtools.call("Runtime.evaluate", std::move(params), session);
    co_return json::parse(result.at("result").at("value").as_string());
  }

  // The page's state as the test reads it, as JSON.
  asio::awaitable<json::value> page_state(DevTools& devtools, const std::string& session) {
    // Gives null until the robot's card exists, which wait_for_page() takes as "not yet". The
    // status becomes an object keyed by its labels, and a hidden frame counts as width 0, so an
    // image that is not shown cannot satisfy the camera check. `injected` counts elements made
    // from echoed markup, plus one if its script ran.
    static constexpr const char* expression = R"js((() => {
      const card = document.querySelector('.device[data-device="browser-robot"]');
      if (!card) return JSON.stringify(null);
      const status = {};
      for (const dt of card.querySelectorAll('.status dt')) status[dt.textContent] = dt.nextElementSibling.textContent;
      const frame = card.querySelector('img.frame');
      const commands = [...card.querySelectorAll('.commands tbody tr')].map((row) => ({
        id: row.dataset.commandId, cells: [...row.cells].map((cell) => cell.textContent) }));
      const services = [...card.querySelectorAll('.services tbody tr')].map((row) =>
        [...row.cells].map((cell) => cell.textContent));
      return JSON.stringify({ link: document.getElementById('link').textContent,
        state: card.querySelector('.state').textContent, status,
        frame_width: frame.hidden ? 0 : frame.naturalWidth, commands, services,
        injected: document.querySelectorAll('img[src="x"], b.injected').length + (window.injected ? 1 : 0) });
    })())js";
    co_return co_await evaluate(devtools, session, expression);
  }

  // Polls the page until `wanted` holds; fails with the last state seen after `limit`.
  asio::awaitable<json::value> wait_for_page(DevTools& devtools, const std::string& session, std::string what,
                                             std::function<bool(const json::object&)> wanted,
                                             std::chrono::seconds limit = 30s) {
    // The state is read before the clock is checked, so the page is looked at at least once.
    // `wanted` sees only objects, never the null of a missing card, but it must itself cope with
    // rows that have not appeared yet.
    const auto deadline = Clock::now() + limit;
    for (;;) {
      json::value state = co_await page_state(devtools, session);
      if (state.is_object() && wanted(state.as_object())) co_return state;
      require(Clock::now() < deadline, what + " on the page; it shows " + json::serialize(state));
      co_await sleep_for(200ms);
    }
  }

  // A real click: the mouse pressed and released over the button's middle.
  asio::awaitable<void> click(DevTools& devtools, const std::string& session, const std::string& command) {
    // The rectangle is relative to the visible area, as are the mouse coordinates: a button at x
    // 100 with width 80 is clicked at 140. Nothing here scrolls, so the button has to be within
    // the window. The command name goes into the script unescaped and must be a plain word.
    const std::string expression =
        "(() => { const r = document.querySelector('.device[data-device=\"browser-robot\"] "
        "form[data-command=\"" + command + "\"] button').getBoundingClientRect();"
        " return JSON.stringify([r.x + r.width / 2, r.y + r.height / 2]); })()";
    const json::value middle = co_await evaluate(devtools, session, expression);
    // Both events are needed, in this order and at the same point, for the browser to make a click
    // of them.
    for (const std::string type : {"mousePressed", "mouseReleased"}) {
      json::object params{{"type", type}, {"x", middle.at(0)}, {"y", middle.at(1)}, {"button", "left"}, {"clickCount", 1}};
      co_await devtools.call("Input.dispatchMouseEvent", std::move(params), session);
    }
  }

  // Returns a pointer into `state`, valid only while that value lives, or null while the command
  // is not listed.
  static const json::object* command_row(const json::object& state, std::string_view id) {
    for (const json::value& row : state.at("commands").as_array()) {
      if (row.at("id") == json::string(id)) return &row.as_object();
    }
    return nullptr;
  }
  // The row's cells: sent, id, type, parameters, status, answered, response.
  static std::string cell(const json::object& row, std::size_t column) {
    return std::string(row.at("cells").at(column).as_string());
  }

  // Members are destroyed in reverse order, so declaring io_ first keeps it alive until the
  // Gateway that uses its executor is gone.
  asio::io_context io_;
  std::unique_ptr<Gateway> gateway_;
  std::string chromium_;
  fs::path dir_;
  std::unique_ptr<halvane_robot_sim::test::RobotSimProcess> robot_;
  std::unique_ptr<Child> bridge_;
  std::unique_ptr<Child> browser_;
};

// Runs as one sequence because the steps build on each other: the camera command has to come
// before the wait for a frame, and the expected ids ui-1, ui-2 and ui-3 follow the order of the
// clicks. A new click in between would shift the later ids.
TEST_F(BrowserTest, ShowsTheRobotAndSendsItsCommandsFromTheButtons) {
  start_bridge();
  start_browser();
  // The coroutine uses the lambda's captures while it runs, and the lambda is a temporary that
  // lives only to the end of this statement. The 120 s cover all steps together, whatever their
  // own limits allow.
  halvane_test_support::run_bounded(io_, [&]() -> asio::awaitable<void> {
    auto session = co_await gateway_->next_session(30s);
    require(session != nullptr, "the bridge connects");
    EXPECT_EQ(session->device_id(), device_id);

    ConnectionOptions options;
    // The picture arrives as base64 inside a single JSON message, a third larger than the PNG
    // itself, so both the message limit and the queue have to hold it whole.
    options.max_size = 64 * 1024 * 1024;  // a screenshot
    options.inbound_queue_bytes = options.max_size;
    DevTools devtools(co_await halvane_ros2_bridge::transport::open_connection(co_await devtools_url(), options));
    json::object create{{"url", gateway_->page_url()}};
    const json::object target = co_await devtools.call("Target.createTarget", std::move(create));
    // With `flatten`, commands to the page travel over this same connection, told apart by the
    // session id that is kept in `page`.
    json::object attach{{"targetId", target.at("targetId")}, {"flatten", true}};
    const json::object attached = co_await devtools.call("Target.attachToTarget", std::move(attach));
    const std::string page(attached.at("sessionId").as_string());

    // The status, laid out.
    const json::value shown = co_await wait_for_page(devtools, page, "the robot's status", [](const json::object& s) {
      return s.at("link") == "live" && s.at("state") == "connected" && s.at("status").as_object().contains("battery");
    });
    const json::object& status = shown.at("status").as_object();
    EXPECT_NE(std::string(status.at("position").as_string()).find(" m, y "), std::string::npos);
    EXPECT_NE(std::string(status.at("heading").as_string()).find("°"), std::string::npos);
    EXPECT_NE(std::string(status.at("battery").as_string()).find(" %"), std::string::npos);
    EXPECT_TRUE(status.contains("linear velocity"));

    // A page cannot pass for the robot: the device endpoint refuses the browser's socket (it
    // carries an Origin), so the bridge stays the robot's connection and gets the commands.
    json::object hijack{{"expression", R"js(new Promise((resolve) => {
      const socket = new WebSocket(`ws://${location.host}/ws/browser-robot`);
      socket.onopen = () => resolve(JSON.stringify('open'));
      socket.onerror = () => resolve(JSON.stringify('refused'));
    }))js"},
                        {"awaitPromise", true},
                        {"returnByValue", true}};
    // awaitPromise holds the answer back until the socket has opened or failed, so the result is
    // the resolved text and not the promise.
    const json::object tried = co_await devtools.call("Runtime.evaluate", std::move(hijack), page);
    EXPECT_EQ(json::parse(tried.at("result").at("value").as_string()), "refused");
    // A second look from the Gateway's side: no new device session turns up within 100 ms.
    EXPECT_EQ(co_await gateway_->next_session(100ms), nullptr);

    // A button: the command reaches the bridge, and the bridge's response shows in the list.
    co_await click(devtools, page, "CAMERA_STREAM_START");
    // First the bridge's answer is checked as the Gateway received it, then the row the page makes
    // of it, so a failure shows which side lost it.
    const auto response = co_await session->next_of_type("command_response", 15s);
    require(response.has_value(), "the bridge answers the command from the button");
    EXPECT_EQ(response->at("data").at("command_id"), "ui-1");
    EXPECT_EQ(response->at("data").at("camera_stream"), true);
    const json::value answered = co_await wait_for_page(devtools, page, "the command's response", [](const json::object& s) {
      const json::object* row = command_row(s, "ui-1");
      return row && cell(*row, 4) == "ok";
    });
    const json::object& row = *command_row(answered.as_object(), "ui-1");
    EXPECT_EQ(cell(row, 2), "CAMERA_STREAM_START");
    EXPECT_EQ(cell(row, 3), R"({"fps":2})");
    EXPECT_NE(cell(row, 6).find(R"("camera_stream":true)"), std::string::npos);

    // A camera frame: the robot's camera, its 320x240 test pattern, decoded by the browser.
    co_await wait_for_page(devtools, page, "a camera frame",
                           [](const json::object& s) { return s.at("frame_width") == 320; });

    // What a device sends back is text on the page, never markup.
    const std::string markup = R"(<img src="x" onerror="window.injected = 1"><b class="injected">bold</b>)";
    // The markup is serialized as a JSON string, which is also a valid script literal, so its
    // quotes do not end the script early.
    co_await evaluate(devtools, page,
                      "JSON.stringify(document.querySelector('.device[data-device=\"browser-robot\"] "
                      "form[data-command=\"ECHO\"] input').value = " + json::serialize(json::string(markup)) + ")");
    co_await click(devtools, page, "ECHO");
    const json::value echoed = co_await wait_for_page(devtools, page, "the echo", [](const json::object& s) {
      const json::object* echo = command_row(s, "ui-2");
      return echo && cell(*echo, 4) == "ok";
    });
    // The text must be present in the response cell; without this check, a count of zero injected
    // elements would also pass if the echo had been lost.
    EXPECT_NE(cell(*command_row(echoed.as_object(), "ui-2"), 6).find("onerror"), std::string::npos);
    EXPECT_EQ(echoed.at("injected"), 0);

    json::object format{{"format", "png"}};
    // A command that makes the bridge ask the Gateway for a service: the request and its answer.
    co_await click(devtools, page, "GO_TO_LOCATION");
    const json::value served = co_await wait_for_page(devtools, page, "the service request", [](const json::object& s) {
      const json::object* trip = command_row(s, "ui-3");
      // Both conditions have to hold in the same snapshot, because the checks below read the first
      // service row from it.
      return trip && cell(*trip, 4) == "completed" && !s.at("services").as_array().empty();
    });
    // received, request id, service, request, answered, answer
    const json::array& service = served.at("services").at(0).as_array();
    EXPECT_EQ(service.at(2), "get_location");
    EXPECT_EQ(service.at(3), R"({"location":"kitchen"})");
    EXPECT_EQ(service.at(5), R"({"status":"ok"})");

    const json::object shot = co_await devtools.call("Page.captureScreenshot", std::move(format), page);
    const auto png = halvane_gateway_sim::web::decode_base64(shot.at("data").as_string());
    // decode_base64 gives nothing for bad input, and the size check rejects a picture too small to
    // be a page.
    require(png.has_value() && png->size() > 1000, "a screenshot");
    std::ofstream(HALVANE_SCREENSHOT, std::ios::binary)
        .write(reinterpret_cast<const char*>(png->data()), static_cast<std::streamsize>(png->size()));
    std::cout << "screenshot of the page: " << HALVANE_SCREENSHOT << std::endl;

    // Asks the browser to quit by itself; if it has not gone by TearDown(), Child::stop() ends it
    // with signals.
    co_await devtools.call("Browser.close");
  }(), 120s);
}

}  // namespace
