/*
 * Exercises participants against a real Cyclone in this process: parsing of domain ids, the choice
 * of configuration, error texts, thread clean-up and the sample size bound. Cyclone's threads are
 * watched through /proc, which ties the tests to Linux. Participants are created on domain numbers
 * offset from two base macros, and a domain must be free before it is used again, since a process
 * can create it only once at a time. Thread checks poll with a limit, because threads appear and
 * vanish slightly later than the calls that cause it.
 */
#include "halvane_ros2_msgs/dds/participant.hpp"

#include <gtest/gtest.h>

#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/messages.hpp"
#include "halvane_test_support/eventually.hpp"
#include "halvane_test_support/run_bounded.hpp"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane_ros2_msgs::dds {
namespace {

// 0 is used by the thread test, 1 by the second-participant test and 2 by the bad configurations;
// the sample bound test counts from the other base.
constexpr std::uint32_t domain(std::uint32_t n) { return TEST_DOMAIN_BASE + n; }
constexpr std::uint32_t more_domain(std::uint32_t n) { return TEST_MORE_DOMAIN_BASE + n; }

// The names of this process's threads. Cyclone names its own (gc, tev, recv, ...); others
// (the main thread, a sanitizer's helper) carry the executable's name.
std::multiset<std::string> thread_names() {
  // A multiset, since several threads may share a name.
  std::multiset<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  return names;
}

std::multiset<std::string> dds_threads() {
  std::ifstream self("/proc/self/comm");
  std::string own;
  std::getline(self, own);
  auto names = thread_names();
  // Erasing by value removes each entry with that name, not just one, so helper threads named
  // after the executable go too.
  names.erase(own);
  return names;
}

// Sets an environment variable for one test and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // Copied into a string, because setenv may invalidate the pointer getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    value != nullptr ? ::setenv(name, value, 1) : ::unsetenv(name);
  }
  // A variable that was not set before is removed again rather than left empty.
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(Participant, DomainIdsAsRos2TakesThem) {
  EXPECT_EQ(parse_domain_id("0"), 0u);
  EXPECT_EQ(parse_domain_id("42"), 42u);
  EXPECT_EQ(parse_domain_id("232"), 232u);
  // 233 is one past the largest id taken. 4294967296 is 2^32, which would wrap to 0 if it were cut
  // to 32 bits.
  for (const char* bad : {"", "233", "-1", "4294967296", " 1", "1 ", "0x10", "seven"}) {
    EXPECT_THROW(parse_domain_id(bad), std::invalid_argument) << "'" << bad << "'";
  }
}

TEST(Participant, ConfigComesFromCycloneDdsUriWhenSet) {
  {
    const ScopedEnv unset("CYCLONEDDS_URI", nullptr);
    EXPECT_EQ(config_from_environment(), loopback_config());
  }
  {
    const ScopedEnv empty("CYCLONEDDS_URI", "");  // empty is Cyclone's "defaults": never ours
    EXPECT_EQ(config_from_environment(), loopback_config());
  }
  const ScopedEnv set("CYCLONEDDS_URI", "file:///etc/robot/cyclonedds.xml");
  EXPECT_EQ(config_from_environment(), "file:///etc/robot/cyclonedds.xml");
}

TEST(Participant, LeavesNoDdsThreadBehind) {
  // Nothing may be left over from an earlier test, or the final check would blame this participant
  // for it.
  ASSERT_TRUE(dds_threads().empty());
  {
    const Participant participant(domain(0), std::string(loopback_config()));
    EXPECT_GT(participant.handle(), 0);
    EXPECT_EQ(participant.domain_id(), domain(0));
    // Cyclone's threads name themselves once running, which under load can be a moment after
    // the participant exists.
    EXPECT_TRUE(halvane_test_support::run_bounded(
        halvane_test_support::eventually([] { return dds_threads().contains("recv"); }), std::chrono::seconds(10)));
  }
  // Joined, they leave the task list at once, or nearly (a moment later under qemu-user).
  EXPECT_TRUE(halvane_test_support::run_bounded(halvane_test_support::eventually([] { return dds_threads().empty(); }),
                                                std::chrono::seconds(10)));
}

