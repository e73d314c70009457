// The test Gateway's web side, through real clients on 127.0.0.1: a Beast HTTP client for
// the page's files, a Beast WebSocket client as the page's socket (it can set Origin), and
// the bridge's own WebSocket client as the device.
#include "halvane_gateway_sim/gateway.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <turbojpeg.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>

#include "halvane_ros2_bridge/wire/base64.hpp"
#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "halvane_test_support/run_bounded.hpp"
#include "halvane_test_support/throwaway_ca.hpp"
#include "transport/websocket_connection.hpp"
#include "web/dashboard.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
namespace json = boost::json;
namespace wire = halvane_ros2_bridge::wire;
using namespace std::chrono_literals;
using halvane_gateway_sim::Gateway;
using halvane_gateway_sim::GatewayOptions;
using halvane_ros2_bridge::transport::Connection;
using halvane_ros2_bridge::transport::ConnectionOptions;
using halvane_ros2_bridge::transport::open_connection;
using halvane_test_support::require;
using tcp = asio::ip::tcp;

// Makes an await return its error code as a value, for steps where a refusal or a closed stream is
// an expected outcome and not an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

// Closes `stream` when `limit` passes first, so that the step it guards ends.
template <class Stream>
class Deadline {
 public:
  // Runs on the stream's own executor. The handler keeps a reference to the stream, so declare the
  // Deadline after the stream it guards.
  Deadline(Stream& stream, std::chrono::milliseconds limit) : timer_(stream.get_executor(), limit) {
    timer_.async_wait([&stream](boost::system::error_code ec) {
      // A cancelled wait arrives with an error code and does nothing; a real expiry closes the TCP
      // socket, which makes the pending read complete with an error. get_lowest_layer reaches that
      // socket through WebSocket and TLS layers alike.
      if (!ec) beast::get_lowest_layer(stream).close(ec);
    });
  }
  ~Deadline() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

// Encodes a 16 by 16 image of one shade and returns it as base64, or an empty string when encoding
// fails. The same shade gives the same text, which lets tests compare frames as strings; different
// shades tell frames apart.
std::string small_jpeg(unsigned char grey = 128) {
  std::vector<unsigned char> pixels(16 * 16 * 3, grey);
  tjhandle encoder = tjInitCompress();
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  // A pitch of 0 means rows without padding, 16 × 3 = 48 bytes each. With a null buffer and size 0
  // TurboJPEG allocates the output itself, so it has to be released with tjFree.
  const int failed = tjCompress2(encoder, pixels.data(), 16, 0, 16, TJPF_RGB, &jpeg, &size, TJSAMP_420, 80, 0);
  std::string base64;
  // Has to come before tjFree, because it reads the encoder's buffer.
  if (failed == 0) wire::append_base64(base64, {jpeg, size});
  tjFree(jpeg);
  tjDestroy(encoder);
  return base64;
}

// Builds the envelope a device's messages share, "type" first and then "data", through the wire
// writer rather than Boost's own serializer.
std::string message(std::string_view type, const json::object& data) {
  return wire::to_json(json::object{{"type", type}, {"data", data}});
}

// Holds a Gateway with its web page switched on and the three clients that talk to it: fetch() for
// single requests, open_page() with next_update() for the page's socket, and connect_device() for
// a device. They need start() first, for the port, and run() to drive them.
class WebTest : public ::testing::Test {
 protected:
  void start(GatewayOptions options = {}) {
    // Set after the caller's options come in, so a test cannot leave the page off by passing its
    // own.
    options.web_page = true;
    gateway_ = std::make_unique<Gateway>(io_.get_executor(), std::move(options));
    gateway_->start();
  }
  template <class Body>
  void run(Body body) {
    // One budget for the whole body. It also bounds the steps that have no Deadline of their own,
    // such as the page's handshake.
    halvane_test_support::run_bounded(io_, body(), 30s);
  }
  // The authority under which the listener is reached; the port is read from the running Gateway,
  // so this works after start() and not before.
  std::string host() const { return "127.0.0.1:" + std::to_string(gateway_->port()); }

  // One request on a connection of its own; the response's body is empty for HEAD.
  asio::awaitable<http::response<http::string_body>> fetch(
      http::verb method, std::string target, std::function<void(http::request<http::empty_body>&)> edit = {}) {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect({asio::ip::make_address("127.0.0.1"), gateway_->port()}, asio::use_awaitable);
    http::request<http::empty_body> request{method, target, 11};
    // Set before `edit` runs, so a test can replace, double or erase the Host header of an
    // otherwise proper request.
    request.set(http::field::host, host());
    if (edit) edit(request);
    co_await http::async_write(socket, request, asio::use_awaitable);
    // Guards the read: when no answer comes within 5 s the socket closes and async_read throws,
    // instead of waiting for the run's limit.
    const Deadline deadline(socket, 5s);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    // An answer to HEAD carries the Content-Length of a body that does not follow. Unless told to
    // skip it, the parser would wait for those bytes.
    parser.skip(method == http::verb::head);
    co_await http::async_read(socket, buffer, parser, asio::use_awaitable);
    co_return parser.release();
  }

  // The page's socket with `origin`; the upgrade's response in `answer`. nullptr when refused.
  asio::awaitable<std::unique_ptr<websocket::stream<tcp::socket>>> open_page(
      std::string origin, http::response<http::string_body>& answer) {
    auto page = std::make_unique<websocket::stream<tcp::socket>>(co_await asio::this_coro::executor);
    co_await page->next_layer().async_connect({asio::ip::make_address("127.0.0.1"), gateway_->port()},
                                              asio::use_awaitable);
    // The decorator is stored in the stream and runs when the handshake builds its request, so it
    // captures `origin` by value. An empty origin leaves the header out, which is a different case
    // from the literal "null".
    page->set_option(websocket::stream_base::decorator([origin](websocket::request_type& request) {
      if (!origin.empty()) request.set(http::field::origin, origin);
    }));
    websocket::response_type response;
    // With the response passed in and the error returned as a value, a declined upgrade still
    // leaves its status to look at.
    auto [ec] = co_await page->async_handshake(response, host(), "/ui/ws", use_tuple);
    // Copied before the error is looked at, so callers can check the status of a refusal as well
    // as of a success.
    answer = http::response<http::string_body>(response);
    if (ec) co_return nullptr;
    co_return page;
  }

