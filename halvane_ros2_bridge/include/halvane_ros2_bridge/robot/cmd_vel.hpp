#pragma once

namespace halvane_ros2_bridge {

// The velocity command publisher of the ROS 2 node (geometry_msgs/Twist on /cmd_vel).
// Published in Config::_cmd_vel_pub by the spin thread once the node is ready; called from
// the event-loop thread, so implementations must be safe against the spin thread.
class CmdVelPublisher {
 public:
  virtual ~CmdVelPublisher() = default;
  // Metres per second forward, radians per second counter-clockwise.
  virtual void publish(double linear_x, double angular_z) = 0;
};

}  // namespace halvane_ros2_bridge
