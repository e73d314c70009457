#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>
#include <type_traits>
#include <utility>

#include "halvane_ros2_msgs/dds/entity.hpp"
#include "halvane_ros2_msgs/dds/participant.hpp"
#include "halvane_ros2_msgs/dds/qos.hpp"
#include "halvane_ros2_msgs/messages.hpp"

namespace halvane_ros2_msgs::dds {

// Told, on one of Cyclone's threads, that a peer's endpoint on the same topic does not match
// this one's QoS: its policy id (DDS_RELIABILITY_QOS_POLICY_ID, ...), the last of those that
// did not match. For a reader, a writer that does not offer what it asks for; for a writer, a
// reader that asks for what it does not offer. Must be quick, must not block or throw.
using IncompatibleQos = std::function<void(std::uint32_t policy_id)>;

// A policy id's name as DDS writes it ("RELIABILITY", "DURABILITY", ...).
std::string_view qos_policy_name(std::uint32_t policy_id) noexcept;

// A DDS topic under its own name, not a ROS 2 topic's (ROS 2's graph: "ros_discovery_info").
struct DdsTopic {
  std::string_view name;
};

namespace detail {

// The type-free halves of Reader and Writer: the Cyclone calls live in endpoints.cpp.
class ReaderCore {
 public:
  using Visit = void (*)(const void* sample, void* context);

  // `on_sample`, when given, runs on one of Cyclone's receive threads for each sample.
  ReaderCore(const Participant& participant, const dds_topic_descriptor_t& type, std::string_view ros_topic, Qos qos,
             std::function<void(const void*)> on_sample, IncompatibleQos on_incompatible = {});
  ReaderCore(const Participant& participant, const dds_topic_descriptor_t& type, DdsTopic topic, Qos qos,
             std::function<void(const void*)> on_sample);
  ~ReaderCore();
  ReaderCore(const ReaderCore&) = delete;
  ReaderCore& operator=(const ReaderCore&) = delete;

  std::size_t take_each(Visit visit, void* context);
  std::size_t matched_writers() const;
  std::int32_t handle() const noexcept { return reader_.get(); }

 private:
  struct Listener;
  std::unique_ptr<Listener> listener_;  // outlives the reader: Cyclone calls into it until then
  Entity topic_;
  Entity reader_;
};

class WriterCore {
 public:
  WriterCore(const Participant& participant, const dds_topic_descriptor_t& type, std::string_view ros_topic, Qos qos,
             IncompatibleQos on_incompatible = {});
  WriterCore(const Participant& participant, const dds_topic_descriptor_t& type, DdsTopic topic, Qos qos);
  ~WriterCore();
  WriterCore(const WriterCore&) = delete;
  WriterCore& operator=(const WriterCore&) = delete;

  void write(const void* sample, std::string_view what);
  std::size_t matched_readers() const;
  std::int32_t handle() const noexcept { return writer_.get(); }

 private:
  struct Listener;
  std::unique_ptr<Listener> listener_;  // outlives the writer, as the reader's
  Entity topic_;
  Entity writer_;
};

}  // namespace detail

// A subscription to a ROS 2 topic of message type T (msg::Odometry, ...).
//   polled:    Reader<msg::Twist> r(participant, "/cmd_vel", qos::ros_default);  r.take(f);
//   delivered: Reader<msg::Odometry> r(participant, "/odom", qos::sensor_subscription,
//                                      [](const msg::Odometry& m) { ... });
// A delivered sample is handed over on the thread that received it: one of Cyclone's
// receive threads, which carry all of the domain's traffic (for a writer in this process,
// the writer's own thread, inside write()). So the handler must be quick, must not block,
// and must not throw (that ends the process). The sample and its buffers are Cyclone's:
// copy what is kept.
template <class T>
class Reader {
 public:
  using Handler = std::function<void(const T&)>;

  Reader(const Participant& participant, std::string_view ros_topic, Qos qos)
      : core_(participant, MessageType<T>::descriptor(), ros_topic, qos, {}) {}
  Reader(const Participant& participant, std::string_view ros_topic, Qos qos, Handler on_sample,
         IncompatibleQos on_incompatible = {})
      : core_(
            participant, MessageType<T>::descriptor(), ros_topic, qos,
            [handler = std::move(on_sample)](const void* sample) { handler(*static_cast<const T*>(sample)); },
            std::move(on_incompatible)) {}
  // Polled, told of writers whose QoS does not match.
  Reader(const Participant& participant, std::string_view ros_topic, Qos qos, IncompatibleQos on_incompatible)
      : core_(participant, MessageType<T>::descriptor(), ros_topic, qos, {}, std::move(on_incompatible)) {}

  // Hands every waiting sample to `on_sample(const T&)` on this thread, oldest first, and
  // returns how many. An exception from `on_sample` propagates; the samples are released.
  template <class F>
  std::size_t take(F&& on_sample) {
    using Callable = std::remove_reference_t<F>;
    return core_.take_each(
        [](const void* sample, void* context) { (*static_cast<Callable*>(context))(*static_cast<const T*>(sample)); },
        &on_sample);
  }

  // Writers of the topic this reader currently matches (in any process).
  std::size_t matched_writers() const { return core_.matched_writers(); }
  std::int32_t handle() const noexcept { return core_.handle(); }

 private:
  detail::ReaderCore core_;
};

// A publication on a ROS 2 topic of message type T. write() may be called from any thread.
template <class T>
class Writer {
 public:
  Writer(const Participant& participant, std::string_view ros_topic, Qos qos, IncompatibleQos on_incompatible = {})
      : core_(participant, MessageType<T>::descriptor(), ros_topic, qos, std::move(on_incompatible)) {}

  // Throws Error when Cyclone refuses the sample.
  void write(const T& sample) { core_.write(&sample, MessageType<T>::ros_name); }

  // Readers of the topic this writer currently matches (in any process).
  std::size_t matched_readers() const { return core_.matched_readers(); }
  std::int32_t handle() const noexcept { return core_.handle(); }

 private:
  detail::WriterCore core_;
};

}  // namespace halvane_ros2_msgs::dds
