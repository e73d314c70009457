#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/entity.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"

namespace halvane_ros2_msgs::dds {

// Blocks a thread of ours until a reader has data or another thread wakes it: a spin
// thread that takes samples itself (a raw image, encoded outside Cyclone's threads), or
// one that only waits to be told to stop.
class WaitSet {
 public:
  explicit WaitSet(const Participant& participant);

  // Wakes wait_for() while `reader` holds samples not yet taken. The reader must outlive
  // the wait set's use of it.
  template <class T>
  void attach(const Reader<T>& reader) {
    attach_reader(reader.handle());
  }
  // Stops watching `reader` (before it goes, when it goes before the wait set).
  template <class T>
  void detach(const Reader<T>& reader) {
    detach_reader(reader.handle());
  }

  // Returns true when an attached reader has data or the wait set is triggered, false
  // when `timeout` passed first.
  bool wait_for(std::chrono::nanoseconds timeout);

  // From any thread: wait_for() returns at once from now on, until reset_trigger().
  void trigger();
  void reset_trigger();

 private:
  void attach_reader(std::int32_t reader);
  void detach_reader(std::int32_t reader);

  struct Watched {
    std::int32_t reader;
    Entity condition;  // a read condition, child of its reader
  };
  std::vector<Watched> watched_;
  Entity wait_set_;  // goes first
};

}  // namespace halvane_ros2_msgs::dds