  // Reads updates until `wanted` holds for one; nullopt after `limit`.
  template <class Stream>
  asio::awaitable<std::optional<json::object>> next_update(Stream& page,
                                                           std::function<bool(const json::object&)> wanted,
                                                           std::chrono::milliseconds limit = 10s) {
    // One limit for the whole search, not for a single read. When it passes, the page's socket is
    // closed, so after a nullopt this page cannot be used again.
    const Deadline deadline(page, limit);
    for (;;) {
      beast::flat_buffer buffer;
      auto [ec, size] = co_await page.async_read(buffer, use_tuple);
      if (ec) co_return std::nullopt;
      // A strict parse: text that is no standard JSON, such as a bare NaN, throws here and ends
      // the test.
      json::value update = json::parse(beast::buffers_to_string(buffer.data()));  // the page's JSON.parse
      // `wanted` sees the updates in order and may collect from them as it goes; those it turns
      // down are dropped, so a later search starts after the one returned here.
      if (wanted(update.as_object())) co_return update.as_object();
    }
  }

  asio::awaitable<std::shared_ptr<Connection>> connect_device(std::string id) {
    const ConnectionOptions options;
    auto device = co_await open_connection(gateway_->base_url() + "/ws/" + id, options);
    // The key's value does not matter, since the tests that use this helper start a Gateway
    // without one. A test with a key has to open its connection itself.
    co_await device->send_text(R"({"type": "auth", "data": {"api_key": "secret-key"}})");
    // Taken off the connection here, so the test's first receive gets what it is about and not the
    // greeting.
    co_await device->receive_for(5s);  // the welcome
    co_return device;
  }

  asio::io_context io_;
  std::unique_ptr<Gateway> gateway_;
};

// Any member of an update's list whose "device" and `key` match.
const json::object* find_entry(const json::object& update, std::string_view list, std::string_view key,
                               const json::value& value) {
  // The result points into `update`, so it is valid just as long as that object lives unchanged.
  // An entry without `key` makes at() throw rather than being passed over.
  for (const json::value& entry : update.at(list).as_array()) {
    if (entry.as_object().at(key) == value) return &entry.as_object();
  }
  return nullptr;
}

const json::object* find_device(const json::object& update, std::string_view id) {
  return find_entry(update, "devices", "id", json::string(id));
}

// Compares each file's type, a piece of its content and its security headers, then asks again with
// HEAD, which has to announce the length of the body that GET delivered.
TEST_F(WebTest, ServesThePageItsScriptAndItsStyleSheetWithTheirTypesAndPolicy) {
  start();
  struct Case {
    const char* target;
    const char* type;
    const char* contains;
  };
  // The second row asks for the same page as the first: a query does not change which file is
  // served.
  const Case cases[] = {
      {"/", "text/html; charset=utf-8", "<script src=\"/app.js\""},
      {"/?from=bookmark", "text/html; charset=utf-8", "<link rel=\"stylesheet\" href=\"/style.css\">"},
      {"/app.js", "text/javascript; charset=utf-8", "new WebSocket("},
      {"/style.css", "text/css; charset=utf-8", ".device"},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.target);
      const auto got = co_await fetch(http::verb::get, c.target);
      EXPECT_EQ(got.result(), http::status::ok);
      EXPECT_EQ(got[http::field::content_type], c.type);
      EXPECT_NE(got.body().find(c.contains), std::string::npos);
      const std::string policy(got["Content-Security-Policy"]);
      EXPECT_NE(policy.find("default-src 'none'"), std::string::npos) << policy;
      // The semicolon is part of the check: it shows that the list of script sources ends after
      // 'self'.
      EXPECT_NE(policy.find("script-src 'self';"), std::string::npos) << policy;
      // Searching for the bare word covers 'unsafe-inline' and 'unsafe-eval' in one go.
      EXPECT_EQ(policy.find("unsafe"), std::string::npos) << policy;
      EXPECT_EQ(got["X-Content-Type-Options"], "nosniff");

      const auto head = co_await fetch(http::verb::head, c.target);
      EXPECT_EQ(head.result(), http::status::ok);
      // fetch() skips the body for HEAD, so the header is what there is to compare.
      EXPECT_EQ(head[http::field::content_length], std::to_string(got.body().size()));
    }
    // The page uses no inline script: the policy would block it.
    const auto page = co_await fetch(http::verb::get, "/");
    EXPECT_EQ(page.body().find("<script>"), std::string::npos);
  });
}

