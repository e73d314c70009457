// The bridge's rules that need no socket: frame cadence, calibration, routing.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <boost/json.hpp>

#include "bridge/gateway_connection.hpp"
#include "bridge/outbound.hpp"
#include "bridge/pending_calls.hpp"
#include "bridge/router.hpp"
#include "bridge/telemetry.hpp"
#include "halvane_ros2_bridge/wire/json_writer.hpp"

namespace {

namespace json = boost::json;
using halvane_ros2_bridge::apply_calibration;
using halvane_ros2_bridge::CacheValue;
using halvane_ros2_bridge::frame_period;
using halvane_ros2_bridge::response_request_id;
using halvane_ros2_bridge::Route;
using halvane_ros2_bridge::route;

// One row of the cadence table: the seconds between two passes, the requested rate, and the passes
// expected per frame. The rate is a JSON value because it may arrive as an integer or a double,
// and the rows hold both.
struct CadenceCase {
  double interval;
  json::value fps;
  std::int64_t k;
};

// The expected count agrees with 1 / (interval * fps), truncated and then held at 1 or more. For
// 0.05 and 2.5 that is 1 / 0.125 = 8; for 0.1 and 30 it is 0.33, which truncates to 0 and is
// raised to 1; for 0.1 and -2 it is -5, raised to 1 as well.
TEST(FramePeriod, CountsPassesPerFrame) {
  const CadenceCase cases[] = {
      {0.1, 2, 5},                                   // 10 passes a second, 2 frames a second
      {0.1, 30, 1},                                  // asked for more than the pass rate
      {0.3, 2, 1},                                   // 1.67 truncates to 1: every pass
      {1.0, 2, 1},    {0.05, 2.5, 8}, {0.1, -2, 1},  // negative rates fall back to every pass
      {0.01, 1, 100},
  };
  for (const auto& c : cases)
    EXPECT_EQ(frame_period(c.interval, CacheValue(c.fps)), c.k) << "interval " << c.interval << " fps " << c.fps;
}

// Plain C++ division of doubles by zero gives infinity instead of an exception, so the failure has
// to be raised explicitly. A zero interval and a zero rate both count, and the integer 0 fails
// just as 0.0 does.
TEST(FramePeriod, ZeroDivisorsFailAsFloatDivision) {
  for (const auto& [interval, fps] :
       {std::pair{0.0, json::value(2)}, std::pair{0.1, json::value(0)}, std::pair{0.1, json::value(0.0)}}) {
    // A hand-written try block rather than EXPECT_THROW, because the text of the exception is part
    // of what is checked.
    try {
      frame_period(interval, CacheValue(fps));
      // Reached only when the call returns; without this line a missing exception would pass
      // unnoticed.
      ADD_FAILURE() << "no failure for interval " << interval << " fps " << fps;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), "float division by zero");
    }
  }
}

// A rate of the wrong JSON type must be std::invalid_argument, null included: it is not taken as a
// missing rate with a default.
TEST(FramePeriod, RateThatIsNoNumberFails) {
  EXPECT_THROW(frame_period(0.1, CacheValue(json::value("fast"))), std::invalid_argument);
  EXPECT_THROW(frame_period(0.1, CacheValue(json::value(nullptr))), std::invalid_argument);
  // NaN compares false with everything, so a lower bound of 1 need not catch it, and converting it
  // to an integer is undefined in C++. It has to end in an exception, but the type is left open
  // here.
  EXPECT_THROW(frame_period(0.1, CacheValue(std::numeric_limits<double>::quiet_NaN())), std::exception);
}

// One calibration row: the context handed in, both factors expected afterwards, and the expected
// return value.
struct CalibrationCase {
  const char* context;  // the merged context, as JSON
  json::value rot;      // expected afterwards, from 1.0 / 1.0
  json::value dist;
  bool applied;
};

// The range includes both ends: 0.5 and 2.0 are taken, while 0.49 and 2.01 leave the old factor.
// Each factor is judged alone, so in the first row 1.1 is taken although 0.3 is not. The return
// value says that a non-empty calibration object was there, not that a factor changed: {"other":
// 1} gives true with both still at 1.0.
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
    // Both factors are changed in place through references, so they start afresh for each row;
    // otherwise a factor taken in one row would show up in the next.
    json::value rot = 1.0;
    json::value dist = 1.0;
    const bool applied = apply_calibration(json::parse(c.context).as_object(), rot, dist);
    EXPECT_EQ(applied, c.applied) << c.context;
    EXPECT_EQ(rot, c.rot) << c.context;
    // Equality alone lets a signed and an unsigned integer of the same value match, so the kind is
    // compared too.
    EXPECT_EQ(rot.kind(), c.rot.kind()) << c.context;
    EXPECT_EQ(dist, c.dist) << c.context;
  }
}

