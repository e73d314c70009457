/*
 * Checks the JSON text that the wire writer makes from boost::json values, and what it does when
 * it cannot write one. A table of values and expected texts drives a parameterized test, where
 * each row runs once through to_json and once through append_json. Separate tests hold number_text
 * and append_json_string to the same form. The error tests expect an EncodeError for text that is
 * not UTF-8 and for nesting beyond max_depth; they also check that the message reveals no content
 * and that a failed append leaves the buffer unchanged.
 */
#include "halvane_ros2_bridge/wire/json_writer.hpp"

#include <cctype>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace json = boost::json;
using halvane_ros2_bridge::wire::append_json;
using halvane_ros2_bridge::wire::append_json_string;
using halvane_ros2_bridge::wire::EncodeError;
using halvane_ros2_bridge::wire::max_depth;
using halvane_ros2_bridge::wire::number_text;
using halvane_ros2_bridge::wire::to_json;

namespace {

// One value and its exact text. The name also becomes part of the test's name, so two names must
// differ in their letters and digits, not just in spaces or hyphens.
struct WriteCase {
  const char* name;
  json::value input;
  std::string expected;
};

// Numbers follow the shortest text that reads back as the same double, with ".0" added to whole
// ones. The change to exponents is pinned on both sides: 0.0001 and 1000000000000000.0 are written
// out, 1e-05 and 1e+16 are not. The rows around 2^53 = 9007199254740992 cover whole doubles at the
// end of the range where each integer has its own double.
std::vector<WriteCase> write_cases() {
  return {
      {"null", nullptr, "null"},
      {"booleans", json::array{true, false}, "[true, false]"},
      {"auth message", json::object{{"type", "auth"}, {"data", json::object{{"api_key", "k-1"}}}},
       R"({"type": "auth", "data": {"api_key": "k-1"}})"},
      {"array separators", json::array{1, "a", nullptr}, R"([1, "a", null])"},
      {"empty containers", json::array{json::array{}, json::object{}}, "[[], {}]"},
      {"member order kept", json::object{{"z", 1}, {"a", 2}, {"m", 3}}, R"({"z": 1, "a": 2, "m": 3})"},
      {"nested", json::object{{"a", json::array{1, json::object{{"b", json::array{}}}}}}, R"({"a": [1, {"b": []}]})"},
      {"two-byte character", "\xc3\xa9", R"("\u00e9")"},
      {"three-byte character", "\xe2\x82\xac\xef\xbf\xbf", R"("\u20ac\uffff")"},
      {"astral character as surrogate pair", "\xf0\x9f\x98\x80", R"("\ud83d\ude00")"},
      {"highest code point", "\xf4\x8f\xbf\xbf", R"("\udbff\udfff")"},
      // The reader keeps a lone surrogate escape in this form (WTF-8): it goes back as it came.
      {"kept lone surrogates",
       "\xed\xb0\x80\xed\xa0\x80"
       "A\xed\xbf\xbf",
       R"("\udc00\ud800A\udfff")"},
      {"kept surrogate in a key", json::object{{"\xed\xb0\x80", 1}}, R"({"\udc00": 1})"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {"other control characters", json::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"DEL", "\x7f", R"("\u007f")"},
      {"slash and tilde as they stand", "a/b~", R"("a/b~")"},
      {"escapes amid long plain runs", "0123456789abcdef\"0123456789abcdef\xc3\xa9xyz",
       R"("0123456789abcdef\"0123456789abcdef\u00e9xyz")"},
      {"key escaped like a value", json::object{{"\xc3\xa9\n", 1}}, R"({"\u00e9\n": 1})"},
      {"int64 min", std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {"uint64 max", std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {"integers", json::array{0, -1, 42}, "[0, -1, 42]"},
      {"whole double keeps fraction", 2.0, "2.0"},
      {"zero", 0.0, "0.0"},
      {"negative zero", -0.0, "-0.0"},
      {"shortest round trip", json::array{0.1, 0.1 + 0.2, -1.5, 12345.678},
       "[0.1, 0.30000000000000004, -1.5, 12345.678]"},
      {"small exponents", json::array{0.0001, 0.00012345, 1e-05, 2.5e-05, -1e-07},
       "[0.0001, 0.00012345, 1e-05, 2.5e-05, -1e-07]"},
      {"large values", json::array{1e15, 9999999999999998.0, 1e16, 123456789012345680.0},
       "[1000000000000000.0, 9999999999999998.0, 1e+16, 1.2345678901234568e+17]"},
      {"whole numbers about 2^53",
       json::array{9007199254740991.0, 9007199254740992.0, 9007199254740994.0, -4503599627370497.0, 123.0},
       "[9007199254740991.0, 9007199254740992.0, 9007199254740994.0, -4503599627370497.0, 123.0]"},
      {"extremes", json::array{1.5e300, std::numeric_limits<double>::max(), 5e-324},
       "[1.5e+300, 1.7976931348623157e+308, 5e-324]"},
      {"non-finite",
       json::array{std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()},
       "[NaN, Infinity, -Infinity]"},
  };
}

class WireJsonWriter : public testing::TestWithParam<WriteCase> {};

TEST_P(WireJsonWriter, WritesOutboundForm) {
  const WriteCase& c = GetParam();
  EXPECT_EQ(to_json(c.input), c.expected);
  // Starting from a filled buffer shows that append_json adds to the text and neither clears nor
  // overwrites it.
  std::string appended = "prefix";
  append_json(appended, c.input);
  EXPECT_EQ(appended, "prefix" + c.expected);
}

INSTANTIATE_TEST_SUITE_P(Wire, WireJsonWriter, testing::ValuesIn(write_cases()),
                         [](const testing::TestParamInfo<WriteCase>& param_info) {
                           // gtest allows no spaces or punctuation in a parameter's name, so the
                           // rest is dropped: "two-byte character" gives twobytecharacter.
                           std::string name;
                           for (const char* p = param_info.param.name; *p != '\0'; ++p) {
                             // isalnum is undefined for a negative char, hence the cast.
                             if (std::isalnum(static_cast<unsigned char>(*p)) != 0) name += *p;
                           }
                           return name;
                         });

// The bound leaves out DEL (7F) as well, which the writer escapes although it is ASCII. The string
// has characters of two, three and four bytes, so each length is seen to be escaped.
TEST(WireJsonWriterText, OutputIsPureAscii) {
  const std::string out = to_json(json::object{{"s", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\x7f"}});
  for (const char c : out) EXPECT_LT(static_cast<unsigned char>(c), 0x7f) << out;
}

// Comparing texts and not numbers lets NaN and -0.0 take part: NaN would never equal itself, and
// -0.0 would pass for 0.0.
TEST(WireJsonWriterText, NumberTextMatchesWriter) {
  for (const double d : {1.0, 1.1, 2.0, 1e-05, 1e16, -0.0, std::nan("")}) {
    EXPECT_EQ(number_text(d), to_json(d));
  }
  EXPECT_EQ(number_text(1.0), "1.0");
  EXPECT_EQ(number_text(std::numeric_limits<double>::infinity()), "Infinity");
}

TEST(WireJsonWriterText, AppendsQuotedString) {
  std::string out = "x=";
  append_json_string(out, "a\xc3\xa9");
  EXPECT_EQ(out, R"(x="a\u00e9")");
}

// Overlongs, values beyond U+10FFFF, stray and missing continuations, cut surrogates.
const std::vector<std::string> not_utf8 = {
    "\xff",     "\x80",         "\xc0\x80",         "\xc1\xbf",         "\xe0\x80\xaf",
    "\xed\xa0", "\xed\xbf\x41", "\xf0\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
    "\xc3",     "\xe2\x82",     "\xf0\x9f\x98",     "\xc3\x41",         "\xe2\x28\xa1",
};

TEST(WireJsonWriterErrors, RejectsInvalidUtf8ValueWithoutNamingIt) {
  for (const std::string& bad : not_utf8) {
    // The bad bytes stand in the middle, so a cut sequence runs into the "t" of "tail" where a
    // continuation byte was due. The key test below puts them last, where it runs into the end of
    // the string.
    const std::string text = "secret-token" + bad + "tail";
    try {
      (void)to_json(json::object{{"k", text}});
      ADD_FAILURE() << "accepted invalid UTF-8";
    } catch (const EncodeError& e) {
      const std::string what = e.what();
      // Neither the readable part nor the bad bytes themselves may show up in the message, since
      // the text could be a key.
      EXPECT_EQ(what.find("secret"), std::string::npos) << what;
      EXPECT_EQ(what.find(bad), std::string::npos) << what;
    }
  }
}

TEST(WireJsonWriterErrors, RejectsInvalidUtf8Key) {
  for (const std::string& bad : not_utf8) {
    const json::value v = json::object{{"secret-key" + bad, 1}};
    try {
      (void)to_json(v);
      ADD_FAILURE() << "accepted invalid UTF-8";
    } catch (const EncodeError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
    }
  }
}

// The 1, the 2 and the "ok" come before the bad byte, so a writer that appends as it goes must
// take back what it has already written. Callers can then go on using the buffer after an
// EncodeError.
TEST(WireJsonWriterErrors, FailedAppendLeavesBufferAsItWas) {
  std::string out = "kept";
  EXPECT_THROW(append_json(out, json::array{1, 2, "\xff"}), EncodeError);
  EXPECT_EQ(out, "kept");
  EXPECT_THROW(append_json_string(out, "ok\xc0\x80"), EncodeError);
  EXPECT_EQ(out, "kept");
}

// The loop starts at 1 because the empty array is already one level: a depth of 3 gives [[[]]].
// Moving the value into its new outer array avoids copying the whole nest at each step.
json::value nested_arrays(std::size_t depth) {
  json::value v = json::array{};
  for (std::size_t i = 1; i < depth; ++i) {
    json::array outer;
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST(WireJsonWriterErrors, DepthLimit) {
  const std::string out = to_json(nested_arrays(max_depth));
  EXPECT_EQ(out, std::string(max_depth, '[') + std::string(max_depth, ']'));

  // The object is a level of its own, so max_depth arrays inside it make max_depth + 1. Objects
  // and arrays thus share one limit.
  json::value too_deep = json::object{{"a", nested_arrays(max_depth)}};
  EXPECT_THROW((void)to_json(too_deep), EncodeError);
}

}  // namespace
