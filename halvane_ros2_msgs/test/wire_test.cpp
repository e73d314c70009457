// What a ROS 2 node sees of us: topic and type names, QoS, and the bytes of a sample.
#include <dds/dds.h>
#include <dds/ddsi/ddsi_serdata.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/messages.hpp"

namespace halvane_ros2_msgs::dds {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// Checks the DDS side of the message layer from outside: what discovery announces about writers
// and readers, and the exact bytes a sample takes on the wire. The first test creates endpoints
// and reads their names and QoS back through built-in topics. The others send one message from a
// writer to a reader in the same participant, take it still serialized, and compare it with bytes
// assembled by hand. Each test uses its own domain number, so samples and announcements of one
// cannot turn up in another. Waits poll against a ten-second deadline, and a timeout surfaces as a
// failed comparison.
constexpr std::uint32_t domain(std::uint32_t n) { return TEST_DOMAIN_BASE + n; }

// Holds its own copy of the type name, because the discovery sample it comes from is a loan that
// is returned before the map is used.
struct Endpoint {
  std::string type_name;
  dds_reliability_kind_t reliability;
  dds_history_kind_t history;
  std::int32_t depth;
};

// Endpoints as discovery announces them (Cyclone's built-in topic), by DDS topic name.
std::map<std::string, Endpoint> announced(const Participant& participant, dds_entity_t builtin_topic,
                                          std::size_t expected) {
  // The built-in topic decides the side: publications list writers, subscriptions list readers.
  const Entity reader(dds_create_reader(participant.handle(), builtin_topic, nullptr, nullptr));
  std::map<std::string, Endpoint> found;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Counts distinct topic names, not endpoints, so two writers on one topic would count once. On
  // timeout the caller gets what was found so far.
  while (found.size() < expected && std::chrono::steady_clock::now() < deadline) {
    // Null pointers ask Cyclone to lend its own sample memory; declaring the array inside the loop
    // makes them null again for each take.
    void* samples[16] = {};
    dds_sample_info_t infos[16];
    const dds_return_t n = dds_take(reader.get(), samples, infos, 16, 16);
    for (dds_return_t i = 0; i < n; ++i) {
      // A sample without valid data reports only a state change, such as an endpoint going away,
      // and has no QoS to read.
      if (!infos[i].valid_data) continue;
      const auto* e = static_cast<const dds_builtintopic_endpoint_t*>(samples[i]);
      Endpoint endpoint{e->type_name, {}, {}, 0};
      dds_qget_reliability(e->qos, &endpoint.reliability, nullptr);
      dds_qget_history(e->qos, &endpoint.history, &endpoint.depth);
      found[e->topic_name] = endpoint;
    }
    // Must follow the loop above, which still reads the lent samples. A negative n is an error and
    // leaves nothing to return.
    if (n > 0) dds_return_loan(reader.get(), samples, n);
    std::this_thread::sleep_for(5ms);
  }
  return found;
}

TEST(Wire, TopicAndTypeNamesAndQosAreRos2s) {
  const Participant participant(domain(6), std::string(loopback_config()));
  const Writer<msg::Odometry> odom(participant, "/odom", qos::ros_default);
  const Writer<msg::BatteryState> battery(participant, "/battery_state", qos::ros_default);
  const Writer<msg::CompressedImage> jpeg(participant, "/camera/image_raw/compressed", qos::ros_default);
  const Writer<msg::Image> raw(participant, "/camera/image_raw", qos::ros_default);
  const Writer<msg::Twist> cmd_vel(participant, "/cmd_vel", qos::ros_default);
  const Reader<msg::Odometry> odom_in(participant, "/odom", qos::sensor_subscription);

  const auto writers = announced(participant, DDS_BUILTIN_TOPIC_DCPSPUBLICATION, 5);
  const std::map<std::string, std::string> expected_writers{
      {"rt/odom", "nav_msgs::msg::dds_::Odometry_"},
      {"rt/battery_state", "sensor_msgs::msg::dds_::BatteryState_"},
      {"rt/camera/image_raw/compressed", "sensor_msgs::msg::dds_::CompressedImage_"},
      {"rt/camera/image_raw", "sensor_msgs::msg::dds_::Image_"},
      {"rt/cmd_vel", "geometry_msgs::msg::dds_::Twist_"},
  };
  // Equal sizes plus a lookup of each expected topic prove the two sets are the same, with no
  // extra writer.
  ASSERT_EQ(writers.size(), expected_writers.size());
  for (const auto& [topic, type] : expected_writers) {
    ASSERT_TRUE(writers.contains(topic)) << topic;
    const Endpoint& w = writers.at(topic);
    EXPECT_EQ(w.type_name, type) << topic;
    EXPECT_EQ(w.reliability, DDS_RELIABILITY_RELIABLE) << topic;
    EXPECT_EQ(w.history, DDS_HISTORY_KEEP_LAST) << topic;
    EXPECT_EQ(w.depth, 10) << topic;
  }

  // This reader shares its topic with a reliable writer but must be announced with its own QoS:
  // best effort, depth 1.
  const auto readers = announced(participant, DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, 1);
  ASSERT_TRUE(readers.contains("rt/odom"));
  EXPECT_EQ(readers.at("rt/odom").type_name, "nav_msgs::msg::dds_::Odometry_");
  EXPECT_EQ(readers.at("rt/odom").reliability, DDS_RELIABILITY_BEST_EFFORT);
  EXPECT_EQ(readers.at("rt/odom").depth, 1);
}

// The serialized form of the next sample `reader` receives: encapsulation header and CDR.
Bytes next_serialized(std::int32_t reader) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline) {
    struct ddsi_serdata* sample = nullptr;
    dds_sample_info_t info;
    if (dds_takecdr(reader, &sample, 1, &info, DDS_ANY_STATE) == 1) {
      // The size includes the four-byte encapsulation header, so offset 0 below copies header and
      // payload together.
      Bytes bytes(ddsi_serdata_size(sample));
      ddsi_serdata_to_ser(sample, 0, bytes.size(), bytes.data());
      // The take handed over a reference, released only once the bytes are copied out.
      ddsi_serdata_unref(sample);
      return bytes;
    }
    std::this_thread::sleep_for(5ms);
  }
  // Empty on timeout, which matches no expected sample, as each has at least its header.
  return {};
}

