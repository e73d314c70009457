/*
 * Simulates a robot base as a Fast DDS node that ROS 2 peers can talk to. run() creates the idle
 * participants, then a Node with the working endpoints, and then loops on the calling thread,
 * writing odometry, battery state and, when asked for, camera images, each on its own schedule.
 * Velocity commands arrive on Fast DDS's threads and reach that loop through VelocityCommands,
 * which guards them with a mutex. Matches and commands go to the shared Report from those threads,
 * while run() reports from its own. A stop signal ends the loop, and destructors then delete the
 * participants.
 */
#include "robot.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <mutex>
#include <numbers>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fastdds/rtps/transport/UDPv4TransportDescriptor.h>
#include <fastdds/dds/domain/DomainParticipant.hpp>
#include <fastdds/dds/domain/DomainParticipantFactory.hpp>
#include <fastdds/dds/domain/qos/DomainParticipantQos.hpp>
#include <fastdds/dds/publisher/DataWriter.hpp>
#include <fastdds/dds/publisher/DataWriterListener.hpp>
#include <fastdds/dds/publisher/Publisher.hpp>
#include <fastdds/dds/publisher/qos/DataWriterQos.hpp>
#include <fastdds/dds/subscriber/DataReader.hpp>
#include <fastdds/dds/subscriber/DataReaderListener.hpp>
#include <fastdds/dds/subscriber/SampleInfo.hpp>
#include <fastdds/dds/subscriber/Subscriber.hpp>
#include <fastdds/dds/subscriber/qos/DataReaderQos.hpp>
#include <fastdds/dds/topic/Topic.hpp>
#include <fastdds/dds/topic/TypeSupport.hpp>

#include "geometry_msgs/msg/TwistPubSubTypes.h"
#include "nav_msgs/msg/OdometryPubSubTypes.h"
#include "sensor_msgs/msg/BatteryStatePubSubTypes.h"
#include "sensor_msgs/msg/CompressedImagePubSubTypes.h"

