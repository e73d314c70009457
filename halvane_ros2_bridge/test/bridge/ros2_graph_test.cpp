// The bridge on ROS 2's graph, as a process of its own against the test Gateway, watched from
// this process's participant on loopback through DDS's built-in discovery topics and
// ros_discovery_info: ROS 2's discovery conventions as settings, the node ROS 2's tools see,
// stamped velocities, QoS per topic and what a QoS mismatch writes. Each case on a DDS domain
// of its own; cases whose configuration is not bound to lo run in a network namespace of their
// own.
#include <dds/dds.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "bridge_harness.hpp"
#include "halvane_ros2_msgs/dds/discovery.hpp"
#include "halvane_ros2_msgs/dds/discovery_info.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/messages.hpp"
#include "robot_side.hpp"

namespace halvane_test {
namespace {

namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;
using halvane_robot_sim::test::ChildProcess;

constexpr std::uint32_t domain(std::uint32_t n) { return TEST_DOMAIN_BASE + n; }
// Every wait is bounded; emulated (armhf) and sanitized runs are slower, hence generous.
constexpr auto patience = 30s;
// How long a participant that would be found is given to be found (its announcements come
// every 0.8 s), before a case says that it is not.
constexpr auto not_found_after = 3s;

// A network namespace of this process's own with lo up, or why there is none.
std::string enter_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("no network namespace of its own: ") + std::strerror(errno);
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket: ") + std::strerror(errno);
  ifreq request{};
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("lo's flags: ") + std::strerror(errno);
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = std::string("lo not up: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

dds::Guid guid_from(const dds_guid_t& key) {
  dds::Guid guid{};
  std::memcpy(guid.data(), key.v, guid.size());
  return guid;
}

std::string user_data_of(const dds_qos_t* qos) {
  void* value = nullptr;
  std::size_t size = 0;
  if (qos == nullptr || !dds_qget_userdata(qos, &value, &size) || value == nullptr) return {};
  std::string text(static_cast<const char*>(value), size);
  dds_free(value);
  return text;
}

struct Peer {
  dds::Guid guid;
  std::string user_data;
};
struct Endpoint {
  dds::Guid guid;
  dds::Guid participant;
  std::string topic;
  std::string type;
  bool reliable;
};

// What DDS's built-in discovery topics say of the others on the domain, and the graph.
class GraphWatch {
 public:
  explicit GraphWatch(std::uint32_t domain_id, std::size_t gid_size = 16)
      : participant_(domain_id, std::string(dds::loopback_config())),
        own_(dds::guid_of(participant_.handle())),
        participants_(dds::checked(
            dds_create_reader(participant_.handle(), DDS_BUILTIN_TOPIC_DCPSPARTICIPANT, nullptr, nullptr), "reader")),
        publications_(dds::checked(
            dds_create_reader(participant_.handle(), DDS_BUILTIN_TOPIC_DCPSPUBLICATION, nullptr, nullptr), "reader")),
        subscriptions_(dds::checked(
            dds_create_reader(participant_.handle(), DDS_BUILTIN_TOPIC_DCPSSUBSCRIPTION, nullptr, nullptr), "reader")),
        gid_size_(gid_size),
        graph_(participant_, dds::discovery_info_type(gid_size), dds::DdsTopic{dds::discovery_info_topic},
               dds::discovery_info_qos, [this](const void* sample) {
                 auto read = dds::read_discovery_info(sample, gid_size_);
                 const std::lock_guard lock(mutex_);
                 if (read.gid != dds::gid_of(own_, gid_size_)) graph_samples_.push_back(std::move(read));
               }) {}

  const dds::Participant& participant() const { return participant_; }

  std::vector<Peer> others() {
    std::vector<Peer> peers;
    each_alive<dds_builtintopic_participant_t>(participants_.get(), [&](const dds_builtintopic_participant_t& p) {
      const dds::Guid guid = guid_from(p.key);
      if (guid != own_) peers.push_back({guid, user_data_of(p.qos)});
    });
    return peers;
  }
  std::vector<Endpoint> publications() { return endpoints(publications_.get()); }
  std::vector<Endpoint> subscriptions() { return endpoints(subscriptions_.get()); }
  std::vector<dds::ParticipantEntities> graph() {
    const std::lock_guard lock(mutex_);
    return graph_samples_;
  }

 private:
  template <class T, class F>
  static void each_alive(dds_entity_t reader, F&& visit) {
    void* samples[64] = {nullptr};
    dds_sample_info_t infos[64];
    const dds_return_t n = dds_read(reader, samples, infos, 64, 64);
    for (dds_return_t i = 0; i < n; ++i) {
      if (infos[i].valid_data && infos[i].instance_state == DDS_IST_ALIVE) visit(*static_cast<const T*>(samples[i]));
    }
    if (n > 0) dds_return_loan(reader, samples, n);
  }
  std::vector<Endpoint> endpoints(dds_entity_t reader) {
    std::vector<Endpoint> found;
    each_alive<dds_builtintopic_endpoint_t>(reader, [&](const dds_builtintopic_endpoint_t& e) {
      const dds::Guid participant = guid_from(e.participant_key);
      if (participant == own_) return;
      dds_reliability_kind_t kind = DDS_RELIABILITY_BEST_EFFORT;
      dds_duration_t blocking = 0;
      if (e.qos != nullptr) static_cast<void>(dds_qget_reliability(e.qos, &kind, &blocking));
      found.push_back({guid_from(e.key), participant, e.topic_name, e.type_name, kind == DDS_RELIABILITY_RELIABLE});
    });
    return found;
  }

  dds::Participant participant_;
  const dds::Guid own_;
  dds::Entity participants_, publications_, subscriptions_;
  const std::size_t gid_size_;
  std::mutex mutex_;
  std::vector<dds::ParticipantEntities> graph_samples_;
  dds::detail::ReaderCore graph_;  // last: its handler uses the members above
};

class Ros2Graph : public BridgeTest {
 protected:
  void start_bridge_on(std::uint32_t n, const std::vector<std::string>& more = {}) {
    halvane_ros2_bridge::Settings s = test_settings(gateway->base_url());
    s.ROS_DOMAIN_ID = domain(n);
    bridge_ = bridge_process(s, more);
  }
  void TearDown() override {
    if (HasFailure() && bridge_) std::cerr << "--- bridge process ---\n" << bridge_->log().substr(0, 20000);
  }
  std::string bridge_log() const { return bridge_->log(); }
  bool logged(const std::string& text) const { return bridge_log().find(text) != std::string::npos; }
  asio::awaitable<bool> eventually(std::function<bool()> condition, std::chrono::milliseconds limit = patience) {
    co_return co_await halvane_test_support::eventually(std::move(condition), limit);
  }
  asio::awaitable<bool> node_up() {
    co_return co_await eventually([this] { return logged("INFO ROS 2 node on DDS domain"); });
  }

  std::unique_ptr<ChildProcess> bridge_;
};

// ---- ROS 2's discovery conventions -------------------------------------------------------

struct DiscoveryCase {
  const char* name;
  std::vector<std::string> settings;
  bool found;            // by a participant on loopback, on this host
  const char* logged;    // in the start-up line or a warning after it
  bool unbound_from_lo;  // the configuration may use another interface: a namespace of its own
};

// CYCLONEDDS_URI: a configuration of one's own, the loopback one here.
std::string own_configuration() { return "CYCLONEDDS_URI=" + std::string(dds::loopback_config()); }

const DiscoveryCase discovery_cases[] = {
    {"TheDefaultIsThisHostOnly", {}, true, "; discovery LOCALHOST: this host only (", false},
    {"OffIsThisProcessOnly", {"ROS_AUTOMATIC_DISCOVERY_RANGE=OFF"}, false, "; discovery OFF: this process only", false},
    {"LocalhostOnlyWinsOverTheRange",
     {"ROS_LOCALHOST_ONLY=1", "ROS_AUTOMATIC_DISCOVERY_RANGE=OFF"},
     true,
     "WARNING ROS 2 node: ROS_LOCALHOST_ONLY=1 is deprecated but still honored: ROS_AUTOMATIC_DISCOVERY_RANGE=OFF and "
     "ROS_STATIC_PEERS are ignored",
     false},
    {"AStaticPeerIsReached",
     {"ROS_STATIC_PEERS=127.0.0.1"},
     true,
     "; discovery LOCALHOST, static peers 127.0.0.1",
     true},
    {"OffIgnoresStaticPeers",
     {"ROS_AUTOMATIC_DISCOVERY_RANGE=OFF", "ROS_STATIC_PEERS=127.0.0.1"},
     false,
     "WARNING ROS 2 node: ROS_STATIC_PEERS is ignored: ROS_AUTOMATIC_DISCOVERY_RANGE is OFF",
     false},
    {"CycloneddsUriReplacesThemAll",
     {"ROS_AUTOMATIC_DISCOVERY_RANGE=OFF", own_configuration()},
     true,
     "; discovery as CYCLONEDDS_URI configures it",
     false},
};

class Conventions : public Ros2Graph, public ::testing::WithParamInterface<std::size_t> {};

TEST_P(Conventions, DecideWhoFindsTheBridge) {
  const DiscoveryCase& c = discovery_cases[GetParam()];
  if (c.unbound_from_lo) {
    const std::string refused = enter_network_namespace();
    if (!refused.empty()) GTEST_SKIP() << refused << " (run as root)";
  }
  GraphWatch watch(domain(GetParam()));
  start_gateway();
  start_bridge_on(static_cast<std::uint32_t>(GetParam()), c.settings);
  run(
      [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await node_up());
        if (c.found) {
          EXPECT_TRUE(co_await eventually([&] { return !watch.others().empty(); }));
        } else {
          co_await sleep_for(not_found_after);
          EXPECT_TRUE(watch.others().empty());
          EXPECT_TRUE(watch.graph().empty());
        }
        EXPECT_TRUE(logged(c.logged)) << c.logged;
      },
      60s);
}

INSTANTIATE_TEST_SUITE_P(Ros2Graph, Conventions, ::testing::Range<std::size_t>(0, std::size(discovery_cases)),
                         [](const auto& param_info) { return std::string(discovery_cases[param_info.param].name); });

// ---- the node on the graph ----------------------------------------------------------------

// The newest sample of the graph from the bridge, once it says `readers` readers.
std::optional<dds::ParticipantEntities> graph_with(GraphWatch& watch, std::size_t readers) {
  const auto samples = watch.graph();
  if (samples.empty() || samples.back().nodes.size() != 1 || samples.back().nodes[0].readers.size() != readers)
    return std::nullopt;
  return samples.back();
}

TEST_F(Ros2Graph, TheNodeIsOnTheGraphWithItsEndpointsAndTheCameraComesAndGoes) {
  GraphWatch watch(domain(6));
  start_gateway();
  start_bridge_on(6, {"ROS_NODE_NAME=arm_bridge", "ROS_NAMESPACE=/robot1"});
  run(
      [&]() -> asio::awaitable<void> {
        auto s = co_await streaming_session(patience);
        // The graph's sample, and DDS's discovery of the three endpoints it names.
        CO_ASSERT_TRUE(co_await eventually([&] {
          return graph_with(watch, 2).has_value() && watch.subscriptions().size() >= 2 && !watch.publications().empty();
        }));
        CO_ASSERT_TRUE(co_await eventually([&] {
          std::size_t cmd_vel = 0, diagnostics = 0;
          for (const Endpoint& e : watch.publications()) {
            cmd_vel += e.topic == "rt/cmd_vel" ? 1 : 0;
            diagnostics += e.topic == "rt/diagnostics" ? 1 : 0;
          }
          return cmd_vel == 1 && diagnostics == 1 && watch.subscriptions().size() >= 2;
        }));
        const dds::ParticipantEntities info = *graph_with(watch, 2);
        // The bridge's participant, with ROS 2's enclave in its USER_DATA.
        const auto others = watch.others();
        CO_ASSERT_TRUE(others.size() == 1u);
        EXPECT_EQ(others[0].user_data, "enclave=/;");
        EXPECT_EQ(info.gid, dds::gid_of(others[0].guid, 16));
        EXPECT_EQ(info.nodes[0].node_namespace, "/robot1");
        EXPECT_EQ(info.nodes[0].node_name, "arm_bridge");
        // Its readers and writers are the node's own, as DDS's discovery names them.
        std::vector<std::string> read, written;
        for (const dds::Guid& g : info.nodes[0].readers) {
          for (const Endpoint& e : watch.subscriptions())
            if (e.guid == g) read.push_back(e.topic);
        }
        for (const dds::Guid& g : info.nodes[0].writers) {
          for (const Endpoint& e : watch.publications())
            if (e.guid == g) written.push_back(e.topic);
        }
        std::sort(read.begin(), read.end());
        std::sort(written.begin(), written.end());
        EXPECT_EQ(read, (std::vector<std::string>{"rt/battery_state", "rt/odom"}));
        EXPECT_EQ(written, (std::vector<std::string>{"rt/cmd_vel", "rt/diagnostics"}));
        // Published as ROS 2 publishes it, and never a topic of a node's.
        bool graph_writer = false;
        for (const Endpoint& e : watch.publications()) {
          if (e.topic != "ros_discovery_info") continue;
          graph_writer = true;
          EXPECT_EQ(e.type, "rmw_dds_common::msg::dds_::ParticipantEntitiesInfo_");
          EXPECT_TRUE(e.reliable);
        }
        EXPECT_TRUE(graph_writer);
        // The camera's reader joins the node while the stream runs, and leaves with it.
        co_await command(*s, "CAMERA_STREAM_START", 1, "fps", 5);
        // The graph's sample and DDS's discovery of the reader come in either order.
        const auto camera_in_graph = [&] {
          const auto info3 = graph_with(watch, 3);
          if (!info3) return false;
          for (const Endpoint& e : watch.subscriptions())
            if (e.guid == info3->nodes[0].readers.back() && e.topic == "rt/camera/image_raw/compressed") return true;
          return false;
        };
        EXPECT_TRUE(co_await eventually(camera_in_graph));
        co_await command(*s, "CAMERA_STREAM_STOP", 2);
        EXPECT_TRUE(co_await eventually([&] { return graph_with(watch, 2).has_value(); }));
        EXPECT_TRUE(
            logged("INFO ROS 2 node on DDS domain " + std::to_string(domain(6)) + ": node /robot1/arm_bridge, "));
      },
      60s);
}

TEST_F(Ros2Graph, HumbleReadsTwentyFourByteGids) {
  GraphWatch watch(domain(7), 24);
  start_gateway();
  start_bridge_on(7, {"ROS_DISTRO=humble"});
  run([&]() -> asio::awaitable<void> {
    CO_ASSERT_TRUE(co_await eventually([&] { return graph_with(watch, 2).has_value(); }));
    const auto info = *graph_with(watch, 2);
    const auto others = watch.others();
    CO_ASSERT_TRUE(others.size() == 1u);
    EXPECT_EQ(info.gid, dds::gid_of(others[0].guid, 24));
    EXPECT_EQ(info.nodes[0].node_namespace, "/");
    EXPECT_EQ(info.nodes[0].node_name, "halvane_bridge");
    EXPECT_EQ(info.nodes[0].writers.size(), 2u);  // velocity commands and diagnostics
  });
}

// ---- velocities and QoS -------------------------------------------------------------------

struct Stamped {
  double linear;
  std::int32_t sec;
  std::string frame_id;
};

TEST_F(Ros2Graph, StampedVelocitiesCarryTheTimeAndTheFrame) {
  const dds::Participant robot(domain(8), std::string(dds::loopback_config()));
  const Recorder<msg::TwistStamped, Stamped> cmd_vel(
      robot, "/cmd_vel", dds::qos::ros_default,
      [](const msg::TwistStamped& t) {
        return Stamped{t.twist.linear.x, t.header.stamp.sec, std::string(halvane_ros2_msgs::text(t.header.frame_id))};
      },
      1000);
  start_gateway();
  start_bridge_on(8, {"CMD_VEL_STAMPED=1", "CMD_VEL_FRAME_ID=base_footprint"});
  run([&]() -> asio::awaitable<void> {
    auto s = co_await streaming_session(patience);
    CO_ASSERT_TRUE(co_await eventually([&] { return cmd_vel.matched_writers() > 0; }));
    const auto before = std::chrono::system_clock::now();
    const json::object moved = co_await command(*s, "MOVE", "m", "speed", 0.2, "duration", 0.3);
    EXPECT_EQ(moved.at("status"), "completed");
    CO_ASSERT_TRUE(co_await eventually([&] {
      const auto last = cmd_vel.latest();
      return cmd_vel.samples().size() >= 2 && last && last->linear == 0.0;
    }));
    const auto seconds = [](std::chrono::system_clock::time_point t) {
      return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    };
    std::size_t moving = 0;
    for (const Stamped& v : cmd_vel.samples()) {
      EXPECT_EQ(v.frame_id, "base_footprint");
      EXPECT_GE(v.sec, seconds(before) - 1);
      EXPECT_LE(v.sec, seconds(std::chrono::system_clock::now()) + 1);
      moving += v.linear == 0.2 ? 1 : 0;
    }
    EXPECT_GE(moving, 1u);
    EXPECT_TRUE(logged("velocity commands /cmd_vel as TwistStamped in base_footprint"));
  });
}

TEST_F(Ros2Graph, QosSettingsTakeEffectAndAMismatchIsAWarningOncePerTopicAndPolicy) {
  GraphWatch watch(domain(9));
  // Reliable readers of /cmd_vel, which a best-effort writer does not serve; a volatile
  // odometry writer, which a transient-local reader does not take.
  const dds::Reader<msg::Twist> first(watch.participant(), "/cmd_vel", dds::qos::ros_default);
  dds::Writer<msg::Odometry> odometry(watch.participant(), "/odom", dds::qos::ros_default);
  start_gateway();
  start_bridge_on(9, {"CMD_VEL_QOS=best_effort,volatile,10", "ODOM_QOS=best_effort,transient_local,1",
                      "BATTERY_QOS=reliable,volatile,5"});
  const std::string cmd_vel_warning =
      "WARNING ROS 2 node: /cmd_vel: the robot's reader asks for RELIABILITY that this writer does not offer";
  const std::string odom_warning =
      "WARNING ROS 2 node: /odom: the robot's writer does not offer the DURABILITY this reader asks for";
  run(
      [&]() -> asio::awaitable<void> {
        CO_ASSERT_TRUE(co_await eventually([&] { return logged(cmd_vel_warning) && logged(odom_warning); }));
        // Another reader with the same demand: no second line.
        const dds::Reader<msg::Twist> second(watch.participant(), "/cmd_vel", dds::qos::ros_default);
        co_await sleep_for(not_found_after);
        std::size_t lines = 0;
        for (std::size_t at = bridge_log().find(cmd_vel_warning); at != std::string::npos;
             at = bridge_log().find(cmd_vel_warning, at + 1))
          ++lines;
        EXPECT_EQ(lines, 1u);
        EXPECT_EQ(first.matched_writers(), 0u);
        // The readers' QoS as DDS's discovery shows it.
        bool battery_reliable = false, odom_best_effort = false;
        for (const Endpoint& e : watch.subscriptions()) {
          if (e.topic == "rt/battery_state") battery_reliable = e.reliable;
          if (e.topic == "rt/odom") odom_best_effort = !e.reliable;
        }
        EXPECT_TRUE(battery_reliable);
        EXPECT_TRUE(odom_best_effort);
        EXPECT_TRUE(logged("velocity commands /cmd_vel (best_effort,volatile,10)"));
      },
      60s);
}

}  // namespace
}  // namespace halvane_test
