#pragma once

#include <cstddef>

#include <boost/json/value.hpp>

// What a device sent, made fit for showing: the page's socket carries plain JSON (no NaN
// tokens), and one large member must not flood the page or the terminal.
namespace halvane_gateway_sim::web {

struct DisplayLimits {
  std::size_t string_bytes = 200;  // longer strings are cut, with a note of their length
  std::size_t array_items = 20;
  std::size_t object_members = 64;
  std::size_t depth = 6;  // deeper values become "…"
};

// A copy of `value` within `limits`; NaN and the infinities become the texts "NaN",
// "Infinity" and "-Infinity". Strings are cut only between UTF-8 sequences.
boost::json::value for_display(const boost::json::value& value, const DisplayLimits& limits = {});

}  // namespace halvane_gateway_sim::web