template <class T>
Bytes written_as(std::uint32_t domain_id, const char* topic, const T& sample) {
  const Participant participant(domain_id, std::string(loopback_config()));
  const Reader<T> reader(participant, topic, qos::ros_default);
  Writer<T> writer(participant, topic, qos::ros_default);
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // A sample written before the two have matched need not reach the reader. If the deadline
  // passes, the write goes ahead and the wait for the sample then times out too.
  while (writer.matched_readers() == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  writer.write(sample);
  return next_serialized(reader.handle());
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}
// Parentheses matter: braces would make a list of two elements instead of n zeros.
Bytes zeros(std::size_t n) { return Bytes(n, 0); }

// Worked out by hand from the ROS 2 definitions: encapsulation CDR_LE (00 01) with no
// options, then XCDR1 (plain CDR): little-endian values, each aligned to its own size
// from the end of the header; a string is its length with the NUL, its bytes, the NUL;
// a sequence its element count, then the elements.
const Bytes cdr_le = {0x00, 0x01, 0x00, 0x00};
const Bytes double_1_5 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF8, 0x3F};    // 0x3FF8000000000000
// -2.25 is -1.125 * 2: sign and exponent give C00, the fraction 0.125 gives 2, and the bytes are
// stored lowest first.
const Bytes double_m2_25 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0xC0};  // 0xC002000000000000
const Bytes double_0_75 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xE8, 0x3F};   // 0x3FE8000000000000
const Bytes double_1 = {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xF0, 0x3F};      // 0x3FF0000000000000
const Bytes stamp_1s_2ns = {0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00};  // int32 sec, uint32 nanosec

