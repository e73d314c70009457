/*
 * Blocks a thread until a watched reader has unread samples, trigger is called or a timeout
 * passes. Each attached reader gets a read condition of its own, kept in watched_ so that
 * detach_reader can find and delete it.
 */
#include "halvane_ros2_msgs/dds/wait_set.hpp"

#include <dds/dds.h>

#include <algorithm>

namespace halvane_ros2_msgs::dds {

WaitSet::WaitSet(const Participant& participant)
    : wait_set_(checked(dds_create_waitset(participant.handle()), "DDS wait set")) {
  // Attached to itself, its trigger counts as a triggered entity and ends a wait.
  checked(dds_waitset_attach(wait_set_.get(), wait_set_.get(), wait_set_.get()), "DDS wait set attach");
}

void WaitSet::attach_reader(std::int32_t reader) {
  Entity condition(
      checked(dds_create_readcondition(reader, DDS_NOT_READ_SAMPLE_STATE | DDS_ANY_VIEW_STATE | DDS_ANY_INSTANCE_STATE),
              "DDS read condition"));
  // If attaching throws, the local Entity deletes the condition and watched_ stays as it was.
  checked(dds_waitset_attach(wait_set_.get(), condition.get(), condition.get()), "DDS wait set attach");
  watched_.push_back({reader, std::move(condition)});
}

void WaitSet::detach_reader(std::int32_t reader) {
  const auto it = std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return w.reader == reader; });
  if (it == watched_.end()) return;
  checked(dds_waitset_detach(wait_set_.get(), it->condition.get()), "DDS wait set detach");
  watched_.erase(it);  // deletes the read condition
}

bool WaitSet::wait_for(std::chrono::nanoseconds timeout) {
  // A negative timeout becomes 0, which polls.
  const dds_duration_t ns = std::max<dds_duration_t>(0, timeout.count());
  // The result counts triggered entities, so 0 means the timeout passed.
  return checked(dds_waitset_wait(wait_set_.get(), nullptr, 0, ns), "DDS wait") > 0;
}

void WaitSet::trigger() { checked(dds_waitset_set_trigger(wait_set_.get(), true), "DDS wait set trigger"); }

// Until this is called, a trigger makes further waits return at once.
void WaitSet::reset_trigger() { checked(dds_waitset_set_trigger(wait_set_.get(), false), "DDS wait set trigger"); }

}  // namespace halvane_ros2_msgs::dds