namespace halvane_fastdds_robot {

namespace {

namespace fdds = eprosima::fastdds::dds;
namespace ros = geometry_msgs::msg::dds_;
using Clock = std::chrono::steady_clock;
using Odometry = nav_msgs::msg::dds_::Odometry_;
using BatteryState = sensor_msgs::msg::dds_::BatteryState_;
using CompressedImage = sensor_msgs::msg::dds_::CompressedImage_;
using Twist = ros::Twist_;

constexpr auto odometry_period = std::chrono::milliseconds(20);
constexpr auto battery_period = std::chrono::seconds(1);

// Fast DDS's create calls report failure by returning null; this turns that into an exception, so
// that callers can use the result at once. Ownership does not change: the entity still belongs to
// whatever created it.
template <class T>
T* created(T* entity, const std::string& what) {
  if (entity == nullptr) throw std::runtime_error("Fast DDS refused " + what);
  return entity;
}

// Deletes the participant with everything it contains.
struct ParticipantDeleter {
  void operator()(fdds::DomainParticipant* participant) const noexcept {
    // The factory refuses to delete a participant that still has entities, so its endpoints,
    // topics, publisher and subscriber go first.
    participant->delete_contained_entities();
    fdds::DomainParticipantFactory::get_instance()->delete_participant(participant);
  }
};
using ParticipantPtr = std::unique_ptr<fdds::DomainParticipant, ParticipantDeleter>;

// As rmw_fastrtps sets up a node's participant: the security enclave in USER_DATA; for ROS 2's
// localhost-only mode, UDP on 127.0.0.1 as the only transport.
ParticipantPtr make_participant(const Options& o, const std::string& name) {
  fdds::DomainParticipantQos qos = fdds::PARTICIPANT_QOS_DEFAULT;
  qos.name(name);
  const std::string enclave = "enclave=/;";
  qos.user_data().data_vec({enclave.begin(), enclave.end()});
  if (o.localhost_only) {
    // Left on, the built-in transports would work beside the one added below, and traffic would
    // not be confined to loopback.
    qos.transport().use_builtin_transports = false;
    auto udp = std::make_shared<eprosima::fastdds::rtps::UDPv4TransportDescriptor>();
    udp->interfaceWhiteList.emplace_back("127.0.0.1");
    qos.transport().user_transports.push_back(udp);
  }
  return ParticipantPtr(created(fdds::DomainParticipantFactory::get_instance()->create_participant(o.domain_id, qos),
                                "a participant on DDS domain " + std::to_string(o.domain_id)));
}

// rmw_fastrtps registers its types without TypeObject or TypeInformation (Cyclone DDS 0.10
// drops a participant that sends TypeInformation).
template <class PubSubType>
void register_type(fdds::DomainParticipant& participant) {
  // TypeSupport is a shared pointer to the new type, so the type is freed if registration fails
  // and lives on in the participant if it succeeds.
  fdds::TypeSupport type(new PubSubType());
  type->auto_fill_type_object(false);
  type->auto_fill_type_information(false);
  if (type.register_type(&participant) != ReturnCode_t::RETCODE_OK) {
    throw std::runtime_error(std::string("Fast DDS refused the type ") + type.get_type_name());
  }
}

// ROS 2 puts "rt" before a topic's name on DDS, so "/odom" becomes "rt/odom"; ROS 2 peers match
// only that form. The type must already be registered with the participant under this exact name,
// or create_topic returns null and this throws.
fdds::Topic& topic(fdds::DomainParticipant& participant, const std::string& ros_name, const std::string& type) {
  const std::string name = "rt" + ros_name;
  return *created(participant.create_topic(name, type, fdds::TOPIC_QOS_DEFAULT), "the topic " + name);
}

// ROS 2's default profile as rmw_fastrtps writes it: reliable, keep last 10, volatile,
// published asynchronously (Fast DDS's own thread sends, fragments included), history
// reallocated as samples grow.
fdds::DataWriterQos writer_qos() {
  fdds::DataWriterQos qos = fdds::DATAWRITER_QOS_DEFAULT;
  qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
  qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
  qos.history().depth = 10;
  qos.publish_mode().kind = fdds::ASYNCHRONOUS_PUBLISH_MODE;
  qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  // With data sharing off, samples go through the participant's transports even to a reader on the
  // same host.
  qos.data_sharing().off();
  return qos;
}

// The reader's side of the same profile. A reliable reader matches only reliable writers, so a
// best-effort publisher of /cmd_vel would not be heard.
fdds::DataReaderQos reader_qos() {
  fdds::DataReaderQos qos = fdds::DATAREADER_QOS_DEFAULT;
  qos.reliability().kind = fdds::RELIABLE_RELIABILITY_QOS;
  qos.durability().kind = fdds::VOLATILE_DURABILITY_QOS;
  qos.history().kind = fdds::KEEP_LAST_HISTORY_QOS;
  qos.history().depth = 10;
  qos.endpoint().history_memory_policy = eprosima::fastrtps::rtps::PREALLOCATED_WITH_REALLOC_MEMORY_MODE;
  qos.data_sharing().off();
  return qos;
}

// Six significant digits at most, without trailing zeros: 0.3 gives "0.3" and 0.0 gives "0". The
// longest results, such as "-1.79769e+308", fit well within the buffer.
std::string number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Reports the readers a writer matches whenever that changes (on Fast DDS's threads).
class MatchedReaders : public fdds::DataWriterListener {
 public:
  MatchedReaders(std::string topic, Report& report) : topic_(std::move(topic)), report_(report) {}
  void on_publication_matched(fdds::DataWriter*, const fdds::PublicationMatchedStatus& status) override {
    // current_count is the number matched now, not a running total, so a reader that comes and
    // goes gives 1 and then 0.
    report_.line("readers " + topic_ + " " + std::to_string(status.current_count));
  }

 private:
  std::string topic_;
  Report& report_;
};

// /cmd_vel: reports its writers and every Twist, and keeps the newest for the drive.
class VelocityCommands : public fdds::DataReaderListener {
 public:
  explicit VelocityCommands(Report& report) : report_(report) {}

  void on_subscription_matched(fdds::DataReader*, const fdds::SubscriptionMatchedStatus& status) override {
    report_.line("writers /cmd_vel " + std::to_string(status.current_count));
  }
  void on_data_available(fdds::DataReader* reader) override {
    Twist twist;
    fdds::SampleInfo info;
    // One call may stand for several samples, so this takes until none is left. A sample without
    // valid data only tells of a change in the instance's state, such as its writer leaving, and
    // must not overwrite the velocity.
    while (reader->take_next_sample(&twist, &info) == ReturnCode_t::RETCODE_OK) {
      if (!info.valid_data) continue;
      report_.line("cmd_vel " + number(twist.linear().x()) + " " + number(twist.angular().z()));
      // Taken after the report, so the drive never waits for a line to be written. Both values
      // change under one lock, so velocity() cannot return the linear part of one command with the
      // angular part of another.
      const std::lock_guard lock(mutex_);
      linear_ = twist.linear().x();
      angular_ = twist.angular().z();
    }
  }
  // Called from run()'s thread while the listener may be storing. It gives zeros until the first
  // command; after that, the newest command holds until another replaces it.
  std::pair<double, double> velocity() const {
    const std::lock_guard lock(mutex_);
    return {linear_, angular_};
  }

 private:
  Report& report_;
  mutable std::mutex mutex_;
  double linear_ = 0.0, angular_ = 0.0;
};

// Stamps use wall-clock time, which other processes can compare, whereas the loop's schedule uses
// the steady Clock, which a change of the system time does not move.
builtin_interfaces::msg::dds_::Time_ now_stamp() {
  timespec now{};
  clock_gettime(CLOCK_REALTIME, &now);
  builtin_interfaces::msg::dds_::Time_ stamp;
  stamp.sec(static_cast<std::int32_t>(now.tv_sec));
  stamp.nanosec(static_cast<std::uint32_t>(now.tv_nsec));
  return stamp;
}

// A base that follows /cmd_vel at once.
struct Drive {
  double x = 0.0, y = 0.0, yaw = 0.0;
  // One Euler step: position moves along the yaw held before the step, and only then does the yaw
  // turn. At 0.3 m/s straight ahead, a step of 0.02 s adds 0.006 m to x.
  void advance(double linear, double angular, double seconds) {
    x += linear * std::cos(yaw) * seconds;
    y += linear * std::sin(yaw) * seconds;
    // remainder keeps the yaw within -pi to pi however long the base turns: 3.14 + 0.02 = 3.16
    // becomes about -3.123.
    yaw = std::remainder(yaw + angular * seconds, 2.0 * std::numbers::pi);
  }
};

Odometry odometry_of(const Drive& drive, double linear, double angular) {
  Odometry o;
  o.header().stamp(now_stamp());
  o.header().frame_id("odom");
  o.child_frame_id("base_link");
  o.pose().pose().position().x(drive.x);
  o.pose().pose().position().y(drive.y);
  // The base turns about z alone, so the quaternion needs only z and w: a yaw of pi/2 gives about
  // 0.707 for both.
  o.pose().pose().orientation().z(std::sin(drive.yaw / 2.0));
  o.pose().pose().orientation().w(std::cos(drive.yaw / 2.0));
  o.twist().twist().linear().x(linear);
  o.twist().twist().angular().z(angular);
  return o;
}

BatteryState battery() {
  // NaN is how BatteryState marks a value that is not measured; zero would read as a real
  // measurement.
  constexpr float unmeasured = std::numeric_limits<float>::quiet_NaN();
  BatteryState b;
  b.header().stamp(now_stamp());
  b.voltage(12.2f);
  b.temperature(unmeasured);
  b.current(-1.5f);
  b.charge(unmeasured);
  b.capacity(unmeasured);
  b.design_capacity(unmeasured);
  // A fraction from 0 to 1, not percent: 0.87 is 87 %.
  b.percentage(0.87f);
  b.power_supply_status(sensor_msgs::msg::dds_::BatteryState_Constants::POWER_SUPPLY_STATUS_DISCHARGING);
  b.power_supply_health(sensor_msgs::msg::dds_::BatteryState_Constants::POWER_SUPPLY_HEALTH_GOOD);
  b.power_supply_technology(sensor_msgs::msg::dds_::BatteryState_Constants::POWER_SUPPLY_TECHNOLOGY_LION);
  b.present(true);
  return b;
}

// Images of `bytes` bytes, each with its number in the first four.
class Camera {
 public:
  explicit Camera(std::size_t bytes) {
    image_.format("jpeg");
    image_.data().resize(bytes);
    // A fixed pattern that wraps at 256: byte 9 is 279 - 256 = 23. Only the format says "jpeg";
    // the bytes do not form a decodable picture.
    for (std::size_t i = 0; i < bytes; ++i) image_.data()[i] = static_cast<std::uint8_t>(i * 31);
  }
  // Reuses one buffer, so the returned reference shows the next image after the next call. The
  // number is written lowest byte first: image 258 starts with 2, 1, 0, 0. An image shorter than
  // four bytes holds only the low part of its number.
  const CompressedImage& next() {
    image_.header().stamp(now_stamp());
    for (std::size_t i = 0; i < 4 && i < image_.data().size(); ++i)
      image_.data()[i] = static_cast<std::uint8_t>(count_ >> (8 * i));
    ++count_;
    return image_;
  }

 private:
  CompressedImage image_;
  std::uint32_t count_ = 0;
};

// The robot's own participant, its writers and its reader.
class Node {
 public:
  // Types are registered before the topics that name them. If a step throws, the members already
  // built are destroyed in reverse order, so the participant goes before the listeners.
  Node(const Options& o, Report& report)
      : odom_readers_("/odom", report),
        battery_readers_("/battery_state", report),
        camera_readers_("/camera/image_raw/compressed", report),
        commands_(report),
        participant_(make_participant(o, "halvane_fastdds_robot")) {
    register_type<nav_msgs::msg::dds_::Odometry_PubSubType>(*participant_);
    register_type<sensor_msgs::msg::dds_::BatteryState_PubSubType>(*participant_);
    register_type<ros::Twist_PubSubType>(*participant_);
    fdds::Publisher& publisher = *created(participant_->create_publisher(fdds::PUBLISHER_QOS_DEFAULT), "a publisher");
    fdds::Subscriber& subscriber =
        *created(participant_->create_subscriber(fdds::SUBSCRIBER_QOS_DEFAULT), "a subscriber");
    odom_ = writer(publisher, "/odom", "nav_msgs::msg::dds_::Odometry_", odom_readers_);
    battery_ = writer(publisher, "/battery_state", "sensor_msgs::msg::dds_::BatteryState_", battery_readers_);
    // Without a camera its topic is not created at all, and camera_ stays null, which is what
    // has_camera() tests.
    if (o.camera_bytes > 0) {
      register_type<sensor_msgs::msg::dds_::CompressedImage_PubSubType>(*participant_);
      camera_ = writer(publisher, "/camera/image_raw/compressed", "sensor_msgs::msg::dds_::CompressedImage_",
                       camera_readers_);
    }
    // Created last; its callbacks may start at once, on another thread, and commands_ is already
    // built by then.
    created(subscriber.create_datareader(&topic(*participant_, "/cmd_vel", "geometry_msgs::msg::dds_::Twist_"),
                                         reader_qos(), &commands_),
            "a reader on /cmd_vel");
  }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void write_odometry(const Odometry& o) { write(odom_, &o); }
  void write_battery(const BatteryState& b) { write(battery_, &b); }
  // Call only when has_camera() is true.
  void write_image(const CompressedImage& image) { write(camera_, &image); }
  bool has_camera() const noexcept { return camera_ != nullptr; }
  std::pair<double, double> velocity() const { return commands_.velocity(); }

 private:
  fdds::DataWriter* writer(fdds::Publisher& publisher, const std::string& ros_name, const std::string& type,
                           MatchedReaders& listener) {
    return created(publisher.create_datawriter(&topic(*participant_, ros_name, type), writer_qos(), &listener),
                   "a writer on " + ros_name);
  }
  // A full history of a reliable writer can refuse a sample for a while (a reader that
  // does not keep up): that sample is skipped, as a ROS 2 publisher's would be.
  // Fast DDS takes the sample as void* but only reads it.
  static void write(fdds::DataWriter* writer, const void* sample) { writer->write(const_cast<void*>(sample)); }

  // The listeners outlive the participant, whose endpoints call them until deleted.
  MatchedReaders odom_readers_, battery_readers_, camera_readers_;
  VelocityCommands commands_;
  ParticipantPtr participant_;
  fdds::DataWriter* odom_ = nullptr;
  fdds::DataWriter* battery_ = nullptr;
  fdds::DataWriter* camera_ = nullptr;
};

// Waits for a stop signal until `deadline`; true when one came.
bool stop_signal_before(const sigset_t& stop_signals, Clock::time_point deadline) {
  // A deadline already past gives zero, not a negative timeout, which sigtimedwait would reject;
  // with zero it still checks for a pending signal.
  const auto left = std::max(deadline - Clock::now(), Clock::duration::zero());
  // timespec wants whole seconds and a remainder below one second: 1.5 s becomes 1 s and
  // 500,000,000 ns.
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  timespec timeout{static_cast<time_t>(seconds.count()),
                   static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds).count())};
  for (;;) {
    // Takes a pending signal off the queue without running a handler. The signals must be blocked,
    // or their normal action could come first.
    if (sigtimedwait(&stop_signals, nullptr, &timeout) >= 0) return true;
    if (errno != EINTR) return false;
  }
}

}  // namespace