TEST(Participant, SecondOnTheSameDomainFailsAndSaysWhy) {
  const Participant first(domain(1), std::string(loopback_config()));
  // Caught by hand instead of with EXPECT_THROW, so that the whole message can be compared.
  try {
    const Participant second(domain(1), std::string(loopback_config()));
    ADD_FAILURE() << "a second participant was created";
  } catch (const Error& e) {
    EXPECT_EQ(std::string(e.what()), "DDS domain " + std::to_string(domain(1)) +
                                         ": cannot create it (this process has a participant on it already): "
                                         "Precondition Not Met");
  }
}

TEST(Participant, BadConfigurationFailsWithCyclonesReason) {
  const std::string no_such_interface =
      R"(<CycloneDDS><Domain id="any"><General><Interfaces><NetworkInterface name="halvane-none0"/>)"
      R"(</Interfaces></General></Domain></CycloneDDS>)";
  const std::string unknown_element = R"(<CycloneDDS><Domain id="any"><Bogus/></Domain></CycloneDDS>)";
  // One domain number serves for all three, which works only because a failed creation leaves no
  // domain behind.
  for (const auto& config : {no_such_interface, unknown_element, std::string("file:///nonexistent/cyclone.xml")}) {
    try {
      const Participant participant(domain(2), config);
      ADD_FAILURE() << "accepted " << config;
    } catch (const Error& e) {
      EXPECT_EQ(std::string(e.what()), "DDS domain " + std::to_string(domain(2)) + ": cannot create it: Error");
      EXPECT_LT(e.return_code(), 0);
    }
  }
  EXPECT_TRUE(halvane_test_support::run_bounded(halvane_test_support::eventually([] { return dds_threads().empty(); }),
                                                std::chrono::seconds(10)));
}

// Cyclone refuses a sample over the bound as it is written here (one from another process is
// dropped as it arrives).
TEST(Participant, SamplesOverTheBoundAreDroppedUnlessTheConfigurationSetsItsOwn) {
  const std::string own_bound =
      R"(<CycloneDDS><Domain id="any"><Internal><MaxSampleSize>1MiB</MaxSampleSize></Internal></Domain></CycloneDDS>)";
  const struct {
    // The bound is 65536 in both cases. In the first, 200000 bytes exceed it and only 20000
    // arrive. In the second, the configuration's own 1 MiB (1048576 bytes) comes later in the list
    // and wins, so both sizes arrive in the order written.
    std::string config;
    std::vector<std::size_t> delivered;
  } cases[] = {
      {with_max_sample_size(std::string(loopback_config()), 65536), {20000}},
      {with_max_sample_size(std::string(loopback_config()) + "," + own_bound, 65536), {200000, 20000}},
  };
  std::uint32_t n = 0;
  for (const auto& c : cases) {
    const Participant participant(more_domain(n++), c.config);
    Writer<msg::CompressedImage> writer(participant, "/camera", qos::ros_default);
    Reader<msg::CompressedImage> reader(participant, "/camera", qos::ros_default);
    for (const std::size_t size : {200000, 20000}) {
      const std::vector<std::uint8_t> data(size, 0x5a);
      auto image = make_message<msg::CompressedImage>();
      // The image only points at data, which therefore has to live until the write is done.
      borrow(image.data, data);
      try {
        writer.write(image);
      } catch (const Error&) {
        // A refused write is acceptable for the large sample only; whether it should have been
        // refused is settled by the delivered list.
        EXPECT_EQ(size, 200000u);
      }
    }
    std::vector<std::size_t> delivered;
    reader.take([&](const msg::CompressedImage& image) { delivered.push_back(image.data._length); });
    // Compares sizes and order together, so a lost, repeated or swapped sample fails.
    EXPECT_EQ(delivered, c.delivered) << c.config;
  }
  // 0x80000000 is 2 GiB, one more than the largest bound accepted.
  EXPECT_THROW(with_max_sample_size("", 0x80000000u), std::invalid_argument);
}

}  // namespace
}  // namespace halvane_ros2_msgs::dds
