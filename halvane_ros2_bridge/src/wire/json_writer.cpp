/*
 * Turns a JSON value into text appended to the caller's string, with ", " and ": " as separators
 * and floats laid out as Python prints them. The entry points hand the value to an iterative walk,
 * which keeps one frame per open container and sends each scalar to the string, integer or double
 * writer. Those helpers append directly and may throw halfway through a token. The append
 * functions therefore note the string's length on entry and cut back to it on an exception, while
 * the functions that return a string simply lose their local one.
 */
#include "halvane_ros2_bridge/wire/json_writer.hpp"

#include "base/json_string.hpp"
#include "wire/json_members.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <system_error>

#include <boost/container/small_vector.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/string.hpp>

namespace halvane_ros2_bridge::wire {
namespace {

namespace json = boost::json;

// `what` names the kind of text; the text itself never enters the message.
[[noreturn]] void throw_not_utf8(const char* what, std::size_t offset) {
  throw EncodeError(std::string(what) + " is not valid UTF-8 (at byte " + std::to_string(offset) + ")");
}

// On bad UTF-8 this throws with at least the opening quote already in `out`; undoing that is left
// to the entry points.
void write_string(std::string& out, std::string_view text, const char* what) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  if (const std::size_t bad = base::append_json_string_text(out, text); bad != std::string_view::npos)
    throw_not_utf8(what, bad);
  out.push_back('"');
}

template <class Integer>
void write_integer(std::string& out, Integer value) {
  // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so the conversion
  // cannot run out of room and its error code needs no check.
  char buf[24];
  const auto result = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, result.ptr);
}

// Parity: the Python peers write floats as repr() does, so the digits match theirs.
// Shortest round-trip digits, laid out as Python's repr(float): plain notation for decimal
// exponents in [-4, 16) with at least one fractional digit, otherwise d.ddde±XX.
void write_double(std::string& out, double value) {
  if (std::isnan(value)) {
    out.append("NaN");
    return;
  }
  if (std::isinf(value)) {
    out.append(value < 0 ? "-Infinity" : "Infinity");
    return;
  }
  // The sign bit, unlike a comparison with zero, also catches negative zero, which comes out as
  // "-0.0". From here on the value is not negative.
  if (std::signbit(value)) {
    out.push_back('-');
    value = -value;
  }
  // A whole number below 2^53 has its integer's digits as its shortest form (every integer
  // there is a double of its own), and an exponent below 16: repr() writes "N.0".
  constexpr double exact_integers = 9007199254740992.0;
  if (value < exact_integers && value == std::floor(value)) {
    write_integer(out, static_cast<std::int64_t>(value));
    out.append(".0", 2);
    return;
  }
  char sci[32];
  const auto result = std::to_chars(sci, sci + sizeof sci, value, std::chars_format::scientific);
  const char* end = result.ptr;
  const char* e = static_cast<const char*>(std::memchr(sci, 'e', static_cast<std::size_t>(end - sci)));
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so a '+' is stepped over: "e+16" is read from
  // "16", "e-05" from "-05".
  std::from_chars(e[1] == '+' ? e + 2 : e + 1, end, exponent);
  if (exponent < -4 || exponent >= 16) {
    out.append(sci, static_cast<std::size_t>(end - sci));
    return;
  }
  // The significant digits without the point: "1.25" -> "125".
  char digits[24];
  std::size_t count = 0;
  for (const char* c = sci; c != e; ++c) {
    if (*c != '.') digits[count++] = *c;
  }
  char buf[48];
  char* d = buf;
  if (exponent < 0) {
    *d++ = '0';
    *d++ = '.';
    // One zero for each place between the point and the first digit: 0.00125 is 1.25e-03, so z
    // runs over -2 and -1 and gives "0.00" before "125".
    for (int z = exponent + 1; z < 0; ++z) *d++ = '0';
    std::memcpy(d, digits, count);
    d += count;
  } else {
    const auto whole = static_cast<std::size_t>(exponent) + 1;
    // 123.25 has digits "12325" and exponent 2, so three go before the point and "25" after it.
    // Padding serves whole numbers from 2^53 up to 10^16: 9100000000000000 has only the digits
    // "91" and gets 14 zeros.
    for (std::size_t k = 0; k < whole; ++k) *d++ = k < count ? digits[k] : '0';
    *d++ = '.';
    if (count > whole) {
      std::memcpy(d, digits + whole, count - whole);
      d += count - whole;
    } else {
      *d++ = '0';
    }
  }
  out.append(buf, d);
}

