#include "halvane_ros2_bridge/robot/sensors.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include <boost/json/parse.hpp>

#include "halvane_ros2_bridge/robot/config.hpp"
#include "robot/robot_status.hpp"

namespace halvane_ros2_bridge {
namespace {

namespace json = boost::json;

std::set<std::string> keys_of(const json::object& map) {
  std::set<std::string> keys;
  for (const auto& member : map) keys.emplace(member.key());
  return keys;
}

void put_status(json::value status) { Config::shared().set_cache(cache_key::robot_status, std::move(status)); }

TEST(RobotSensors, Ros2DataIsNullBeforeTheNodeReports) { EXPECT_TRUE(sensors::get_ros2_data().is_null()); }

TEST(RobotSensors, Ros2DataIsACopyOfTheCachedStatus) {
  put_status(json::parse(R"({"position": {"x": 1.5, "y": -2.0}, "battery": 80.0})"));
  const json::value snapshot = sensors::get_ros2_data();
  EXPECT_EQ(snapshot, json::parse(R"({"position": {"x": 1.5, "y": -2.0}, "battery": 80.0})"));

  put_status(json::parse(R"({"battery": 10.0})"));
  EXPECT_EQ(snapshot.at("battery"), 80.0);  // unaffected by the node's next update
  EXPECT_EQ(sensors::get_ros2_data(), json::parse(R"({"battery": 10.0})"));
}

TEST(RobotSensors, SimDataIsAMapWithTheNodesLayoutMarkedSimulated) {
  const json::value sim = sensors::get_sim_data(0);
  ASSERT_TRUE(sim.is_object());
  const json::object& status = sim.get_object();
  EXPECT_EQ(status.at("simulated"), true);

  std::set<std::string> expected = keys_of(robot::to_status({}));
  expected.insert("simulated");
  EXPECT_EQ(keys_of(status), expected);
  EXPECT_EQ(keys_of(status.at("position").as_object()), (std::set<std::string>{"x", "y"}));
  EXPECT_EQ(keys_of(status.at("orientation").as_object()), (std::set<std::string>{"yaw"}));
}

TEST(RobotSensors, SimDataChangesWithTheTick) {
  const json::value first = sensors::get_sim_data(0);
  const json::value next = sensors::get_sim_data(1);
  EXPECT_NE(first.at("position"), next.at("position"));
  EXPECT_NE(first.at("orientation"), next.at("orientation"));
  EXPECT_GT(first.at("battery").to_number<double>(), next.at("battery").to_number<double>());
  EXPECT_EQ(sensors::get_sim_data(1), next);  // a function of the tick alone
}

TEST(RobotSensors, SimDataStaysPlausibleForAnyTick) {
  for (const std::int64_t tick : {std::int64_t{0}, std::int64_t{59}, std::int64_t{7999}, std::int64_t{8000},
                                  std::int64_t{1} << 40, INT64_MAX}) {
    SCOPED_TRACE(tick);
    const json::value sim = sensors::get_sim_data(tick);
    const double x = sim.at("position").at("x").to_number<double>();
    const double y = sim.at("position").at("y").to_number<double>();
    EXPECT_NEAR(std::hypot(x, y), 2.0, 0.01);  // on its circle
    const double yaw = sim.at("orientation").at("yaw").to_number<double>();
    EXPECT_GT(yaw, -3.1416);
    EXPECT_LE(yaw, 3.1416);
    const double battery = sim.at("battery").to_number<double>();
    EXPECT_GE(battery, 20.0);
    EXPECT_LE(battery, 100.0);
  }
}

}  // namespace
}  // namespace halvane_ros2_bridge
