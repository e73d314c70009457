/*
 * Checks the drive model alone, without DDS or real time, by calling advance with fixed steps.
 * Expected values are worked out by hand from the speeds and drain rates.
 */
#include "drive_model.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>

namespace halvane_robot_sim {
namespace {

// One simulated second in the sim's own 20 ms steps.
DriveState drive(DriveState state, VelocityCommand command, int steps = 50) {
  for (int i = 0; i < steps; ++i) advance(state, command, 0.02);
  return state;
}

TEST(DriveModel, DrivesAlongItsHeading) {
  DriveState start;
  // Facing +y, so half a metre of travel shows up in y. cos(pi/2) is not exactly 0 in floating
  // point, hence the tolerance on x.
  start.yaw = std::numbers::pi / 2;
  const DriveState s = drive(start, {0.5, 0.0});
  EXPECT_NEAR(s.x, 0.0, 1e-9);
  EXPECT_NEAR(s.y, 0.5, 1e-9);
  EXPECT_EQ(s.linear_velocity, 0.5);
  EXPECT_EQ(s.angular_velocity, 0.0);
}

TEST(DriveModel, TurnsInPlaceAndKeepsYawWithinPlusMinusPi) {
  // 200 steps of 0.02 s at 1 rad/s; 4 rad lies past pi and wraps to about -2.283.
  const DriveState s = drive({}, {0.0, 1.0}, 200);  // 4 rad
  EXPECT_NEAR(s.yaw, 4.0 - 2 * std::numbers::pi, 1e-9);
  EXPECT_EQ(s.x, 0.0);
  // Half a turn either way is +pi, never -pi.
  for (const double rate : {std::numbers::pi, -std::numbers::pi}) {
    DriveState half;
    advance(half, {0.0, rate}, 1.0);
    EXPECT_EQ(half.yaw, std::numbers::pi) << rate;
  }
}

TEST(DriveModel, BatteryDrainsIdleAndMoreWhileDriving) {
  EXPECT_NEAR(drive({}, {}).battery, 100.0 - 0.005, 1e-9);
  // Reverse at 1 m/s shows that drain goes by the size of the speed, not its sign.
  EXPECT_NEAR(drive({}, {-1.0, 2.0}).battery, 100.0 - (0.005 + 0.05 * 1.0 + 0.02 * 2.0), 1e-9);
  DriveState flat;
  // Less than one second's drain of 0.075 percent, so the charge must stop at 0 and not go
  // negative.
  flat.battery = 0.001;
  EXPECT_EQ(drive(flat, {1.0, 1.0}).battery, 0.0);
}

TEST(DriveModel, NonFiniteCommandsStopTheRobot) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const DriveState s = drive({}, {nan, std::numeric_limits<double>::infinity()});
  EXPECT_EQ(s.linear_velocity, 0.0);
  EXPECT_EQ(s.angular_velocity, 0.0);
  EXPECT_EQ(s.x, 0.0);
  EXPECT_EQ(s.yaw, 0.0);
}

}  // namespace
}  // namespace halvane_robot_sim
