/*
 * Converts a QoS between its text form, reliability,durability,depth, and the Qos struct.
 * parse_qos matches words exactly, without trimming spaces or ignoring case, and throws on text it
 * does not know. to_text writes the same words, so its output can be parsed again.
 */
#include <charconv>
#include <stdexcept>
#include <vector>

#include "halvane_ros2_msgs/dds/qos.hpp"

namespace halvane_ros2_msgs::dds {

namespace {

// The views point into text, which has to outlive them. A trailing comma yields an empty last
// field: "a,b," gives "a", "b" and "".
std::vector<std::string_view> fields_of(std::string_view text) {
  std::vector<std::string_view> fields;
  for (;;) {
    const auto comma = text.find(',');
    fields.push_back(text.substr(0, comma));
    if (comma == std::string_view::npos) return fields;
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

Qos parse_qos(std::string_view text) {
  const auto refuse = [&](const std::string& why) {
    throw std::invalid_argument("QoS '" + std::string(text) + "': " + why +
                                " (expected reliability,durability,depth, such as reliable,volatile,10)");
  };
  const auto fields = fields_of(text);
  if (fields.size() != 3) refuse("three fields separated by commas");
  Qos qos{Reliability::reliable, 1};
  if (fields[0] == "reliable") qos.reliability = Reliability::reliable;
  else if (fields[0] == "best_effort") qos.reliability = Reliability::best_effort;
  else refuse("reliability is reliable or best_effort");
  if (fields[1] == "volatile") qos.durability = Durability::volatile_;
  else if (fields[1] == "transient_local") qos.durability = Durability::transient_local;
  else refuse("durability is volatile or transient_local");
  if (fields[2] == "keep_all") {
    qos.depth = keep_all;
  } else {
    const std::string_view depth = fields[2];
    const auto [end, error] = std::from_chars(depth.data(), depth.data() + depth.size(), qos.depth);
    // from_chars stops at the first character that is not a digit, so "10x" parses as 10 with end
    // short of the text; 2147483648 sets error; 0 and -1 parse but fall below 1.
    if (depth.empty() || error != std::errc() || end != depth.data() + depth.size() || qos.depth < 1)
      refuse("depth is a whole number from 1 to 2147483647, or keep_all");
  }
  return qos;
}

std::string to_text(const Qos& qos) {
  std::string text = qos.reliability == Reliability::reliable ? "reliable," : "best_effort,";
  text += qos.durability == Durability::transient_local ? "transient_local," : "volatile,";
  text += qos.depth == keep_all ? std::string("keep_all") : std::to_string(qos.depth);
  return text;
}

}  // namespace halvane_ros2_msgs::dds
