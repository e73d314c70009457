#include "halvane_ros2_bridge/robot/ros2_node.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "halvane_ros2_bridge/robot/shared_state.hpp"
#include "halvane_ros2_msgs/dds/discovery.hpp"
#include "halvane_ros2_msgs/dds/endpoints.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/dds/qos.hpp"
#include "halvane_ros2_msgs/dds/wait_set.hpp"
#include "robot/camera_feed.hpp"
#include "robot/cyclone_log.hpp"
#include "robot/dds_cmd_vel.hpp"
#include "robot/deferred_warning.hpp"
#include "robot/diagnostics.hpp"
#include "robot/graph_info.hpp"
#include "robot/qos_mismatch.hpp"
#include "robot/robot_status.hpp"
#include "robot/ros2_messages.hpp"
#include "robot/ros2_module.hpp"

namespace halvane_ros2_bridge::ros2_node {

namespace {

namespace dds = halvane_ros2_msgs::dds;
namespace msg = halvane_ros2_msgs::msg;
using Clock = std::chrono::steady_clock;

// How often the spin thread looks at the camera switches and the odometry's age.
constexpr auto poll_period = std::chrono::milliseconds(100);

// Sleeps until `deadline`; returns early when a stop is requested.
void sleep_until(std::stop_token stop, Clock::time_point deadline) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock lock(mutex);
  wake.wait_until(lock, stop, deadline, [] { return false; });
}

// Takes the node's entries out of the cache, once its readers have gone.
void forget_robot(SharedState& cfg) {
  for (const char* key : {cache_key::robot_status, cache_key::odometry_time, cache_key::battery}) {
    cfg.set_cache(key, boost::json::value());
  }
  cfg.set_cache(cache_key::camera_frame, ImageBytes());
}

// Says when odometry starts to come and when it stops: an operator sees the robot come and go.
class OdometryWatch {
 public:
  OdometryWatch(SharedState& cfg, std::string topic) : cfg_(cfg), topic_(std::move(topic)) {}

  void check() {
    const auto time = cfg_.get_cache(cache_key::odometry_time);
    const boost::json::value* ms = time ? time->json() : nullptr;
    if (ms == nullptr || !ms->is_int64()) return;
    const bool fresh = robot::steady_clock_ms() - ms->get_int64() <= robot::odometry_stale_after.count();
    if (fresh == fresh_) return;
    fresh_ = fresh;
    if (fresh) cfg_.log.info("ROS 2 node: odometry arriving on " + topic_);
    else cfg_.log.warning("ROS 2 node: no odometry on " + topic_ + " for 2 s; the status is marked stale");
  }

