// The whole inbound side of one connection over a fake connection: messages separated by the
// byte 0x1E go through the receive loop as the Gateway's text frames (logged, routed, run,
// answered, service responses resolved), with skills that answer, fail, hand back odd
// results and run in the background. Whatever comes in: no crash, every answer is one JSON
// map of the wire form, every log line is one line of printable text without the API key.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "base/utf8.hpp"
#include "bridge/gateway_session.hpp"
#include "bridge/pending_calls.hpp"
#include "bridge/router.hpp"
#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "halvane_ros2_bridge/wire/json_reader.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace hb = halvane_ros2_bridge;
namespace transport = hb::transport;

constexpr std::string_view api_key = "fuzz-key-8f3a";
constexpr std::string_view pending_request_id = "0000beef";  // a request that waits

void check(bool holds, const char* what, std::string_view about = {}) {
  if (holds) return;
  std::fprintf(stderr, "broken: %s: %.*s\n", what, static_cast<int>(about.size()), about.data());
  std::abort();
}

// One line, whole: printable ASCII or UTF-8 that is neither a control nor a bidirectional
// control, ending in its only line feed, and no API key.
void check_line(hb::LogLevel, std::string_view line) {
  check(!line.empty() && line.back() == '\n', "a log line without its end", line);
  const auto* bytes = reinterpret_cast<const unsigned char*>(line.data());
  for (std::size_t i = 0; i + 1 < line.size();) {
    if (bytes[i] < 0x80) {
      check(bytes[i] >= 0x20 && bytes[i] != 0x7f, "a control character in a log line", line);
      ++i;
      continue;
    }
    std::uint32_t code = 0;
    const std::size_t length = hb::base::decode_utf8(bytes, i, line.size() - 1, code);
    check(length > 0, "a log line that is not UTF-8", line);
    const bool control = (code >= 0x80 && code <= 0x9f) || code == 0x061c || code == 0x200e || code == 0x200f ||
                         (code >= 0x2028 && code <= 0x202e) || (code >= 0x2066 && code <= 0x2069);
    check(!control, "a format control in a log line", line);
    i += length;
  }
  check(line.find(api_key) == std::string_view::npos, "the API key in a log line", line);
}

// The Gateway's side of a connection: what it sent, queued; what the bridge sent, checked.
class FakeConnection final : public transport::Connection {
 public:
  explicit FakeConnection(std::deque<std::string> inbound) : inbound_(std::move(inbound)) {}

  asio::awaitable<void> send_text(std::string message) override {
    if (!open_) throw transport::ConnectionError("closed");
    json::value sent;
    try {
      sent = hb::wire::parse(message);
    } catch (const hb::wire::ParseError&) {
      check(false, "the bridge sent what does not read back", message);
    }
    check(sent.is_object() && sent.get_object().contains("type") && sent.get_object().contains("data"),
          "the bridge sent a message that is not of the wire form", message);
    ++sent_;
    co_return;
  }

  asio::awaitable<transport::Received> receive() override {
    // Each message after a turn of the loop, so that background runs interleave.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    transport::Received received;
    if (!open_ || inbound_.empty()) co_return received;
    received.status = transport::ReceiveStatus::message;
    received.message.payload = std::move(inbound_.front());
    inbound_.pop_front();
    co_return received;
  }

  asio::awaitable<transport::Received> receive_for(std::chrono::milliseconds) override { return receive(); }
  asio::awaitable<void> close() override {
    open_ = false;
    co_return;
  }
  void close_in_background() noexcept override { open_ = false; }
  bool is_open() const noexcept override { return open_; }

  std::size_t sent() const noexcept { return sent_; }

 private:
  std::deque<std::string> inbound_;
  bool open_ = true;
  std::size_t sent_ = 0;
};

