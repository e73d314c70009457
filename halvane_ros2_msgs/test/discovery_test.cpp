// ROS 2's discovery conventions, QoS settings and names as the helper takes them; the built-in
// configuration of each range; and, over DDS in this process, the graph's samples and the
// incompatible-QoS listeners.
#include "halvane_ros2_msgs/dds/discovery.hpp"

#include <dds/dds.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "halvane_ros2_msgs/dds/discovery_info.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/dds/qos.hpp"
#include "halvane_ros2_msgs/dds/topic_name.hpp"
#include "halvane_test_support/eventually.hpp"
#include "halvane_test_support/run_bounded.hpp"

namespace halvane_ros2_msgs::dds {
namespace {

using namespace std::chrono_literals;

// Each participant here gets a number of its own: 0 to 2 for the loopback ranges, 3 and 4 for the
// two gid layouts, 5 for the QoS listeners and 6 for the user data.
constexpr std::uint32_t domain(std::uint32_t n) { return TEST_GRAPH_DOMAIN_BASE + n; }

// Two limits apply: 30 s for the condition and 40 s around the whole wait. The inner one is the
// shorter, so that it can run out first.
bool eventually(std::function<bool()> condition) {
  return halvane_test_support::run_bounded(halvane_test_support::eventually(std::move(condition), 30s), 40s);
}

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// ---- the settings' values ---------------------------------------------------------------

TEST(DiscoveryRange, TakesRos2sFourNamesAndNothingElse) {
  EXPECT_EQ(parse_discovery_range("LOCALHOST"), DiscoveryRange::localhost);
  EXPECT_EQ(parse_discovery_range("SUBNET"), DiscoveryRange::subnet);
  EXPECT_EQ(parse_discovery_range("OFF"), DiscoveryRange::off);
  EXPECT_EQ(parse_discovery_range("SYSTEM_DEFAULT"), DiscoveryRange::system_default);
  // The match is exact: lower case, a shortened name, a trailing space and a number are refused,
  // and so is an empty text.
  for (const char* bad : {"localhost", "", "LOCAL", "SUBNET ", "1"}) {
    EXPECT_THROW(parse_discovery_range(bad), std::invalid_argument) << bad;
  }
}

TEST(StaticPeers, AreSplitAtSemicolonsAndMustBeHostsOrAddresses) {
  EXPECT_EQ(parse_static_peers("127.0.0.1"), std::vector<std::string>{"127.0.0.1"});
  // The text has five parts, two of them empty, and the empty ones are dropped rather than
  // refused. The brackets and port of an IPv6 peer are kept as written.
  EXPECT_EQ(parse_static_peers("192.168.1.20;robot.local;;[::1]:7410;"),
            (std::vector<std::string>{"192.168.1.20", "robot.local", "[::1]:7410"}));
  // An empty text means no peers and is not an error.
  EXPECT_TRUE(parse_static_peers("").empty());
  // Each goes into Cyclone's XML: nothing that could end the attribute or add an element.
  for (const char* bad : {"a\"/><Peer address=\"b", "robot one", "x&y", "<a>", "h\n"}) {
    EXPECT_THROW(parse_static_peers(bad), std::invalid_argument) << bad;
  }
  // Letters alone are allowed, so it is the length of 256 that is refused here.
  EXPECT_THROW(parse_static_peers(std::string(256, 'a')), std::invalid_argument);
}

// The three variables together, as ROS 2 Jazzy resolves them.
struct ResolveCase {
  // The first three fields are the inputs to resolve_discovery, with the variables already parsed;
  // the rest is the expected outcome.
  bool localhost_only;
  DiscoveryRange range;
  std::vector<std::string> peers;
  DiscoveryRange expected_range;
  std::vector<std::string> expected_peers;
  const char* note;  // a part of the one note, or null for none
};

TEST(ResolveDiscovery, FollowsRos2) {
  const std::vector<std::string> peer{"10.0.0.2"};
  // Peers survive with the localhost and subnet ranges, while off and system_default drop them
  // with a note. A note appears only when something given is overridden or ignored: off without
  // peers has none, and neither has localhost-only when the range is localhost already.
  const ResolveCase cases[] = {
      {false, DiscoveryRange::localhost, {}, DiscoveryRange::localhost, {}, nullptr},
      {false, DiscoveryRange::localhost, peer, DiscoveryRange::localhost, peer, nullptr},
      {false, DiscoveryRange::subnet, peer, DiscoveryRange::subnet, peer, nullptr},
      {false, DiscoveryRange::off, peer, DiscoveryRange::off, {}, "ROS_STATIC_PEERS is ignored"},
      {false, DiscoveryRange::system_default, peer, DiscoveryRange::system_default, {}, "ROS_STATIC_PEERS is ignored"},
      {false, DiscoveryRange::off, {}, DiscoveryRange::off, {}, nullptr},
      // ROS_LOCALHOST_ONLY=1 wins over the others, with a word when they said otherwise.
      {true, DiscoveryRange::localhost, {}, DiscoveryRange::localhost, {}, nullptr},
      {true, DiscoveryRange::off, {}, DiscoveryRange::localhost, {}, "ROS_AUTOMATIC_DISCOVERY_RANGE=OFF"},
      {true, DiscoveryRange::subnet, peer, DiscoveryRange::localhost, {}, "ROS_STATIC_PEERS are ignored"},
      {true, DiscoveryRange::localhost, peer, DiscoveryRange::localhost, {}, "deprecated but still honored"},
  };
  for (const ResolveCase& c : cases) {
    const ResolvedDiscovery resolved = resolve_discovery(c.localhost_only, c.range, c.peers);
    // Names the row in a failure message, since the checks below are the same lines for each row.
    SCOPED_TRACE(std::string(name_of(c.range)) + (c.localhost_only ? " with ROS_LOCALHOST_ONLY=1" : "") +
                 (c.peers.empty() ? "" : " with a peer"));
    EXPECT_EQ(resolved.discovery.range, c.expected_range);
    EXPECT_EQ(resolved.discovery.static_peers, c.expected_peers);
    if (c.note == nullptr) {
      EXPECT_TRUE(resolved.notes.empty());
    } else {
      // Fatal on purpose: notes[0] is read next and would not exist if the list were empty.
      ASSERT_EQ(resolved.notes.size(), 1u);
      EXPECT_TRUE(has(resolved.notes[0], c.note)) << resolved.notes[0];
    }
  }
}

// ---- the configuration of each range ------------------------------------------------------

TEST(BuiltinConfig, LocalhostIsTheLoopbackConfiguration) {
  // A default Discovery is localhost without peers. The process id passed as 1 leaves no trace in
  // this range's text, or the two strings would differ.
  EXPECT_EQ(builtin_config({}, 1), std::string(loopback_config()));
  // This holds only while CYCLONEDDS_URI is unset or empty in the environment the test runs in.
  EXPECT_EQ(config_from_environment(Discovery{}), std::string(loopback_config()));
}

// What each range allows, and what every range keeps of the bridge's own parts.
struct ConfigCase {
  Discovery discovery;
  // present and absent are searched for as plain text in the XML, so spacing and the order inside
  // a fragment count.
  std::vector<std::string> present;
  std::vector<std::string> absent;
};

TEST(BuiltinConfig, EachRangeAsRmwCycloneddsMapsItAndOurPartsInAll) {
  const std::string lo = R"(<NetworkInterface name="lo"/>)", no_multicast = "<AllowMulticast>false</AllowMulticast>";
  const std::string localhost_peer = R"(<Peer address="127.0.0.1"/>)", peer = R"(<Peer address="10.0.0.2"/>)";
  // Spans two elements, so it matches only when they stand next to each other in this order.
  const std::string indices = "<ParticipantIndex>auto</ParticipantIndex><MaxAutoParticipantIndex>60";
  const std::string interval = "<SPDPInterval>0.8s</SPDPInterval>";
  // The absent lists matter as much as the present ones. A localhost range with a peer must lose
  // lo, and a subnet range must not carry over the multicast ban or the loopback peer. The
  // system_default row has nothing of its own to find, only settings that must be left to Cyclone.
  const ConfigCase cases[] = {
      {{DiscoveryRange::localhost, {}}, {lo, no_multicast, localhost_peer, indices, interval}, {peer}},
      // lo could not reach the peer: Cyclone's interface, still without multicast.
      {{DiscoveryRange::localhost, {"10.0.0.2"}}, {no_multicast, localhost_peer, peer, indices, interval}, {lo}},
      {{DiscoveryRange::subnet, {}}, {indices, interval}, {lo, no_multicast, "<Peers>"}},
      {{DiscoveryRange::subnet, {"10.0.0.2"}}, {peer, indices, interval}, {lo, no_multicast, localhost_peer}},
      {{DiscoveryRange::off, {}},
       {lo, no_multicast, "<ParticipantIndex>none</ParticipantIndex>", "<Tag>ros_discovery_off_4242</Tag>"},
       {"<Peers>", indices}},
      {{DiscoveryRange::system_default, {}}, {}, {lo, no_multicast, "<Peers>", "ParticipantIndex", "SPDPInterval"}},
  };
  for (const ConfigCase& c : cases) {
    // 4242 stands in for the process id. It shows up in the tag of the off range,
    // ros_discovery_off_4242, which therefore differs from one process to another.
    const std::string xml = builtin_config(c.discovery, 4242);
    SCOPED_TRACE(describe(c.discovery) + ": " + xml);
    for (const std::string& part : c.present) EXPECT_TRUE(has(xml, part)) << part;
    for (const std::string& part : c.absent) EXPECT_FALSE(has(xml, part)) << part;
    // Checked for each row, system_default included: these are the bridge's own settings and do
    // not depend on the discovery range.
    for (const char* ours : {R"(<Domain id="any">)", "<GenerateKeyhash>true</GenerateKeyhash>",
                             "<MultipleReceiveThreads>false</MultipleReceiveThreads>",
                             "<ReceiveBufferSize>256KiB</ReceiveBufferSize>", "<Enable>false</Enable>"}) {
      EXPECT_TRUE(has(xml, ours)) << ours;
    }
  }
}

TEST(BuiltinConfig, CycloneddsUriReplacesTheConventions) {
  const std::string own = R"(<CycloneDDS><Domain id="any"/></CycloneDDS>)";
  ::setenv("CYCLONEDDS_URI", own.c_str(), 1);
  // The range is off because its built-in configuration looks nothing like own, so a result taken
  // from the range would show.
  const std::string config = config_from_environment(Discovery{DiscoveryRange::off, {}});
  ::unsetenv("CYCLONEDDS_URI");
  // The variable's text comes back unchanged, with nothing merged in from the range.
  EXPECT_EQ(config, own);
}

// The ranges that stay on this host, as Cyclone takes them: a participant is made with each.
TEST(BuiltinConfig, CycloneTakesTheLoopbackRanges) {
  std::uint32_t n = 0;
  for (const Discovery& discovery :
       {Discovery{DiscoveryRange::localhost, {}}, Discovery{DiscoveryRange::localhost, {"127.0.0.1"}},
        Discovery{DiscoveryRange::off, {}}}) {
    SCOPED_TRACE(describe(discovery));
    // The participant is a temporary, destroyed at the end of the statement. n++ still moves on to
    // a fresh domain, so one configuration cannot disturb the next.
    EXPECT_NO_THROW(Participant(domain(n++), builtin_config(discovery, 4242)));
  }
}

// ---- QoS settings -----------------------------------------------------------------------

TEST(QosSetting, ReadsReliabilityDurabilityAndDepth) {
  // Comparing with the named presets ties the text form to the constants the other tests pass to
  // readers and writers.
  EXPECT_EQ(parse_qos("reliable,volatile,10"), qos::ros_default);
  EXPECT_EQ(parse_qos("best_effort,volatile,1"), qos::sensor_subscription);
  EXPECT_EQ(parse_qos("reliable,transient_local,keep_all"),
            (Qos{Reliability::reliable, keep_all, Durability::transient_local}));
  // The largest depth an int holds is still accepted; the list of bad texts below has the next
  // number up.
  EXPECT_EQ(parse_qos("best_effort,transient_local,2147483647").depth, 2147483647);
  // Between them these two texts use both reliabilities, both durabilities and both kinds of
  // depth, so the round trip takes each branch of to_text.
  for (const char* text : {"reliable,volatile,10", "best_effort,transient_local,keep_all"}) {
    EXPECT_EQ(to_text(parse_qos(text)), text);
  }
  // The less obvious ones: "reliable,volatile," does split into three fields, but the last is
  // empty; "reliable, volatile, 10" fails at its second field, because the space stays part of it;
  // 2147483648 overflows in from_chars.
  for (const char* bad : {"", "reliable", "reliable,volatile", "reliable,volatile,10,1", "Reliable,volatile,10",
                          "reliable,durable,10", "reliable,volatile,0", "reliable,volatile,-1", "reliable,volatile,x",
                          "reliable,volatile,2147483648", "reliable, volatile, 10", "reliable,volatile,"}) {
    EXPECT_THROW(parse_qos(bad), std::invalid_argument) << bad;
  }
}

// ---- names -------------------------------------------------------------------------------

TEST(NodeNames, FollowRos2sRules) {
  for (const char* good : {"halvane_bridge", "b", "_x", "Bridge2"}) EXPECT_NO_THROW(check_node_name(good)) << good;
  // A slash is refused here although namespaces allow it: the name is a single part, and the
  // namespace is passed separately.
  for (const char* bad : {"", "2bridge", "my-bridge", "a/b", "a b", "~x"}) {
    EXPECT_THROW(check_node_name(bad), std::invalid_argument) << bad;
  }
  // One character over the bound of 255, with nothing else wrong.
  EXPECT_THROW(check_node_name(std::string(256, 'a')), std::invalid_argument);
  EXPECT_EQ(node_namespace("/"), "/");
  EXPECT_EQ(node_namespace("/robot1"), "/robot1");
  // A relative namespace is accepted and made absolute, so callers get one spelling for both
  // forms.
  EXPECT_EQ(node_namespace("robot1/arm"), "/robot1/arm");
  // In order: a trailing slash, an empty first part, an empty middle part, a part that starts with
  // a digit, and two characters that are not allowed.
  for (const char* bad : {"/robot1/", "//a", "/a//b", "/1a", "/a-b", "/a b"}) {
    EXPECT_THROW(node_namespace(bad), std::invalid_argument) << bad;
  }
}

TEST(GidSize, IsTwentyFourBytesUpToHumbleAndSixteenFromIron) {
  // The distribution name decides the size, and the change falls between humble and iron. Names
  // are matched exactly, so the capital and the trailing space below are refused.
  for (const char* old : {"foxy", "galactic", "humble"}) EXPECT_EQ(gid_size_for(old), 24u) << old;
  for (const char* current : {"iron", "jazzy", "kilted", "lyrical", "rolling"}) {
    EXPECT_EQ(gid_size_for(current), 16u) << current;
  }
  for (const char* bad : {"", "Jazzy", "noetic", "jazzy "})
    EXPECT_THROW(gid_size_for(bad), std::invalid_argument) << bad;
}

// ---- over DDS ----------------------------------------------------------------------------

// What a reader of the graph got, newest last.
class GraphReader {
 public:
  // gid_size picks the topic's type and also how the handler decodes a sample. Both have to use
  // the same value, since the two layouts place the fields after the gid differently.
  GraphReader(const Participant& participant, std::size_t gid_size)
      : gid_size_(gid_size),
        reader_(participant, discovery_info_type(gid_size), DdsTopic{discovery_info_topic}, discovery_info_qos,
                [this](const void* sample) {
                  // Decoded before the lock is taken, so latest() waits for no more than a move.
                  ParticipantEntities read = read_discovery_info(sample, gid_size_);
                  const std::lock_guard lock(mutex_);
                  latest_ = std::move(read);
                }) {}
  // Returns a copy made under the lock, because the handler may replace latest_ while the caller
  // is still looking at it.
  std::optional<ParticipantEntities> latest() const {
    const std::lock_guard lock(mutex_);
    return latest_;
  }