 private:
  SharedState& cfg_;
  std::string topic_;
  bool fresh_ = false;
};

// ROS 2's discovery conventions as the settings give them.
dds::ResolvedDiscovery discovery_of(const NodeOptions& o) {
  return dds::resolve_discovery(o.localhost_only, dds::parse_discovery_range(o.discovery_range), o.static_peers);
}

// ROS 2's participants say which enclave (security context) they belong to; the tools read it.
constexpr std::string_view enclave_user_data = "enclave=/;";

robot::CmdVelOptions cmd_vel_options(const NodeOptions& o, robot::QosMismatch& mismatch) {
  robot::CmdVelOptions cmd_vel;
  cmd_vel.stamped = o.cmd_vel_stamped;
  cmd_vel.frame_id = o.cmd_vel_frame_id;
  cmd_vel.qos = dds::parse_qos(o.cmd_vel_qos);
  cmd_vel.on_incompatible = mismatch.handler();
  return cmd_vel;
}

// The QoS mismatches of the node's topics, kept apart from the endpoints so that they outlive them.
struct Mismatches {
  explicit Mismatches(const NodeOptions& o)
      : odometry(o.odom_topic, robot::QosMismatch::Side::reader),
        battery(o.battery_topic, robot::QosMismatch::Side::reader),
        camera(o.camera_raw_topic.empty() ? o.camera_topic : o.camera_raw_topic, robot::QosMismatch::Side::reader),
        cmd_vel(o.cmd_vel_topic, robot::QosMismatch::Side::writer) {}
  void report(Logger& log) {
    for (robot::QosMismatch* m : {&odometry, &battery, &camera, &cmd_vel}) m->report(log);
  }
  robot::QosMismatch odometry, battery, camera, cmd_vel;
};

class Node {
 public:
  Node(const NodeOptions& options, SharedState& cfg, robot::CycloneLog& cyclone_log)
      : cfg_(cfg),
        cyclone_log_(cyclone_log),
        battery_topic_(options.battery_topic),
        mismatches_(options),
        participant_(options.domain_id,
                     dds::with_max_sample_size(dds::config_from_environment(discovery_of(options).discovery),
                                               options.max_camera_bytes),
                     enclave_user_data),
        odometry_(
            participant_, options.odom_topic, dds::parse_qos(options.odom_qos),
            [&cfg](const msg::Odometry& odometry) { keep_odometry(cfg, odometry); }, mismatches_.odometry.handler()),
        battery_(
            participant_, options.battery_topic, dds::parse_qos(options.battery_qos),
            [this](const msg::BatteryState& battery) { keep_battery(battery); }, mismatches_.battery.handler()),
        wait_set_(participant_),
        camera_(participant_, wait_set_, options.camera_topic, options.camera_raw_topic, cfg,
                dds::parse_qos(options.camera_qos), mismatches_.camera.handler()),
        cmd_vel_(std::make_shared<robot::DdsCmdVel>(participant_, options.cmd_vel_topic,
                                                    cmd_vel_options(options, mismatches_.cmd_vel))),
        diagnostics_(participant_),
        graph_(participant_, options.gid_size, options.node_namespace, options.node_name,
               {odometry_.handle(), battery_.handle()}, {cmd_vel_->writer_handle(), diagnostics_.writer_handle()}),
        odometry_watch_(cfg, options.odom_topic),
        options_(options),
        qos_texts_{dds::to_text(dds::parse_qos(options.odom_qos)), dds::to_text(dds::parse_qos(options.battery_qos)),
                   dds::to_text(dds::parse_qos(options.camera_qos)),
                   dds::to_text(dds::parse_qos(options.cmd_vel_qos))} {}

