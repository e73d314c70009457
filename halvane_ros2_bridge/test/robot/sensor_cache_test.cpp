/*
 * Checks CacheValue::is_true() against a table of named values, one test for each row. The rows
 * pair JSON values and image buffers in empty and filled forms with the truth expected of them, so
 * a changed rule fails on the row it touches. The row's name goes into the test name and, through
 * PrintTo, into gtest's messages.
 */
#include "halvane_ros2_bridge/robot/sensor_cache.hpp"

#include <gtest/gtest.h>

#include <ostream>

#include <boost/json/parse.hpp>

namespace halvane_ros2_bridge {
namespace {

struct TruthCase {
  // Becomes part of the test name, so it must be unique in the table and hold only letters, digits
  // and underscores.
  const char* name;
  CacheValue value;
  bool expected;
};
void PrintTo(const TruthCase& test_case, std::ostream* out) { *out << test_case.name; }

// With a count of 0 this is a pointer to an empty vector, which is a different case from the
// default ImageBytes() of the no_image row.
ImageBytes bytes(std::size_t count) { return std::make_shared<const std::vector<std::uint8_t>>(count, 0xFF); }

class RobotCacheValueTruth : public ::testing::TestWithParam<TruthCase> {};

TEST_P(RobotCacheValueTruth, FollowsTheTruthTest) { EXPECT_EQ(GetParam().value.is_true(), GetParam().expected); }

// Emptiness decides for text and maps, not their content: "off" is true, and so is {"x": 0}
// although its one value is zero.
INSTANTIATE_TEST_SUITE_P(Values, RobotCacheValueTruth,
                         ::testing::Values(TruthCase{"default", CacheValue(), false},
                                           TruthCase{"null", CacheValue(boost::json::value(nullptr)), false},
                                           TruthCase{"false", CacheValue(boost::json::value(false)), false},
                                           TruthCase{"zero", CacheValue(boost::json::value(0)), false},
                                           TruthCase{"zero_float", CacheValue(boost::json::value(0.0)), false},
                                           TruthCase{"empty_text", CacheValue(boost::json::value("")), false},
                                           TruthCase{"empty_array", CacheValue(boost::json::parse("[]")), false},
                                           TruthCase{"empty_map", CacheValue(boost::json::parse("{}")), false},
                                           TruthCase{"true", CacheValue(boost::json::value(true)), true},
                                           TruthCase{"rate", CacheValue(boost::json::value(2)), true},
                                           TruthCase{"text", CacheValue(boost::json::value("off")), true},
                                           TruthCase{"map", CacheValue(boost::json::parse(R"({"x": 0})")), true},
                                           TruthCase{"no_image", CacheValue(ImageBytes()), false},
                                           TruthCase{"empty_image", CacheValue(bytes(0)), false},
                                           TruthCase{"one_byte_image", CacheValue(bytes(1)), true}),
                         [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace halvane_ros2_bridge