// Tells the reasons for a refusal apart by status: 404 for a path that is not served, 405 for a
// method, 400 for the socket's path without an upgrade, 403 for a Host that is not the listener's.
TEST_F(WebTest, RefusesEverythingButThePageAndItsSocket) {
  start();
  struct Case {
    const char* name;
    http::verb method;
    const char* target;
    std::function<void(http::request<http::empty_body>&)> edit;
    http::status expected;
  };
  // A complete WebSocket handshake, so the case that uses it at "/" is turned down for its path
  // and not for a malformed upgrade.
  auto upgrade = [](http::request<http::empty_body>& request) {
    request.set(http::field::connection, "Upgrade");
    request.set(http::field::upgrade, "websocket");
    request.set(http::field::sec_websocket_version, "13");
    request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  };
  const Case cases[] = {
      {"unknown file", http::verb::get, "/nope", {}, http::status::not_found},
      {"directory", http::verb::get, "/web/", {}, http::status::not_found},
      {"file of the repository", http::verb::get, "/web/app.js", {}, http::status::not_found},
      {"path upwards", http::verb::get, "/../../etc/passwd", {}, http::status::not_found},
      {"encoded path upwards", http::verb::get, "/%2e%2e/CMakeLists.txt", {}, http::status::not_found},
      {"file with a slash", http::verb::get, "/app.js/", {}, http::status::not_found},
      {"post", http::verb::post, "/", {}, http::status::method_not_allowed},
      {"socket path without upgrade", http::verb::get, "/ui/ws", {}, http::status::bad_request},
      {"upgrade elsewhere", http::verb::get, "/", upgrade, http::status::not_found},
      {"other host name (DNS rebinding)", http::verb::get, "/",
       [](auto& request) { request.set(http::field::host, "attacker.example:80"); }, http::status::forbidden},
      {"other port", http::verb::get, "/", [](auto& request) { request.set(http::field::host, "127.0.0.1:1"); },
       http::status::forbidden},
  };
  run([&]() -> asio::awaitable<void> {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // An empty `edit` leaves the request as fetch() built it.
      const auto got = co_await fetch(c.method, c.target, c.edit);
      EXPECT_EQ(got.result(), c.expected);
    }
    // The counterpart to the refused hosts: "localhost" with the right port is a name of the
    // listener too.
    const auto by_name = co_await fetch(http::verb::get, "/", [&](auto& request) {
      request.set(http::field::host, "localhost:" + std::to_string(gateway_->port()));
    });
    EXPECT_EQ(by_name.result(), http::status::ok);
  });
}

// An origin has to match in scheme, host and port. Rows differ from the right one in one or more
// of these, and an absent header is refused like a wrong one.
TEST_F(WebTest, ThePagesSocketAcceptsOnlyThePagesOwnOrigin) {
  start();
  run([&]() -> asio::awaitable<void> {
    const std::string port = std::to_string(gateway_->port());
    const std::vector<std::string> foreign{
        "http://attacker.example", "null", "", "http://127.0.0.1:1", "https://127.0.0.1:" + port,
        "http://localhost:" + port};
    for (const std::string& origin : foreign) {
      SCOPED_TRACE(origin);
      http::response<http::string_body> answer;
      const auto page = co_await open_page(origin, answer);
      EXPECT_EQ(page, nullptr);
      EXPECT_EQ(answer.result(), http::status::forbidden);
    }
    http::response<http::string_body> answer;
    // The same handshake with the matching origin goes through, so the refusals above are due to
    // the origin alone.
    const auto page = co_await open_page("http://127.0.0.1:" + port, answer);
    EXPECT_NE(page, nullptr);
    EXPECT_EQ(answer.result(), http::status::switching_protocols);
  });
}

// Here the page's own origin is refused as well, unlike at the page's socket: a device sends no
// Origin, so the header's presence marks a browser. Counts at the end confirm that none of the
// refused requests became a session.
TEST_F(WebTest, TheDeviceEndpointRefusesBrowsersAndOtherHosts) {
  start();
  // Returns an edit that makes the request a full upgrade and then applies the case's change, so
  // that change has the last word. `edit` is captured by value because the returned function
  // outlives this call.
  auto upgrade_with = [](std::function<void(http::request<http::empty_body>&)> edit) {
    return [edit](http::request<http::empty_body>& request) {
      request.set(http::field::connection, "Upgrade");
      request.set(http::field::upgrade, "websocket");
      request.set(http::field::sec_websocket_version, "13");
      request.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
      if (edit) edit(request);
    };
  };
  struct Case {
    const char* name;
    std::function<void(http::request<http::empty_body>&)> edit;
    http::status expected;
  };
  run([&]() -> asio::awaitable<void> {
    // The device robot-1, connected: a page must not take its place as the newest connection.
    auto device = co_await connect_device("robot-1");
    // Takes the one real session out of the queue, so that the empty next_session() below shows
    // that no other came in.
    require(co_await gateway_->next_session(5s) != nullptr, "the device's session");
    const std::string port = std::to_string(gateway_->port());
    // Built inside the coroutine because rows capture `port`, which is known after the Gateway has
    // started. Note insert() for a second Host against set() for a changed one.
    const Case cases[] = {
        {"a page of another origin", [](auto& request) { request.set(http::field::origin, "http://attacker.example"); },
         http::status::forbidden},
        {"the page's own origin", [&](auto& request) { request.set(http::field::origin, "http://127.0.0.1:" + port); },
         http::status::forbidden},
        {"an opaque origin", [](auto& request) { request.set(http::field::origin, "null"); }, http::status::forbidden},
        {"another host name (DNS rebinding)", [](auto& request) { request.set(http::field::host, "attacker.example"); },
         http::status::forbidden},
        {"another port", [](auto& request) { request.set(http::field::host, "127.0.0.1:1"); }, http::status::forbidden},
        {"two hosts", [&](auto& request) { request.insert(http::field::host, "attacker.example"); },
         http::status::bad_request},
        {"no host", [](auto& request) { request.erase(http::field::host); }, http::status::forbidden},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      const auto got = co_await fetch(http::verb::get, "/ws/robot-1", upgrade_with(c.edit));
      EXPECT_EQ(got.result(), c.expected);
    }
    EXPECT_EQ(gateway_->sessions_accepted(), 1u);
    // A short wait is enough to show an empty queue: the refused requests have been answered by
    // now.
    EXPECT_EQ(co_await gateway_->next_session(100ms), nullptr);
    // A device by the listener's name, as a device does: no Origin.
    const auto by_name =
        co_await fetch(http::verb::get, "/ws/robot-2",
                       upgrade_with([&](auto& request) { request.set(http::field::host, "localhost:" + port); }));
    // fetch() does not speak WebSocket; it just reads the 101 and lets its socket go.
    EXPECT_EQ(by_name.result(), http::status::switching_protocols);
    co_await device->close();
  });
}

