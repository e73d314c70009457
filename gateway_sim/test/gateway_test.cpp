/*
 * Drives a Gateway over real loopback connections and checks both what a device gets back and what
 * the Gateway records about it. A test starts a Gateway on the fixture's io_context, then runs a
 * coroutine on that same context that plays the device, so client and server share one loop. The
 * device's side is seen through a Connection, or a raw socket where the response's first line
 * matters; the server's side shows in sessions, stats, accept counts and an observer. Tests whose
 * cases need different options build a new Gateway per case and drop it before the next.
 */
#include "halvane_gateway_sim/gateway.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/object.hpp>

#include "halvane_test_support/run_bounded.hpp"
#include "transport/websocket_connection.hpp"

namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using halvane_gateway_sim::Gateway;
using halvane_gateway_sim::GatewayOptions;
using halvane_gateway_sim::ServiceAnswers;
using halvane_ros2_bridge::transport::Connection;
using halvane_ros2_bridge::transport::ConnectionError;
using halvane_ros2_bridge::transport::ConnectionOptions;
using halvane_ros2_bridge::transport::open_connection;
using halvane_ros2_bridge::transport::Received;
using halvane_ros2_bridge::transport::ReceiveStatus;

// Owns the loop and the Gateway that runs on it. start() has to come before connect(), which
// dereferences gateway_ for its URL, and connect() makes progress just while run() drives io_.
class GatewayTest : public ::testing::Test {
 protected:
  // The Gateway takes the fixture's executor, so nothing it does happens until run() turns the
  // loop.
  void start(GatewayOptions options) {
    gateway_ = std::make_unique<Gateway>(io_.get_executor(), std::move(options));
    gateway_->start();
  }
  template <class Body>
  void run(Body body) {
    // A lambda coroutine reads its captures from the closure, not from its own frame, so `body`
    // must outlive the coroutine. As a by-value parameter it lasts until run_bounded returns. The
    // 20 seconds are the budget for the whole body, its expected silences included.
    halvane_test_support::run_bounded(io_, body(), 20s);
  }
  asio::awaitable<std::shared_ptr<Connection>> connect() {
    // A named local sits in the coroutine's frame, so it stays alive while open_connection is
    // suspended, even if that takes it by reference.
    const ConnectionOptions options;
    co_return co_await open_connection(gateway_->base_url() + "/ws/robot-1", options);
  }

  // Declared before gateway_, so it is destroyed after it: the Gateway holds this context's
  // executor and must go first.
  asio::io_context io_;
  std::unique_ptr<Gateway> gateway_;
};

