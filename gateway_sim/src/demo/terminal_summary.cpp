/*
 * Turns the gateway's session events into terminal lines. Connects, disconnects, commands and
 * responses print as they happen, while status updates and frames only change their device's entry
 * in devices_, from which print_second() builds a line per connected device before it sets the
 * counts back to zero. Payloads pass through value_text() or escaped() on their way into a line,
 * and print() cuts the result to the current terminal width. No lock guards devices_, so observer
 * calls and print_second() must not run at the same time.
 */
#include "demo/terminal_summary.hpp"

#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"

namespace halvane_gateway_sim::demo {

namespace {

namespace json = boost::json;
namespace wire = halvane_ros2_bridge::wire;

constexpr std::string_view ellipsis = "\xe2\x80\xa6";
constexpr std::size_t min_width = 20;

// Columns a UTF-8 text takes, one per character.
std::size_t columns(std::string_view text) {
  std::size_t count = 0;
  // UTF-8 continuation bytes have 10 as their top bits and are not counted: "é" is C3 A9, of which
  // only C3 counts, so it takes one column.
  for (const char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

// At most `width` columns of `line`, with "…" where it was cut.
std::string cut(const std::string& line, std::size_t width) {
  if (columns(line) <= width) return line;
  std::string out;
  std::size_t used = 0;
  for (const char c : line) {
    const bool starts_character = (static_cast<unsigned char>(c) & 0xC0) != 0x80;
    // One column is kept free for the "…": at width 5, "abcdefg" becomes "abcd…". Stopping only
    // where a character starts never splits a multi-byte one.
    if (starts_character && ++used > width - 1) break;
    out += c;
  }
  return out + std::string(ellipsis);
}

// JSON in the wire form is pure ASCII with control characters escaped.
std::string value_text(const json::value& value) {
  try {
    return wire::to_json(value);
  } catch (const wire::EncodeError&) {
    // An observer must not throw, so a value that cannot be encoded shows as a question mark.
    return "?";
  }
}

// Nested members under their own name ("x", "yaw"), unless two share it.
void flatten(const json::object& object, const std::string& path,
             std::vector<std::pair<std::string, std::string>>& out) {
  for (const auto& [key, value] : object) {
    const std::string full = path.empty() ? escaped(key) : path + "." + escaped(key);
    // An empty object counts as a leaf; descending into it would lose its name from the line.
    if (value.is_object() && !value.get_object().empty()) {
      flatten(value.get_object(), full, out);
    } else {
      out.emplace_back(full, value_text(value));
    }
  }
}

// The members that say most about a robot first; the device id and time are in the line's head.
std::vector<std::string> status_members(const json::object& status) {
  static constexpr std::string_view first[] = {"position", "orientation", "battery", "simulated"};
  json::object ordered;
  for (const std::string_view key : first) {
    if (const json::value* value = status.if_contains(key)) ordered.emplace(key, *value);
  }
  for (const auto& [key, value] : status) {
    if (key != "device_id" && key != "timestamp" && !ordered.contains(key)) ordered.emplace(key, value);
  }
  std::vector<std::pair<std::string, std::string>> flat;
  flatten(ordered, "", flat);
  std::map<std::string, int> leaves;
  auto leaf = [](const std::string& name) { return name.substr(name.rfind('.') + 1); };
  for (const auto& [name, value] : flat) ++leaves[leaf(name)];
  std::vector<std::string> members;
  // {"position": {"x": 1}, "battery": 80} gives "x=1" and "battery=80". With {"goal": {"x": 5}}
  // beside them the leaf x counts 2, so both print in full, "position.x=1" and "goal.x=5".
  for (const auto& [name, value] : flat) members.push_back((leaves[leaf(name)] == 1 ? leaf(name) : name) + "=" + value);
  return members;
}

// A text member as it is (escaped), anything else as its JSON.
std::string word(const json::value* value, const json::value& fallback) {
  if (value != nullptr && value->is_string()) return escaped(value->get_string());
  return value_text(value != nullptr ? *value : fallback);
}

// "<head> <first> id=<command_id> {the other members}", the second one left out when absent.
std::string command_summary(std::string head, const json::object& data, std::string_view first) {
  json::object rest;
  for (const auto& [key, value] : data) {
    if (key != first && key != "command_id") rest.emplace(key, value);
  }
  const json::value* named = data.if_contains(first);
  std::string line = std::move(head);
  // A command without a type shows "null" in its place; a response without a status goes without
  // the word.
  if (named != nullptr || first == "command_type") line += " " + word(named, nullptr);
  line += " id=" + value_text(data.contains("command_id") ? data.at("command_id") : json::value(""));
  if (!rest.empty()) line += " " + value_text(rest);
  return line;
}

}  // namespace

std::string escaped(std::string_view text) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  for (const char c : text) {
    // Unsigned, or bytes from 0x80 up would be negative where char is signed and index hex
    // wrongly. ESC (0x1B) comes out as \x1b.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += {'\\', 'x', hex[byte >> 4], hex[byte & 0xF]};
    }
  }
  return out;
}

std::size_t terminal_width() {
  winsize size{};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
    return std::max<std::size_t>(size.ws_col, min_width);
  if (const char* env = std::getenv("COLUMNS")) {
    std::size_t value = 0;
    const std::string_view text(env);
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be a number: "120x" or an empty value is passed over, and "10" is raised
    // to 20.
    if (error == std::errc() && end == text.data() + text.size() && value > 0) return std::max(value, min_width);
  }
  return 80;
}

// Worked example at width 20: head "r1:" uses 3 columns, "x=1" and "y=2" bring that to 11, and a
// last member "battery=80" would need 11 more. 22 is over 20, so the line ends as "r1: x=1 y=2 …".
std::string fit_line(const std::string& head, const std::vector<std::string>& members, std::size_t width) {
  std::string line = cut(head, width);
  std::size_t used = columns(line);
  for (std::size_t i = 0; i < members.size(); ++i) {
    const std::size_t need = 1 + columns(members[i]);
    // Room must stay for " …" unless this is the last member.
    const std::size_t reserve = i + 1 < members.size() ? 2 : 0;
    if (used + need + reserve > width) {
      // The reserve kept for an earlier member guarantees these two columns; only a head that
      // nearly fills the width leaves no room.
      if (used + 2 <= width) line += " " + std::string(ellipsis);
      return line;
    }
    line += " " + members[i];
    used += need;
  }
  return line;
}

void TerminalSummary::opened(const std::shared_ptr<Session>& session) {
  // A count and not a flag, since one id can be connected twice at once. The entry outlives the
  // session, so a device that returns shows its old status until a new one comes.
  ++devices_[session->device_id()].open_sessions;
  print("+ " + escaped(session->device_id()) + " connected at " + escaped(session->target()));
}

void TerminalSummary::ended(const Session& session) {
  const auto device = devices_.find(session.device_id());
  if (device != devices_.end()) --device->second.open_sessions;
  print("- " + escaped(session.device_id()) + " disconnected");
}

void TerminalSummary::refused(const Session& session, std::string_view reason) {
  print("x " + escaped(session.device_id()) + " refused: " + escaped(reason));
}

void TerminalSummary::received(const Session& session, const MessageView& message) {
  Device& device = devices_[session.device_id()];
  if (message.type == "status_update") {
    // Copied, because the message only refers to data held by the caller. A new status replaces
    // the old one whole.
    device.status = message.data;
    ++device.status_updates;
  } else if (message.type == "frame_data") {
    ++device.frames;
  } else if (message.type == "command_response") {
    print(command_summary("<-", message.data, "status"));
  } else if (message.type == "service_request") {
    print("<- service request " + value_text(message.data));
  }
}

void TerminalSummary::sent(const Session&, const MessageView& message) {
  if (message.type == "service_response") {
    print("-> service response " + value_text(message.data));
  } else if (message.type != "welcome" && message.type != "pong") {
    print(command_summary("->", message.data, "command_type"));
  }
}

void TerminalSummary::print_legend() {
  // Wrapped, not cut: every word of it matters.
  const std::string_view legend =
      "Every second a line per robot: its status, as much as fits. -> is what the Gateway sends, <- what comes "
      "back. The web page shows the same, and the camera. Ctrl-C stops.";
  const std::size_t width = terminal_width();
  std::string line;
  std::size_t start = 0;
  while (start < legend.size()) {
    std::size_t end = legend.find(' ', start);
    if (end == std::string_view::npos) end = legend.size();
    const std::string_view word = legend.substr(start, end - start);
    if (!line.empty() && line.size() + 1 + word.size() > width) {
      print(line);
      line.clear();
    }
    if (!line.empty()) line += ' ';
    line += word;
    start = end + 1;
  }
  if (!line.empty()) print(line);
}

void TerminalSummary::print_second() {
  for (auto& [id, device] : devices_) {
    if (device.open_sessions <= 0) continue;
    std::vector<std::string> members = status_members(device.status);
    // These are counts since the previous call, so they are rates per second only if the calls
    // come a second apart.
    members.push_back("status/s=" + std::to_string(device.status_updates));
    members.push_back("frames/s=" + std::to_string(device.frames));
    print(fit_line(escaped(id) + ":", members, terminal_width()));
    device.status_updates = 0;
    device.frames = 0;
  }
}

// std::endl flushes, so a line shows at once even on a buffered stream.
void TerminalSummary::print(const std::string& line) { out_ << cut(line, terminal_width()) << std::endl; }

}  // namespace halvane_gateway_sim::demo
