#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>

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
  std::size_t devices = 32;       // past this, the device that went away first is forgotten
  std::size_t list_entries = 50;  // commands and service requests kept per device
  std::chrono::milliseconds frame_interval{200};    // a page gets a device's frame at most this often
  std::chrono::milliseconds refresh_interval{1000};  // every device's figures, changed or not
  std::size_t page_replies = 16;  // answers to a page's requests waiting to be sent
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
  std::map<std::string, FrameSent> frames;  // by device id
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
  explicit Dashboard(DashboardLimits limits = {});

  void opened(const std::shared_ptr<Session>& session) override;
  void received(const Session& session, const MessageView& message) override;
  void sent(const Session& session, const MessageView& message) override;
  void ended(const Session& session) override;

  // {"type": "update", ...} with what changed since `view` was last brought up to date
  // (everything the first time), or "" when there is nothing new for it.
  std::string update_for(PageView& view, Clock::time_point now = Clock::now());

  // One request from a page: {"type": "send_command", "ref": <any>, "device": <id>,
  // "command_type": <type>, "params": {...}}. The answer joins view.replies:
  // {"ref": ..., "ok": true, "command_id": ...} or {"ref": ..., "ok": false, "message": ...}.
  boost::asio::awaitable<void> handle_request(std::string text, PageView& view);

 private:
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
    std::uint64_t next_entry = 0;
    std::deque<CommandEntry> commands;
    std::deque<ServiceEntry> services;
  };

  Device* device_of(const Session& session);
  Device& device_for(const std::string& id);
  void touch(Device& device) { device.changed = ++changes_; }
  void on_status(Device& device, const boost::json::object& data, Clock::time_point now);
  void on_frame(Device& device, const boost::json::object& data, Clock::time_point now);
  void on_command_sent(Device& device, const boost::json::object& data);
  void on_command_response(Device& device, const boost::json::object& data);
  void on_service_request(Device& device, const Session& session, const boost::json::object& data);
  void on_service_response(Device& device, const Session& session, const boost::json::object& data);
  template <class Entry>
  Entry& add_entry(Device& device, std::deque<Entry>& list);
  boost::json::object device_block(const Device& device, Clock::time_point now) const;
  boost::json::value reply_to(const std::string& text, std::shared_ptr<Session>& session, std::string& command);

  DashboardLimits limits_;
  JpegChecker jpeg_;
  std::map<std::string, Device> devices_;       // by device id, as sent
  std::map<const Session*, std::string> open_;  // the device id of each open session
  std::uint64_t changes_ = 0;
  std::uint64_t generation_ = 1;  // raised when a device is forgotten: pages start over
  std::uint64_t page_commands_ = 0;
};

}  // namespace halvane_gateway_sim::web