// Doubles start at offset 0 and stay aligned, so there is no padding: 4 + 6 * 8 = 52 bytes.
TEST(Wire, TwistIsSixDoublesAfterTheHeader) {
  auto twist = make_message<msg::Twist>();
  twist.linear.x = 1.5;
  twist.linear.y = -2.25;
  twist.angular.z = 0.75;
  const Bytes expected = cat({cdr_le, double_1_5, double_m2_25, zeros(8),  // linear x, y, z
                              zeros(16), double_0_75});                    // angular x, y, z
  EXPECT_EQ(written_as(domain(7), "/cmd_vel", twist), expected);
}

// The format string ends at 16 + 4 + 5 = 25, so three zeros bring the four-byte element count to
// 28. The image bytes follow at 32 without padding.
TEST(Wire, CompressedImageStringsAndBytes) {
  const Bytes jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
  auto image = make_message<msg::CompressedImage>();
  image.header.stamp.sec = 1;
  image.header.stamp.nanosec = 2;
  borrow(image.header.frame_id, "cam");
  borrow(image.format, "jpeg");
  borrow(image.data, jpeg);
  const Bytes expected = cat({cdr_le,
                              stamp_1s_2ns,
                              {0x04, 0x00, 0x00, 0x00, 'c', 'a', 'm', 0x00},       // frame_id
                              {0x05, 0x00, 0x00, 0x00, 'j', 'p', 'e', 'g', 0x00},  // format, at 16
                              zeros(3),                                            // to 28
                              {0x04, 0x00, 0x00, 0x00},
                              jpeg});  // data
  EXPECT_EQ(written_as(domain(8), "/camera/image_raw/compressed", image), expected);
}

TEST(Wire, OdometryAlignsDoublesToEightAndSendsTheIdentityRotation) {
  // The test never sets the orientation, so the w of 1 expected below has to come from
  // make_message.
  auto odom = make_message<msg::Odometry>();
  odom.header.stamp.sec = 1;
  odom.header.stamp.nanosec = 2;
  borrow(odom.header.frame_id, "odom");
  borrow(odom.child_frame_id, "base_link");
  odom.pose.pose.position.x = 1.5;
  const Bytes head = cat({cdr_le,
                          stamp_1s_2ns,
                          {0x05, 0x00, 0x00, 0x00, 'o', 'd', 'o', 'm', 0x00},                           // to 17
                          zeros(3),                                                                     // to 20
                          {0x0A, 0x00, 0x00, 0x00, 'b', 'a', 's', 'e', '_', 'l', 'i', 'n', 'k', 0x00},  // to 34
                          zeros(6),  // to 40: XCDR1 aligns a double to 8 (XCDR2 would to 4)
                          double_1_5,
                          zeros(16),  // position
                          zeros(24),
                          double_1});  // orientation x, y, z, w
  const Bytes bytes = written_as(domain(9), "/odom", odom);
  // 40 + 8 * (3 + 4 + 36) pose with covariance + 8 * (6 + 36) twist with covariance
  ASSERT_EQ(bytes.size(), 4u + 720u);
  // Safe to slice only after the size assertion: head is 4 + 96 = 100 bytes, and an empty result
  // would have stopped the test there.
  EXPECT_EQ(Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(head.size())), head);
  // The remaining 624 bytes are the pose covariance (288), the twist (48) and its covariance
  // (288), all left at zero.
  EXPECT_EQ(Bytes(bytes.begin() + static_cast<std::ptrdiff_t>(head.size()), bytes.end()),
            zeros(bytes.size() - head.size()));
}

}  // namespace
}  // namespace halvane_ros2_msgs::dds