namespace fuzz {

// What a command's data asks of the skill: "fail" throws, "result" is handed back as it
// is (any JSON), a background command yields to the loop first; anything else succeeds.
asio::awaitable<json::value> handle_command(json::object& message) {
  const auto data = message.find("data");
  const json::object* fields =
      data != message.end() && data->value().is_object() ? &data->value().get_object() : nullptr;
  if (fields && fields->contains("yield")) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  if (fields && fields->contains("fail")) throw std::runtime_error("skill failed");
  if (fields && fields->contains("result")) co_return fields->at("result");
  // A skill may change the message it was given.
  if (fields && fields->contains("strip")) message.erase("data");
  co_return json::object{{"status", "success"}, {"message", "done"}};
}

}  // namespace fuzz

// One state for the whole run, as the bridge of one process has: its logger checks every line.
const std::shared_ptr<hb::SharedState>& fuzz_state() {
  static const auto state = std::make_shared<hb::SharedState>();
  return state;
}

class FuzzSkills final : public hb::skills::Plugin {
 public:
  asio::awaitable<json::value> handle_command(json::object& message) override { return fuzz::handle_command(message); }
};

// The types that the seeds use; any other is answered as unknown by the bridge. WAIT runs in
// the background by the plugin's own declaration.
constexpr hb::skills::CommandSpec fuzz_commands[] = {{.type = ""},     {.type = "ECHO"},
                                                     {.type = "MOVE"}, {.type = "GO_TO_LOCATION"},
                                                     {.type = "FAIL"}, {.type = "WAIT", .background = true}};

std::shared_ptr<const hb::Collaborators> fuzz_collaborators() {
  auto collaborators = std::make_shared<hb::Collaborators>();
  hb::SkillsPlugin plugin;
  plugin.name = "fuzz_skills";
  plugin.commands.assign(std::begin(fuzz_commands), std::end(fuzz_commands));
  plugin.create = [](hb::skills::Host&) -> std::unique_ptr<hb::skills::Plugin> {
    return std::make_unique<FuzzSkills>();
  };
  collaborators->skills.push_back(std::move(plugin));
  return collaborators;
}

hb::Settings fuzz_settings() {
  hb::Settings settings;
  settings.DEVICE_ID = "robot-fuzz";
  settings.GATEWAY_URL = "ws://127.0.0.1:9";
  settings.API_KEY = std::string(api_key);
  settings.MODE = "sim";
  return settings;
}

std::deque<std::string> messages_of(std::string_view input) {
  std::deque<std::string> messages;
  for (;;) {
    const std::size_t end = input.find('\x1e');
    messages.emplace_back(input.substr(0, end));
    if (end == std::string_view::npos) return messages;
    input.remove_prefix(end + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  hb::Logger& log = fuzz_state()->log;
  log.set_threshold(hb::LogLevel::debug);
  log.set_sink(check_line);
  // For the whole run: the bridge masks its key for as long as it runs.
  static const auto masked = log.mask_secret(api_key);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto collaborators = fuzz_collaborators();
  static const hb::Settings settings = fuzz_settings();
  // One loop for the whole run (a loop per input would cost more than the input): each
  // input runs it until it is out of work.
  static asio::io_context loop(1);
  loop.restart();
  auto session = std::make_shared<hb::GatewaySession>(settings, collaborators, fuzz_state(), loop.get_executor());
  session->skills_host = std::make_unique<hb::SkillsHost>(*session);
  session->skills = hb::RunSkills(collaborators->skills, *session->skills_host, session->log, nullptr);
  auto connection = std::make_shared<FakeConnection>(messages_of({reinterpret_cast<const char*>(data), size}));
  session->connection_opened(connection);
  session->publish_connection();
  {
    // A service request waiting for its answer, which a message may resolve.
    const auto call = std::make_shared<hb::PendingServiceCall>(loop.get_executor());
    const hb::PendingCalls::Registration waiting(session->service_calls, std::string(pending_request_id), call);
    bool finished = false;
    std::exception_ptr failure;
    asio::co_spawn(loop, hb::recv_loop(session, connection), [&](std::exception_ptr e) {
      finished = true;
      failure = e;
    });
    loop.run();
    check(finished, "the receive loop did not end with its messages");
    check(!failure, "the receive loop threw instead of logging");
    check(session->tasks->running() == 0, "a command run left behind");
  }
  check(session->service_calls.size() == 0, "a service call left behind");
  return 0;
}
