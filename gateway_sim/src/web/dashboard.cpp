/*
 * Keeps what the web page shows about each device and turns a page's requests into commands for
 * devices. Session events come in through opened(), received(), sent(), refused() and ended(),
 * which update a Device record and stamp what changed from one growing counter, changes_.
 * update_for() compares those stamps with what a PageView has had and returns only the news, or
 * everything when generation_ has moved on. handle_request() goes the other way: reply_to() checks
 * the request and prepares the command, which is then sent, and the reply waits in the view for
 * the next update. There are no locks, so calls must not overlap.
 */
#include "web/dashboard.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include <boost/asio/error.hpp>
#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <boost/system/system_error.hpp>

#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"
#include "web/display.hpp"

namespace halvane_gateway_sim::web {

namespace {

namespace json = boost::json;
namespace wire = halvane_ros2_bridge::wire;

constexpr std::size_t max_command_type = 64;
constexpr std::size_t max_params_bytes = 4096;

// Wall time is for display on the page; intervals and rates use Clock instead, which is passed
// around as `now`.
std::int64_t wall_ms() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// A device id is the raw path of its request, which need not be UTF-8; such bytes are
// shown as %XX.
std::string shown_id(const std::string& id) {
  try {
    // Called only for its exception: text that cannot be encoded is not valid for the page either.
    wire::to_json(json::string(id));
    return id;
  } catch (const wire::EncodeError&) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string shown;
    for (const char c : id) {
      const auto byte = static_cast<unsigned char>(c);
      // Once an id has failed, every byte outside ASCII is escaped, even those that form valid
      // characters: the byte 0xE9 becomes "%E9".
      if (byte < 0x80) {
        shown += c;
      } else {
        shown += {'%', hex[byte >> 4], hex[byte & 0xF]};
      }
    }
    return shown;
  }
}

// The pointer leads into `data`, so it is good only while `data` is alive and unchanged; null
// means there is no such member.
const json::value* member(const json::object& data, std::string_view key) { return data.if_contains(key); }

json::value member_or(const json::object& data, std::string_view key, json::value fallback) {
  const json::value* value = member(data, key);
  return value != nullptr ? *value : fallback;
}

// `data` without the members that identify it, as shown.
json::value rest_of(const json::object& data, std::initializer_list<std::string_view> leave_out) {
  json::object rest;
  for (const auto& [key, value] : data) {
    if (std::find(leave_out.begin(), leave_out.end(), std::string_view(key)) == leave_out.end())
      rest.emplace(key, value);
  }
  return for_display(rest);
}

// A status that is not a string is shown as its JSON text, so a number 3 reads "3"; a missing one
// gives an empty text.
std::string status_text(const json::object& response) {
  const json::value* status = member(response, "status");
  if (status == nullptr) return "";
  if (status->is_string()) return std::string(status->get_string());
  return wire::to_json(for_display(*status));
}

json::object failure(const json::value& ref, std::string message) {
  return {{"ref", ref}, {"ok", false}, {"message", std::move(message)}};
}

// A finite number member of `data`, or nullopt.
std::optional<double> finite_member(const json::object& data, std::string_view key) {
  const json::value* value = member(data, key);
  if (value == nullptr || !value->is_number()) return std::nullopt;
  const double number = value->to_number<double>();
  // Infinity and NaN are turned away because they have no form in plain JSON, which is what the
  // page is sent.
  if (!std::isfinite(number)) return std::nullopt;
  return number;
}

const json::object* object_member(const json::object& data, std::string_view key) {
  const json::value* value = member(data, key);
  return value != nullptr ? value->if_object() : nullptr;
}

bool is_command_type(std::string_view type) {
  return !type.empty() && type.size() <= max_command_type && std::all_of(type.begin(), type.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

void RateMeter::add(Clock::time_point now) {
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second != second_) {
    // When a new second starts, the count just finished becomes the last full one, but only if the
    // seconds are neighbours: after a gap, the second before this one had no events, hence 0.
    last_second_ = second == second_ + 1 ? this_second_ : 0;
    second_ = second;
    this_second_ = 0;
  }
  ++this_second_;
}

// Reports the last complete second, never the one still filling. With three events in second 10,
// asking in second 11 gives 3 whether or not an event has come in 11 yet, and asking in 12 gives 0
// if nothing came in 11.
std::uint64_t RateMeter::per_second(Clock::time_point now) const {
  const auto second = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  if (second == second_) return last_second_;
  // No event has arrived since the second turned, so add() has not shifted the counts; the
  // finished second is still in this_second_.
  if (second == second_ + 1) return this_second_;
  return 0;
}

Dashboard::Dashboard(DashboardLimits limits, std::function<void(const Session&)> on_stop)
    : limits_(limits), on_stop_(std::move(on_stop)) {}

// ---- what the sessions report ---------------------------------------------------------

Dashboard::Device& Dashboard::device_for(const std::string& id) {
  if (auto found = devices_.find(id); found != devices_.end()) return found->second;
  // The limit gives way when every known device is connected: nothing is erased then and the map
  // grows past it.
  if (devices_.size() >= limits_.devices) {
    // The device that has been away longest makes room; connected ones all stay.
    auto oldest = devices_.end();
    for (auto it = devices_.begin(); it != devices_.end(); ++it) {
      if (it->second.open_sessions == 0 &&
          (oldest == devices_.end() || it->second.since_ms < oldest->second.since_ms)) {
        oldest = it;
      }
    }
    if (oldest != devices_.end()) {
      devices_.erase(oldest);
      // Makes every page start afresh, which removes the erased device there. It also resets their
      // trail counts: a device that comes back counts its points from 0, and an old higher count
      // in a view would hold them back.
      ++generation_;
    }
  }
  Device& device = devices_[id];
  device.shown_id = shown_id(id);
  return device;
}

Dashboard::Device* Dashboard::device_of(const Session& session) {
  const auto open = open_.find(&session);
  if (open == open_.end()) return nullptr;
  // Goes by id through the map, so nothing here keeps a pointer to a Device that an erase could
  // leave dangling.
  const auto device = devices_.find(open->second);
  return device == devices_.end() ? nullptr : &device->second;
}

void Dashboard::opened(const std::shared_ptr<Session>& session) {
  const std::string id = session->device_id();
  Device& device = device_for(id);
  open_[session.get()] = id;
  device.session = session;
  // A count, not a flag, since a device may reconnect before its old connection has ended; the end
  // of the old one must not mark it as gone.
  ++device.open_sessions;
  ++device.connections;
  device.since_ms = wall_ms();
  // Getting in clears the last refusal reason, while the number of refusals stays.
  device.refused.clear();
  device.trail_breaks = true;  // a robot that restarted may start somewhere else
  touch(device);
}

void Dashboard::refused(const Session& session, std::string_view reason) {
  Device& device = device_for(session.device_id());
  device.refused = std::string(reason);
  ++device.refusals;
  // A refused attempt under the id of a connected device must not change the time since when that
  // device is connected.
  if (device.open_sessions == 0) device.since_ms = wall_ms();
  touch(device);
}

void Dashboard::ended(const Session& session) {
  // Has to come before the erase, as device_of() finds the device through open_. A session that
  // opened() never recorded has no device and is ignored.
  Device* device = device_of(session);
  open_.erase(&session);
  if (device == nullptr) return;
  // Only the last connection to end starts the time of absence, which device_for() uses to choose
  // whom to drop.
  if (--device->open_sessions == 0) device->since_ms = wall_ms();
  touch(*device);
}

void Dashboard::received(const Session& session, const MessageView& message) {
  Device* device = device_of(session);
  if (device == nullptr) return;
  const auto now = Clock::now();
  if (message.type == "status_update") {
    on_status(*device, message.data, now);
  } else if (message.type == "frame_data") {
    on_frame(*device, message.data, now);
  } else if (message.type == "command_response") {
    on_command_response(*device, message.data);
  } else if (message.type == "service_request") {
    on_service_request(*device, session, message.data);
  }
  // The auth message (it holds the API key) and anything else stay off the page.
}

void Dashboard::sent(const Session& session, const MessageView& message) {
  Device* device = device_of(session);
  if (device == nullptr) return;
  if (message.type == "service_response") {
    on_service_response(*device, session, message.data);
  } else if (message.type != "welcome" && message.type != "pong") {
    on_command_sent(*device, message.data);
  }
}

void Dashboard::on_status(Device& device, const json::object& data, Clock::time_point now) {
  device.status = for_display(data);
  device.status_ms = wall_ms();
  ++device.status_updates;
  device.status_rate.add(now);
  // Reads the original data, not the display copy in device.status, because for_display() may have
  // altered it.
  add_to_trail(device, data);
  touch(device);
}

// The status's position, when it has one in numbers; a robot standing still adds nothing,
// so that the kept points are the path and not the time spent on it.
void Dashboard::add_to_trail(Device& device, const json::object& data) {
  const json::object* position = object_member(data, "position");
  if (position == nullptr) return;
  const auto x = finite_member(*position, "x");
  const auto y = finite_member(*position, "y");
  // Both coordinates are needed for a point; a missing yaw is accepted and stored as absent.
  if (!x || !y) return;
  const json::object* orientation = object_member(data, "orientation");
  const std::optional<double> yaw = orientation != nullptr ? finite_member(*orientation, "yaw") : std::nullopt;
  // After a reconnect the point is kept even if it equals the last one, because it carries the
  // mark that a new line begins.
  if (!device.trail_breaks && !device.trail.empty()) {
    const TrailPoint& last = device.trail.back();
    // Turning on the spot does add a point, since the yaw differs; two absent yaws count as equal.
    if (last.x == *x && last.y == *y && last.yaw == yaw) return;
  }
  if (device.trail.size() >= limits_.trail_points) device.trail.pop_front();
  device.trail.push_back({*x, *y, yaw, device.trail_breaks});
  device.trail_breaks = false;
  // Counts every point ever added, also those dropped from the front; trail_block() works out from
  // it what a page lacks.
  ++device.trail_added;
}

void Dashboard::on_frame(Device& device, const json::object& data, Clock::time_point now) {
  ++device.frames;
  device.frame_rate.add(now);
  // The first frame has no predecessor, so there is no gap to measure. Rejected frames count here
  // too, since the gap is about whether the stream is alive.
  if (device.frames > 1) device.frame_gap = now - device.last_frame_at;
  device.last_frame_at = now;
  touch(device);
  const json::value* image = member(data, "image_base64");
  const auto size = image != nullptr && image->is_string() ? jpeg_.size_of(image->get_string()) : std::nullopt;
  // A frame without a usable image raises the counters but leaves the last good picture, its
  // number and its time in place.
  if (!size) {
    ++device.frames_rejected;
    return;
  }
  device.frame = std::make_shared<const std::string>(image->get_string());
  // Taken from the common counter, so a later frame has a higher number than any earlier one of
  // any device, and update_for() can tell a new picture by comparing.
  device.frame_number = ++changes_;
  device.frame_ms = wall_ms();
  device.frame_size = *size;
}

// Drops the oldest entry at the limit before adding. Commands and services of a device draw on one
// number sequence, so a list may run 1, 3, 4; a number is not used again after its entry is
// dropped. The returned reference ends with the entry.
template <class Entry>
Entry& Dashboard::add_entry(Device& device, std::deque<Entry>& list) {
  if (list.size() >= limits_.list_entries) list.pop_front();
  Entry& entry = list.emplace_back();
  entry.number = ++device.next_entry;
  return entry;
}

void Dashboard::on_command_sent(Device& device, const json::object& data) {
  CommandEntry& entry = add_entry(device, device.commands);
  // The id is kept as it was sent, for matching the response; the copy in `shown` goes through
  // for_display() and may differ.
  entry.command_id = member_or(data, "command_id", "");
  entry.shown = {
      {"number", entry.number},
      {"command_id", for_display(entry.command_id)},
      {"command_type", for_display(member_or(data, "command_type", ""))},
      {"params", rest_of(data, {"command_type", "command_id"})},
      {"sent_at", wall_ms()},
      {"status", "sent"},
      {"response", nullptr},
      {"answered_at", nullptr},
  };
  // The stamp is what brings the entry to the pages: update_for() sends those with a stamp above
  // the view's `seen`.
  entry.changed = ++changes_;
}

void Dashboard::on_command_response(Device& device, const json::object& data) {
  ++device.command_responses;
  touch(device);
  const json::value id = member_or(data, "command_id", "");
  // The newest unanswered command of that id: long commands finish after a reconnect too.
  auto entry = std::find_if(device.commands.rbegin(), device.commands.rend(),
                            [&](const CommandEntry& e) { return !e.answered && e.command_id == id; });
  CommandEntry* answered = nullptr;
  if (entry != device.commands.rend()) {
    answered = &*entry;
  } else {
    // No command waits for this id, perhaps because its entry was dropped from the full list. The
    // response still gets a row of its own, without type, parameters or sending time.
    answered = &add_entry(device, device.commands);
    answered->command_id = id;
    answered->shown = {{"number", answered->number},
                       {"command_id", for_display(id)},
                       {"command_type", ""},
                       {"params", nullptr},
                       {"sent_at", nullptr}};
  }
  // Keeps the entry from being matched again: if id 7 was sent twice, the first response goes to
  // the later command and the second to the earlier one.
  answered->answered = true;
  answered->shown["status"] = status_text(data);
  answered->shown["response"] = rest_of(data, {"command_id"});
  answered->shown["answered_at"] = wall_ms();
  answered->changed = ++changes_;
}

void Dashboard::on_service_request(Device& device, const Session& session, const json::object& data) {
  ++device.service_requests;
  touch(device);
  ServiceEntry& entry = add_entry(device, device.services);
  // Part of the match in on_service_response(), because two sessions of one device may use the
  // same request_id.
  entry.session = &session;
  entry.request_id = member_or(data, "request_id", "");
  entry.shown = {
      {"number", entry.number},
      {"request_id", for_display(entry.request_id)},
      {"service", for_display(member_or(data, "service", ""))},
      {"request", rest_of(data, {"request_id", "service"})},
      {"received_at", wall_ms()},
      {"answer", nullptr},
      {"answered_at", nullptr},
  };
  entry.changed = ++changes_;
}

void Dashboard::on_service_response(Device& device, const Session& session, const json::object& data) {
  const json::value id = member_or(data, "request_id", "");
  auto entry = std::find_if(device.services.rbegin(), device.services.rend(), [&](const ServiceEntry& e) {
    return !e.answered && e.session == &session && e.request_id == id;
  });
  // Unlike a command response, an answer without its request is not shown.
  if (entry == device.services.rend()) return;
  entry->answered = true;
  entry->shown["answer"] = rest_of(data, {"request_id"});
  entry->shown["answered_at"] = wall_ms();
  entry->changed = ++changes_;
}

// ---- what a page gets -----------------------------------------------------------------

// "none" before the first frame, "live" while frames come, "stopped" once they have not for
// a while or the device is gone: the page then marks the last frame as such.
std::string Dashboard::stream_state(const Device& device, Clock::time_point now) const {
  if (device.frames == 0) return "none";
  if (device.open_sessions == 0) return "stopped";
  // The allowance follows the pace of the stream: frames 5 s apart may be silent for 15 s, unless
  // the configured limit is longer still. For fast streams that limit decides.
  const Clock::duration silence = std::max<Clock::duration>(limits_.stream_silence, 3 * device.frame_gap);
  return now - device.last_frame_at > silence ? "stopped" : "live";
}

// The points a page has not had: the newest trail_added - sent, or all of them (restart)
// when that is more than are kept.
json::value Dashboard::trail_block(const Device& device, std::uint64_t sent, bool fresh) {
  // With 10 points added, 7 sent and 5 kept, 3 are unseen and sending starts at index 2. With only
  // 2 sent, 8 are unseen, more than are kept, so all 5 go out as a restart. `sent` must not exceed
  // trail_added, or the unsigned difference wraps.
  const std::uint64_t unseen = device.trail_added - sent;
  const bool restart = fresh || unseen > device.trail.size();
  const std::size_t from = restart ? 0 : device.trail.size() - static_cast<std::size_t>(unseen);
  json::array points;
  points.reserve(device.trail.size() - from);
  for (std::size_t i = from; i < device.trail.size(); ++i) {
    const TrailPoint& point = device.trail[i];
    // The first point of a restart is marked as the start of a line even if it was not one,
    // because the point before it is not sent.
    points.push_back(json::array{point.x, point.y, point.yaw ? json::value(*point.yaw) : json::value(nullptr),
                                 point.starts || (restart && i == from)});
  }
  return json::object{{"device", device.shown_id}, {"restart", restart}, {"points", std::move(points)}};
}

json::object Dashboard::device_block(const Device& device, Clock::time_point now) const {
  json::value frame_size = nullptr;
  // Null until a picture has been accepted, since frame_size means nothing before that.
  if (device.frame) frame_size = json::array{device.frame_size.width, device.frame_size.height};
  return {
      {"id", device.shown_id},
      {"connected", device.open_sessions > 0},
      {"since", device.since_ms},
      {"connections", device.connections},
      {"status", device.status},
      {"status_at", device.status_updates > 0 ? json::value(device.status_ms) : json::value(nullptr)},
      {"status_updates", device.status_updates},
      {"status_per_second", device.status_rate.per_second(now)},
      {"frames", device.frames},
      {"frames_per_second", device.frame_rate.per_second(now)},
      {"frames_rejected", device.frames_rejected},
      {"frame_size", std::move(frame_size)},
      {"frame_stream", stream_state(device, now)},
      {"refused", device.refused.empty() ? json::value(nullptr) : json::value(device.refused)},
      {"refusals", device.refusals},
      {"command_responses", device.command_responses},
      {"service_requests", device.service_requests},
  };
}

std::string Dashboard::update_for(PageView& view, Clock::time_point now) {
  // Fresh means that a device was dropped since this view's last update, or that the view has not
  // been brought to this generation yet; everything is then sent again, with "reset" telling the
  // page so.
  const bool fresh = view.generation != generation_;
  const bool refresh = fresh || now - view.last_refresh >= limits_.refresh_interval;
  const std::uint64_t seen = fresh ? 0 : view.seen;
  json::array devices;
  json::array commands;
  json::array services;
  json::array frames;
  json::array trails;
  for (const auto& [id, device] : devices_) {
    // The periodic refresh is needed because rates and the stream state change with time alone: a
    // device that falls silent gets no new stamp, yet must turn to 0 and "stopped".
    if (refresh || device.changed > seen) devices.push_back(device_block(device, now));
    for (const CommandEntry& entry : device.commands) {
      if (entry.changed <= seen) continue;
      // A copy, as the stored entry serves every page; the device id is added only to what is
      // sent.
      json::object shown = entry.shown;
      shown.emplace("device", device.shown_id);
      commands.push_back(std::move(shown));
    }
    for (const ServiceEntry& entry : device.services) {
      if (entry.changed <= seen) continue;
      json::object shown = entry.shown;
      shown.emplace("device", device.shown_id);
      services.push_back(std::move(shown));
    }
    // Creates an empty record for a device new to this view, with number 0, so its first picture
    // counts as new.
    PageView::FrameSent& frame_sent = view.frames[id];
    // Pictures are limited in rate per device and page. One that comes too soon is not queued: if
    // 47 replaces 45 within the interval, the page gets 47 next and never sees 45.
    if (device.frame && device.frame_number > (fresh ? 0 : frame_sent.number) &&
        (fresh || now - frame_sent.at >= limits_.frame_interval)) {
      frames.push_back(json::object{{"device", device.shown_id},
                                    {"jpeg_base64", *device.frame},
                                    {"at", device.frame_ms},
                                    {"width", device.frame_size.width},
                                    {"height", device.frame_size.height}});
      frame_sent = {device.frame_number, now};
    }
    std::uint64_t& trail_sent = view.trail_sent[id];
    if (fresh) trail_sent = 0;
    if (device.trail_added > trail_sent) {
      trails.push_back(trail_block(device, trail_sent, fresh));
      trail_sent = device.trail_added;
    }
  }
  // The two lookups above add records by device id, so those of dropped devices are removed again
  // to keep the view from growing.
  std::erase_if(view.frames, [&](const auto& entry) { return !devices_.contains(entry.first); });
  std::erase_if(view.trail_sent, [&](const auto& entry) { return !devices_.contains(entry.first); });
  json::array replies;
  for (json::value& reply : view.replies) replies.push_back(std::move(reply));
  // Moving the replies out leaves empty values behind; the clear keeps them from being sent next
  // time.
  view.replies.clear();

  view.generation = generation_;
  // Right only because nothing suspends between the loop and here: a change made meanwhile would
  // be counted as seen without having been sent.
  view.seen = changes_;
  if (refresh) view.last_refresh = now;
  // An empty string tells the caller there is nothing to send. A fresh view gets its update even
  // with empty lists, because the reset itself is news.
  if (!fresh && devices.empty() && commands.empty() && services.empty() && frames.empty() && trails.empty() &&
      replies.empty()) {
    return {};
  }
  json::object update{{"type", "update"},
                      {"reset", fresh},
                      {"devices", std::move(devices)},
                      {"commands", std::move(commands)},
                      {"services", std::move(services)},
                      {"frames", std::move(frames)},
                      {"trails", std::move(trails)},
                      {"replies", std::move(replies)}};
  return wire::to_json(update);  // plain JSON: every number shown is finite, every text UTF-8
}

// ---- what a page asks for -------------------------------------------------------------

// The answer to a request; when it can be sent, also what goes to the device.
json::value Dashboard::reply_to(const std::string& text, Outgoing& outgoing) {
  json::value parsed;
  try {
    parsed = wire::parse(text);
  } catch (const wire::ParseError&) {
    return failure(nullptr, "the request is not JSON");
  }
  if (!parsed.is_object()) return failure(nullptr, "the request is not an object");
  const json::object& request = parsed.get_object();
  // Read as soon as the request is known to be an object, so that every later failure carries it
  // and the page can match the reply to its request.
  const json::value ref = for_display(member_or(request, "ref", nullptr));
  const json::value* type = member(request, "type");
  const bool stop = type != nullptr && type->is_string() && type->get_string() == "stop";
  if (!stop && (type == nullptr || !type->is_string() || type->get_string() != "send_command")) {
    return failure(ref, "unknown request");
  }
  const json::value* device_id = member(request, "device");
  if (device_id == nullptr || !device_id->is_string()) return failure(ref, "device must be a device id");
  // The sample skills' STOP: it cancels the motions under way and sends a zero velocity.
  std::string_view command_type = "STOP";
  json::object params;
  if (!stop) {
    const json::value* given_type = member(request, "command_type");
    const json::value* given_params = member(request, "params");
    if (given_type == nullptr || !given_type->is_string() || !is_command_type(given_type->get_string())) {
      return failure(ref, "command_type must be 1 to 64 capital letters, digits or _");
    }
    if (given_params != nullptr && !given_params->is_object()) return failure(ref, "params must be an object");
    // Measured on the text as it would be written, so blanks in the page's own JSON do not count.
    if (given_params != nullptr && wire::to_json(*given_params).size() > max_params_bytes) {
      return failure(ref, "params are too large");
    }
    // A view into `parsed`, which lives until the end of this function and so past make_command().
    command_type = std::string_view(given_type->get_string().data(), given_type->get_string().size());
    params = given_params != nullptr ? given_params->get_object() : json::object();
  }
  // The page shows ids as shown_id gives them; find the device by that form.
  const auto device = std::find_if(devices_.begin(), devices_.end(),
                                   [&](const auto& entry) { return entry.second.shown_id == device_id->get_string(); });
  if (device == devices_.end()) return failure(ref, "no such device");
  outgoing.session = device->second.session.lock();
  if (!outgoing.session || !outgoing.session->is_open()) {
    // handle_request() takes a set session as the sign that there is something to send, so a
    // closed one must not stay in `outgoing`.
    outgoing.session.reset();
    return failure(ref, "the device is not connected");
  }
  // Numbered only after all checks have passed: refused requests use up no number, and the ids run
  // "ui-1", "ui-2" over all pages together.
  const json::value command_id = json::string("ui-" + std::to_string(++page_commands_));
  outgoing.command = wire::to_json(make_command(command_type, command_id, params));
  outgoing.stop = stop;
  return json::object{{"ref", ref}, {"ok", true}, {"command_id", command_id}};
}

// `text` is taken by value to live in the coroutine, but `view` is a reference and must stay alive
// until the send has finished.
boost::asio::awaitable<void> Dashboard::handle_request(std::string text, PageView& view) {
  Outgoing outgoing;
  json::value reply = reply_to(text, outgoing);
  if (outgoing.session) {
    bool sent = true;
    try {
      co_await outgoing.session->send_text(std::move(outgoing.command));
    } catch (const boost::system::system_error& e) {
      // An aborted operation is passed on, so that cancelling ends this coroutine instead of being
      // reported as a lost device.
      if (e.code() == boost::asio::error::operation_aborted) throw;
      sent = false;
    } catch (const std::runtime_error&) {
      sent = false;
    }
    // The reply was prepared as a success before the send; only its ref is carried over into the
    // failure.
    if (!sent) reply = failure(reply.get_object().at("ref"), "the device is gone");
    // Runs only once the STOP has been sent; in the demo it ends the device's script.
    if (sent && outgoing.stop && on_stop_) on_stop_(*outgoing.session);
  }
  // A view that is not being emptied by update_for() loses its oldest replies rather than growing
  // without bound.
  if (view.replies.size() >= limits_.page_replies) view.replies.pop_front();
  view.replies.push_back(std::move(reply));
}

}  // namespace halvane_gateway_sim::web