// Silence is checked with timed receives: a device that has sent nothing gets nothing for 200 ms,
// and after its first message it gets exactly one greeting, or none where the text was reset.
TEST_F(GatewayTest, GreetsADeviceAfterItsFirstMessageOnly) {
  struct Case {
    const char* name;
    bool send_welcome;
    bool binary;
    std::chrono::milliseconds delay;
  };
  const Case cases[] = {
      {"text", true, false, 0ms},
      {"binary", true, true, 0ms},
      {"delayed", true, false, 300ms},
      {"none", false, false, 0ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayOptions options;
    // The default options carry a welcome text, which the other cases compare below; clearing the
    // optional turns the greeting off.
    if (!c.send_welcome) options.welcome_text.reset();
    options.welcome_binary = c.binary;
    options.welcome_delay = c.delay;
    start(options);
    run([&]() -> asio::awaitable<void> {
      auto connection = co_await connect();
      // A receive that times out leaves the connection usable: the same one goes on to send and
      // receive below.
      const Received early = co_await connection->receive_for(200ms);
      EXPECT_EQ(early.status, ReceiveStatus::timed_out);

      co_await connection->send_text("{\"type\": \"auth\", \"data\": {\"api_key\": \"k\"}}");
      // A second message, so that a Gateway greeting per message instead of per connection would
      // show up as a second welcome.
      co_await connection->send_text("{\"type\": \"status_update\", \"data\": {}}");
      if (c.delay.count() > 0) {
        // For the delayed case this waits 100 of the 300 ms, far enough from the deadline that a
        // slow machine does not make the check fail.
        const Received not_yet = co_await connection->receive_for(c.delay / 3);
        EXPECT_EQ(not_yet.status, ReceiveStatus::timed_out);
      }
      // The wait grows with the delay, 2.3 s for 300 ms. In the case without a welcome the full 2
      // s of silence is the evidence.
      const Received welcome = co_await connection->receive_for(c.delay + 2s);
      if (!c.send_welcome) {
        EXPECT_EQ(welcome.status, ReceiveStatus::timed_out);
        co_return;
      }
      // EXPECT_ and not ASSERT_ in these bodies: ASSERT_ leaves with a plain return, which a
      // coroutine may not contain.
      EXPECT_EQ(welcome.status, ReceiveStatus::message);
      EXPECT_EQ(welcome.message.payload, "{\"type\": \"welcome\", \"data\": {\"context\": {}}}");
      EXPECT_EQ(welcome.message.binary, c.binary);
      const Received second = co_await connection->receive_for(300ms);  // one welcome per connection
      EXPECT_EQ(second.status, ReceiveStatus::timed_out);
      co_await connection->close();
    });
    // Ends this case's Gateway first; otherwise start() would build the next one while the old one
    // still exists, since the assignment comes after the construction.
    gateway_.reset();
  }
}

// Runs one request through the ways of answering: at once, by a function, after a delay, and not
// at all. The payload is compared as text, so member order and spacing are part of what is
// checked.
TEST_F(GatewayTest, AnswersServiceRequestsAsConfigured) {
  struct Case {
    const char* name;
    ServiceAnswers answers;
    std::string expected;  // "" for no answer
  };
  ServiceAnswers custom;
  // The function gets the request's "data" object and returns members for the answer's "data". It
  // leaves out request_id; the Gateway appends it, which is why it comes last in the expected
  // text.
  custom.answer = [](const json::object& request) {
    return json::object{{"status", "done"}, {"echo", request.at("service")}};
  };
  ServiceAnswers delayed;
  delayed.mode = ServiceAnswers::Mode::after_delay;
  delayed.delay = 200ms;
  ServiceAnswers never;
  never.mode = ServiceAnswers::Mode::never;
  const Case cases[] = {
      {"default", {}, R"({"type": "service_response", "data": {"request_id": "0a1b2c3d", "status": "ok"}})"},
      {"custom", custom,
       R"({"type": "service_response", "data": {"status": "done", "echo": "map", "request_id": "0a1b2c3d"}})"},
      {"delayed", delayed, R"({"type": "service_response", "data": {"request_id": "0a1b2c3d", "status": "ok"}})"},
      {"never", never, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayOptions options;
    // With no greeting in the way, the first thing received is the service answer.
    options.welcome_text.reset();
    options.service_answers = c.answers;
    start(options);
    run([&]() -> asio::awaitable<void> {
      auto connection = co_await connect();
      co_await connection->send_text(
          R"({"type": "service_request", "data": {"service": "map", "request_id": "0a1b2c3d"}})");
      // Long enough for the 200 ms delay; the case that gets no answer uses up the whole 2 s.
      const Received answer = co_await connection->receive_for(2s);
      if (c.expected.empty()) {
        EXPECT_EQ(answer.status, ReceiveStatus::timed_out);
      } else {
        EXPECT_EQ(answer.message.payload, c.expected);
      }
      // Holds for the unanswered case too: a request counts when it arrives, not when it is
      // answered.
      EXPECT_EQ(gateway_->stats().service_requests, 1u);
      co_await connection->close();
    });
    gateway_.reset();
  }
}

// Checks three views of the same five messages: the waiting calls that consume them, the full
// record, and the counters.
TEST_F(GatewayTest, RecordsMessagesAndCountsThemForTheDemo) {
  GatewayOptions options;
  options.welcome_text.reset();
  start(options);
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect();
    auto session = co_await gateway_->next_session(5s);
    halvane_test_support::require(session != nullptr, "a session");
    EXPECT_EQ(session->device_id(), "robot-1");
    const std::string sent[] = {
        R"({"type": "status_update", "data": {"battery": 0.5}})",
        R"({"type": "frame_data", "data": {"format": "jpeg"}})",
        R"({"type": "status_update", "data": {"battery": 0.25}})",
        R"({"type": "command_response", "data": {"command_id": 7}})",
        "not json",
    };
    for (const auto& text : sent) co_await connection->send_text(text);
    // Passes over the two statuses and the frame that came first and consumes them, so the
    // next_message() below yields the fifth text.
    const auto response = co_await session->next_of_type("command_response", 5s);
    halvane_test_support::require(response.has_value(), "the command response");
    EXPECT_EQ(response->at("data").at("command_id"), 7);
    const auto rest = co_await session->next_message(5s);
    halvane_test_support::require(rest.has_value(), "the last message");
    EXPECT_EQ(rest->payload, "not json");

    // The record is separate from what the next_ calls consumed: it still holds all five, in the
    // order sent.
    const auto all = session->received();
    // Must hold before the loop below, which indexes `sent` by the record's size.
    halvane_test_support::require(all.size() == std::size(sent), "every message recorded");
    for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].payload, sent[i]);
    const Gateway::Stats stats = gateway_->stats();
    // Two of the five are statuses, one is a frame and one a command response; the text that is no
    // JSON adds to none of these counters.
    EXPECT_EQ(stats.status_updates, 2u);
    EXPECT_EQ(stats.frames, 1u);
    EXPECT_EQ(stats.command_responses, 1u);
    // Holds the "data" object of the newest status alone, without its envelope: 0.25 has replaced
    // 0.5.
    EXPECT_EQ(stats.last_status, R"({"battery": 0.25})");
    co_await connection->close();
  });
}