 private:
  const std::size_t gid_size_;
  mutable std::mutex mutex_;
  std::optional<ParticipantEntities> latest_;
  detail::ReaderCore reader_;  // last: its handler uses the members above
};

TEST(DiscoveryInfo, CarriesTheParticipantsGidAndTheNodeInEitherLayout) {
  for (const std::size_t gid_size : {std::size_t{16}, std::size_t{24}}) {
    SCOPED_TRACE(gid_size);
    // Domain 3 for 16 bytes and 4 for 24, so samples of one layout cannot reach a reader of the
    // other.
    const Participant participant(domain(3 + (gid_size == 24 ? 1 : 0)), std::string(loopback_config()));
    Writer<msg::Twist> cmd_vel(participant, "/cmd_vel", qos::ros_default);
    Reader<msg::Twist> odom(participant, "/odom", qos::sensor_subscription);
    DiscoveryInfoWriter writer(participant, gid_size);
    // The guids go in as readers first, then writers. The two lists hold different endpoints, so
    // swapping them anywhere on the way would fail the last two checks.
    const NodeEntities node{"/robot1", "halvane_bridge", {guid_of(odom.handle())}, {guid_of(cmd_vel.handle())}};
    writer.publish(node);
    // Transient local: a reader that comes after the sample still gets it.
    const GraphReader graph(participant, gid_size);
    // The sample arrives through the handler some time after the reader exists, so the test has to
    // wait. It is fatal because the optional is dereferenced next.
    ASSERT_TRUE(eventually([&] { return graph.latest().has_value(); }));
    const ParticipantEntities got = *graph.latest();
    // The node passed to publish holds no participant gid; the writer has to add it from the
    // participant it was made with.
    EXPECT_EQ(got.gid, gid_of(guid_of(participant.handle()), gid_size));
    ASSERT_EQ(got.nodes.size(), 1u);
    EXPECT_EQ(got.nodes[0].node_namespace, "/robot1");
    EXPECT_EQ(got.nodes[0].node_name, "halvane_bridge");
    EXPECT_EQ(got.nodes[0].readers, node.readers);
    EXPECT_EQ(got.nodes[0].writers, node.writers);
  }
}

TEST(DiscoveryInfo, AGidIsTheGuidThenZeros) {
  Guid guid{};
  // Bytes 1 to 16, each different and none zero, so a shifted or shortened copy shows and the
  // padding can be told from the guid.
  for (std::size_t i = 0; i < guid.size(); ++i) guid[i] = static_cast<std::uint8_t>(i + 1);
  const auto humble = gid_of(guid, 24);
  ASSERT_EQ(humble.size(), 24u);
  EXPECT_TRUE(std::equal(guid.begin(), guid.end(), humble.begin()));
  EXPECT_EQ(std::vector<std::uint8_t>(humble.begin() + 16, humble.end()), std::vector<std::uint8_t>(8, 0));
  EXPECT_EQ(gid_of(guid, 16), std::vector<std::uint8_t>(guid.begin(), guid.end()));
  // A size between the two known layouts is refused rather than padded to fit.
  EXPECT_THROW(gid_of(guid, 20), std::invalid_argument);
}

TEST(DiscoveryInfo, TheTypeIsRos2sNameWithoutTypeInformation) {
  for (const std::size_t gid_size : {std::size_t{16}, std::size_t{24}}) {
    const dds_topic_descriptor_t& type = discovery_info_type(gid_size);
    // The name is the same for both sizes, so it does not tell the two layouts apart.
    EXPECT_STREQ(type.m_typename, "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_");
    EXPECT_EQ(type.type_information.sz, 0u);
  }
}

TEST(IncompatibleQos, ReaderAndWriterAreToldTheirPolicy) {
  const Participant participant(domain(5), std::string(loopback_config()));
  // Atomic because the listeners may run on a DDS thread while this one polls. They are declared
  // before the endpoints and so outlive the listeners that write to them; 0 means nothing heard
  // yet.
  std::atomic<std::uint32_t> reader_heard{0}, writer_heard{0};
  // A best-effort writer, a reader that asks for reliability: neither matches the other.
  Writer<msg::Twist> writer(participant, "/cmd_vel", qos::sensor_subscription,
                            [&](std::uint32_t policy) { writer_heard = policy; });
  // ros_default asks for reliable delivery, which the best-effort writer above does not offer.
  // Volatile durability is common to both, so reliability is the one policy in conflict.
  const Reader<msg::Twist> reader(participant, "/cmd_vel", qos::ros_default,
                                  [&](std::uint32_t policy) { reader_heard = policy; });
  ASSERT_TRUE(eventually([&] { return reader_heard != 0 && writer_heard != 0; }));
  EXPECT_EQ(qos_policy_name(reader_heard), "RELIABILITY");
  EXPECT_EQ(qos_policy_name(writer_heard), "RELIABILITY");
  // Being told of the conflict is not enough: the reader must also not count the writer as
  // matched.
  EXPECT_EQ(reader.matched_writers(), 0u);
  // Durability: a reader that asks for transient local, a volatile writer.
  std::atomic<std::uint32_t> durable_heard{0};
  // Best effort this time, so that reliability agrees with the writer and durability is left as
  // the only conflict.
  const Reader<msg::Twist> durable(participant, "/cmd_vel",
                                   Qos{Reliability::best_effort, 1, Durability::transient_local},
                                   [&](std::uint32_t policy) { durable_heard = policy; });
  ASSERT_TRUE(eventually([&] { return durable_heard != 0; }));
  EXPECT_EQ(qos_policy_name(durable_heard), "DURABILITY");
}

TEST(Participant, CarriesItsUserData) {
  const Participant participant(domain(6), std::string(loopback_config()), "enclave=/;");
  dds_qos_t* qos = dds_create_qos();
  // The QoS object is made by the caller and filled in here from the live participant, so the
  // check covers what DDS stored and not what was passed in.
  ASSERT_EQ(dds_get_qos(participant.handle(), qos), DDS_RETCODE_OK);
  void* value = nullptr;
  std::size_t size = 0;
  ASSERT_TRUE(dds_qget_userdata(qos, &value, &size));
  // Built from pointer and size, so a missing or extra byte fails the comparison.
  EXPECT_EQ(std::string(static_cast<const char*>(value), size), "enclave=/;");
  // dds_qget_userdata hands out a copy of its own, which has to be freed separately from the QoS.
  dds_free(value);
  dds_delete_qos(qos);
}

}  // namespace
}  // namespace halvane_ros2_msgs::dds
