/*
 * Feeds JSON texts to the wire reader and checks the value it builds or the ParseError it throws.
 * Some tests look straight into the boost::json value, for its kind, its bytes or the sign of a
 * zero. Others pass the value on to to_json and compare text, which also shows the order of
 * members and the exact form of numbers. The larger tests are tables of input and expected result
 * walked by one loop, where an empty optional stands for a refused text. A new case is therefore
 * mostly a new row, and the text or name printed on failure tells which row broke.
 */
#include "halvane_ros2_bridge/wire/json_reader.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace json = boost::json;
using halvane_ros2_bridge::wire::max_depth;
using halvane_ros2_bridge::wire::parse;
using halvane_ros2_bridge::wire::ParseError;
using halvane_ros2_bridge::wire::to_json;

namespace {

// NaN is unequal to itself, so it needs std::isnan where the infinities can be compared directly.
// The size is asserted first because the lines after it index the array. The last check has NaN as
// the whole document, with no bracket or comma to end the token.
TEST(WireJsonReader, AcceptsNonFiniteTokens) {
  const json::value v = parse("[NaN, Infinity, -Infinity]");
  const json::array& a = v.as_array();
  ASSERT_EQ(a.size(), 3u);
  EXPECT_TRUE(std::isnan(a[0].as_double()));
  EXPECT_EQ(a[1].as_double(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(a[2].as_double(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(parse("NaN").as_double()));
}

// The second "a" replaces the value 1 but stays ahead of "b", where the first one stood. The check
// goes through text because comparing two boost::json objects ignores the order of their members.
TEST(WireJsonReader, DuplicateKeyTakesLastValueInFirstPlace) {
  const json::value v = parse(R"({"a": 1, "b": 2, "a": {"c": 3}})");
  EXPECT_EQ(to_json(v), R"({"a": {"c": 3}, "b": 2})");
}

// The keys are neither in ascending nor in descending order, so a reader that sorted them either
// way would fail. The input has no spaces after its separators and the output has them, so the
// text is truly written anew.
TEST(WireJsonReader, KeepsMemberOrder) {
  EXPECT_EQ(to_json(parse(R"({"z":1,"a":2,"m":3})")), R"({"z": 1, "a": 2, "m": 3})");
}

// One number as text and the value it must become. The C++ type that initialises the expected
// value picks its kind, hence the explicit std::int64_t and std::uint64_t in the rows.
struct NumberCase {
  const char* text;
  json::value expected;  // compared by kind and value
};

// An integer takes the first kind that holds it: int64, then uint64, then double.
// 9223372036854775807 is the int64 maximum, one more makes a uint64, and 18446744073709551616 is
// one past the uint64 maximum and becomes a double. Below the int64 minimum there is no unsigned
// step, so -9223372036854775809 goes straight to double. A fraction or an exponent makes a double
// even of a whole number, as 1e2 gives 100.0. Too large a magnitude ends in infinity, too small a
// one in a zero that keeps its sign.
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
      {"123456789012345678901234567890", 1.2345678901234568e+29},
      {"1E400", std::numeric_limits<double>::infinity()},
      {"-1e-400", -0.0},
      {"1e-320", 1e-320},
  };
  for (const NumberCase& c : cases) {
    const json::value v = parse(c.text);
    // The kind needs its own check, since boost::json calls an int64 and a uint64 of the same
    // value equal.
    EXPECT_EQ(v.kind(), c.expected.kind()) << c.text;
    EXPECT_EQ(v, c.expected) << c.text;
    // -0.0 == 0.0 holds, so only the sign bit tells whether "-0.0" and "-1e-400" kept their minus.
    if (v.is_double()) {
      EXPECT_EQ(std::signbit(v.get_double()), std::signbit(c.expected.get_double())) << c.text;
    }
  }
}

TEST(WireJsonReader, DecodesStringEscapes) {
  const json::value v = parse(R"(["\u00e9\ud83d\ude00\/", "a\u0000b"])");
  EXPECT_EQ(v.as_array()[0].as_string(), "\xc3\xa9\xf0\x9f\x98\x80/");
  // The length is given because a bare literal would be cut at the NUL, leaving only "a".
  EXPECT_EQ(v.as_array()[1].as_string(), json::string_view("a\0b", 3));
}

// Plain runs are skipped by the word: whatever ends one is seen at any place in a word, in
// values and keys alike.
TEST(WireJsonReader, SeesWhatEndsAPlainRunWhereverItStands) {
  struct Case {
    std::string raw;                     // as written inside the quotes
    std::optional<std::string> decoded;  // nothing: refused
  };
  // The rows cover what may end a plain run: an escape, a character of several bytes, a control
  // character and a broken byte. DEL (7F) is accepted raw, while 01 and 1F are refused. A lone C3
  // is refused whether an x or the closing quote follows it.
  const Case cases[] = {
      {"", ""},
      {"\\n", "\n"},
      {"\\\"", "\""},
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"\x7f", "\x7f"},
      {"\x01", std::nullopt},
      {"\x1f", std::nullopt},
      {"\xff", std::nullopt},
      {"\xc3", std::nullopt},
  };
  // 24 bytes make three groups of eight, so with eight-byte words the piece meets each offset in a
  // first, a middle and a last word.
  const std::string plain(24, 'x');
  for (const Case& c : cases) {
    // The bound is inclusive: at 24 the piece stands after the last x, directly before the closing
    // quote.
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string inside = plain.substr(0, at) + c.raw + plain.substr(at);
      // The same content is tried as a whole document and as an object's only key, so values and
      // keys must agree on what they accept.
      for (const std::string& text : {'"' + inside + '"', "{\"" + inside + "\": 1}"}) {
        if (!c.decoded) {
          EXPECT_THROW(parse(text), ParseError) << text;
          continue;
        }
        const std::string want = plain.substr(0, at) + *c.decoded + plain.substr(at);
        // The kind of the result tells which of the two texts this was; for the object, finding
        // the decoded key is enough.
        const json::value v = parse(text);
        if (v.is_string()) EXPECT_EQ(v.as_string(), want) << text;
        else EXPECT_TRUE(v.as_object().contains(want)) << text;
      }
    }
  }
  // With nothing special inside, the closing quote alone ends the run, at each length from 0 to
  // 24.
  for (std::size_t length = 0; length <= plain.size(); ++length)
    EXPECT_EQ(parse('"' + plain.substr(0, length) + '"').as_string(), plain.substr(0, length));
}