TEST_F(GatewayTest, AcceptsADevicePathAfterABaseUrlEndingInASlash) {
  GatewayOptions options;
  start(options);
  run([&]() -> asio::awaitable<void> {
    const ConnectionOptions defaults;
    // The id goes out as raw UTF-8 bytes, not percent-encoded. In the literal, the question mark
    // also ends the hex escape, which would otherwise swallow following hex digits.
    auto connection = co_await open_connection(gateway_->base_url() + "//ws/caf\xc3\xa9?x=1", defaults);
    auto session = co_await gateway_->next_session(5s);
    halvane_test_support::require(session != nullptr, "a session");
    // The target stays as sent, with doubled slash and query; the device id is what remains once
    // both are gone.
    EXPECT_EQ(session->target(), "//ws/caf\xc3\xa9?x=1");
    EXPECT_EQ(session->device_id(), "caf\xc3\xa9");
    co_await connection->close();
  });
}

// Covers an id that is empty, with or without a query, a missing slash after "ws", a longer first
// segment, and "/ws/" that is not at the front.
TEST_F(GatewayTest, RefusesEveryPathButADevicePath) {
  GatewayOptions options;
  start(options);
  run([&]() -> asio::awaitable<void> {
    for (const std::string path : {"/", "/ws/", "//ws/", "/ws/?id=a", "/ws", "/wsx/a", "/api/ws/a"}) {
      SCOPED_TRACE(path);
      // Stays empty when the connection opens after all, so an accepted path fails the comparison
      // below.
      std::string error;
      try {
        const ConnectionOptions defaults;
        co_await open_connection(gateway_->base_url() + path, defaults);
      } catch (const ConnectionError& e) {
        error = e.what();
      }
      // The message names the path without its query: "/ws/?id=a" is cut at index 4 to "/ws/".
      // Without a question mark find() gives npos and substr() keeps the whole path.
      EXPECT_EQ(error, "WebSocket handshake declined: HTTP 404 Not Found for " + path.substr(0, path.find('?')));
    }
    EXPECT_EQ(gateway_->sessions_accepted(), 0u);
  });
}

