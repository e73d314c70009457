/*
 * Tests the sample plugin's commands by sending JSON messages to a plugin that works against a
 * test host. The fixture's host supplies scales, settings and readiness, and records velocities,
 * stops and camera switches for the tests to compare. Tables of cases cover plain answers,
 * failures and speed limits; single tests cover the rest. Tests about timing or cancellation run
 * the command's coroutine on an event loop of their own, so that another task can act while the
 * command is under way.
 */
#include "halvane_ros2_skills/commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/json/parse.hpp>

#include "halvane_ros2_bridge/robot/cmd_vel.hpp"
#include "sample_skills.hpp"

namespace halvane_ros2_skills::test {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using halvane_ros2_bridge::CmdVelPublisher;

// Stands in for the ROS 2 node's /cmd_vel publisher.
class RecordingPublisher final : public CmdVelPublisher {
 public:
  // Linear and angular velocity of each message, in the order sent.
  std::vector<std::pair<double, double>> calls;

 private:
  // Reached through publish() of the base class, which has to refuse a bad velocity before it gets
  // here.
  void send(double linear_x, double angular_z) override { calls.emplace_back(linear_x, angular_z); }
};

// ---- answers that depend on the message alone ----------------------------------------

struct AnswerCase {
  const char* name;
  const char* message;
  const char* answer;
};
// GoogleTest finds this by its name and prints the case's name in reports, not the raw bytes of
// the struct.
void PrintTo(const AnswerCase& test_case, std::ostream* out) { *out << test_case.name; }

// The fixture is a test class already, so only the parameter interface is added. TestWithParam
// would bring in a second ::testing::Test base.
class SampleSkillsAnswers : public SampleSkills, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(SampleSkillsAnswers, AnswersAsDocumented) {
  // Both sides are compared as parsed JSON, so the order of keys does not matter, but a whole
  // number and a floating point one differ: 0 is not equal to 0.0.
  EXPECT_EQ(run_command(GetParam().message), json::parse(GetParam().answer));
}

// The last argument turns each case's name into part of the test's name, so names must be unique
// and hold only letters, digits and underscores. A missing command type is reported as empty text,
// and the number 5 as its digits.
INSTANTIATE_TEST_SUITE_P(
    Commands, SampleSkillsAnswers,
    ::testing::Values(
        AnswerCase{"echo_returns_the_whole_command",
                   R"({"type": "command", "data": {"command_type": "ECHO", "command_id": 7, "text": "h\u00e9"}})",
                   R"({"status": "ok", "echo": {"command_type": "ECHO", "command_id": 7, "text": "h\u00e9"}})"},
        AnswerCase{"wait_answers_ok", R"({"data": {"command_type": "WAIT", "seconds": 0.01}})", R"({"status": "ok"})"},
        AnswerCase{"negative_wait_does_not_wait", R"({"data": {"command_type": "WAIT", "seconds": -3}})",
                   R"({"status": "ok"})"},
        AnswerCase{"wait_of_zero", R"({"data": {"command_type": "WAIT", "seconds": 0}})", R"({"status": "ok"})"},
        AnswerCase{"noop_gives_an_empty_result", R"({"data": {"command_type": "NOOP"}})", "{}"},
        AnswerCase{"unknown_type", R"({"data": {"command_type": "DANCE"}})",
                   R"({"status": "error", "message": "unknown command: DANCE"})"},
        AnswerCase{"types_are_case_sensitive", R"({"data": {"command_type": "echo"}})",
                   R"({"status": "error", "message": "unknown command: echo"})"},
        AnswerCase{"no_data", R"({"type": "command"})", R"({"status": "error", "message": "unknown command: "})"},
        AnswerCase{"non_text_type", R"({"data": {"command_type": 5}})",
                   R"({"status": "error", "message": "unknown command: 5"})"},
        AnswerCase{"move_without_a_node", R"({"data": {"command_type": "MOVE", "duration": 0.01}})",
                   R"({"status": "error", "message": "robot not ready"})"},
        AnswerCase{"turn_without_a_node", R"({"data": {"command_type": "TURN", "duration": 0.01}})",
                   R"({"status": "error", "message": "robot not ready"})"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- failures --------------------------------------------------------------------------

struct FailureCase {
  const char* name;
  const char* message;
};
void PrintTo(const FailureCase& test_case, std::ostream* out) { *out << test_case.name; }

class SampleSkillsFailures : public SampleSkills, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(SampleSkillsFailures, FailWithADescription) {
  try {
    run_command(GetParam().message);
    // FAIL() records the failure and returns from the test. By default it throws nothing, so the
    // handler below does not swallow it.
    FAIL() << "expected the command to fail";
  } catch (const std::exception& e) {
    EXPECT_STRNE(e.what(), "");
  }
}

// These commands throw where the cases above answer with an error status. NaN and -Infinity are
// not standard JSON, so the messages need a parser that accepts them. For the frame rates, 1 /
// 1e-320 overflows to infinity, and 1 / 1e-10 is 1e10 seconds, about 317 years, while 64 bits of
// nanoseconds end near 292 years.
INSTANTIATE_TEST_SUITE_P(
    Commands, SampleSkillsFailures,
    ::testing::Values(
        FailureCase{"fail", R"({"data": {"command_type": "FAIL"}})"},
        FailureCase{"wait_seconds_not_a_number", R"({"data": {"command_type": "WAIT", "seconds": "2"}})"},
        FailureCase{"wait_seconds_not_finite", R"({"data": {"command_type": "WAIT", "seconds": NaN}})"},
        FailureCase{"move_speed_not_a_number", R"({"data": {"command_type": "MOVE", "speed": true}})"},
        FailureCase{"turn_speed_not_finite", R"({"data": {"command_type": "TURN", "angular_speed": -Infinity}})"},
        FailureCase{"camera_fps_zero", R"({"data": {"command_type": "CAMERA_STREAM_START", "fps": 0}})"},
        FailureCase{"camera_fps_text", R"({"data": {"command_type": "CAMERA_STREAM_START", "fps": "5"}})"},
        // Periods that are infinite, or longer than the steady clock can hold.
        FailureCase{"camera_fps_subnormal", R"({"data": {"command_type": "CAMERA_STREAM_START", "fps": 1e-320}})"},
        FailureCase{"camera_fps_below_a_frame_in_292_years",
                    R"({"data": {"command_type": "CAMERA_STREAM_START", "fps": 1e-10}})"},
        FailureCase{"location_timeout_not_a_number",
                    R"({"data": {"command_type": "GO_TO_LOCATION", "timeout": "soon"}})"},
        FailureCase{"data_not_a_map", R"({"data": [1, 2]})"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// ---- the event loop keeps going --------------------------------------------------------

TEST_F(SampleSkills, WaitLetsOtherTasksRun) {
  asio::io_context loop;
  // Kept in a local that outlives the run of the loop, because the coroutine does its work only
  // once the loop runs.
  json::object message = json::parse(R"({"data": {"command_type": "WAIT", "seconds": 0.3}})").as_object();
  std::vector<const char*> finished;
  asio::co_spawn(loop, plugin->handle_command(message),
                 [&](std::exception_ptr, json::value) { finished.push_back("wait"); });
  // Due at 20 ms, well within the wait of 300 ms. A WAIT that blocked the thread would hold this
  // handler back, and the order checked below would be reversed.
  asio::steady_timer other(loop, std::chrono::milliseconds(20));
  other.async_wait([&](boost::system::error_code) { finished.push_back("other"); });
  // Returns as soon as no work is left; the ten seconds only bound a test that hangs.
  loop.run_for(std::chrono::seconds(10));
  EXPECT_EQ(finished, (std::vector<const char*>{"other", "wait"}));
}

// ---- the simulated robot ---------------------------------------------------------------

TEST_F(SampleSkills, MoveDrivesScaledByDistanceCalibrationThenStops) {
  host.ready = true;
  host.distance = 1.5;
  // The calibration changes what is sent, not what is reported: the velocity is 0.4 * 1.5, but the
  // distance is 0.4 * 0.05 = 0.02.
  EXPECT_EQ(run_command(R"({"data": {"command_type": "MOVE", "speed": 0.4, "duration": 0.05}})"),
            json::parse(R"({"status": "completed", "distance": 0.02, "duration": 0.05})"));
  EXPECT_EQ(host.calls, (Calls{{0.4 * 1.5, 0.0}, {0.0, 0.0}}));
}

// STOP: the host cancels the motions under way, then a zero goes out; without a node only
// the cancellation.
TEST_F(SampleSkills, StopCancelsTheMotionsAndSendsAZero) {
  host.ready = true;
  host.driving = 2;
  EXPECT_EQ(run_command(R"({"data": {"command_type": "STOP"}})"), json::parse(R"({"status": "ok", "stopped": 2})"));
  EXPECT_EQ(host.stops, 1);
  EXPECT_EQ(host.calls, (Calls{{0.0, 0.0}}));
  host.ready = false;
  host.driving = 0;
  EXPECT_EQ(run_command(R"({"data": {"command_type": "STOP"}})"), json::parse(R"({"status": "ok", "stopped": 0})"));
  EXPECT_EQ(host.stops, 2);
  // Still the one zero from the first STOP: without a node the second sent none.
  EXPECT_EQ(host.calls.size(), 1u);
}

TEST_F(SampleSkills, TurnRotatesScaledByRotationCalibrationThenStops) {
  host.ready = true;
  host.rotation = 0.5;
  // The sign gives the direction and is kept throughout: -1.0 * 0.5 = -0.5 is sent, and the angle
  // is -1.0 * 0.05 = -0.05, without the scale.
  EXPECT_EQ(run_command(R"({"data": {"command_type": "TURN", "angular_speed": -1.0, "duration": 0.05}})"),
            json::parse(R"({"status": "completed", "angle": -0.05, "duration": 0.05})"));
  EXPECT_EQ(host.calls, (Calls{{0.0, -0.5}, {0.0, 0.0}}));
}

TEST(CmdVelPublisher, AVelocityThatIsNotFiniteIsRefusedWhoeverPublishesItAndNothingIsSent) {
  const auto publisher = std::make_shared<RecordingPublisher>();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // Each pair has at least one part that is not finite, in either position, so a check of only one
  // of the two would be caught.
  for (const auto& [linear, angular] : Calls{{inf, 0.0}, {0.0, -inf}, {nan, 0.0}, {0.0, nan}, {-inf, inf}})
    EXPECT_THROW(publisher->publish(linear, angular), std::invalid_argument) << linear << ", " << angular;
  EXPECT_TRUE(publisher->calls.empty());
}

TEST_F(SampleSkills, AVelocityThatIsNotFiniteIsNeverSent) {
  host.ready = true;
  host.distance = std::numeric_limits<double>::quiet_NaN();
  // The default speed times NaN is NaN. The command is refused before anything goes out, so not
  // even the closing zero is sent.
  EXPECT_EQ(run_command(R"({"data": {"command_type": "MOVE", "duration": 0}})"),
            json::parse(R"({"status": "error", "message": "speed times DISTANCE_SCALE is not a finite number"})"));
  EXPECT_TRUE(host.calls.empty());
}

// ---- scaled velocities and the speed limits --------------------------------------------

struct MotionCase {
  // One motion command with the host's scales and limits, the answer expected and the velocities
  // expected in order, the closing zero included. No calls means that the motion was refused
  // before it began.
  const char* name;
  double distance_scale, rotation_scale;
  // Left empty, the setting is not made and that direction has no limit.
  std::optional<double> max_linear, max_angular;
  const char* message;
  const char* answer;
  Calls calls;
};
void PrintTo(const MotionCase& test_case, std::ostream* out) { *out << test_case.name; }

class SampleSkillsMotions : public SampleSkills, public ::testing::WithParamInterface<MotionCase> {};

TEST_P(SampleSkillsMotions, SendOnlyFiniteVelocitiesWithinTheLimits) {
  const MotionCase& c = GetParam();
  host.ready = true;
  host.distance = c.distance_scale;
  host.rotation = c.rotation_scale;
  // Settings as the bridge shows them.
  if (c.max_linear) host.settings["MAX_LINEAR_SPEED"] = std::to_string(*c.max_linear);
  // std::to_string writes six decimals, so 0.1 becomes "0.100000". A limit in a case must not need
  // more digits than that.
  if (c.max_angular) host.settings["MAX_ANGULAR_SPEED"] = std::to_string(*c.max_angular);
  // The limits are read when the plugin is created, so it is made again now that the settings are
  // in place.
  remake();
  EXPECT_EQ(run_command(c.message), json::parse(c.answer));
  // Compared exactly, with no tolerance, so the velocities in a case must be the very doubles the
  // code arrives at.
  EXPECT_EQ(host.calls, c.calls);
}

constexpr std::optional<double> no_limit;

// Scaling comes first, then the limit, and the result is scaled back for the answer. In
// move_limited 2 * 1.5 = 3 is cut to 0.5, and 0.5 / 1.5 * 0.05 gives 0.016667. In turn_limited -1
// * 2 = -2 is cut to -1, and -1 / 2 * 0.05 gives -0.025. A product that overflows is refused even
// under a limit, while a finite 1e300 is cut down. A distance of 1e300 * 1e9 overflows too. MOVE
// ignores the angular limit and TURN the linear one.
INSTANTIATE_TEST_SUITE_P(
    Commands, SampleSkillsMotions,
    ::testing::Values(
        // 1e308 is a finite speed; twice it is not.
        MotionCase{"scaled_speed_that_overflows",
                   2.0,
                   1.0,
                   no_limit,
                   no_limit,
                   R"({"data": {"command_type": "MOVE", "speed": 1e308, "duration": 0.05}})",
                   R"({"status": "error", "message": "speed times DISTANCE_SCALE is not a finite number"})",
                   {}},
        MotionCase{"scaled_turn_that_overflows",
                   1.0,
                   -2.0,
                   no_limit,
                   1.0,
                   R"({"data": {"command_type": "TURN", "angular_speed": 1e308, "duration": 0.05}})",
                   R"({"status": "error", "message": "angular_speed times ROTATION_SCALE is not a finite number"})",
                   {}},
        MotionCase{"distance_that_overflows",
                   1.0,
                   1.0,
                   no_limit,
                   no_limit,
                   R"({"data": {"command_type": "MOVE", "speed": 1e300, "duration": 1e9}})",
                   R"({"status": "error", "message": "distance is not a finite number"})",
                   {}},
        MotionCase{"move_within_the_limit",
                   1.0,
                   1.0,
                   0.5,
                   0.1,
                   R"({"data": {"command_type": "MOVE", "speed": 0.4, "duration": 0.05}})",
                   R"({"status": "completed", "distance": 0.02, "duration": 0.05})",
                   {{0.4, 0.0}, {0.0, 0.0}}},
        // The limit is on what the robot is sent; the distance is what that covers.
        MotionCase{"move_limited",
                   1.5,
                   1.0,
                   0.5,
                   no_limit,
                   R"({"data": {"command_type": "MOVE", "speed": 2, "duration": 0.05}})",
                   R"({"status": "completed", "distance": 0.016667, "duration": 0.05, "limited_to": 0.5})",
                   {{0.5, 0.0}, {0.0, 0.0}}},
        MotionCase{"move_back_limited",
                   1.0,
                   1.0,
                   0.5,
                   no_limit,
                   R"({"data": {"command_type": "MOVE", "speed": -3, "duration": 0.05}})",
                   R"({"status": "completed", "distance": -0.025, "duration": 0.05, "limited_to": -0.5})",
                   {{-0.5, 0.0}, {0.0, 0.0}}},
        MotionCase{"huge_speed_limited",
                   1.0,
                   1.0,
                   1.0,
                   no_limit,
                   R"({"data": {"command_type": "MOVE", "speed": 1e300, "duration": 0}})",
                   R"({"status": "completed", "distance": 0.0, "duration": 0.0, "limited_to": 1.0})",
                   {{1.0, 0.0}, {0.0, 0.0}}},
        MotionCase{"turn_limited",
                   1.0,
                   2.0,
                   0.1,
                   1.0,
                   R"({"data": {"command_type": "TURN", "angular_speed": -1, "duration": 0.05}})",
                   R"({"status": "completed", "angle": -0.025, "duration": 0.05, "limited_to": -1.0})",
                   {{0.0, -1.0}, {0.0, 0.0}}}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

TEST_F(SampleSkills, MotionDefaults) {
  host.ready = true;
  EXPECT_EQ(run_command(R"({"data": {"command_type": "MOVE", "duration": 0.01}})").at("status"), "completed");
  EXPECT_EQ(run_command(R"({"data": {"command_type": "TURN", "duration": 0.01}})").at("status"), "completed");
  // The defaults are 0.2 for MOVE and 0.5 for TURN. At 0.01 s each motion ends before its velocity
  // is due to be repeated, so the list is exact.
  EXPECT_EQ(host.calls, (Calls{{0.2, 0.0}, {0.0, 0.0}, {0.0, 0.5}, {0.0, 0.0}}));
}

TEST_F(SampleSkills, MotionOfNoDurationSendsItsVelocityThenStops) {
  host.ready = true;
  EXPECT_EQ(run_command(R"({"data": {"command_type": "MOVE", "speed": 0.3, "duration": 0}})"),
            json::parse(R"({"status": "completed", "distance": 0.0, "duration": 0.0})"));
  // A negative duration is treated as zero and reported as 0.0, yet the velocity still goes out
  // once before the stop.
  EXPECT_EQ(run_command(R"({"data": {"command_type": "TURN", "duration": -2}})"),
            json::parse(R"({"status": "completed", "angle": 0.0, "duration": 0.0})"));
  EXPECT_EQ(host.calls, (Calls{{0.3, 0.0}, {0.0, 0.0}, {0.0, 0.5}, {0.0, 0.0}}));
}

// A motion repeats its velocity while it runs (bases with a cmd_vel timeout stop otherwise),
// and ends with one zero.
void expect_repeated_then_stopped(const Calls& calls, std::pair<double, double> motion, std::size_t at_most) {
  // At least two velocities and the zero, so that a repeat is proven. A failed ASSERT leaves only
  // this helper, and the calling test carries on.
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls.back(), (std::pair{0.0, 0.0}));
  const Calls driving(calls.begin(), calls.end() - 1);
  // Compared with as many copies of the motion, so a zero or another velocity part way through
  // fails.
  EXPECT_EQ(driving, Calls(driving.size(), motion));
  // Only an upper bound is set, because a late loop sends fewer repeats but should not send more.
  EXPECT_LE(driving.size(), at_most);
}

TEST_F(SampleSkills, LongerMotionsRepeatTheirVelocityUntilTheyStop) {
  host.ready = true;
  // 0.35 s ends between two repeats, so the end of the motion does not compete with a send due at
  // the same moment.
  run_command(R"({"data": {"command_type": "TURN", "angular_speed": 0.5, "duration": 0.35}})");
  // Sent at 0 s, then at 0.1, 0.2 and 0.3 s (when the loop is on time).
  expect_repeated_then_stopped(host.calls, {0.0, 0.5}, 4);
}

TEST_F(SampleSkills, CancelledMoveStillStopsTheRobot) {
  host.ready = true;
  asio::io_context loop;
  // Thirty seconds is longer than the loop may run below, so the command can finish in time only
  // by being cancelled.
  json::object message = json::parse(R"({"data": {"command_type": "MOVE", "duration": 30}})").as_object();
  asio::cancellation_signal cancel;
  std::exception_ptr outcome;
  bool finished = false;
  // The slot ties the signal to the coroutine, so emitting the signal cancels the command. The
  // signal and the captured locals must live until the loop has stopped.
  asio::co_spawn(loop, plugin->handle_command(message),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr error, json::value) {
                   finished = true;
                   outcome = error;
                 }));
  asio::steady_timer later(loop, std::chrono::milliseconds(250));
  // At 250 ms the sends at 0, 100 and 200 ms are past and the one at 300 ms is not yet due, hence
  // at most three velocities.
  later.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  loop.run_for(std::chrono::seconds(10));

  ASSERT_TRUE(finished);
  // Rethrowing a null exception pointer is undefined, so this must stop the test first. The flag
  // above tells a command that ended without an error from one that never ended.
  ASSERT_TRUE(outcome);
  try {
    std::rethrow_exception(outcome);
  } catch (const boost::system::system_error& e) {
    // An exception of another type is not caught here, and fails the test by escaping from it.
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
  expect_repeated_then_stopped(host.calls, {0.2, 0.0}, 3);  // at 0, 0.1 and 0.2 s
}

// ---- camera and keyframe switches ------------------------------------------------------

TEST_F(SampleSkills, CameraStreamStartAndStopSwitchTheStream) {
  EXPECT_EQ(run_command(R"({"data": {"command_type": "CAMERA_STREAM_START", "fps": 5}})"),
            json::parse(R"({"status": "ok", "camera_stream": true, "fps": 5})"));
  EXPECT_EQ(host.camera_stream, true);
  // The host gets the rate as the whole number it was sent as; 5.0 would not compare equal.
  EXPECT_EQ(host.camera_fps, json::value(5));

  EXPECT_EQ(run_command(R"({"data": {"command_type": "CAMERA_STREAM_STOP"}})"),
            json::parse(R"({"status": "ok", "camera_stream": false})"));
  EXPECT_EQ(host.camera_stream, false);

  // Without a rate the stream starts at 2, not at the 5 used before the stop.
  EXPECT_EQ(run_command(R"({"data": {"command_type": "CAMERA_STREAM_START"}})").at("fps"), 2);
  EXPECT_EQ(host.camera_fps, json::value(2));
}

TEST_F(SampleSkills, RefusedFrameRateLeavesTheStreamAlone) {
  // The rate is checked before the host is touched, so both optionals below are still empty.
  EXPECT_THROW(run_command(R"({"data": {"command_type": "CAMERA_STREAM_START", "fps": -1}})"), std::invalid_argument);
  EXPECT_FALSE(host.camera_stream.has_value());
  EXPECT_FALSE(host.camera_fps.has_value());
}

TEST_F(SampleSkills, KeyframeStartAndStopSwitchCapture) {
  EXPECT_EQ(run_command(R"({"data": {"command_type": "KEYFRAME_START"}})"),
            json::parse(R"({"status": "ok", "keyframe_capture": true})"));
  EXPECT_TRUE(host.keyframes);

  const json::value stopped = run_command(R"({"data": {"command_type": "KEYFRAME_STOP"}})");
  // Stopping also reports the batch: keyframes still held and keyframes uploaded, both zero as
  // none was captured.
  EXPECT_EQ(stopped, json::parse(R"({"status": "ok", "keyframe_capture": false, "pending": 0, "uploaded": 0})"));
  EXPECT_FALSE(host.keyframes);
}

TEST(SampleSkillsTable, DeclaresItsTypesAndWhichDriveTheRobot) {
  const auto& table = sample_plugin_table();
  // The plugin's table does not set api_version itself, so this checks the value it gets by
  // default.
  EXPECT_EQ(table.api_version, halvane_ros2_bridge::skills::api_version);
  EXPECT_STREQ(table.name, "halvane_ros2_skills");
  std::vector<std::string> driving;
  for (const auto& command : table.commands)
    if (command.drives_robot) driving.emplace_back(command.type);
  // In the order of the table. GO_TO_LOCATION runs in the background as well but is not marked as
  // driving the robot.
  EXPECT_EQ(driving, (std::vector<std::string>{"MOVE", "TURN"}));
}

TEST(SampleSkillsLimits, ASpeedLimitThatIsNoPositiveNumberIsRefused) {
  TestHost host;
  host.settings["MAX_LINEAR_SPEED"] = "-1";
  // Creates the plugin directly on a host of its own, since the exception is expected while the
  // plugin is being made and no command is run.
  EXPECT_THROW(sample_plugin_table().create(host), std::invalid_argument);
}

// ---- Gateway services, without a connection ---------------------------------------------

TEST_F(SampleSkills, GoToLocationWithoutAConnectionAnswersWithTheFailure) {
  const json::value answer =
      run_command(R"({"data": {"command_type": "GO_TO_LOCATION", "location": "dock", "timeout": 1}})");
  // The failed request comes back as an answer, not as an exception, with the service's own reply
  // kept whole under "response".
  EXPECT_EQ(answer.at("status"), "error");
  EXPECT_EQ(answer.at("response").at("status"), "error");
  EXPECT_EQ(answer.at("response").at("message"), "service request failed: no bridge runs on this event loop");
}

}  // namespace
}  // namespace halvane_ros2_skills::test
