#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "halvane_gateway_sim/gateway.hpp"
#include "web/jpeg_check.hpp"

// The web page's state: what every device did lately, kept bounded, and the updates that
// bring a page up to date with it. Everything runs on the Gateway's executor.
namespace halvane_gateway_sim::web {

using Clock = std::chrono::steady_clock;

struct DashboardLimits {
  std::size_t devices = 32;                          // past this, the device that went away first is forgotten
  std::size_t list_entries = 50;                     // commands and service requests kept per device
  std::chrono::milliseconds frame_interval{200};     // a page gets a device's frame at most this often
  std::chrono::milliseconds refresh_interval{1000};  // every device's figures, changed or not
  std::size_t page_replies = 16;                     // answers to a page's requests waiting to be sent
  std::size_t trail_points = 2000;                   // positions kept per device for the drawn path
  // A camera stream counts as stopped after three of its own frame intervals without a frame,
  // and never sooner than this.
  std::chrono::milliseconds stream_silence{2000};
};

// What one page has been sent so far; its socket owns it.
struct PageView {
  std::uint64_t generation = 0;  // 0: nothing sent yet
  std::uint64_t seen = 0;        // the change number of the last update sent
  Clock::time_point last_refresh{};
  struct FrameSent {
    std::uint64_t number = 0;
    Clock::time_point at{};
  };
  std::map<std::string, FrameSent> frames;          // by device id
  std::map<std::string, std::uint64_t> trail_sent;  // by device id: how many of its points
  std::deque<boost::json::value> replies;
};

// Status updates or frames per second: the count of the last whole second.
class RateMeter {
 public:
  void add(Clock::time_point now);
  std::uint64_t per_second(Clock::time_point now) const;

 private:
  std::int64_t second_ = -2;
  std::uint64_t this_second_ = 0;
  std::uint64_t last_second_ = 0;
};

class Dashboard final : public SessionObserver {
 public:
  // `on_stop` hears of every STOP that went out to a device.
  explicit Dashboard(DashboardLimits limits = {}, std::function<void(const Session&)> on_stop = {});

  void opened(const std::shared_ptr<Session>& session) override;
  void received(const Session& session, const MessageView& message) override;
  void sent(const Session& session, const MessageView& message) override;
  void ended(const Session& session) override;
  void refused(const Session& session, std::string_view reason) override;

  // {"type": "update", ...} with what changed since `view` was last brought up to date
  // (everything the first time), or "" when there is nothing new for it. Its "trails" hold
  // each device's new positions: {"device": <id>, "restart": <the page drops what it has>,
  // "points": [[x, y, yaw or null, <starts a new line>], ...]}, oldest first.
  std::string update_for(PageView& view, Clock::time_point now = Clock::now());

  // One request from a page. {"type": "send_command", "ref": <any>, "device": <id>,
  // "command_type": <type>, "params": {...}}, or {"type": "stop", "ref": <any>, "device": <id>}:
  // the sample skills' STOP (every motion cancelled, a zero velocity), then `on_stop`. The answer joins view.replies: {"ref": ..., "ok": true, "command_id": ...}
  // or {"ref": ..., "ok": false, "message": ...}.
  boost::asio::awaitable<void> handle_request(std::string text, PageView& view);

 private:
  struct TrailPoint {
    double x = 0;
    double y = 0;
    std::optional<double> yaw;
    bool starts = false;  // the first of a connection: no line joins it to the one before
  };
  // What a page's request sends, when it sends anything.
  struct Outgoing {
    std::shared_ptr<Session> session;
    std::string command;
    bool stop = false;
  };
  struct CommandEntry {
    std::uint64_t changed = 0;  // change number
    std::uint64_t number = 0;   // the page's key within the device
    boost::json::value command_id;
    boost::json::object shown;
    bool answered = false;
  };
  struct ServiceEntry {
    std::uint64_t changed = 0;
    std::uint64_t number = 0;
    const Session* session = nullptr;
    boost::json::value request_id;
    boost::json::object shown;
    bool answered = false;
  };
  struct Device {
    std::string shown_id;
    std::uint64_t changed = 0;
    std::weak_ptr<Session> session;  // the newest one
    int open_sessions = 0;
    std::uint64_t connections = 0;
    std::int64_t since_ms = 0;
    boost::json::value status;  // as shown; null until the first
    std::int64_t status_ms = 0;
    std::uint64_t status_updates = 0;
    RateMeter status_rate;
    std::uint64_t frames = 0;
    std::uint64_t frames_rejected = 0;
    RateMeter frame_rate;
    std::shared_ptr<const std::string> frame;  // the newest JPEG frame, Base64
    std::uint64_t frame_number = 0;
    std::int64_t frame_ms = 0;
    JpegSize frame_size;
    std::uint64_t command_responses = 0;
    std::uint64_t service_requests = 0;
    Clock::time_point last_frame_at{};
    Clock::duration frame_gap{};  // between the last two frames
    std::string refused;          // why its last connection was turned away; "" when it was not
    std::uint64_t refusals = 0;
    std::deque<TrailPoint> trail;
    std::uint64_t trail_added = 0;  // points ever added
    bool trail_breaks = true;       // the next point starts a new line
    std::uint64_t next_entry = 0;
    std::deque<CommandEntry> commands;
    std::deque<ServiceEntry> services;
  };

  Device* device_of(const Session& session);
  Device& device_for(const std::string& id);
  void touch(Device& device) { device.changed = ++changes_; }
  void on_status(Device& device, const boost::json::object& data, Clock::time_point now);
  void add_to_trail(Device& device, const boost::json::object& data);
  std::string stream_state(const Device& device, Clock::time_point now) const;
  static boost::json::value trail_block(const Device& device, std::uint64_t sent, bool fresh);
  void on_frame(Device& device, const boost::json::object& data, Clock::time_point now);
  void on_command_sent(Device& device, const boost::json::object& data);
  void on_command_response(Device& device, const boost::json::object& data);
  void on_service_request(Device& device, const Session& session, const boost::json::object& data);
  void on_service_response(Device& device, const Session& session, const boost::json::object& data);
  template <class Entry>
  Entry& add_entry(Device& device, std::deque<Entry>& list);
  boost::json::object device_block(const Device& device, Clock::time_point now) const;
  boost::json::value reply_to(const std::string& text, Outgoing& outgoing);

  DashboardLimits limits_;
  std::function<void(const Session&)> on_stop_;
  JpegChecker jpeg_;
  std::map<std::string, Device> devices_;       // by device id, as sent
  std::map<const Session*, std::string> open_;  // the device id of each open session
  std::uint64_t changes_ = 0;
  std::uint64_t generation_ = 1;  // raised when a device is forgotten: pages start over
  std::uint64_t page_commands_ = 0;
};

}  // namespace halvane_gateway_sim::web