// The id runs from behind "/ws/" to the query, slashes included, so "//ws/site-a/robot-1?token=t"
// gives "site-a/robot-1".
TEST_F(GatewayTest, TakesTheWholePathAfterWsAsTheDeviceId) {
  GatewayOptions options;
  start(options);
  const std::pair<const char*, const char*> cases[] = {
      {"/ws/site-a/robot-1", "site-a/robot-1"},
      {"//ws/site-a/robot-1?token=t", "site-a/robot-1"},
      {"/ws/a/b/c", "a/b/c"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const auto& [path, id] : cases) {
      SCOPED_TRACE(path);
      const ConnectionOptions defaults;
      auto connection = co_await open_connection(gateway_->base_url() + path, defaults);
      // Takes this case's session out of the queue, so the next round gets its own device and not
      // this one again.
      auto session = co_await gateway_->next_session(5s);
      halvane_test_support::require(session != nullptr, "a session");
      EXPECT_EQ(session->device_id(), id);
      co_await connection->close();
    }
  });
}

// The response's status line to `request`, sent as it stands on a connection of its own.
asio::awaitable<std::string> status_line(std::uint16_t port, std::string request) {
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), port}, asio::use_awaitable);
  // `request` is a by-value parameter, so the coroutine's frame owns the bytes the buffer points
  // at for as long as the write is suspended.
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  std::string response;
  // async_read_until may read past the delimiter, so `response` can hold later headers as well;
  // the result is cut at the first line end.
  co_await asio::async_read_until(socket, asio::dynamic_buffer(response), "\r\n", asio::use_awaitable);
  co_return response.substr(0, response.find("\r\n"));
}

TEST_F(GatewayTest, RefusesADeviceRequestFromABrowserOrForAnotherHostWithoutThePageToo) {
  GatewayOptions options;  // no web page: the device endpoint checks on its own
  start(options);
  run([&]() -> asio::awaitable<void> {
    const std::string host = "Host: 127.0.0.1:" + std::to_string(gateway_->port()) + "\r\n";
    const std::string upgrade =
        "Connection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";
    // The last row is the control: the same request with one proper Host and no Origin is
    // upgraded, so the refusals above it come from the header that differs.
    const std::pair<std::string, const char*> cases[] = {
        {host + upgrade + "Origin: http://attacker.example\r\n", "HTTP/1.1 403 Forbidden"},
        {"Host: attacker.example\r\n" + upgrade, "HTTP/1.1 403 Forbidden"},
        {host + host + upgrade, "HTTP/1.1 400 Bad Request"},
        {host + upgrade, "HTTP/1.1 101 Switching Protocols"},
    };
    for (const auto& [headers, expected] : cases) {
      SCOPED_TRACE(headers);
      // The row's headers each end in a line break already; the extra one here is the empty line
      // that closes the header block.
      EXPECT_EQ(co_await status_line(gateway_->port(), "GET /ws/robot-1 HTTP/1.1\r\n" + headers + "\r\n"), expected);
    }
    EXPECT_EQ(gateway_->sessions_accepted(), 1u);
  });
}

// Who the Gateway's observers hear of: each device let in, each turned away and why.
class RecordingObserver final : public halvane_gateway_sim::SessionObserver {
 public:
  void opened(const std::shared_ptr<halvane_gateway_sim::Session>& session) override {
    events.push_back("opened " + session->device_id());
  }
  void refused(const halvane_gateway_sim::Session& session, std::string_view reason) override {
    events.push_back("refused " + session.device_id() + ": " + std::string(reason));
  }
  // Messages are left out on purpose of the list's use: `events` then holds just the order of
  // opened, refused and ended.
  void received(const halvane_gateway_sim::Session&, const halvane_gateway_sim::MessageView&) override {}
  void sent(const halvane_gateway_sim::Session&, const halvane_gateway_sim::MessageView&) override {}
  void ended(const halvane_gateway_sim::Session& session) override { events.push_back("ended " + session.device_id()); }

  std::vector<std::string> events;
};

