/*
 * Wraps Cyclone's C readers and writers as C++ objects that work on untyped samples. A constructor
 * makes the topic, then the listener if a callback was given, then the reader or writer, whose
 * callbacks may start at once on a Cyclone thread. Samples reach a reader's user through
 * take_from(), either from the data listener or from take_each(), and each batch is a loan that
 * goes back to Cyclone after its visit. Destructors delete the DDS entity before the listener it
 * points to, and an atomic counter in each listener orders the two threads' accesses.
 */
#include "halvane_ros2_msgs/dds/endpoints.hpp"

#include <dds/dds.h>

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "halvane_ros2_msgs/dds/topic_name.hpp"

namespace halvane_ros2_msgs::dds::detail {

namespace {

// Cyclone's QoS object for `qos`, deleted on scope exit.
class QosObject {
 public:
  // Cyclone copies the settings when it creates an entity, so this object need only live until
  // then. The 100 ms bounds how long a write may block on a reliable writer that cannot accept
  // more samples yet.
  explicit QosObject(Qos qos) : qos_(dds_create_qos()) {
    const bool reliable = qos.reliability == Reliability::reliable;
    dds_qset_reliability(qos_, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, DDS_MSECS(100));
    // The depth has no meaning with keep-all, hence the 0. Testing for keep_all first keeps that
    // marker from being passed on as a real depth.
    if (qos.depth == keep_all) dds_qset_history(qos_, DDS_HISTORY_KEEP_ALL, 0);
    else dds_qset_history(qos_, DDS_HISTORY_KEEP_LAST, qos.depth);
    const bool transient_local = qos.durability == Durability::transient_local;
    dds_qset_durability(qos_, transient_local ? DDS_DURABILITY_TRANSIENT_LOCAL : DDS_DURABILITY_VOLATILE);
  }
  ~QosObject() { dds_delete_qos(qos_); }
  QosObject(const QosObject&) = delete;
  QosObject& operator=(const QosObject&) = delete;
  const dds_qos_t* get() const noexcept { return qos_; }

 private:
  dds_qos_t* qos_;
};

// Uses the name as it stands; make_topic() first translates a ROS name with dds_topic_name().
Entity make_dds_topic(const Participant& participant, const dds_topic_descriptor_t& type, const std::string& name) {
  return Entity(checked(dds_create_topic(participant.handle(), &type, name.c_str(), nullptr, nullptr),
                        "DDS topic " + name + " (" + type.m_typename + ")"));
}

Entity make_topic(const Participant& participant, const dds_topic_descriptor_t& type, std::string_view ros_topic) {
  return make_dds_topic(participant, type, dds_topic_name(ros_topic));
}

// Cyclone's listener object, deleted on scope exit (an entity keeps a copy of it).
class ListenerObject {
 public:
  explicit ListenerObject(void* arg) : listener_(dds_create_listener(arg)) {}
  ~ListenerObject() { dds_delete_listener(listener_); }
  ListenerObject(const ListenerObject&) = delete;
  ListenerObject& operator=(const ListenerObject&) = delete;
  dds_listener_t* get() const noexcept { return listener_; }

 private:
  dds_listener_t* listener_;
};

// Up to `batch` samples lent by Cyclone, given back whatever their visitor does.
class Loan {
 public:
  static constexpr std::size_t batch = 16;

  explicit Loan(dds_entity_t reader) : reader_(reader) {
    samples_[0] = nullptr;  // null: Cyclone lends its own buffers instead of copying into ours
    result_ = dds_take(reader_, samples_.data(), infos_.data(), batch, batch);
  }
  ~Loan() {
    // An empty or failed take lent nothing, so there is a loan to return only when the count is
    // positive.
    if (result_ > 0) static_cast<void>(dds_return_loan(reader_, samples_.data(), result_));
  }
  Loan(const Loan&) = delete;
  Loan& operator=(const Loan&) = delete;

  dds_return_t result() const noexcept { return result_; }  // negative: Cyclone's failure code
  std::size_t size() const noexcept { return result_ > 0 ? static_cast<std::size_t>(result_) : 0; }
  // Samples without data tell of a writer that went: nothing to hand over.
  bool valid(std::size_t i) const noexcept { return infos_[i].valid_data; }
  const void* sample(std::size_t i) const noexcept { return samples_[i]; }

