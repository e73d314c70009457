/*
 * Runs readers, writers and a wait set against real Cyclone participants on the loopback
 * configuration. Each test uses its own domain id, and those that write first wait for matching,
 * since volatile writers keep nothing for a reader that matches later. Samples arrive
 * asynchronously, so results are awaited with wait_until() rather than expected at once.
 */
#include "halvane_ros2_msgs/dds/endpoints.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "halvane_ros2_msgs/dds/wait_set.hpp"

namespace halvane_ros2_msgs::dds {
namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t domain(std::uint32_t n) { return TEST_DOMAIN_BASE + n; }

template <class Condition>
bool wait_until(Condition condition, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The condition is tried before the deadline is looked at, so it runs at least once whatever the
  // limit.
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

msg::Twist twist(double linear_x) {
  auto t = make_message<msg::Twist>();
  t.linear.x = linear_x;
  return t;
}

// Empties the reader: samples returned here are gone for the next call.
std::vector<double> take_linear(Reader<msg::Twist>& reader) {
  std::vector<double> seen;
  reader.take([&](const msg::Twist& t) { seen.push_back(t.linear.x); });
  return seen;
}

TEST(Endpoints, DeliveredAndPolledReadersEachGetEverySample) {
  const Participant participant(domain(3), std::string(loopback_config()));
  // Declared before the reader whose handler uses them: the reader is destroyed first and waits
  // for a running handler, so no call can touch a dead mutex or vector.
  std::mutex mutex;
  std::vector<double> delivered;
  std::thread::id delivering_thread;
  Reader<msg::Twist> listening(participant, "/cmd_vel", qos::ros_default, [&](const msg::Twist& t) {
    const std::lock_guard lock(mutex);
    delivered.push_back(t.linear.x);
    delivering_thread = std::this_thread::get_id();
  });
  // Without the slash it is still the same DDS topic, rt/cmd_vel.
  Reader<msg::Twist> polled(participant, "cmd_vel", qos::ros_default);
  Writer<msg::Twist> writer(participant, "/cmd_vel", qos::ros_default);
  ASSERT_TRUE(wait_until([&] { return writer.matched_readers() == 2; }));
  EXPECT_EQ(polled.matched_writers(), 1u);

  for (const double x : {1.0, 2.0, 3.0}) writer.write(twist(x));

  ASSERT_TRUE(wait_until([&] {
    const std::lock_guard lock(mutex);
    return delivered.size() == 3;
  }));
  {
    const std::lock_guard lock(mutex);
    EXPECT_EQ(delivered, (std::vector<double>{1.0, 2.0, 3.0}));
  }
  std::vector<double> taken;
  // Samples may arrive spread over several polls, and each take removes what it returns, so they
  // are gathered across calls.
  ASSERT_TRUE(wait_until([&] {
    for (const double x : take_linear(polled)) taken.push_back(x);
    return taken.size() >= 3;
  }));
  EXPECT_EQ(taken, (std::vector<double>{1.0, 2.0, 3.0}));
  EXPECT_TRUE(take_linear(polled).empty());
}

TEST(Endpoints, SensorSubscriptionKeepsOnlyTheNewestAndWaitSetWakes) {
  const Participant participant(domain(4), std::string(loopback_config()));
  Reader<msg::Twist> newest(participant, "/odom_like", qos::sensor_subscription);
  Writer<msg::Twist> writer(participant, "/odom_like", qos::ros_default);  // reliable matches best effort
  WaitSet wait_set(participant);
  wait_set.attach(newest);
  ASSERT_TRUE(wait_until([&] { return writer.matched_readers() == 1; }));
  EXPECT_FALSE(wait_set.wait_for(10ms));

  for (const double x : {1.0, 2.0, 3.0, 4.0, 5.0}) writer.write(twist(x));
  // Can wake on the first sample already, so the take below may find any one of the five.
  ASSERT_TRUE(wait_set.wait_for(10s));
  // Keep last 1: what was not taken in time is replaced by what came after.
  auto seen = take_linear(newest);
  EXPECT_EQ(seen.size(), 1u);
  // Takes again until 5.0 comes; an earlier value is dropped, and an empty take just means another
  // try.
  ASSERT_TRUE(wait_until([&] {
    if (seen.empty() || seen.back() != 5.0) seen = take_linear(newest);
    return !seen.empty() && seen.back() == 5.0;
  }));
  EXPECT_FALSE(wait_set.wait_for(10ms));  // taken: nothing to wake for

  std::thread waker([&] {
    std::this_thread::sleep_for(20ms);
    wait_set.trigger();
  });
  EXPECT_TRUE(wait_set.wait_for(30s));
  waker.join();
  EXPECT_TRUE(wait_set.wait_for(0ns));  // stays triggered
  wait_set.reset_trigger();
  EXPECT_FALSE(wait_set.wait_for(10ms));

  // Detached, the reader's data no longer wakes the wait set; it is still there to take.
  wait_set.detach(newest);
  writer.write(twist(6.0));
  ASSERT_TRUE(wait_until([&] {
    seen = take_linear(newest);
    return !seen.empty();
  }));
  EXPECT_EQ(seen.back(), 6.0);
  // Left untaken, so the wait below would wake if the reader were still attached.
  writer.write(twist(7.0));
  EXPECT_FALSE(wait_set.wait_for(100ms));
}

TEST(Endpoints, BadTopicNameIsRefusedBeforeAnythingIsCreated) {
  const Participant participant(domain(5), std::string(loopback_config()));
  // The space fails the character check and "" the empty check, both in dds_topic_name(), which
  // make_topic() calls before dds_create_topic().
  EXPECT_THROW(Writer<msg::Twist>(participant, "/cmd vel", qos::ros_default), std::invalid_argument);
  EXPECT_THROW(Reader<msg::Odometry>(participant, "", qos::sensor_subscription), std::invalid_argument);
}

}  // namespace
}  // namespace halvane_ros2_msgs::dds
