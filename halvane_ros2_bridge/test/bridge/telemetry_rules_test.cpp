/*
 * Checks two rules from tables of cases, calling them directly with no gateway or session. One
 * rule turns the pass interval and a frame rate into a whole number of passes per frame; the other
 * reads calibration factors out of a JSON context. The calibration rule answers twice, by its
 * return value and by overwriting two factors passed in by reference, so its tests check both.
 * Input that can't be converted or divided is expected to surface as an exception.
 */
#include "bridge/telemetry_rules.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

namespace {

namespace json = boost::json;
using halvane_ros2_bridge::CacheValue;
using halvane_ros2_bridge::rules::apply_calibration;
using halvane_ros2_bridge::rules::frame_period;

struct CadenceCase {
  double interval;
  json::value fps;
  std::int64_t k;
};

TEST(FramePeriod, CountsPassesPerFrame) {
  const CadenceCase cases[] = {
      {0.1, 2, 5},      // 10 passes a second, 2 frames a second
      {0.1, 30, 1},     // asked for more than the pass rate
      {0.3, 2, 1},      // 1.67 truncates to 1: every pass
      {1.0, 2, 1},
      {0.05, 2.5, 8},
      {0.1, -2, 1},     // negative rates fall back to every pass
      {0.01, 1, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame_period(c.interval, CacheValue(c.fps)), c.k) << "interval " << c.interval << " fps " << c.fps;
}

TEST(FramePeriod, ZeroDivisorsFailAsFloatDivision) {
  // An interval of zero, an integer rate of zero and a floating rate of zero must all fail with
  // the same text.
  for (const auto& [interval, fps] : {std::pair{0.0, json::value(2)}, std::pair{0.1, json::value(0)},
                                      std::pair{0.1, json::value(0.0)}}) {
    try {
      frame_period(interval, CacheValue(fps));
      ADD_FAILURE() << "no failure for interval " << interval << " fps " << fps;
    } catch (const std::exception& e) {
      // The wording matters because it ends up in the disconnect line of the log. STREQ compares
      // the characters, where EQ would compare pointers.
      EXPECT_STREQ(e.what(), "float division by zero");
    }
  }
}

TEST(FramePeriod, RateThatIsNoNumberFails) {
  EXPECT_THROW(frame_period(0.1, CacheValue(json::value("fast"))), std::invalid_argument);
  EXPECT_THROW(frame_period(0.1, CacheValue(json::value(nullptr))), std::invalid_argument);
  EXPECT_THROW(frame_period(0.1, CacheValue(std::numeric_limits<double>::quiet_NaN())), std::exception);
}

struct CalibrationCase {
  const char* context;  // the merged context, as JSON
  json::value rot;      // expected afterwards, from 1.0 / 1.0
  json::value dist;
  bool applied;
};

// Both ends of the range 0.5 to 2.0 are accepted, and each factor is judged alone: 1.1 is taken
// while 0.3 beside it leaves the distance at 1.0. The result is true for a calibration object with
// any member, even if no factor was taken.
TEST(Calibration, TakesFactorsWithinRangeUnconverted) {
  const CalibrationCase cases[] = {
      {R"({"calibration": {"rotation_scale": 1.1, "distance_scale": 0.3}})", 1.1, 1.0, true},
      {R"({"calibration": {"rotation_scale": 0.5, "distance_scale": 2.0}})", 0.5, 2.0, true},
      {R"({"calibration": {"rotation_scale": 0.49, "distance_scale": 2.01}})", 1.0, 1.0, true},
      {R"({"calibration": {"rotation_scale": 0, "distance_scale": null}})", 1.0, 1.0, true},
      {R"({"calibration": {"rotation_scale": 2}})", 2, 1.0, true},  // an integer stays an integer
      {R"({"calibration": {"other": 1}})", 1.0, 1.0, true},
      {R"({"calibration": {}})", 1.0, 1.0, false},
      {R"({"calibration": [1.1]})", 1.0, 1.0, false},
      {R"({"calibration": null})", 1.0, 1.0, false},
      {R"({"other": {"rotation_scale": 1.5}})", 1.0, 1.0, false},
  };
  for (const auto& c : cases) {
    // Fresh factors for each case, so a value taken by one row can't pass for the result of the
    // next.
    json::value rot = 1.0;
    json::value dist = 1.0;
    const bool applied = apply_calibration(json::parse(c.context).as_object(), rot, dist);
    EXPECT_EQ(applied, c.applied) << c.context;
    EXPECT_EQ(rot, c.rot) << c.context;
    // The kind is compared as well, which pins the 2 from the context as an int64 that was not
    // turned into 2.0.
    EXPECT_EQ(rot.kind(), c.rot.kind()) << c.context;
    EXPECT_EQ(dist, c.dist) << c.context;
  }
}

// Null and 0 leave a factor alone in the table above, but a filled string, array or object raises
// an error, even "1.1", which reads as a number.
TEST(Calibration, FactorThatIsTrueButNoNumberFails) {
  for (const char* context : {R"({"calibration": {"rotation_scale": "1.1"}})",
                              R"({"calibration": {"distance_scale": [1]}})",
                              R"({"calibration": {"distance_scale": {"a": 1}}})"}) {
    json::value rot = 1.0;
    json::value dist = 1.0;
    EXPECT_THROW(apply_calibration(json::parse(context).as_object(), rot, dist), std::invalid_argument) << context;
  }
}

}  // namespace
