// The pieces of the web side that decide what a page may be shown and what a request gets.
#include "web/display.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <boost/beast/http/field.hpp>
#include <boost/beast/http/verb.hpp>
#include <boost/json.hpp>

#include "web/jpeg_check.hpp"
#include "web/routes.hpp"

namespace {

namespace json = boost::json;
using halvane_gateway_sim::web::decode_base64;
using halvane_gateway_sim::web::DisplayLimits;
using halvane_gateway_sim::web::for_display;
using halvane_gateway_sim::web::JpegChecker;
namespace http = boost::beast::http;
namespace web = halvane_gateway_sim::web;

// Cuts leave a note in place of what was dropped. Arrays and objects note how many entries are
// missing, a string its full length: ten bytes with a limit of eight show eight and "(10 bytes)".
TEST(ForDisplay, KeepsPlainJsonWithinItsLimits) {
  DisplayLimits limits;
  // The two-byte character in "1234567é" would straddle byte eight, so that string is cut after
  // seven.
  limits.string_bytes = 8;
  limits.array_items = 2;
  limits.object_members = 2;
  // Two levels of objects stay; the third, the value of "b", is replaced.
  limits.depth = 2;
  // JSON has no token for these, so they have to come out as strings.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    json::value value;
    const char* shown;
  };
  const Case cases[] = {
      {"scalars stay", json::parse(R"({"a": 1, "b": true})"), R"j({"a":1,"b":true})j"},
      {"non-finite numbers as text", json::array{nan, inf, -inf}, R"j(["NaN","Infinity","… (1 more)"])j"},
      {"long string cut", "0123456789", R"j("01234567… (10 bytes)")j"},
      {"cut between UTF-8 sequences", "1234567\xc3\xa9", R"j("1234567… (9 bytes)")j"},
      {"long array cut", json::array{1, 2, 3, 4}, R"j([1,2,"… (2 more)"])j"},
      {"many members cut", json::parse(R"({"a": 1, "b": 2, "c": 3})"), R"j({"a":1,"b":2,"…":"1 more members"})j"},
      {"deep nesting cut", json::parse(R"({"a": {"b": {"c": 1}}})"), R"j({"a":{"b":"…"}})j"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(json::serialize(for_display(c.value, limits)), c.shown);
  }
}

// Input is taken in groups of four with padding at the very end alone. "+/+/" uses the two symbols
// that the URL-safe alphabet replaces by "-" and "_", which are refused.
TEST(DecodeBase64, TakesOnlyPaddedStandardBase64) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"+/+/", "\xfb\xff\xbf"},
      {"TQ", std::nullopt},
      {"TQ=", std::nullopt},
      {"T===", std::nullopt},
      {"TQ==TWFu", std::nullopt},
      {"TW\nFu", std::nullopt},
      {"TW-_", std::nullopt},
      {"\"><s", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto bytes = decode_base64(c.text);
    // The optionals must agree before either is dereferenced.
    ASSERT_EQ(bytes.has_value(), c.bytes.has_value());
    if (bytes) {
      EXPECT_EQ(std::string(bytes->begin(), bytes->end()), *c.bytes);
    }
  }
}

TEST(JpegChecker, RefusesWhatIsNoJpeg) {
  JpegChecker checker;
  // A JPEG's start, frame header and nothing else: the header decodes.
  EXPECT_FALSE(checker.size_of("").has_value());
  EXPECT_FALSE(checker.size_of("bm90IGEgSlBFRw==").has_value());  // "not a JPEG"
  EXPECT_FALSE(checker.size_of("iVBORw0KGgo=").has_value());      // a PNG's signature
  EXPECT_FALSE(checker.size_of("/9j/").has_value());              // only a JPEG's first marker
}

// Every request on a kept-alive connection passes through the same rule as the first.
TEST(Route, WantsOneHostHeaderThatNamesTheListener) {
  const web::SiteOptions listener{false, "127.0.0.1", 8765};
  // 11 is Beast's notation for HTTP/1.1.
  web::Request request{http::verb::get, "/", 11};
  request.set(http::field::host, "127.0.0.1:8765");
  EXPECT_EQ(web::route(request, listener).response.result(), http::status::ok);
  EXPECT_EQ(web::host_refusal(request, listener), std::nullopt);
  web::Request twice = request;
  // insert() adds a second field where set() would replace the first. Two equal, correct values
  // are still refused, as a bad request.
  twice.insert(http::field::host, "127.0.0.1:8765");
  EXPECT_EQ(web::route(twice, listener).response.result(), http::status::bad_request);
  web::Request elsewhere = request;
  // One header again, so the count passes and the name is what fails: forbidden, not bad request.
  elsewhere.set(http::field::host, "attacker.example:8765");
  EXPECT_EQ(web::route(elsewhere, listener).response.result(), http::status::forbidden);
}

}  // namespace
