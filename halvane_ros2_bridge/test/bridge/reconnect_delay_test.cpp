// The pause before each reconnection: RECONNECT_DELAY, its back-off and jitter, on a random
// source the test gives.
#include "bridge/reconnect_delay.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace halvane_test {
namespace {

using halvane_ros2_bridge::ReconnectDelay;
using halvane_ros2_bridge::seconds_text;
using Seconds = ReconnectDelay::Seconds;

// Draws the given numbers in turn, then the last one for ever.
ReconnectDelay::Random drawing(std::vector<double> numbers) {
  auto next = std::make_shared<std::size_t>(0);
  return [numbers = std::move(numbers), next] { return numbers[std::min((*next)++, numbers.size() - 1)]; };
}

std::vector<double> pauses(ReconnectDelay& delay, int count) {
  std::vector<double> seconds;
  for (int i = 0; i < count; ++i) seconds.push_back(delay.after_failure().count());
  return seconds;
}

TEST(ReconnectDelay, TheDefaultsPauseFiveSecondsEveryTime) {
  ReconnectDelay delay(Seconds(5), Seconds(5), 0.0, drawing({0.9}));
  EXPECT_TRUE(delay.fixed());
  EXPECT_EQ(pauses(delay, 6), (std::vector<double>{5, 5, 5, 5, 5, 5}));
  // A ceiling below the pause is no ceiling: the pause stands.
  ReconnectDelay below(Seconds(5), Seconds(1), 0.0);
  EXPECT_EQ(pauses(below, 2), (std::vector<double>{5, 5}));
}

TEST(ReconnectDelay, DoublesPerFailureUpToItsCeiling) {
  ReconnectDelay delay(Seconds(5), Seconds(60), 0.0);
  EXPECT_FALSE(delay.fixed());
  EXPECT_EQ(pauses(delay, 7), (std::vector<double>{5, 10, 20, 40, 60, 60, 60}));
  EXPECT_EQ(delay.failures(), 7u);
  // Thousands of failures in a row neither overflow nor leave the ceiling.
  for (int i = 0; i < 5000; ++i) delay.after_failure();
  EXPECT_EQ(delay.after_failure().count(), 60);
}

// A connection that lived 30 s ends the run of failures; a shorter one does not.
TEST(ReconnectDelay, ALastingConnectionStartsAgainFromTheFirstPause) {
  ReconnectDelay delay(Seconds(5), Seconds(60), 0.0);
  EXPECT_EQ(pauses(delay, 3), (std::vector<double>{5, 10, 20}));
  delay.connection_ended(Seconds(29.9));
  EXPECT_EQ(delay.after_failure().count(), 40);
  delay.connection_ended(Seconds(30));
  EXPECT_EQ(delay.failures(), 0u);
  EXPECT_EQ(pauses(delay, 2), (std::vector<double>{5, 10}));
}

// The jittered share of each pause is the random number's share of it: half the pause
// stands with 0.5, none of it with 1 (full jitter).
TEST(ReconnectDelay, JitterDrawsItsShareOfEachPause) {
  struct Case {
    double jitter;
    double drawn;
    double pause;  // of the first failure, 10 s before jitter
  };
  for (const Case c : {Case{0.5, 0.0, 5.0}, Case{0.5, 0.5, 7.5}, Case{0.5, 0.999, 9.995}, Case{1.0, 0.0, 0.0},
                       Case{1.0, 0.25, 2.5}, Case{0.0, 0.7, 10.0}, Case{0.2, 0.5, 9.0}}) {
    SCOPED_TRACE(testing::Message() << "jitter " << c.jitter << ", drawn " << c.drawn);
    ReconnectDelay delay(Seconds(10), Seconds(10), c.jitter, drawing({c.drawn}));
    EXPECT_DOUBLE_EQ(delay.after_failure().count(), c.pause);
    EXPECT_EQ(delay.fixed(), c.jitter == 0.0);
  }
  // Back-off and jitter together: the doubling comes first.
  ReconnectDelay both(Seconds(5), Seconds(60), 0.5, drawing({0.0, 1.0, 0.5, 0.0, 0.0}));
  const std::vector<double> got = pauses(both, 5);
  const std::vector<double> want{2.5, 10, 15, 20, 30};
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_DOUBLE_EQ(got[i], want[i]) << i;
  EXPECT_DOUBLE_EQ(both.backed_off().count(), 60);
}

// Without a source of its own, each pause of a jittered delay lies within its bounds, and
// they differ: two bridges started together draw apart.
TEST(ReconnectDelay, ItsOwnRandomSourceStaysWithinTheBounds) {
  ReconnectDelay first(Seconds(5), Seconds(5), 0.5);
  ReconnectDelay second(Seconds(5), Seconds(5), 0.5);
  int same = 0;
  for (int i = 0; i < 100; ++i) {
    const double a = first.after_failure().count();
    const double b = second.after_failure().count();
    EXPECT_GE(a, 2.5);
    EXPECT_LE(a, 5.0);
    if (a == b) ++same;
  }
  EXPECT_LT(same, 100);
}

TEST(ReconnectDelay, PausesAreWrittenAsTheLogShowsThem) {
  EXPECT_EQ(seconds_text(Seconds(5)), "5");
  EXPECT_EQ(seconds_text(Seconds(60)), "60");
  EXPECT_EQ(seconds_text(Seconds(7.26)), "7.3");
  EXPECT_EQ(seconds_text(Seconds(7.96)), "8");
  EXPECT_EQ(seconds_text(Seconds(0.5)), "0.5");
  EXPECT_EQ(seconds_text(Seconds(0.04)), "0.04");
  EXPECT_EQ(seconds_text(Seconds(0.001)), "0");
  EXPECT_EQ(seconds_text(Seconds(0)), "0");
}

}  // namespace
}  // namespace halvane_test
