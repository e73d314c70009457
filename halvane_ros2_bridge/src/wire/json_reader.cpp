#include "halvane_ros2_bridge/wire/json_reader.hpp"

#include <cstdint>
#include <limits>
#include <string>

#include <boost/json/value_stack.hpp>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

namespace halvane_ros2_bridge::wire {
namespace {

namespace json = boost::json;

// Parity: RapidJSON reads NaN and Infinity, which the Python peers send; Boost 1.81 cannot.
// RapidJSON's events onto Boost.JSON's value_stack: both are iterative, so a deep document
// costs heap, never call stack. value_stack keeps the last of duplicate keys in the first
// one's place, as Python's dict does.
class Builder {
 public:
  using Ch = char;

  Builder() { stack_.reset(); }

  json::value release() { return stack_.release(); }
  bool too_deep() const noexcept { return too_deep_; }

  bool Null() {
    stack_.push_null();
    return true;
  }
  bool Bool(bool b) {
    stack_.push_bool(b);
    return true;
  }
  bool Int(int i) {
    stack_.push_int64(i);
    return true;
  }
  bool Uint(unsigned u) {
    stack_.push_int64(u);
    return true;
  }
  bool Int64(std::int64_t i) {
    stack_.push_int64(i);
    return true;
  }
  bool Uint64(std::uint64_t u) {
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      stack_.push_int64(static_cast<std::int64_t>(u));
    } else {
      stack_.push_uint64(u);
    }
    return true;
  }
  bool Double(double d) {
    stack_.push_double(d);
    return true;
  }
  bool RawNumber(const Ch*, rapidjson::SizeType, bool) { return false; }  // not enabled
  bool String(const Ch* s, rapidjson::SizeType n, bool) {
    stack_.push_string({s, n});
    return true;
  }
  bool Key(const Ch* s, rapidjson::SizeType n, bool) {
    stack_.push_key({s, n});
    return true;
  }
  bool StartObject() { return open(); }
  bool EndObject(rapidjson::SizeType members) {
    --depth_;
    stack_.push_object(members);
    return true;
  }
  bool StartArray() { return open(); }
  bool EndArray(rapidjson::SizeType elements) {
    --depth_;
    stack_.push_array(elements);
    return true;
  }

 private:
  bool open() {
    if (depth_ == max_depth) {
      too_deep_ = true;
      return false;
    }
    ++depth_;
    return true;
  }

  json::value_stack stack_;
  std::size_t depth_ = 0;
  bool too_deep_ = false;
};

constexpr unsigned parse_flags = rapidjson::kParseNanAndInfFlag |
                                 rapidjson::kParseFullPrecisionFlag |
                                 rapidjson::kParseValidateEncodingFlag |
                                 rapidjson::kParseIterativeFlag;

[[noreturn]] void throw_parse_error(const char* what, std::size_t offset) {
  throw ParseError(std::string("invalid JSON: ") + what + " (at byte " + std::to_string(offset) +
                   ")");
}

}  // namespace

json::value parse(std::string_view text) {
  rapidjson::MemoryStream stream(text.data(), text.size());
  Builder builder;
  rapidjson::Reader reader;
  const rapidjson::ParseResult result = reader.Parse<parse_flags>(stream, builder);
  if (result.IsError()) {
    if (builder.too_deep()) throw_parse_error("nesting is too deep", result.Offset());
    throw_parse_error(rapidjson::GetParseError_En(result.Code()), result.Offset());
  }
  // The stream reads a NUL byte as its end, so anything it left unread is trailing data.
  if (stream.Tell() != text.size()) {
    throw_parse_error(rapidjson::GetParseError_En(rapidjson::kParseErrorDocumentRootNotSingular),
                      stream.Tell());
  }
  return builder.release();
}

}  // namespace halvane_ros2_bridge::wire
