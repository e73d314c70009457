#include "halvane_ros2_msgs/dds/endpoints.hpp"

#include <dds/dds.h>

#include <array>
#include <atomic>
#include <memory>
#include <string>

#include "halvane_ros2_msgs/dds/topic_name.hpp"

namespace halvane_ros2_msgs::dds::detail {

namespace {

// Cyclone's QoS object for `qos`, deleted on scope exit.
class QosObject {
 public:
  explicit QosObject(Qos qos) : qos_(dds_create_qos()) {
    const bool reliable = qos.reliability == Reliability::reliable;
    dds_qset_reliability(qos_, reliable ? DDS_RELIABILITY_RELIABLE : DDS_RELIABILITY_BEST_EFFORT, DDS_MSECS(100));
    dds_qset_history(qos_, DDS_HISTORY_KEEP_LAST, qos.depth);
    dds_qset_durability(qos_, DDS_DURABILITY_VOLATILE);
  }
  ~QosObject() { dds_delete_qos(qos_); }
  QosObject(const QosObject&) = delete;
  QosObject& operator=(const QosObject&) = delete;
  const dds_qos_t* get() const noexcept { return qos_; }

 private:
  dds_qos_t* qos_;
};

Entity make_topic(const Participant& participant, const dds_topic_descriptor_t& type, std::string_view ros_topic) {
  const std::string name = dds_topic_name(ros_topic);
  return Entity(checked(dds_create_topic(participant.handle(), &type, name.c_str(), nullptr, nullptr),
                        "DDS topic " + name + " (" + type.m_typename + ")"));
}

// Up to `batch` samples lent by Cyclone, given back whatever their visitor does.
class Loan {
 public:
  static constexpr std::size_t batch = 16;

  explicit Loan(dds_entity_t reader) : reader_(reader) {
    samples_[0] = nullptr;  // null: Cyclone lends its own buffers instead of copying into ours
    result_ = dds_take(reader_, samples_.data(), infos_.data(), batch, batch);
  }
  ~Loan() {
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
  dds_return_t delivered = 0;
  for (;;) {
    const Loan loan(reader);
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

struct ReaderCore::Listener {
  explicit Listener(std::function<void(const void*)> handler) : on_sample(std::move(handler)) {
    handovers.store(0, std::memory_order_release);
  }

  std::function<void(const void*)> on_sample;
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
    static_cast<void>(take_from(
        reader, [](const void* sample, void* context) { static_cast<Listener*>(context)->on_sample(sample); },
        &self));
    self.handovers.fetch_add(1, std::memory_order_release);
  }
};

ReaderCore::ReaderCore(const Participant& participant, const dds_topic_descriptor_t& type,
                       std::string_view ros_topic, Qos qos, std::function<void(const void*)> on_sample)
    : topic_(make_topic(participant, type, ros_topic)) {
  dds_listener_t* listener = nullptr;
  if (on_sample) {
    listener_ = std::make_unique<Listener>(std::move(on_sample));
    listener = dds_create_listener(listener_.get());
    dds_lset_data_available(listener, &Listener::on_data_available);
  }
  const QosObject reader_qos(qos);
  const dds_entity_t reader = dds_create_reader(participant.handle(), topic_.get(), reader_qos.get(), listener);
  if (listener != nullptr) dds_delete_listener(listener);  // the reader keeps a copy
  reader_ = Entity(checked(reader, "DDS reader on " + std::string(ros_topic)));
}

// The reader goes first: dds_delete waits for a listener call in progress, so the handler
// is not in use when it is freed.
ReaderCore::~ReaderCore() {
  reader_.reset();
  if (listener_) static_cast<void>(listener_->handovers.load(std::memory_order_acquire));
}

std::size_t ReaderCore::take_each(Visit visit, void* context) {
  return static_cast<std::size_t>(checked(take_from(reader_.get(), visit, context), "DDS take"));
}

std::size_t ReaderCore::matched_writers() const {
  dds_subscription_matched_status_t status{};
  checked(dds_get_subscription_matched_status(reader_.get(), &status), "DDS reader status");
  return status.current_count;
}

WriterCore::WriterCore(const Participant& participant, const dds_topic_descriptor_t& type,
                       std::string_view ros_topic, Qos qos)
    : topic_(make_topic(participant, type, ros_topic)) {
  const QosObject writer_qos(qos);
  writer_ = Entity(checked(dds_create_writer(participant.handle(), topic_.get(), writer_qos.get(), nullptr),
                           "DDS writer on " + std::string(ros_topic)));
}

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