// The wrong keys differ from the right one in content, by one character more, and by being cut
// short, so just a comparison of the whole key passes. A missing or non-text key gets another
// reason than a wrong one.
TEST_F(GatewayTest, WithAnApiKeyTakesOnlyADeviceWhoseAuthCarriesIt) {
  struct Case {
    const char* name;
    const char* first_message;
    const char* refusal;  // nullptr: welcomed
  };
  const Case cases[] = {
      {"the key", R"({"type": "auth", "data": {"api_key": "right-key-1234"}})", nullptr},
      {"another key", R"({"type": "auth", "data": {"api_key": "wrong-key-1234"}})", "wrong API key"},
      {"the key and more", R"({"type": "auth", "data": {"api_key": "right-key-12345"}})", "wrong API key"},
      {"a prefix of the key", R"({"type": "auth", "data": {"api_key": "right-key"}})", "wrong API key"},
      {"an empty key", R"({"type": "auth", "data": {"api_key": ""}})", "wrong API key"},
      {"a key that is no text", R"({"type": "auth", "data": {"api_key": 1234}})", "auth carries no API key"},
      {"no key", R"({"type": "auth", "data": {}})", "auth carries no API key"},
      {"a status first", R"({"type": "status_update", "data": {"battery": 50}})", "the first message must be auth"},
      {"not JSON", "right-key-1234", "the first message must be auth"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GatewayOptions options;
    options.api_key = "right-key-1234";
    // Built here and not through start(), because the observer has to be added before the Gateway
    // starts to hear of everything.
    gateway_ = std::make_unique<Gateway>(io_.get_executor(), options);
    auto observer = std::make_shared<RecordingObserver>();
    gateway_->add_observer(observer);
    gateway_->start();
    run([&]() -> asio::awaitable<void> {
      auto connection = co_await connect();
      co_await connection->send_text(c.first_message);
      const Received answer = co_await connection->receive_for(5s);
      if (c.refusal == nullptr) {
        EXPECT_EQ(answer.status, ReceiveStatus::message);
        EXPECT_EQ(answer.message.payload, R"({"type": "welcome", "data": {"context": {}}})");
        co_await connection->close();
      } else {
        EXPECT_EQ(answer.status, ReceiveStatus::ended);  // no welcome before the close
        const auto frame = connection->peer_close_frame();
        EXPECT_TRUE(frame.has_value());
        if (frame) {
          // 1008 is the WebSocket close code for a policy violation. The reason sent to the device
          // is the same text the observer is given.
          EXPECT_EQ(frame->code, 1008);
          EXPECT_EQ(frame->reason, c.refusal);
        }
      }
      // A refused device has a session here too. Waiting for its end lets the observer's last call
      // happen before `events` is compared.
      auto session = co_await gateway_->next_session(1s);
      EXPECT_NE(session, nullptr);
      if (session) {
        const bool ended = co_await session->wait_ended(5s);
        EXPECT_TRUE(ended);
      }
    });
    // A device let in gives a pair of events. One turned away gives a single one, with neither
    // "opened" before it nor "ended" after it.
    const std::vector<std::string> expected =
        c.refusal == nullptr ? std::vector<std::string>{"opened robot-1", "ended robot-1"}
                             : std::vector<std::string>{"refused robot-1: " + std::string(c.refusal)};
    EXPECT_EQ(observer->events, expected);
    gateway_.reset();
  }
}

// The counterpart of the case "a status first" above: without a key in the options the same kind
// of message is greeted.
TEST_F(GatewayTest, WithoutAnApiKeyTakesAnyFirstMessage) {
  start(GatewayOptions{});
  run([&]() -> asio::awaitable<void> {
    auto connection = co_await connect();
    co_await connection->send_text(R"({"type": "status_update", "data": {}})");
    const Received answer = co_await connection->receive_for(5s);
    EXPECT_EQ(answer.status, ReceiveStatus::message);
    EXPECT_EQ(answer.message.payload, R"({"type": "welcome", "data": {"context": {}}})");
    co_await connection->close();
  });
}

}  // namespace
