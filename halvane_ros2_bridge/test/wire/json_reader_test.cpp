#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace json = boost::json;
using halvane_ros2_bridge::wire::max_depth;
using halvane_ros2_bridge::wire::parse;
using halvane_ros2_bridge::wire::ParseError;
using halvane_ros2_bridge::wire::to_json;

namespace {

TEST(WireJsonReader, AcceptsNonFiniteTokens) {
  const json::value v = parse("[NaN, Infinity, -Infinity]");
  const json::array& a = v.as_array();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(std::isnan(a[0].as_double()));
  EXPECT_EQ(a[1].as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[2].as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(parse("NaN").as_double()));
}

TEST(WireJsonReader, DuplicateKeyTakesLastValueInFirstPlace) {
  const json::value v = parse(R"({"a": 1, "b": 2, "a": {"c": 3}})");
  EXPECT_EQ(to_json(v), R"({"a": {"c": 3}, "b": 2})");
}

TEST(WireJsonReader, KeepsMemberOrder) {
  EXPECT_EQ(to_json(parse(R"({"z":1,"a":2,"m":3})")), R"({"z": 1, "a": 2, "m": 3})");
}

struct NumberCase {
  const char* text;
  json::value expected;  // compared by kind and value
};

TEST(WireJsonReader, NumberKinds) {
  const std::vector<NumberCase> cases = {
      {"0", std::int64_t{0}},
      {"-0", std::int64_t{0}},
      {"4294967296", std::int64_t{4294967296}},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::uint64_t{9223372036854775808u}},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", 18446744073709551616.0},
      {"-9223372036854775809", -9223372036854775809.0},
      {"1.0", 1.0},
      {"1e2", 100.0},
      {"-0.0", -0.0},
      {"0.1", 0.1},
      {"2.2250738585072014e-308", 2.2250738585072014e-308},
  };
  for (const NumberCase& c : cases) {
    const json::value v = parse(c.text);
    EXPECT_EQ(v.kind(), c.expected.kind()) << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
    if (v.is_double()) {
      EXPECT_EQ(std::signbit(v.get_double()), std::signbit(c.expected.get_double())) << c.text;
    }
  }
}

TEST(WireJsonReader, DecodesStringEscapes) {
  const json::value v = parse(R"(["\u00e9\ud83d\ude00\/", "a\u0000b"])");
  EXPECT_EQ(v.as_array()[0].as_string(), "\xc3\xa9\xf0\x9f\x98\x80/");
  EXPECT_EQ(v.as_array()[1].as_string(), json::string_view("a\0b", 3));
}

TEST(WireJsonReader, AcceptsUpToMaxDepth) {
  const std::string text = std::string(max_depth, '[') + std::string(max_depth, ']');
  EXPECT_EQ(to_json(parse(text)), text);
}

TEST(WireJsonReader, RejectsMalformed) {
  const std::vector<std::string> cases = {
      "",
      "   ",
      "[1] x",
      "[1] [2]",
      std::string("[1]\0", 4),
      "[1,]",
      R"({"a"})",
      R"({"a": 1,})",
      "{",
      "nul",
      "'a'",
      "[01]",
      "\"\xff\"",
      "\"\xc0\x80\"",
      "\"\xed\xa0\x80\"",
      "\"\xc3\"",
      R"("\ud800")",
      "\"a\nb\"",
      std::string(max_depth + 1, '[') + std::string(max_depth + 1, ']'),
      std::string(100000, '['),
  };
  for (const std::string& text : cases) {
    try {
      (void)parse(text);
      ADD_FAILURE() << "accepted: " << text.substr(0, 40);
    } catch (const ParseError& e) {
      EXPECT_NE(std::string(e.what()), "") << text.substr(0, 40);
    }
  }
}

TEST(WireJsonReader, RoundTripsOutboundForm) {
  const std::string sample =
      R"({"type": "status_update", "data": {"device_id": "r\u00e9-1", "timestamp": 1717171717171, )"
      R"("battery": 87.5, "pose": {"x": 1.0, "y": -0.0, "theta": 1e-05}, "flags": [true, false, null], )"
      R"("odd": [NaN, Infinity, -Infinity], "big": 18446744073709551615, "min": -9223372036854775808, )"
      R"("note": "line\nbreak \"quoted\" \\ / \ud83d\ude00 \u007f", "empty": {}, "none": []}})";
  EXPECT_EQ(to_json(parse(sample)), sample);
}

}  // namespace