// The four targets would otherwise end differently, "/" with 200 and "/nope" with 404, so a common
// 400 shows that the Host headers are counted before the path decides.
TEST_F(WebTest, TwoHostHeadersAreABadRequestForThePageToo) {
  start();
  run([&]() -> asio::awaitable<void> {
    for (const char* target : {"/", "/app.js", "/ui/ws", "/nope"}) {
      SCOPED_TRACE(target);
      const auto got = co_await fetch(http::verb::get, target, [&](auto& request) {
        request.insert(http::field::host, host());  // the same name twice is still two
      });
      EXPECT_EQ(got.result(), http::status::bad_request);
    }
  });
}

// Follows one device through the page: what it sent before the page opened, a command from the
// page and the device's response, requests that are refused, and the device's leaving. Each
// next_update() waits for the state it needs, since one update may carry several changes or just
// some of them.
TEST_F(WebTest, ThePageSeesADeviceAndSendsItCommands) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto device = co_await connect_device("robot-1");
    auto session = co_await gateway_->next_session(5s);
    require(session != nullptr, "the device's session");
    const std::string jpeg = small_jpeg();
    require(!jpeg.empty(), "a JPEG to send");
    // Built before the co_await: g++ 12 mishandles initializer lists inside one.
    const std::vector<std::string> from_device{
        message("status_update", {{"device_id", "robot-1"},
                                  {"battery", 87.5},
                                  {"note", "<b>bold</b>"},
                                  {"odd", std::numeric_limits<double>::quiet_NaN()}}),
        message("frame_data", {{"device_id", "robot-1"}, {"image_base64", "bm90IGEgSlBFRw=="}}),
        message("frame_data", {{"device_id", "robot-1"}, {"image_base64", jpeg}}),
        message("service_request", {{"service", "get_location"}, {"request_id", "ab12cd34"}}),
    };
    // Sent before the page exists, so the page has to get this from what the Gateway kept and not
    // as it happens.
    for (const std::string& text : from_device) co_await device->send_text(text);
    // The service request went out last, so its answer also tells that the Gateway has got as far
    // as the status and the frames.
    const auto service_answer = co_await device->receive_for(5s);
    EXPECT_EQ(service_answer.message.payload,
              R"({"type": "service_response", "data": {"request_id": "ab12cd34", "status": "ok"}})");

    http::response<http::string_body> answer;
    auto page = co_await open_page("http://" + host(), answer);
    require(page != nullptr, "the page's socket");
    const auto seen = co_await next_update(*page, [](const json::object& update) {
      const json::object* entry = find_device(update, "robot-1");
      // Waits for the answer as well as the request, because an entry can be listed before its
      // answer is filled in. The frame count of 2 includes the one that is no JPEG.
      return entry && entry->at("frames").as_int64() == 2 && !update.at("services").as_array().empty() &&
             update.at("services").as_array()[0].as_object().at("answer").is_object();
    });
    require(seen.has_value(), "an update with the device's status, frames and service request");
    const json::object& robot = *find_device(*seen, "robot-1");
    EXPECT_TRUE(robot.at("connected").as_bool());
    EXPECT_EQ(robot.at("status").at("battery"), 87.5);
    EXPECT_EQ(robot.at("status").at("note"), "<b>bold</b>");  // text for textContent, as sent
    EXPECT_EQ(robot.at("status").at("odd"), "NaN");           // the page's JSON.parse takes no NaN token
    // Of the two frames counted, the first does not hold a JPEG; it counts as rejected and is not
    // passed to the page.
    EXPECT_EQ(robot.at("frames_rejected"), 1);
    // Width and height come from the image small_jpeg() made, not from anything the message says.
    EXPECT_EQ(robot.at("frame_size"), json::parse("[16, 16]"));
    const json::array& frames = seen->at("frames").as_array();
    // Must hold before frames[0] is read. The page gets one image: the frame that passed the
    // check.
    require(frames.size() == 1, "the newest frame");
    EXPECT_EQ(frames[0].at("jpeg_base64"), json::string(jpeg));
    const json::object* request = find_entry(*seen, "services", "request_id", "ab12cd34");
    require(request != nullptr, "the service request");
    EXPECT_EQ(request->at("service"), "get_location");
    // The answer is shown without its request_id, which the entry already has as its own member.
    EXPECT_EQ(request->at("answer"), json::parse(R"({"status": "ok"})"));
    // This page has had nothing yet, so its update tells it to start from an empty state.
    EXPECT_EQ(seen->at("reset"), true);

    // A button: the command reaches the device, and its response joins the list.
    co_await page->async_write(
        asio::buffer(std::string(
            R"({"type": "send_command", "ref": 7, "device": "robot-1", "command_type": "MOVE", "params": {"speed": 0.2, "command_id": "forged"}})")),
        asio::use_awaitable);
    const auto received = co_await device->receive_for(5s);
    // The Gateway numbers the command itself: the "command_id" among the page's params is replaced
    // by "ui-1", while "speed" goes through.
    EXPECT_EQ(received.message.payload,
              R"({"type": "command", "data": {"command_type": "MOVE", "command_id": "ui-1", "speed": 0.2}})");
    // Replies travel inside ordinary updates and are matched to the request by its "ref", here 7.
    const auto replied = co_await next_update(
        *page, [](const json::object& update) { return !update.at("replies").as_array().empty(); });
    require(replied.has_value(), "the answer to the page's request");
    EXPECT_EQ(replied->at("replies").as_array()[0], json::parse(R"({"ref": 7, "ok": true, "command_id": "ui-1"})"));

    const std::string response = message("command_response", {{"command_id", "ui-1"}, {"status", "completed"}});
    co_await device->send_text(response);
    // The command is already listed before the device responds, so the search has to wait for the
    // status as well as for the id.
    const auto responded = co_await next_update(*page, [](const json::object& update) {
      const json::object* entry = find_entry(update, "commands", "command_id", "ui-1");
      return entry && entry->at("status") == "completed";
    });
    require(responded.has_value(), "the command's response in the list");
    const json::object* entry = find_entry(*responded, "commands", "command_id", "ui-1");
    EXPECT_EQ(entry->at("command_type"), "MOVE");
    // The params are listed as sent to the device, so the page's own "command_id" is missing here
    // too.
    EXPECT_EQ(entry->at("params"), json::parse(R"({"speed": 0.2})"));
    EXPECT_EQ(entry->at("response"), json::parse(R"({"status": "completed"})"));
    EXPECT_TRUE(entry->at("answered_at").is_int64());

    // Requests the Gateway will not send.
    const std::vector<std::string> refused{
        R"({"type": "send_command", "ref": 8, "device": "robot-2", "command_type": "ECHO"})",
        R"({"type": "send_command", "ref": 9, "device": "robot-1", "command_type": "echo; rm"})",
        R"({"type": "send_command", "ref": 10, "device": "robot-1", "command_type": "ECHO", "params": [1]})",
        R"({"type": "shutdown", "ref": 11})",
        "not json",
    };
    for (const std::string& text : refused) co_await page->async_write(asio::buffer(text), asio::use_awaitable);
    std::vector<json::value> refusals;
    // Five replies may be spread over several updates, so the predicate gathers them across calls
    // and stops once it has as many as there were requests.
    const auto all_refused = co_await next_update(*page, [&](const json::object& update) {
      for (const auto& reply : update.at("replies").as_array()) refusals.push_back(reply);
      return refusals.size() >= refused.size();
    });
    require(all_refused.has_value(), "an answer to every refused request");
    for (const json::value& reply : refusals) EXPECT_EQ(reply.at("ok"), false) << json::serialize(reply);
    // Replies come in the order of the requests, so the first belongs to ref 8, the device nobody
    // connected.
    EXPECT_EQ(refusals[0].at("message"), "no such device");
    // 300 ms without a message show that none of the refused requests was passed on to the device.
    const auto nothing = co_await device->receive_for(300ms);
    EXPECT_EQ(nothing.status, halvane_ros2_bridge::transport::ReceiveStatus::timed_out);

    co_await device->close();
    // A device that left stays in the list with "connected" false, so the search looks for a
    // changed entry and not a missing one.
    const auto gone = co_await next_update(*page, [](const json::object& update) {
      const json::object* robot_now = find_device(update, "robot-1");
      return robot_now && !robot_now->at("connected").as_bool();
    });
    EXPECT_TRUE(gone.has_value());
  });
}