 private:
  dds_entity_t reader_;
  std::array<void*, batch> samples_{};
  std::array<dds_sample_info_t, batch> infos_{};
  dds_return_t result_ = 0;
};

// How many samples went to `visit`, or Cyclone's (negative) code when a take failed.
dds_return_t take_from(dds_entity_t reader, ReaderCore::Visit visit, void* context) {
  // Counts visited samples only, while the loop's end depends on the samples taken, including
  // those without data. With 35 waiting, the takes bring 16, 16 and 3, and the short batch ends
  // the loop; with 32, a third, empty take ends it.
  dds_return_t delivered = 0;
  for (;;) {
    // Scoped to one pass, so a batch is returned before the next is taken, also when the visitor
    // throws.
    const Loan loan(reader);
    // Batches before the failure have already been visited; the caller gets the code instead of
    // their count.
    if (loan.result() < 0) return loan.result();
    for (std::size_t i = 0; i < loan.size(); ++i) {
      if (!loan.valid(i)) continue;
      visit(loan.sample(i), context);
      ++delivered;
    }
    if (loan.size() < Loan::batch) return delivered;
  }
}

}  // namespace

// What the callbacks need, held on the heap because Cyclone keeps its plain address as the
// callback argument: the address must stay the same for as long as the reader exists.
struct ReaderCore::Listener {
  Listener(std::function<void(const void*)> handler, IncompatibleQos incompatible)
      : on_sample(std::move(handler)), on_incompatible(std::move(incompatible)) {
    // A store in the body, because initialising an atomic is not itself an atomic operation and
    // would give the callbacks' acquire loads nothing to pair with.
    handovers.store(0, std::memory_order_release);
  }

  std::function<void(const void*)> on_sample;
  IncompatibleQos on_incompatible;
  // Cyclone passes the listener between our threads and its own under locks of its own,
  // which ThreadSanitizer cannot see (the library is not instrumented, and its calls are
  // ignored there). These orderings show it: published before the reader exists,
  // acknowledged after every call. They cost one atomic operation per delivery.
  std::atomic<std::uint64_t> handovers;

  // On a Cyclone thread, so nothing may escape into C: a handler that throws ends the
  // process. A take fails only while the reader is being deleted; then nothing is lost.
  static void on_data_available(dds_entity_t reader, void* arg) noexcept {
    auto& self = *static_cast<Listener*>(arg);
    static_cast<void>(self.handovers.load(std::memory_order_acquire));
    // The lambda captures nothing and gets the listener as its context, the form in which
    // take_from() calls a visitor. The result is dropped, as there is no caller to report it to.
    static_cast<void>(take_from(
        reader, [](const void* sample, void* context) { static_cast<Listener*>(context)->on_sample(sample); }, &self));
    // Being a read-modify-write, this continues the chain of earlier releases, so an acquire load
    // that sees the latest count is ordered after the constructor and all calls counted so far.
    self.handovers.fetch_add(1, std::memory_order_release);
  }