// Zero and null are skipped quietly in the table above, but a non-empty string, array or object is
// an error. The string "1.1" is not parsed, even though its number would be within range.
TEST(Calibration, FactorThatIsTrueButNoNumberFails) {
  for (const char* context :
       {R"({"calibration": {"rotation_scale": "1.1"}})", R"({"calibration": {"distance_scale": [1]}})",
        R"({"calibration": {"distance_scale": {"a": 1}}})"}) {
    json::value rot = 1.0;
    json::value dist = 1.0;
    EXPECT_THROW(apply_calibration(json::parse(context).as_object(), rot, dist), std::invalid_argument) << context;
  }
}

// One routing row: the raw text as received and the route it should take.
struct RouteCase {
  const char* payload;
  std::optional<Route> expected;  // nullopt: a routing failure, which ends the receive loop
};

// The type is decisive for pong and service_response, whatever their data holds. Otherwise
// data.command_type decides, so a type of 5 still reaches the background. Text that does not parse
// is a route of its own, malformed, while valid JSON of the wrong shape throws. Missing data is
// accepted, but null data is not; a command_type that is an array or object throws, but a number
// or null goes inline.
TEST(Router, EachMessageTakesItsRoute) {
  const RouteCase cases[] = {
      {R"({"type": "pong", "data": {"command_type": "MOVE"}})", Route::pong},
      {R"({"type": "pong", "data": 5})", Route::pong},  // its data is not looked at
      {R"({"type": "service_response"})", Route::service_response},
      {R"({"type": "service_response", "data": null})", Route::service_response},  // refused when resolved
      {R"({"type": "service_response", "data": {"request_id": [1]}})", Route::service_response},
      {"{not json", Route::malformed},
      {"", Route::malformed},
      {"[1, 2]", std::nullopt},
      {R"("command")", std::nullopt},
      {"null", std::nullopt},
      {R"({"type": "command", "data": [1]})", std::nullopt},
      {R"({"type": "command", "data": null})", std::nullopt},
      {R"({"data": {"command_type": ["MOVE"]}})", std::nullopt},
      {R"({"data": {"command_type": {"MOVE": 1}}})", std::nullopt},
      {R"({"data": {"command_type": 7}})", Route::inline_command},
      {R"({"data": {"command_type": null}})", Route::inline_command},
      {"{}", Route::inline_command},
      {R"({"type": "ping"})", Route::inline_command},
      {R"({"type": "welcome", "data": {"context": {}}})", Route::inline_command},
      {R"({"type": "command", "data": {"command_type": "MOVE"}})", Route::background_command},
      {R"({"type": 5, "data": {"command_type": "DETECT_AND_INGEST"}})", Route::background_command},
      {R"({"data": {"command_type": "move"}})", Route::inline_command},  // case matters
      {R"({"command_type": "MOVE"})", Route::inline_command},            // only data's counts
  };
  for (const RouteCase& c : cases) {
    if (!c.expected) {
      EXPECT_THROW(route(c.payload), std::invalid_argument) << c.payload;
    } else {
      EXPECT_EQ(route(c.payload).route, *c.expected) << c.payload;
    }
  }
}