// Sends 61 commands, 60 numbered ones and "last". With 50 kept, the oldest 11 are gone and the
// list starts at number 12.
TEST_F(WebTest, KeepsTheLastFiftyCommandsOfADevice) {
  start();
  run([&]() -> asio::awaitable<void> {
    auto device = co_await connect_device("robot-1");
    auto session = co_await gateway_->next_session(5s);
    require(session != nullptr, "the device's session");
    for (int id = 1; id <= 60; ++id) {
      co_await session->send_text(wire::to_json(halvane_gateway_sim::make_command("NOOP", id)));
    }
    // An id that stands out from the numbers, so finding it tells that the commands before it have
    // been recorded too.
    co_await session->send_text(wire::to_json(halvane_gateway_sim::make_command("ECHO", "last")));
    http::response<http::string_body> answer;
    auto page = co_await open_page("http://" + host(), answer);
    require(page != nullptr, "the page's socket");
    const auto seen = co_await next_update(*page, [](const json::object& update) {
      return find_entry(update, "commands", "command_id", "last") != nullptr;
    });
    require(seen.has_value(), "the commands");
    const json::array& commands = seen->at("commands").as_array();
    EXPECT_EQ(commands.size(), 50u);
    EXPECT_EQ(commands.front().at("command_id"), 12);
  });
}

// A page's updates carry only the newest frame, and a device's frames at most every
// frame_interval, however fast they arrive; the clock here is the test's.
TEST_F(WebTest, GivesAPageOnlyTheNewestFrameAtABoundedRate) {
  start();
  halvane_gateway_sim::web::DashboardLimits limits;
  limits.frame_interval = 200ms;
  auto dashboard = std::make_shared<halvane_gateway_sim::web::Dashboard>(limits);
  // Added before the device connects, so this Dashboard hears of the session from its start.
  gateway_->add_observer(dashboard);
  run([&]() -> asio::awaitable<void> {
    auto device = co_await connect_device("robot-1");
    auto session = co_await gateway_->next_session(5s);
    require(session != nullptr, "the device's session");
    // A shade of its own for each number, 20 for frame 1 up to 120 for frame 6. A shade has to fit
    // an unsigned char, so numbers above 12 would wrap.
    auto jpeg = [](int n) { return small_jpeg(static_cast<unsigned char>(n * 20)); };
    auto frame = [&](int n) { return message("frame_data", {{"device_id", "robot-1"}, {"image_base64", jpeg(n)}}); };
    // Captures by reference and suspends, so it is a named local of the outer coroutine, which
    // keeps the closure alive until the frames are in.
    auto send_frames = [&](int from, int to) -> asio::awaitable<void> {
      for (int n = from; n <= to; ++n) co_await device->send_text(frame(n));
      const std::string marker = message("status_update", {{"after_frame", to}});
      co_await device->send_text(marker);
      const auto seen = co_await session->next_of_type("status_update", 5s);  // every frame before it is in
      require(seen.has_value(), "the frames arrived");
    };
    // The frames of an update: their images.
    auto frames_in = [](const std::string& update) {
      std::vector<std::string> images;
      // An empty string from update_for() means there is nothing to send, and is not JSON to
      // parse.
      if (update.empty()) return images;
      const json::value parsed = json::parse(update);
      for (const auto& shown : parsed.at("frames").as_array()) {
        images.emplace_back(shown.at("jpeg_base64").as_string());
      }
      return images;
    };
    using Images = std::vector<std::string>;

    // Carries what this page has been given so far; handing the same view to each call makes the
    // calls below one page's history.
    halvane_gateway_sim::web::PageView view;
    const auto t0 = std::chrono::steady_clock::now();
    co_await send_frames(1, 3);
    // Three frames came before the first update, and just the third is in it; the two before it
    // are skipped, not queued.
    EXPECT_EQ(frames_in(dashboard->update_for(view, t0)), Images{jpeg(3)});
    co_await send_frames(4, 6);
    // With a 200 ms interval after the frame given at t0, frame 6 is held back at 50 and 150 ms
    // and comes at exactly 200 ms, so the limit itself counts as late enough.
    EXPECT_EQ(frames_in(dashboard->update_for(view, t0 + 50ms)), Images{});  // too soon after the last
    EXPECT_EQ(frames_in(dashboard->update_for(view, t0 + 150ms)), Images{});
    EXPECT_EQ(frames_in(dashboard->update_for(view, t0 + 200ms)), Images{jpeg(6)});
    EXPECT_EQ(frames_in(dashboard->update_for(view, t0 + 500ms)), Images{});  // nothing new
  });
}