void run(const Options& o, Report& report, const sigset_t& stop_signals) {
  // Declared before the node, so they join the domain before its participant does and are deleted
  // after it.
  std::vector<ParticipantPtr> idle;
  for (int i = 0; i < o.idle_participants; ++i)
    idle.push_back(make_participant(o, "halvane_idle_" + std::to_string(i)));
  Node node(o, report);
  // Reported only once every participant and endpoint exists, so whoever reads the line can take
  // the robot as fully up.
  report.line("running on DDS domain " + std::to_string(o.domain_id) + " beside " +
              std::to_string(o.idle_participants) + " idle participants");
  std::optional<Camera> camera;
  if (node.has_camera()) camera.emplace(o.camera_bytes);
  // 2.5 images a second give 0.4 s between images. The rate must be above zero, even when there is
  // no camera.
  const auto camera_period =
      std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / o.camera_fps));

  Drive drive;
  // All are due at once, so the first pass writes one of each.
  auto next_odometry = Clock::now(), next_battery = next_odometry, next_image = next_odometry;
  for (;;) {
    const auto next =
        camera ? std::min({next_odometry, next_battery, next_image}) : std::min(next_odometry, next_battery);
    if (stop_signal_before(stop_signals, next)) break;
    const auto now = Clock::now();
    if (now >= next_odometry) {
      const auto [linear, angular] = node.velocity();
      // Integrates the nominal 20 ms, not the time really elapsed, so each odometry sample stands
      // for one equal step.
      drive.advance(linear, angular, std::chrono::duration<double>(odometry_period).count());
      node.write_odometry(odometry_of(drive, linear, angular));
      // Counts from the last due time, not from now, so small delays do not add up. After a long
      // delay the deadline lies in the past, the wait returns at once, and missed steps are made
      // up one per pass.
      next_odometry += odometry_period;
    }
    if (now >= next_battery) {
      node.write_battery(battery());
      next_battery += battery_period;
    }
    if (camera && now >= next_image) {
      node.write_image(camera->next());
      next_image += camera_period;
    }
  }
}

}  // namespace halvane_fastdds_robot
