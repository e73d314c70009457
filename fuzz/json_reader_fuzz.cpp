// The JSON reader with the writer's round trip: whatever the reader takes, the writer can
// write, in printable ASCII, and reading that back gives exactly the same value.
#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

namespace {

namespace json = boost::json;
namespace wire = halvane_ros2_bridge::wire;

void check(bool holds, const char* what) {
  if (holds) return;
  std::fprintf(stderr, "round trip broken: %s\n", what);
  std::abort();
}

// Exact equality: kinds, bytes of strings and keys, member order, and doubles bit for bit
// (a NaN equals a NaN, -0.0 differs from 0.0). Depth is bounded by the reader's limit.
bool same(const json::value& a, const json::value& b) {
  if (a.kind() != b.kind()) return false;
  switch (a.kind()) {
    case json::kind::double_: {
      const double x = a.get_double();
      const double y = b.get_double();
      return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
    }
    case json::kind::array: {
      const json::array& x = a.get_array();
      const json::array& y = b.get_array();
      if (x.size() != y.size()) return false;
      for (std::size_t i = 0; i < x.size(); ++i) {
        if (!same(x[i], y[i])) return false;
      }
      return true;
    }
    case json::kind::object: {
      const json::object& x = a.get_object();
      const json::object& y = b.get_object();
      if (x.size() != y.size()) return false;
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->key() != j->key() || !same(i->value(), j->value())) return false;
      }
      return true;
    }
    default:
      return a == b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  json::value first;
  try {
    first = wire::parse(text);
  } catch (const wire::ParseError&) {
    return 0;
  }
  std::string written;
  try {
    written = wire::to_json(first);
  } catch (const wire::EncodeError&) {
    check(false, "the writer refused what the reader took");
  }
  for (const char c : written) check(c >= 0x20 && c < 0x7f, "the writer wrote a byte outside printable ASCII");
  json::value second;
  try {
    second = wire::parse(written);
  } catch (const wire::ParseError&) {
    check(false, "the reader refused what the writer wrote");
  }
  check(same(first, second), "reading the written text gave another value");
  check(wire::to_json(second) == written, "writing the value again gave another text");
  return 0;
}