  // Before anything else goes: no new command can take the publisher, and the robot stops.
  ~Node() {
    if (cfg_.participant.load() == participant_.handle()) cfg_.participant.store(0);
    cfg_.cmd_vel.withdraw(cmd_vel_.get());
    cmd_vel_->close();
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  std::shared_ptr<robot::DdsCmdVel> cmd_vel() const { return cmd_vel_; }
  std::int32_t participant() const noexcept { return participant_.handle(); }
  void wake() { wait_set_.trigger(); }

  void spin(std::stop_token stop) {
    while (!stop.stop_requested()) {
      camera_.follow_switches();
      graph_.follow_camera(camera_.reader_handle(), cfg_.log);
      camera_.report_problems();
      mismatches_.report(cfg_.log);
      cyclone_log_.report_left_out();
      battery_problem_.log_if_raised(cfg_.log);
      odometry_watch_.check();
      const auto now = Clock::now();
      if (diagnostics_.due(now)) publish_diagnostics(now);
      if (camera_.next_encode() > now) {
        sleep_until(stop, std::min(now + poll_period, camera_.next_encode()));
      } else if (wait_set_.wait_for(poll_period) && !stop.stop_requested()) {
        camera_.encode_newest();
      }
    }
  }

 private:
  // What the node sees of the robot now; the camera's rate since the last call.
  robot::RobotLinkFacts robot_link(Clock::time_point now) {
    robot::RobotLinkFacts facts;
    facts.odometry_topic = options_.odom_topic;
    const auto time = cfg_.get_cache(cache_key::odometry_time);
    if (const boost::json::value* ms = time ? time->json() : nullptr; ms != nullptr && ms->is_int64())
      facts.odometry_age = std::chrono::milliseconds(robot::steady_clock_ms() - ms->get_int64());
    const std::uint64_t frames = camera_.frames();
    const std::chrono::duration<double> elapsed = now - last_facts_;
    facts.camera_subscribed = camera_.subscribed();
    if (last_facts_ != Clock::time_point{} && elapsed.count() > 0)
      facts.camera_fps = static_cast<double>(frames - last_frames_) / elapsed.count();
    last_frames_ = frames;
    last_facts_ = now;
    const std::string camera = options_.camera_raw_topic.empty() ? options_.camera_topic : options_.camera_raw_topic;
    facts.topics = {{options_.odom_topic, "writers", odometry_.matched_writers()},
                    {options_.battery_topic, "writers", battery_.matched_writers()},
                    {camera, "writers", camera_.matched_writers()},
                    {options_.cmd_vel_topic, "readers", cmd_vel_->matched_readers()}};
    return facts;
  }

  // Once a second: the Gateway connection as the event loop last described it, and the
  // robot link. A write DDS refuses is said once and tried again at the next second.
  void publish_diagnostics(Clock::time_point now) {
    try {
      const GatewayHealth gateway = cfg_.health.gateway();
      const robot::RobotLinkFacts link = robot_link(now);
      match_log_.follow(cfg_.log, link.topics, qos_texts_);
      diagnostics_.publish({robot::gateway_diagnostic(gateway, gateway.device_id),
                            robot::robot_link_diagnostic(link, gateway.device_id)},
                           now);
    } catch (const std::exception& e) {
      if (!diagnostics_failed_) cfg_.log.warning(std::string("ROS 2 node: /diagnostics not published: ") + e.what());
      diagnostics_failed_ = true;
    }
  }

  // On Cyclone's receive threads: build the value, swap it in, never throw.
  static void keep_odometry(SharedState& cfg, const msg::Odometry& odometry) noexcept {
    try {
      boost::json::value status = robot::motion_status_of(odometry);
      cfg.set_cache(cache_key::odometry_time, boost::json::value(robot::steady_clock_ms()));
      cfg.set_cache(cache_key::robot_status, std::move(status));
    } catch (const std::exception&) {
      // Out of memory: this sample is lost; the next comes within a few tens of milliseconds.
    }
  }
  void keep_battery(const msg::BatteryState& battery) noexcept {
    try {
      if (robot::battery_out_of_range(battery)) {
        char fraction[32];
        std::snprintf(fraction, sizeof fraction, "%g", static_cast<double>(battery.percentage));
        battery_problem_.raise("ROS 2 node: battery percentage " + std::string(fraction) + " on " + battery_topic_ +
                               " is not within 0-1; the status leaves it out");
      }
      cfg_.set_cache(cache_key::battery, robot::battery_of(battery));
    } catch (const std::exception&) {
      // As above.
    }
  }

  SharedState& cfg_;
  robot::CycloneLog& cyclone_log_;
  const std::string battery_topic_;
  robot::DeferredWarning battery_problem_;  // once for the node: a robot that sends it sends it always
  Mismatches mismatches_;                   // outlives the endpoints that raise them
  dds::Participant participant_;            // goes last, with everything of DDS
  dds::Reader<msg::Odometry> odometry_;
  dds::Reader<msg::BatteryState> battery_;
  dds::WaitSet wait_set_;
  robot::CameraFeed camera_;
  std::shared_ptr<robot::DdsCmdVel> cmd_vel_;
  robot::DiagnosticsPublisher diagnostics_;
  robot::GraphInfo graph_;
  OdometryWatch odometry_watch_;
  const NodeOptions options_;
  const std::vector<std::string> qos_texts_;  // of odometry, battery, camera, velocity commands, for the log
  robot::MatchLog match_log_;
  std::uint64_t last_frames_ = 0;
  Clock::time_point last_facts_{};
  bool diagnostics_failed_ = false;
};

// " (reliable,volatile,10)" for a QoS other than the topic's default.
std::string unless_default(const std::string& qos, const dds::Qos& default_qos) {
  const dds::Qos parsed = dds::parse_qos(qos);
  return parsed == default_qos ? std::string() : " (" + dds::to_text(parsed) + ")";
}

std::string describe_discovery(const NodeOptions& o) {
  const char* uri = std::getenv("CYCLONEDDS_URI");
  if (uri != nullptr && *uri != '\0') return "discovery as CYCLONEDDS_URI configures it";
  const dds::Discovery discovery = discovery_of(o).discovery;
  std::string text = "discovery " + dds::describe(discovery);
  switch (discovery.range) {
    case dds::DiscoveryRange::localhost:
      if (discovery.static_peers.empty())
        text += ": this host only (ROS_AUTOMATIC_DISCOVERY_RANGE=SUBNET or ROS_STATIC_PEERS reach others)";
      break;
    case dds::DiscoveryRange::off:
      text += ": this process only";
      break;
    case dds::DiscoveryRange::system_default:
      text += ": Cyclone DDS's defaults";
      break;
    case dds::DiscoveryRange::subnet:
      break;
  }
  return text;
}

std::string describe(const NodeOptions& o) {
  const auto sensor = dds::qos::sensor_subscription;
  std::string camera = o.camera_raw_topic.empty() ? o.camera_topic : o.camera_raw_topic + " (raw)";
  std::string node = o.node_namespace == "/" ? "/" + o.node_name : o.node_namespace + "/" + o.node_name;
  std::string velocity = o.cmd_vel_topic + unless_default(o.cmd_vel_qos, dds::qos::ros_default);
  if (o.cmd_vel_stamped) velocity += " as TwistStamped in " + o.cmd_vel_frame_id;
  return "ROS 2 node on DDS domain " + std::to_string(o.domain_id) + ": node " + node + ", odometry " + o.odom_topic +
         unless_default(o.odom_qos, sensor) + ", battery " + o.battery_topic + unless_default(o.battery_qos, sensor) +
         ", camera " + camera + unless_default(o.camera_qos, sensor) + ", velocity commands " + velocity + "; " +
         describe_discovery(o);
}

// A participant that cannot be made now may be made later (a domain whose participant
// indices are all taken until a process ends, an interface not up yet): tried again every
// retry_period, each reason logged once. Null when a stop comes first.
constexpr auto retry_period = std::chrono::seconds(5);

std::unique_ptr<Node> start_node(std::stop_token stop, const NodeOptions& options, SharedState& cfg,
                                 robot::CycloneLog& cyclone_log) {
  std::set<std::string> reported;
  for (int attempt = 1; !stop.stop_requested(); ++attempt) {
    try {
      auto node = std::make_unique<Node>(options, cfg, cyclone_log);
      if (attempt > 1) cfg.log.info("ROS 2 node started after " + std::to_string(attempt) + " attempts");
      cfg.health.set_node_problem({});
      return node;
    } catch (const std::exception& e) {
      cfg.health.set_node_problem(e.what());
      if (reported.insert(e.what()).second) {
        cfg.log.error(std::string("ROS 2 node not started: ") + e.what() +
                      "; the status stays simulated, trying again every 5 s");
      }
    }
    sleep_until(stop, Clock::now() + retry_period);
  }
  return nullptr;
}

void spin(std::stop_token stop, const NodeOptions& options, SharedState& cfg) {
  // Before the first participant, so that what Cyclone says of its configuration is in the log.
  robot::CycloneLog& cyclone_log = robot::route_cyclone_log(cfg.logger());
  std::unique_ptr<Node> node = start_node(stop, options, cfg, cyclone_log);
  if (!node) return;
  // A node that comes after its bridge has stopped waiting for it (see SpinThread) publishes
  // nothing: the process may run another bridge by now.
  if (!stop.stop_requested()) {
    cfg.log.info(describe(options));
    if (std::getenv("CYCLONEDDS_URI") == nullptr || *std::getenv("CYCLONEDDS_URI") == '\0') {
      for (const std::string& note : discovery_of(options).notes) cfg.log.warning("ROS 2 node: " + note);
    }
    cfg.participant_domain.store(options.domain_id);
    cfg.participant.store(node->participant());
    cfg.cmd_vel.store(node->cmd_vel());
  }
  try {
    const std::stop_callback wake(stop, [&node] { node->wake(); });
    node->spin(stop);
  } catch (const std::exception& e) {
    // The thread's outermost frame: nothing above it could handle the failure.
    cfg.log.error(std::string("ROS 2 node stopped: ") + e.what());
  }
  node.reset();  // the participant, its threads and sockets go
  forget_robot(cfg);
}

constexpr Ros2Module module{HALVANE_ROS2_MODULE_BUILD, &spin};

}  // namespace

}  // namespace halvane_ros2_bridge::ros2_node

extern "C" const void* halvane_bridge_ros2_module() { return &halvane_ros2_bridge::ros2_node::module; }
