/*
 * Builds a bounded copy of a JSON value for showing. for_display() enters copy() at depth 0, and
 * copy() calls itself for array items and object members, one level deeper each time. Numbers and
 * strings go through their own helpers; whatever is left out is replaced by a note, so a reader
 * can tell that something is missing.
 */
#include "web/display.hpp"

#include <cmath>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace halvane_gateway_sim::web {

namespace {

namespace json = boost::json;

constexpr std::string_view ellipsis = "\xe2\x80\xa6";  // U+2026

json::value number_for_display(double number) {
  if (std::isnan(number)) return "NaN";
  if (std::isinf(number)) return number > 0 ? "Infinity" : "-Infinity";
  return number;
}

// The limit counts the text's own bytes; the note comes on top. With limit 4, "abc€" (6 bytes) is
// cut back from 4 to 3 and becomes "abc… (6 bytes)".
json::value string_for_display(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return json::string(text);
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a sequence
  std::string shown(text.substr(0, cut));
  shown += ellipsis;
  shown += " (" + std::to_string(text.size()) + " bytes)";
  return json::string(shown);
}

json::value copy(const json::value& value, const DisplayLimits& limits, std::size_t depth) {
  switch (value.kind()) {
    case json::kind::double_:
      return number_for_display(value.get_double());
    case json::kind::string:
      return string_for_display(value.get_string(), limits.string_bytes);
    case json::kind::array: {
      // Depth stops containers alone: a number or string at this level is still shown.
      if (depth >= limits.depth) return json::string(ellipsis);
      const json::array& items = value.get_array();
      json::array shown;
      for (std::size_t i = 0; i < items.size() && i < limits.array_items; ++i) {
        shown.push_back(copy(items[i], limits, depth + 1));
      }
      // 25 items with a limit of 20 give 20 copies and "… (5 more)".
      if (items.size() > limits.array_items) {
        shown.emplace_back(std::string(ellipsis) + " (" + std::to_string(items.size() - limits.array_items) + " more)");
      }
      return shown;
    }
    case json::kind::object: {
      if (depth >= limits.depth) return json::string(ellipsis);
      const json::object& members = value.get_object();
      json::object shown;
      std::size_t taken = 0;
      for (const auto& [key, member] : members) {
        // Compares before counting, so exactly `object_members` members fit without a note.
        if (taken++ == limits.object_members) {
          shown[ellipsis] = std::to_string(members.size() - limits.object_members) + " more members";
          break;
        }
        shown[string_for_display(key, limits.string_bytes).get_string()] = copy(member, limits, depth + 1);
      }
      return shown;
    }
    default:
      return value;
  }
}

}  // namespace

json::value for_display(const json::value& value, const DisplayLimits& limits) { return copy(value, limits, 0); }

}  // namespace halvane_gateway_sim::web