// The path a page draws: each position once, oldest first, a new line at each connection,
// only the points a page has not had, and all that are kept when it fell too far behind.
TEST_F(WebTest, GivesAPageTheRobotsPathAsItGoes) {
  start();
  halvane_gateway_sim::web::DashboardLimits limits;
  // Small enough that the five points sent near the end overrun it.
  limits.trail_points = 4;
  auto dashboard = std::make_shared<halvane_gateway_sim::web::Dashboard>(limits);
  gateway_->add_observer(dashboard);
  auto status = [](json::value x, json::value y, json::value yaw) {
    return message("status_update", {{"position", {{"x", x}, {"y", y}}}, {"orientation", {{"yaw", yaw}}}});
  };
  // The trail of robot-1 in an update: its points, and whether the page starts over.
  auto trail_in = [](const std::string& update) -> std::optional<std::pair<bool, json::array>> {
    if (update.empty()) return std::nullopt;
    const json::value parsed = json::parse(update);
    for (const json::value& trail : parsed.at("trails").as_array()) {
      if (trail.at("device") == "robot-1")
        return std::make_pair(trail.at("restart").as_bool(), trail.at("points").as_array());
    }
    // Reached when an update has other news but no new point for this robot.
    return std::nullopt;
  };
  run([&]() -> asio::awaitable<void> {
    auto device = co_await connect_device("robot-1");
    auto session = co_await gateway_->next_session(5s);
    require(session != nullptr, "the device's session");
    auto send_all = [&](std::vector<std::string> texts) -> asio::awaitable<void> {
      for (const std::string& text : texts) co_await device->send_text(text);
      // Of a type that carries no position, so it adds no point. Once the session has it, the
      // statuses sent before it have arrived.
      const std::string marker = message("marker", {});
      co_await device->send_text(marker);
      const auto seen = co_await session->next_of_type("marker", 5s);
      require(seen.has_value(), "the statuses arrived");
    };
    // Built before the co_await: g++ 12 mishandles initializer lists inside one.
    const std::vector<std::string> moves{status(0, 0, 0),
                                         status(0, 0, 0),  // standing still: one point
                                         status(0.5, 0, 0),
                                         status(0.5, 0.25, 1.5),
                                         message("status_update", {{"position", {{"x", "far"}, {"y", 1}}}}),
                                         message("status_update", {{"battery", 50}}),
                                         status(1, 1, std::numeric_limits<double>::quiet_NaN())};  // no heading
    co_await send_all(moves);
    halvane_gateway_sim::web::PageView view;
    const auto first = trail_in(dashboard->update_for(view));
    require(first.has_value(), "the path in the first update");
    EXPECT_TRUE(first->first);
    // A point is x, y, heading and whether it begins a new line. The heading that was not a number
    // comes as null, and the point itself is kept.
    EXPECT_EQ(json::value(first->second),
              json::parse(
                  "[[0.0, 0.0, 0.0, true], [0.5, 0.0, 0.0, false], [0.5, 0.25, 1.5, false], [1.0, 1.0, null, false]]"));

    const std::vector<std::string> one_more{status(2, 1, 0)};
    co_await send_all(one_more);
    const auto second = trail_in(dashboard->update_for(view));
    require(second.has_value(), "the new point");
    EXPECT_FALSE(second->first);
    // Just the new point, and it continues the line: the page joins it to the four it has.
    EXPECT_EQ(json::value(second->second), json::parse("[[2.0, 1.0, 0.0, false]]"));
    EXPECT_FALSE(trail_in(dashboard->update_for(view)).has_value());  // nothing new

    // Another connection of the robot starts a new line, even where the last one ended.
    co_await device->close();
    // send_all() holds `device` and `session` by reference, so assigning to them here makes it use
    // the second connection.
    device = co_await connect_device("robot-1");
    session = co_await gateway_->next_session(5s);
    require(session != nullptr, "the device's second session");
    // The same position as the last one, which would add no point on the old connection; here it
    // does, marked as the start of a line.
    co_await send_all(one_more);
    const auto third = trail_in(dashboard->update_for(view));
    require(third.has_value(), "the point of the new connection");
    EXPECT_EQ(json::value(third->second), json::parse("[[2.0, 1.0, 0.0, true]]"));

    // More new points than are kept: the page gets the kept ones and starts over.
    const std::vector<std::string> many{status(3, 0, 0), status(4, 0, 0), status(5, 0, 0), status(6, 0, 0),
                                        status(7, 0, 0)};
    // Five points against a limit of four: x = 3 falls out before the page saw it, so the page
    // cannot simply append.
    co_await send_all(many);
    const auto behind = trail_in(dashboard->update_for(view));
    require(behind.has_value(), "the kept points");
    // The restart flag tells the page to drop its path. The oldest kept point, x = 4, is then
    // marked as a line's start although the robot did not reconnect there.
    EXPECT_TRUE(behind->first);
    EXPECT_EQ(
        json::value(behind->second),
        json::parse("[[4.0, 0.0, 0.0, true], [5.0, 0.0, 0.0, false], [6.0, 0.0, 0.0, false], [7.0, 0.0, 0.0, false]]"));
    // A new page gets them all.
    halvane_gateway_sim::web::PageView other;
    // A view that has had nothing gets the same four kept points, whatever other pages were given
    // before.
    const auto fresh = trail_in(dashboard->update_for(other));
    require(fresh.has_value(), "the path for a new page");
    EXPECT_TRUE(fresh->first);
    EXPECT_EQ(fresh->second.size(), 4u);
    co_await device->close();
  });
}

