#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

// A small Gateway for tests and the demo, on the same stack as the bridge. It accepts
// devices at /ws/<device id>, records every message they send, greets them with a welcome,
// can send them anything, and answers their service requests.
namespace halvane_gateway_sim {

class Session;

struct TlsFiles {
  std::string certificate_chain;  // path of a PEM file: the server certificate, then intermediates
  std::string private_key;        // path of a PEM file
};

struct ServiceAnswers {
  enum class Mode { immediately, after_delay, never };
  Mode mode = Mode::immediately;
  std::chrono::milliseconds delay{0};
  // Builds the answer's data for a request's data; by default {"request_id": ..., "status": "ok"}.
  // The request_id of the request is set in the answer unless the builder set one itself.
  std::function<boost::json::object(const boost::json::object& request)> answer;
};

// {"type": "welcome", "data": {"context": <context>}} in the wire form.
std::string make_welcome(const boost::json::object& context);

// {"type": "command", "data": {"command_type": ..., "command_id": ..., <parameters>}}, the
// form in which the demo and the web page send commands; parameters of the two names that
// lead are left out.
boost::json::object make_command(std::string_view command_type, boost::json::value command_id,
                                 const boost::json::object& parameters = {});

struct GatewayOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port
  std::optional<TlsFiles> tls;
  // With tls: a PEM file of CA certificates; a device must then show a client certificate
  // that one of them issued, or the TLS handshake fails. Empty: none is asked for.
  std::string client_ca;

  // The welcome sent after a device's first message (its auth). nullopt: none is sent.
  std::optional<std::string> welcome_text = make_welcome({});
  bool welcome_binary = false;
  std::chrono::milliseconds welcome_delay{0};

  ServiceAnswers service_answers;
  std::size_t max_message_size = 16 * 1024 * 1024;
  bool permessage_deflate = true;  // accepted when a device offers it

  // When set, a device's first message must be {"type": "auth", "data": {"api_key": <this>}}:
  // any other first message ends its connection with 1008 (policy violation) and a reason,
  // before the welcome, and the device is reported to the observers as refused, not opened.
  // Unset: any key, or none, is taken.
  std::optional<std::string> api_key;

  // Serves the web page at "/" (with its script and style sheet) and the page's live socket
  // at /ui/ws on the same port. Off by default: tests and benchmarks of devices need none.
  bool web_page = false;
  // Called when the page's STOP has gone out to a device: whatever the Gateway itself was
  // going to send that device (the demo's script) should stop too.
  std::function<void(const Session&)> stop_requested;
};

struct ReceivedMessage {
  std::string payload;
  bool binary = false;
  std::chrono::steady_clock::time_point at;
};

// A JSON object message on a device session, as parsed.
struct MessageView {
  std::string_view type;            // "" when absent or not a string
  const boost::json::object& data;  // empty when absent or not an object
  std::size_t size;                 // bytes of the payload
};

// Watches the device sessions, such as the web page and the demo's summary do. Called on the
// Gateway's executor; must neither block nor throw.
class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  virtual void opened(const std::shared_ptr<Session>& session) = 0;
  // A message from the device that is a JSON object; others are not reported.
  virtual void received(const Session& session, const MessageView& message) = 0;
  // A JSON object message written to the device (welcome, command, service response).
  virtual void sent(const Session& session, const MessageView& message) = 0;
  virtual void ended(const Session& session) = 0;
  // A device turned away after its handshake (see GatewayOptions::api_key), and why; it is
  // neither opened nor ended for the observers.
  virtual void refused(const Session& session, std::string_view reason) {
    static_cast<void>(session);
    static_cast<void>(reason);
  }
};

// One device connection, from its WebSocket handshake until it ends.
class Session {
 public:
  virtual ~Session() = default;

  virtual std::string device_id() const = 0;  // the path after /ws/ (or //ws/), as sent
  virtual std::string target() const = 0;     // the whole request target
  virtual bool is_open() const = 0;

  // The next message this device sent that the test has not taken yet (auth included), or
  // nullopt when none arrives within `limit` or the session has ended with none left.
  virtual boost::asio::awaitable<std::optional<ReceivedMessage>> next_message(std::chrono::milliseconds limit) = 0;
  // Skips messages until one whose "type" is `type`; nullopt on time-out.
  virtual boost::asio::awaitable<std::optional<boost::json::object>> next_of_type(std::string type,
                                                                                  std::chrono::milliseconds limit) = 0;
  // Every message received so far, in order.
  virtual std::vector<ReceivedMessage> received() const = 0;
  // A header of the device's opening handshake; "" when absent.
  virtual std::string request_header(std::string_view name) const = 0;
  // The server name the device sent (SNI) on wss://; "" when none.
  virtual std::string tls_server_name() const = 0;
  // The code of the close frame the device sent; nullopt while none came.
  virtual std::optional<std::uint16_t> close_code() const = 0;
  // Waits until the connection has ended (close handshake, drop or abort); false on time-out.
  virtual boost::asio::awaitable<bool> wait_ended(std::chrono::milliseconds limit) = 0;

  virtual boost::asio::awaitable<void> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<void> send_binary(std::string bytes) = 0;
  // A ping to the device; pongs_received() counts the pongs that come back.
  virtual boost::asio::awaitable<void> ping() = 0;
  virtual std::size_t pongs_received() const = 0;
  // Closing handshake, normal status.
  virtual boost::asio::awaitable<void> close() = 0;
  // Closing handshake with this code and reason (at most 123 bytes).
  virtual boost::asio::awaitable<void> close(std::uint16_t code, std::string reason) = 0;
  // Stops reading from the socket, so pings go unanswered (a peer that hangs).
  virtual void stop_reading() = 0;
  // Takes no new message from the socket until resume_reading(); a message already being read
  // still arrives. Lets a test keep the device's writer busy however fast this machine is.
  virtual void hold_reading() = 0;
  virtual void resume_reading() = 0;
  // Drops the TCP connection without a close frame.
  virtual void abort() = 0;
};

class Gateway {
 public:
  Gateway(boost::asio::any_io_executor executor, GatewayOptions options);
  ~Gateway();
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Binds and starts accepting; port() is known afterwards.
  void start();
  // Stops accepting and aborts every session.
  void stop();
  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>" or "wss://..."
  std::string base_url() const;
  // "http://127.0.0.1:<port>/" or "https://...": the web page, when options().web_page.
  std::string page_url() const;

  // Reports every device session from now on; call before start() to miss none.
  void add_observer(std::shared_ptr<SessionObserver> observer);

  // The next device session that completed its WebSocket handshake and that the test has
  // not taken yet; nullptr when none within `limit`.
  boost::asio::awaitable<std::shared_ptr<Session>> next_session(std::chrono::milliseconds limit);
  std::size_t sessions_accepted() const;
  // Changes what later sessions get (welcome, service answers).
  GatewayOptions& options();

  // Statistics for the demo's live summary.
  struct Stats {
    std::uint64_t status_updates = 0;
    std::uint64_t frames = 0;
    std::uint64_t command_responses = 0;
    std::uint64_t service_requests = 0;
    std::string last_status;  // the last status update's data, in the wire form
  };
  Stats stats() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace halvane_gateway_sim