// The names are spelled out here rather than taken from the router, so one that is dropped or
// renamed there fails with its name in the output.
TEST(Router, TheTwentyFourLongCommandsRunInTheBackground) {
  const char* long_commands[] = {"MOVE",
                                 "TURN",
                                 "SAFE_MOVE",
                                 "SAFE_NAVIGATE_PATH",
                                 "SAFE_CIRCLE",
                                 "CIRCLE",
                                 "NAVIGATE_PATH",
                                 "PATROL",
                                 "SLAM_SAVE",
                                 "NAV2_GOAL",
                                 "GO_TO_LOCATION",
                                 "DOCK",
                                 "UNDOCK",
                                 "KEYFRAME_START",
                                 "KEYFRAME_STOP",
                                 "MAP_UPLOAD",
                                 "MAP_DOWNLOAD",
                                 "CALIBRATE_ROTATION",
                                 "CALIBRATE_DISTANCE",
                                 "CALIBRATE_FULL",
                                 "SAVE_FINGERPRINT",
                                 "SCAN_BLE",
                                 "DETECT_OBJECTS",
                                 "DETECT_AND_INGEST"};
  for (const char* type : long_commands) {
    // The payload carries no type, which shows that the command's name alone sends it to the
    // background.
    const std::string payload = std::string(R"({"data": {"command_type": ")") + type + R"("}})";
    EXPECT_EQ(route(payload).route, Route::background_command) << type;
  }
  EXPECT_EQ(route(R"({"data": {"command_type": "ECHO"}})").route, Route::inline_command);
}

// The whole message is kept for a command, including members outside data such as "extra", while a
// service response is reduced to its data.
TEST(Router, CommandsCarryTheWholeMessageAndResponsesTheirData) {
  const char* command = R"({"type": "command", "data": {"command_type": "ECHO", "command_id": 3}, "extra": true})";
  EXPECT_EQ(route(command).message, json::parse(command).as_object());
  EXPECT_EQ(route(R"({"type": "service_response", "data": {"request_id": "ab", "x": 1}})").response_data,
            json::parse(R"({"request_id": "ab", "x": 1})"));
  // Missing data becomes an empty object, not null. That matters to response_request_id, which
  // finds no id in an empty object but throws on null.
  EXPECT_EQ(route(R"({"type": "service_response"})").response_data, json::object());
}

// There are three outcomes: a string id is returned, a missing or other scalar id gives nullopt,
// and an array or object as the id, or data that is no object, throws. The number 12345678 is not
// turned into text to match.
TEST(ServiceResponses, OnlyATextIdCanMatchARequest) {
  EXPECT_EQ(response_request_id(json::parse(R"({"request_id": "ab12cd34"})")), "ab12cd34");
  for (const char* data :
       {R"({})", R"({"request_id": 12345678})", R"({"request_id": null})", R"({"request_id": true})"})
    EXPECT_EQ(response_request_id(json::parse(data)), std::nullopt) << data;
  for (const char* data : {"null", "[1]", R"("ab")", R"({"request_id": [1]})", R"({"request_id": {"a": 1}})"})
    EXPECT_THROW(response_request_id(json::parse(data)), std::invalid_argument) << data;
}

// ---- outbound messages --------------------------------------------------------------

namespace outbound = halvane_ros2_bridge::outbound;

// The messages are compared as exact text, so member order and the spaces after colons and commas
// are part of the expectation.
TEST(Outbound, StatusUpdateHeadThenSnapshotWhoseNamesReplaceInPlace) {
  const json::object plain = json::parse(R"({"battery": 87.5, "pose": {"x": 1, "yaw": -0.5}, "ok": true})").as_object();
  EXPECT_EQ(outbound::status_update("robot-1", 1766068200123, plain),
            R"({"type": "status_update", "data": {"device_id": "robot-1", "timestamp": 1766068200123, )"
            R"("battery": 87.5, "pose": {"x": 1, "yaw": -0.5}, "ok": true}})");
  // The snapshot names timestamp before device_id, yet device_id stays first in the output: an
  // override changes the value and keeps the position in the head.
  const json::object named = json::parse(R"({"a": 1, "timestamp": "then", "device_id": ["x"], "b": null})").as_object();
  EXPECT_EQ(outbound::status_update("robot-1", 5, named),
            R"({"type": "status_update", "data": {"device_id": ["x"], "timestamp": "then", "a": 1, "b": null}})");
  EXPECT_EQ(outbound::status_update("ré", 5, {}),
            R"({"type": "status_update", "data": {"device_id": "r\u00e9", "timestamp": 5}})");
}

// The id keeps its JSON type, so 42 is written without quotes. In the second case the result's
// "mine" replaces "theirs" and still comes first, although it stands after status in the result.
TEST(Outbound, CommandResponseIdFirstUnlessTheResultNamesOne) {
  EXPECT_EQ(
      outbound::command_response(json::value(42), json::parse(R"({"status": "ok", "echo": {"t": "a"}})").as_object()),
      R"({"type": "command_response", "data": {"command_id": 42, "status": "ok", "echo": {"t": "a"}}})");
  EXPECT_EQ(outbound::command_response(json::value("theirs"),
                                       json::parse(R"({"status": "ok", "command_id": "mine"})").as_object()),
            R"({"type": "command_response", "data": {"command_id": "mine", "status": "ok"}})");
}

// A snapshot member sits two containers deep in the message, and counts so for the limit.
TEST(Outbound, NestingLimitCountsTheWholeMessage) {
  // Builds depth arrays inside each other: one empty array, wrapped depth - 1 times, so nested(3)
  // is [[[]]].
  const auto nested = [](std::size_t depth) {
    json::value v = json::array();
    for (std::size_t i = 1; i < depth; ++i) v = json::array({std::move(v)});
    return v;
  };
  const std::size_t limit = halvane_ros2_bridge::wire::max_depth;
  // The message object and its data object add two levels to the limit - 1 arrays, which makes
  // limit + 1 containers and still encodes. One array more makes limit + 2 and throws.
  json::object fits{{"deep", nested(limit - 1)}};
  EXPECT_NO_THROW(outbound::status_update("r", 1, fits));
  EXPECT_NO_THROW(outbound::command_response(json::value(1), fits));
  json::object too_deep{{"deep", nested(limit)}};
  EXPECT_THROW(outbound::status_update("r", 1, too_deep), halvane_ros2_bridge::wire::EncodeError);
  EXPECT_THROW(outbound::command_response(json::value(1), too_deep), halvane_ros2_bridge::wire::EncodeError);
  // A value that replaces a head member is held to the same limit as an added one.
  json::object too_deep_head{{"timestamp", nested(limit)}};
  EXPECT_THROW(outbound::status_update("r", 1, too_deep_head), halvane_ros2_bridge::wire::EncodeError);
}

}  // namespace