// "live" while frames come, "stopped" after three of their intervals without one (and never
// sooner than stream_silence), or once the device is gone. The clock of update_for is the
// test's; the frames' arrival times are real, so each check keeps well clear of its limit.
TEST_F(WebTest, TellsAPageWhenTheCameraStreamHasStopped) {
  start();
  halvane_gateway_sim::web::DashboardLimits limits;
  // The floor for calling a stream stopped, which decides whenever three frame intervals are
  // shorter than this.
  limits.stream_silence = 2s;
  limits.refresh_interval = 0ms;  // every update carries the devices
  auto dashboard = std::make_shared<halvane_gateway_sim::web::Dashboard>(limits);
  gateway_->add_observer(dashboard);
  halvane_gateway_sim::web::PageView view;
  // Asks for an update as of a chosen time and gives the stream's state, or a text that says why
  // there is none, so a failed check shows which it was.
  auto stream_at = [&](std::chrono::steady_clock::time_point at) {
    const std::string update = dashboard->update_for(view, at);
    if (update.empty()) return std::string("no update");
    const json::value parsed = json::parse(update);
    for (const json::value& device : parsed.at("devices").as_array()) {
      if (device.at("id") == "robot-1") return std::string(device.at("frame_stream").as_string());
    }
    return std::string("not in the update");
  };
  run([&]() -> asio::awaitable<void> {
    auto device = co_await connect_device("robot-1");
    auto session = co_await gateway_->next_session(5s);
    require(session != nullptr, "the device's session");
    // A connected device that has sent no frame is neither live nor stopped.
    EXPECT_EQ(stream_at(std::chrono::steady_clock::now()), "none");
    const std::string frame = message("frame_data", {{"device_id", "robot-1"}, {"image_base64", small_jpeg()}});
    auto send_frame = [&]() -> asio::awaitable<std::chrono::steady_clock::time_point> {
      co_await device->send_text(frame);
      const auto arrived = co_await session->next_of_type("frame_data", 5s);
      require(arrived.has_value(), "the frame arrived");
      // Taken once the frame is known to have arrived, so it lies slightly after the arrival time
      // the Dashboard has; the checks leave room for that.
      co_return std::chrono::steady_clock::now();
    };
    // Two frames at once: the floor holds.
    co_await send_frame();
    // The interval between the two is close to zero, and so are three of them. The 2 s floor
    // decides: live after 1 s, stopped after 2.1 s.
    auto last = co_await send_frame();
    EXPECT_EQ(stream_at(last + 1s), "live");
    EXPECT_EQ(stream_at(last + 2100ms), "stopped");
    // Frames a second apart: three seconds of silence are still a stream.
    co_await send_frame();
    // A real pause, because the interval is measured from arrival times and the time passed to
    // update_for() has no part in it.
    asio::steady_timer pause(co_await asio::this_coro::executor, 1s);
    co_await pause.async_wait(asio::use_awaitable);
    last = co_await send_frame();
    // Three intervals of about 1 s allow about 3 s, so 2.5 s of silence is still live although it
    // is past the 2 s floor; 10 s is past both.
    EXPECT_EQ(stream_at(last + 2500ms), "live");
    EXPECT_EQ(stream_at(last + 10s), "stopped");
    // Gone: stopped at once.
    co_await send_frame();
    co_await device->close();
    // Waits until the session has ended, so the state below is due to the device's leaving. The
    // frame just sent would still count as live by the clock.
    const bool ended = co_await session->wait_ended(5s);
    require(ended, "the device's end");
    EXPECT_EQ(stream_at(std::chrono::steady_clock::now()), "stopped");
  });
}

// The page's STOP: the sample skills' STOP to the device (whatever the page adds to it), then
// the Gateway's own stop (the demo's script); nothing for a device that is not there.
TEST_F(WebTest, StopSendsTheStopCommandAndTellsTheGateway) {
  start();
  std::vector<std::string> stopped;
  auto dashboard = std::make_shared<halvane_gateway_sim::web::Dashboard>(
      halvane_gateway_sim::web::DashboardLimits{},
      [&](const halvane_gateway_sim::Session& session) { stopped.push_back(session.device_id()); });
  gateway_->add_observer(dashboard);
  run([&]() -> asio::awaitable<void> {
    auto device = co_await connect_device("robot-1");
    const auto session = co_await gateway_->next_session(5s);
    require(session != nullptr, "the device's session");
    halvane_gateway_sim::web::PageView view;
    co_await dashboard->handle_request(R"({"type": "stop", "ref": 4, "device": "robot-1", "params": {"speed": 1}})",
                                       view);
    const auto received = co_await device->receive_for(5s);
    // The page's "params" are gone: the device gets the command type and the Gateway's id and
    // nothing else.
    EXPECT_EQ(received.message.payload,
              R"({"type": "command", "data": {"command_type": "STOP", "command_id": "ui-1"}})");
    EXPECT_EQ(stopped, std::vector<std::string>{"robot-1"});
    require(view.replies.size() == 1, "the answer");
    EXPECT_EQ(view.replies.front(), json::parse(R"({"ref": 4, "ok": true, "command_id": "ui-1"})"));

    co_await dashboard->handle_request(R"({"type": "stop", "ref": 5, "device": "robot-2"})", view);
    co_await dashboard->handle_request(R"({"type": "stop", "ref": 6})", view);
    // Replies pile up in the view here, because no update_for() call picks them up: the first one
    // plus these two.
    require(view.replies.size() == 3, "the answers");
    EXPECT_EQ(view.replies[1], json::parse(R"({"ref": 5, "ok": false, "message": "no such device"})"));
    EXPECT_EQ(view.replies[2].at("ok"), false);
    // Still the one call from the first request: neither the unknown device nor the request
    // without a device reached the callback.
    EXPECT_EQ(stopped.size(), 1u);
    co_await device->close();
  });
}