void write_scalar(std::string& out, const json::value& value) {
  switch (value.kind()) {
    case json::kind::null:
      out.append("null");
      break;
    case json::kind::bool_:
      out.append(value.get_bool() ? "true" : "false");
      break;
    case json::kind::int64:
      write_integer(out, value.get_int64());
      break;
    case json::kind::uint64:
      write_integer(out, value.get_uint64());
      break;
    case json::kind::double_:
      write_double(out, value.get_double());
      break;
    case json::kind::string:
      write_string(out, value.get_string(), "string");
      break;
    // write_value sends only non-containers here; these cases just complete the switch.
    case json::kind::array:
    case json::kind::object:
      break;
  }
}

// One open container; exactly one of the two ranges is in use.
struct Frame {
  // The pointers refer into the caller's value, which must stay unchanged during the walk.
  const json::key_value_pair* member = nullptr;
  const json::key_value_pair* member_end = nullptr;
  const json::value* element = nullptr;
  const json::value* element_end = nullptr;
  bool is_object = false;
  bool first = true;
};

// Expects an object or an array. An empty one yields equal range ends, so the walk's next pass
// closes it at once.
Frame open(std::string& out, const json::value& value) {
  Frame frame;
  if (value.is_object()) {
    const auto& obj = value.get_object();
    frame.member = obj.begin();
    frame.member_end = obj.end();
    frame.is_object = true;
    out.push_back('{');
  } else {
    const auto& arr = value.get_array();
    frame.element = arr.data();
    frame.element_end = arr.data() + arr.size();
    out.push_back('[');
  }
  return frame;
}

// Walks the tree with an explicit stack, so depth costs heap, not call stack.
// `depth`: the containers around `root` (none for a whole document).
void write_value(std::string& out, const json::value& root, std::size_t depth = 0) {
  if (!root.is_structured()) {
    write_scalar(out, root);
    return;
  }
  // A message's usual nesting needs no heap.
  boost::container::small_vector<Frame, 8> stack;
  stack.push_back(open(out, root));
  while (!stack.empty()) {
    Frame& top = stack.back();
    const json::value* next = nullptr;
    if (top.is_object) {
      if (top.member == top.member_end) {
        out.push_back('}');
        stack.pop_back();
        continue;
      }
      if (!top.first) out.append(", ", 2);
      write_string(out, top.member->key(), "object key");
      out.append(": ", 2);
      next = &top.member->value();
      // Advanced before the child is opened, so that this frame resumes at the following member
      // once the child's frame is popped.
      ++top.member;
    } else {
      if (top.element == top.element_end) {
        out.push_back(']');
        stack.pop_back();
        continue;
      }
      if (!top.first) out.append(", ", 2);
      next = top.element;
      ++top.element;
    }
    // Has to precede the push below, which may move the frames. `next` points into the document
    // and is unaffected.
    top.first = false;
    if (next->is_structured()) {
      // The sum is the number of containers already open around `next`, so a container is refused
      // once max_depth of them enclose it.
      if (stack.size() + depth >= max_depth) throw EncodeError("JSON nesting is too deep to write");
      stack.push_back(open(out, *next));  // invalidates `top`
    } else {
      write_scalar(out, *next);
    }
  }
}

}  // namespace

void append_json(std::string& out, const json::value& value) {
  // A length rather than a pointer, since appending may reallocate the buffer.
  const std::size_t start = out.size();
  try {
    write_value(out, value);
  } catch (...) {
    out.resize(start);
    throw;
  }
}

void append_json_string(std::string& out, std::string_view utf8) {
  const std::size_t start = out.size();
  try {
    write_string(out, utf8, "string");
  } catch (...) {
    out.resize(start);
    throw;
  }
}

namespace detail {

void append_json_at(std::string& out, const json::value& value, std::size_t depth) {
  const std::size_t start = out.size();
  try {
    write_value(out, value, depth);
  } catch (...) {
    out.resize(start);
    throw;
  }
}

// Every member written gets a leading ", ", so the caller must already have written a member, and
// it adds the closing brace itself. If any member fails, the ones written before it are removed
// too.
void append_json_members(std::string& out, const json::object& object, std::initializer_list<std::string_view> skip,
                         std::size_t depth) {
  const std::size_t start = out.size();
  try {
    for (const auto& member : object) {
      if (std::find(skip.begin(), skip.end(), member.key()) != skip.end()) continue;
      out.append(", ", 2);
      write_string(out, member.key(), "object key");
      out.append(": ", 2);
      write_value(out, member.value(), depth);
    }
  } catch (...) {
    out.resize(start);
    throw;
  }
}

}  // namespace detail

std::string to_json(const json::value& value) {
  std::string out;
  out.reserve(256);
  write_value(out, value);
  return out;
}

// Gives the same text a double gets inside a document: 2 becomes "2.0", and a NaN becomes "NaN".
std::string number_text(double value) {
  std::string out;
  write_double(out, value);
  return out;
}

}  // namespace halvane_ros2_bridge::wire
