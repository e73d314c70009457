/*
 * Checks which JSON values is_true counts as true: null, false, zeros of each number kind and
 * empty strings, arrays and objects are false, the other rows true.
 */
#include "halvane_ros2_bridge/wire/truth.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json.hpp>

namespace json = boost::json;
using halvane_ros2_bridge::is_true;

namespace {

TEST(WireTruth, Table) {
  // NaN is true because it is not zero, and "0" and "false" are true because a string counts by
  // its length alone.
  const std::vector<std::pair<json::value, bool>> cases = {
      {nullptr, false},
      {false, false},
      {true, true},
      {std::int64_t{0}, false},
      {std::uint64_t{0}, false},
      {0.0, false},
      {-0.0, false},
      {"", false},
      {json::array{}, false},
      {json::object{}, false},
      {std::int64_t{-1}, true},
      {std::numeric_limits<std::uint64_t>::max(), true},
      {0.5, true},
      {std::nan(""), true},
      {"0", true},
      {"false", true},
      {json::array{0}, true},
      {json::object{{"a", nullptr}}, true},
  };
  for (const auto& [value, expected] : cases) {
    EXPECT_EQ(is_true(value), expected) << json::serialize(value);
  }
}

}  // namespace