  static void on_requested_incompatible_qos(dds_entity_t, dds_requested_incompatible_qos_status_t status,
                                            void* arg) noexcept {
    auto& self = *static_cast<Listener*>(arg);
    static_cast<void>(self.handovers.load(std::memory_order_acquire));
    // Passes on just the id of the policy that last failed to match; qos_policy_name() gives its
    // text.
    self.on_incompatible(status.last_policy_id);
    self.handovers.fetch_add(1, std::memory_order_release);
  }
};

ReaderCore::ReaderCore(const Participant& participant, const dds_topic_descriptor_t& type, std::string_view ros_topic,
                       Qos qos, std::function<void(const void*)> on_sample, IncompatibleQos on_incompatible)
    : topic_(make_topic(participant, type, ros_topic)) {
  std::optional<ListenerObject> listener;
  if (on_sample || on_incompatible) {
    // Noted before the moves below, after which the parameters no longer tell whether a callback
    // was given.
    const bool delivers = static_cast<bool>(on_sample);
    const bool tells = static_cast<bool>(on_incompatible);
    listener_ = std::make_unique<Listener>(std::move(on_sample), std::move(on_incompatible));
    listener.emplace(listener_.get());
    // Registers only callbacks that exist: calling an empty std::function throws, which in these
    // noexcept functions would end the process. Without a sample handler, samples wait in the
    // reader for take_each().
    if (delivers) dds_lset_data_available(listener->get(), &Listener::on_data_available);
    if (tells) dds_lset_requested_incompatible_qos(listener->get(), &Listener::on_requested_incompatible_qos);
  }
  const QosObject reader_qos(qos);
  // Callbacks may run before this call returns, when reader_ is not yet set. So the listener is
  // complete by now, and on_data_available() uses the reader handle it is passed.
  const dds_entity_t reader =
      dds_create_reader(participant.handle(), topic_.get(), reader_qos.get(), listener ? listener->get() : nullptr);
  reader_ = Entity(checked(reader, "DDS reader on " + std::string(ros_topic)));
}

// For topics outside ROS naming: the DDS name is used untranslated, and QoS mismatches are not
// reported.
ReaderCore::ReaderCore(const Participant& participant, const dds_topic_descriptor_t& type, DdsTopic topic, Qos qos,
                       std::function<void(const void*)> on_sample)
    : topic_(make_dds_topic(participant, type, std::string(topic.name))) {
  std::optional<ListenerObject> listener;
  if (on_sample) {
    listener_ = std::make_unique<Listener>(std::move(on_sample), IncompatibleQos());
    listener.emplace(listener_.get());
    dds_lset_data_available(listener->get(), &Listener::on_data_available);
  }
  const QosObject reader_qos(qos);
  const dds_entity_t reader =
      dds_create_reader(participant.handle(), topic_.get(), reader_qos.get(), listener ? listener->get() : nullptr);
  reader_ = Entity(checked(reader, "DDS reader on " + std::string(topic.name)));
}

// The reader goes first: dds_delete waits for a listener call in progress, so the handler
// is not in use when it is freed.
ReaderCore::~ReaderCore() {
  // Members are destroyed after this body, so the topic and the listener both outlast the reader.
  reader_.reset();
  if (listener_) static_cast<void>(listener_->handovers.load(std::memory_order_acquire));
}

// Visits run on the calling thread, and the sample pointers are valid only during the visit. The
// code passes through checked() before the cast, which would turn a negative one into a huge
// count.
std::size_t ReaderCore::take_each(Visit visit, void* context) {
  return static_cast<std::size_t>(checked(take_from(reader_.get(), visit, context), "DDS take"));
}

std::size_t ReaderCore::matched_writers() const {
  dds_subscription_matched_status_t status{};
  checked(dds_get_subscription_matched_status(reader_.get(), &status), "DDS reader status");
  // The writers matched at this moment, not the total since creation, so the number falls when a
  // writer goes.
  return status.current_count;
}

// Counterpart of ReaderCore::Listener with a single callback, created only if the user gave one;
// its address must likewise stay fixed while the writer exists.
struct WriterCore::Listener {
  explicit Listener(IncompatibleQos incompatible) : on_incompatible(std::move(incompatible)) {
    handovers.store(0, std::memory_order_release);
  }

  IncompatibleQos on_incompatible;
  std::atomic<std::uint64_t> handovers;  // as the reader's