// A device whose key the Gateway does not take shows as refused, with the reason, and gets
// no command from the page.
TEST_F(WebTest, ShowsADeviceTurnedAwayForItsKey) {
  GatewayOptions options;
  options.api_key = "page-key-1234";
  start(options);
  run([&]() -> asio::awaitable<void> {
    const ConnectionOptions device_options;
    // Opened by hand and not with connect_device(), which would send another key and wait for a
    // welcome.
    auto device = co_await open_connection(gateway_->base_url() + "/ws/robot-1", device_options);
    co_await device->send_text(R"({"type": "auth", "data": {"api_key": "not-the-key"}})");
    // Waits for the Gateway to end the connection, so the refusal has been dealt with before the
    // page asks.
    const auto closed = co_await device->receive_for(5s);
    EXPECT_EQ(closed.status, halvane_ros2_bridge::transport::ReceiveStatus::ended);
    http::response<http::string_body> answer;
    auto page = co_await open_page("http://" + host(), answer);
    require(page != nullptr, "the page's socket");
    const auto seen = co_await next_update(
        *page, [](const json::object& update) { return find_device(update, "robot-1") != nullptr; });
    require(seen.has_value(), "the refused device on the page");
    const json::object& robot = *find_device(*seen, "robot-1");
    EXPECT_EQ(robot.at("connected"), false);
    EXPECT_EQ(robot.at("refused"), "wrong API key");
    EXPECT_EQ(robot.at("refusals"), 1);
    // A refused attempt is counted under "refusals" and not as a connection.
    EXPECT_EQ(robot.at("connections"), 0);
    co_await page->async_write(
        asio::buffer(std::string(R"({"type": "send_command", "ref": 1, "device": "robot-1", "command_type": "ECHO"})")),
        asio::use_awaitable);
    const auto replied = co_await next_update(
        *page, [](const json::object& update) { return !update.at("replies").as_array().empty(); });
    require(replied.has_value(), "the answer");
    // Another message than "no such device": this one is listed, but has no connection to send
    // over.
    EXPECT_EQ(replied->at("replies").at(0).at("message"), "the device is not connected");
  });
}

// Goes through the layers from the inside out: TCP connect, TLS handshake, a plain HTTPS request,
// then the WebSocket handshake on the same connection.
TEST_F(WebTest, ServesThePageOverTlsWithTheGatewaysCertificate) {
  halvane_test_support::ThrowawayCa ca;
  const auto files = ca.issue_localhost();
  GatewayOptions options;
  options.tls = halvane_gateway_sim::TlsFiles{files.certificate_chain, files.private_key};
  start(options);
  EXPECT_EQ(gateway_->page_url(), "https://127.0.0.1:" + std::to_string(gateway_->port()) + "/");
  run([&]() -> asio::awaitable<void> {
    ssl::context context(ssl::context::tls_client);
    context.load_verify_file(ca.ca_file());
    // With just the test's CA loaded and verification on, the TLS handshake fails unless the
    // Gateway presents a certificate that this CA issued.
    context.set_verify_mode(ssl::verify_peer);
    using TlsPage = websocket::stream<ssl::stream<tcp::socket>>;
    TlsPage page(co_await asio::this_coro::executor, context);
    co_await beast::get_lowest_layer(page).async_connect({asio::ip::make_address("127.0.0.1"), gateway_->port()},
                                                         asio::use_awaitable);
    co_await page.next_layer().async_handshake(ssl::stream_base::client, asio::use_awaitable);

    // The page's file first, on the connection that then becomes the page's socket.
    http::request<http::empty_body> request{http::verb::get, "/app.js", 11};
    request.set(http::field::host, host());
    // next_layer() is the TLS stream, so this is ordinary HTTP over TLS. The WebSocket layer stays
    // unused until its handshake below.
    co_await http::async_write(page.next_layer(), request, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response<http::string_body> script;
    // The whole response has to be read before the upgrade, or its remainder would be taken for
    // the handshake's answer.
    co_await http::async_read(page.next_layer(), buffer, script, asio::use_awaitable);
    EXPECT_EQ(script.result(), http::status::ok);
    EXPECT_EQ(script[http::field::content_type], "text/javascript; charset=utf-8");

    // The page's own origin has the https scheme here, following the URL it was served from.
    page.set_option(websocket::stream_base::decorator([origin = "https://" + host()](websocket::request_type& upgrade) {
      upgrade.set(http::field::origin, origin);
    }));
    co_await page.async_handshake(host(), "/ui/ws", asio::use_awaitable);
    // Takes the first update whatever it holds: getting one over this connection is the point, and
    // "reset" marks it as a new page's first.
    const auto first = co_await next_update(page, [](const json::object&) { return true; });
    require(first.has_value(), "the first update");
    EXPECT_EQ(first->at("reset"), true);
  });
}

}  // namespace