// A lone surrogate is kept in its three-byte form; a pair still makes one character.
TEST(WireJsonReader, KeepsLoneSurrogatesAsWtf8) {
  const json::value v = parse(R"(["\udc00", "\ud800A", "\udbff\ud83d\ude00", {"\udfff": 1}])");
  const json::array& a = v.as_array();
  EXPECT_EQ(a[0].as_string(), "\xed\xb0\x80");
  // The literal is split because a hex escape takes as many hex digits as follow: \x80A would be
  // read as one escape, not as a byte and the letter A.
  EXPECT_EQ(a[1].as_string(),
            "\xed\xa0\x80"
            "A");
  EXPECT_EQ(a[2].as_string(), "\xed\xaf\xbf\xf0\x9f\x98\x80");
  EXPECT_TRUE(a[3].as_object().contains("\xed\xbf\xbf"));
}

// Exactly max_depth levels still pass, in the reader and in the writer. The text can be compared
// with itself because nested arrays without elements have no separators to respace.
// RejectsMalformed has the other side of the limit, one level more.
TEST(WireJsonReader, AcceptsUpToMaxDepth) {
  const std::string text = std::string(max_depth, '[') + std::string(max_depth, ']');
  EXPECT_EQ(to_json(parse(text)), text);
}

TEST(WireJsonReader, RejectsMalformed) {
  // Rows with a NUL give their length, or the string would end before it and "[1]" would be
  // accepted. The overlong C0 80 and the raw surrogates are well-formed as bit patterns yet are
  // not UTF-8. The last row opens 100000 arrays and closes none: it must end in a ParseError, not
  // in an exhausted stack.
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
      R"("\ud800\u12G4")",
      "\"\xed\xb0\x80\"",  // a raw surrogate is not UTF-8, whatever an escape may say
      "NaN.5",
      "NaNe1",
      "Inf",
      "-Inf",
      "-NaN",
      "[1.]",
      "[-]",
      "[1e+]",
      "\"a\nb\"",
      std::string(max_depth + 1, '[') + std::string(max_depth + 1, ']'),
      std::string(100000, '['),
  };
  for (const std::string& text : cases) {
    // EXPECT_THROW would not show the exception, and the message is checked too.
    try {
      (void)parse(text);
      // Cut to 40 characters, since one of the rows is 100000 brackets long.
      ADD_FAILURE() << "accepted: " << text.substr(0, 40);
    } catch (const ParseError& e) {
      EXPECT_NE(std::string(e.what()), "") << text.substr(0, 40);
    }
  }
}