  static void on_offered_incompatible_qos(dds_entity_t, dds_offered_incompatible_qos_status_t status,
                                          void* arg) noexcept {
    auto& self = *static_cast<Listener*>(arg);
    static_cast<void>(self.handovers.load(std::memory_order_acquire));
    self.on_incompatible(status.last_policy_id);
    self.handovers.fetch_add(1, std::memory_order_release);
  }
};

WriterCore::WriterCore(const Participant& participant, const dds_topic_descriptor_t& type, std::string_view ros_topic,
                       Qos qos, IncompatibleQos on_incompatible)
    : topic_(make_topic(participant, type, ros_topic)) {
  std::optional<ListenerObject> listener;
  if (on_incompatible) {
    listener_ = std::make_unique<Listener>(std::move(on_incompatible));
    listener.emplace(listener_.get());
    dds_lset_offered_incompatible_qos(listener->get(), &Listener::on_offered_incompatible_qos);
  }
  const QosObject writer_qos(qos);
  // The mismatch callback may run before writer_ is assigned, so it works from its argument alone.
  writer_ = Entity(checked(
      dds_create_writer(participant.handle(), topic_.get(), writer_qos.get(), listener ? listener->get() : nullptr),
      "DDS writer on " + std::string(ros_topic)));
}

WriterCore::WriterCore(const Participant& participant, const dds_topic_descriptor_t& type, DdsTopic topic, Qos qos)
    : topic_(make_dds_topic(participant, type, std::string(topic.name))) {
  const QosObject writer_qos(qos);
  writer_ = Entity(checked(dds_create_writer(participant.handle(), topic_.get(), writer_qos.get(), nullptr),
                           "DDS writer on " + std::string(topic.name)));
}

// As the reader's: the writer goes before its listener.
WriterCore::~WriterCore() {
  writer_.reset();
  if (listener_) static_cast<void>(listener_->handovers.load(std::memory_order_acquire));
}

// The sample must have the layout of the descriptor the writer was created with; nothing here
// checks it. `what` serves only the error text, which is built on failure alone, so a successful
// write allocates no string for it.
void WriterCore::write(const void* sample, std::string_view what) {
  const dds_return_t result = dds_write(writer_.get(), sample);
  if (result < 0) throw Error("DDS write of " + std::string(what), result);
}

std::size_t WriterCore::matched_readers() const {
  dds_publication_matched_status_t status{};
  checked(dds_get_publication_matched_status(writer_.get(), &status), "DDS writer status");
  return status.current_count;
}

}  // namespace halvane_ros2_msgs::dds::detail

namespace halvane_ros2_msgs::dds {

// The views point at string literals and stay valid for the whole run. An unknown id yields a
// phrase that still reads well inside a message.
std::string_view qos_policy_name(std::uint32_t policy_id) noexcept {
  switch (policy_id) {
    case DDS_USERDATA_QOS_POLICY_ID:
      return "USER_DATA";
    case DDS_DURABILITY_QOS_POLICY_ID:
      return "DURABILITY";
    case DDS_PRESENTATION_QOS_POLICY_ID:
      return "PRESENTATION";
    case DDS_DEADLINE_QOS_POLICY_ID:
      return "DEADLINE";
    case DDS_LATENCYBUDGET_QOS_POLICY_ID:
      return "LATENCY_BUDGET";
    case DDS_OWNERSHIP_QOS_POLICY_ID:
      return "OWNERSHIP";
    case DDS_OWNERSHIPSTRENGTH_QOS_POLICY_ID:
      return "OWNERSHIP_STRENGTH";
    case DDS_LIVELINESS_QOS_POLICY_ID:
      return "LIVELINESS";
    case DDS_TIMEBASEDFILTER_QOS_POLICY_ID:
      return "TIME_BASED_FILTER";
    case DDS_PARTITION_QOS_POLICY_ID:
      return "PARTITION";
    case DDS_RELIABILITY_QOS_POLICY_ID:
      return "RELIABILITY";
    case DDS_DESTINATIONORDER_QOS_POLICY_ID:
      return "DESTINATION_ORDER";
    case DDS_HISTORY_QOS_POLICY_ID:
      return "HISTORY";
    case DDS_RESOURCELIMITS_QOS_POLICY_ID:
      return "RESOURCE_LIMITS";
    case DDS_DURABILITYSERVICE_QOS_POLICY_ID:
      return "DURABILITY_SERVICE";
    case DDS_DATA_REPRESENTATION_QOS_POLICY_ID:
      return "DATA_REPRESENTATION";
    case DDS_TYPE_CONSISTENCY_ENFORCEMENT_QOS_POLICY_ID:
      return "TYPE_CONSISTENCY_ENFORCEMENT";
    default:
      return "a QoS policy";
  }
}

}  // namespace halvane_ros2_msgs::dds