// Error messages may end up in logs, and the input may carry a key. The five texts fail in
// different ways: an unterminated string, a bad value after a key, an unknown escape, a byte that
// is not UTF-8 and a bare word. In each case the message must not contain "secret".
TEST(WireJsonReader, ErrorsNeverQuoteTheInput) {
  for (const std::string text : {R"({"api_key": "secret-1)", R"({"secret-2": x})", R"(["secret-3\q"])",
                                 "[\"secret-4\xff\"]", R"([1, secret-5])"}) {
    try {
      (void)parse(text);
      ADD_FAILURE() << "accepted: " << text;
    } catch (const ParseError& e) {
      EXPECT_EQ(std::string(e.what()).find("secret"), std::string::npos) << e.what();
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

// The input is a std::string and not a char pointer, because a row may hold a NUL byte that has to
// reach the reader.
struct PythonCase {
  const char* name;
  std::string input;
  std::optional<std::string> written;  // nullopt: refused
};

const std::nullopt_t refused = std::nullopt;

// std::string's own constructor repeats a single character; nesting objects needs a longer piece
// such as {"a": repeated.
std::string repeated(std::string_view part, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += part;
  return out;
}

// Tricky documents and their round trip (read, then written in the wire form) as Python's
// json gives it: json.dumps(json.loads(text)) on the text decoded as strict UTF-8, from
// fuzz/json_differential.py --rows. Where the bridge differs on purpose: an integer beyond
// 64 bits becomes the nearest double, nesting beyond 512 is refused, DEL is escaped.
std::vector<PythonCase> python_cases() {
  // 400 zeros go past both ends of a double's range: 1 followed by them reads as Infinity, and 0.
  // followed by them and a 1 reads as 0.0.
  const std::string zeros(400, '0');
  // Some number rows sit on rounding borders. 9007199254740993 is 2^53 + 1, halfway between two
  // doubles, and goes to the even one, ...992; any digit after the half, however far out, sends it
  // up to ...994. The smallest subnormal is about 4.94e-324, so 1e-324, less than half of it,
  // becomes 0.0. Depth counts objects and arrays together: 256 of each make the 512 that still
  // pass.
  return {
      {"command-move",
       R"({"type":"command","data":{"command_type":"MOVE","command_id":"m-1","linear":0.25,"duration":2}})",
       R"({"type": "command", "data": {"command_type": "MOVE", "command_id": "m-1", "linear": 0.25, "duration": 2}})"},
      {"duplicates", R"({"a": 1, "b": 2, "a": 3})", R"({"a": 3, "b": 2})"},
      {"duplicates-nested", R"({"a": {"x": 1}, "b": [], "a": {"y": 2}, "a": {"z": 3}})", R"({"a": {"z": 3}, "b": []})"},
      {"number-64-bit-edges",
       R"([9223372036854775807, -9223372036854775808, 9223372036854775808, 18446744073709551615, 18446744073709551616, -9223372036854775809])",
       R"([9223372036854775807, -9223372036854775808, 9223372036854775808, 18446744073709551615, 1.8446744073709552e+19, -9.223372036854776e+18])"},
      {"number-beyond-64-bits", R"([123456789012345678901234567890, -123456789012345678901234567890])",
       R"([1.2345678901234568e+29, -1.2345678901234568e+29])"},
      {"number-out-of-range", R"([1E400, -1E400, 1e-325, 1e-324, -1e-400, 0.0e-100, 0.000000e-200])",
       R"([Infinity, -Infinity, 0.0, 0.0, -0.0, 0.0, 0.0])"},
      {"number-400-zeros-fraction", "[0." + zeros + "1]", "[0.0]"},
      {"number-400-zeros-integer", "[1" + zeros + ", -1" + zeros + ".5]", "[Infinity, -Infinity]"},
      {"number-long-mantissa",
       "[0.1" + std::string(1000, '0') + "1, 1" + std::string(309, '0') + ", 1" + std::string(308, '0') + ".0, 0." +
           std::string(800, '9') + "]",
       "[0.1, Infinity, 1e+308, 1.0]"},
      {"number-huge-exponents", R"([1e99999999999999999999, -1e-99999999999999999999, 0e99999999999999999999, 0.0E+0])",
       R"([Infinity, -0.0, 0.0, 0.0])"},
      {"number-max-edges", R"([1.7976931348623157e308, 1.7976931348623158e308, 1.7976931348623159e308])",
       R"([1.7976931348623157e+308, 1.7976931348623157e+308, Infinity])"},
      {"number-subnormal-edges",
       R"([2.4703282292062327e-324, 2.4703282292062328e-324, 4.9406564584124654e-324, 2.2250738585072011e-308, 2.2250738585072014e-308])",
       R"([0.0, 5e-324, 5e-324, 2.225073858507201e-308, 2.2250738585072014e-308])"},
      {"number-ties",
       R"([9007199254740993.0, 9007199254740993.0000000000000000001, 1.00000000000000011102230246251565404236316680908203125, 1.00000000000000011102230246251565404236316680908203126])",
       R"([9007199254740992.0, 9007199254740994.0, 1.0, 1.0000000000000002])"},
      {"number-plain", R"([-0, -0.0, 0, 1.0, 1e2, 1E+2, 1e-2, 0.1, 1.5e300, 1e16, 1e15, 0.0001, 0.00001, 123.456e-7])",
       R"([0, -0.0, 0, 1.0, 100.0, 100.0, 0.01, 0.1, 1.5e+300, 1e+16, 1000000000000000.0, 0.0001, 1e-05, 1.23456e-05])"},
      {"number-non-finite", R"([NaN, Infinity, -Infinity])", R"([NaN, Infinity, -Infinity])"},
      {"number-bad-exponent", R"([1e])", refused},
      {"number-bad-exponent-sign", R"([1e+])", refused},
      {"number-bad-hex", R"([0x10])", refused},
      {"number-bad-inf", R"(Inf)", refused},
      {"number-bad-infinity-suffix", R"([-Infinity1])", refused},
      {"number-bad-leading-zero", R"([01])", refused},
      {"number-bad-lower-nan", R"([nan])", refused},
      {"number-bad-minus", R"([-])", refused},
      {"number-bad-minus-inf", R"(-Inf)", refused},
      {"number-bad-minus-nan", R"(-NaN)", refused},
      {"number-bad-nan-exponent", R"(NaNe1)", refused},
      {"number-bad-nan-fraction", R"(NaN.5)", refused},
      {"number-bad-plus", R"([+1])", refused},
      {"number-bad-point-end", R"([1.])", refused},
      {"number-bad-point-start", R"([.5])", refused},
      {"string-escapes", R"("\"\\\/\b\f\n\r\t\u0000\u001f\u007f\u00e9\u20AC")",
       R"("\"\\/\b\f\n\r\t\u0000\u001f\u007f\u00e9\u20ac")"},
      {"string-lone-high", R"("\ud800")", R"("\ud800")"},
      {"string-lone-high-then-letter", R"("\ud800A")", R"("\ud800A")"},
      {"string-lone-low", R"("\udc00")", R"("\udc00")"},
      {"string-pair-upper-case", R"(["\ud83d\ude00", "\uD83D\uDE00"])", R"(["\ud83d\ude00", "\ud83d\ude00"])"},
      {"string-raw-del-and-unicode", "[\"\x7f\", \"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xf4\x8f\xbf\xbf\"]",
       R"(["\u007f", "\u00e9\u20ac\ud83d\ude00\udbff\udfff"])"},
      {"string-surrogate-key", R"({"\udc00": "\udbff"})", R"({"\udc00": "\udbff"})"},
      {"string-surrogate-runs", R"(["\ud800\ud800\udc00", "\udc00\ud800", "\ud800\u0041", "\udbff\udfff"])",
       R"(["\ud800\ud800\udc00", "\udc00\ud800", "\ud800A", "\udbff\udfff"])"},
      {"string-bad-escape-pair-hex", R"("\ud800\u12G4")", refused},
      {"string-bad-escape-quote", R"("\'")", refused},
      {"string-bad-escape-short-u", R"("\u12")", refused},
      {"string-bad-escape-x", R"("\x41")", refused},
      {"string-bad-raw-newline", "\"a\nb\"", refused},
      {"string-bad-raw-tab", "\"a\tb\"", refused},
      {"string-bad-unterminated", R"("abc)", refused},
      {"welcome-lone-surrogate", R"({"type": "welcome", "data": {"context": {"name": "\udc00"}}})",
       R"({"type": "welcome", "data": {"context": {"name": "\udc00"}}})"},
      {"nesting-512", repeated("[", 512) + repeated("]", 512), repeated("[", 512) + repeated("]", 512)},
      {"nesting-513", repeated("[", 513) + repeated("]", 513), refused},
      {"nesting-mixed-512", repeated(R"({"a": )", 256) + repeated("[", 256) + repeated("]", 256) + repeated("}", 256),
       repeated(R"({"a": )", 256) + repeated("[", 256) + repeated("]", 256) + repeated("}", 256)},
      {"nesting-unclosed", repeated("[", 2000), refused},
      {"utf8-bad-beyond-max", "\"\xf4\x90\x80\x80\"", refused},
      {"utf8-bad-bom", "\xef\xbb\xbf{}", refused},
      {"utf8-bad-ff", "\"\xff\"", refused},
      {"utf8-bad-overlong", "\"\xc0\x80\"", refused},
      {"utf8-bad-raw-high-surrogate", "\"\xed\xa0\x80\"", refused},
      {"utf8-bad-raw-low-surrogate", "\"\xed\xb0\x80\"", refused},
      {"utf8-bad-truncated", "\"\xe2\x82\"", refused},
      {"whitespace", " \t\n\r[1 , {\"a\" :2}]\n ", R"([1, {"a": 2}])"},
      {"whitespace-bad-form-feed", "\x0c[1]", refused},
      {"whitespace-bad-nul-after", std::string("[1]\0", 4), refused},
      {"structure-scalars", R"([true, false, null, "", {}, []])", R"([true, false, null, "", {}, []])"},
      {"structure-bad-empty", "", refused},
      {"structure-bad-key-only", R"({"a"})", refused},
      {"structure-bad-literal", R"([True])", refused},
      {"structure-bad-missing-comma", R"([1 2])", refused},
      {"structure-bad-number-key", R"({1: 2})", refused},
      {"structure-bad-object-trailing-comma", R"({"a": 1,})", refused},
      {"structure-bad-trailing-comma", R"([1,])", refused},
      {"structure-bad-two-documents", R"([] [])", refused},
  };
}

TEST(WireJsonReader, RoundTripAgreesWithPython) {
  for (const PythonCase& c : python_cases()) {
    // Stays empty when the reader throws, so a refusal compares equal to a row marked refused. One
    // comparison then covers both outcomes, and a wrong acceptance prints what was written.
    std::optional<std::string> written;
    try {
      // Just ParseError counts as a refusal. Should the writer throw its own error on a value that
      // was read, that reaches gtest as a failure.
      written = to_json(parse(c.input));
    } catch (const ParseError&) {}
    EXPECT_EQ(written, c.written) << c.name;
  }
}

}  // namespace
