#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "transport/wait_queue.hpp"

// What waits for the connection's one writer: in call order, bounded in bytes. Senders put
// messages in, the writer takes them out; nothing here touches the stream.
namespace halvane_ros2_bridge::transport::client {

// Work for the writer: a text message, a ping or the closing handshake. Shared by the queue
// and the sender, so a sender that gives up leaves no dangling buffer behind.
struct Outgoing {
  enum class Kind { text, ping, close };
  enum class State { waiting, queued, writing, done };  // waiting: for room in the queue

  Outgoing(boost::asio::any_io_executor executor, Kind kind_, std::string payload_ = {}, std::string newest_kind_ = {})
      : kind(kind_),
        payload(std::move(payload_)),
        newest_kind(std::move(newest_kind_)),
        finished(std::move(executor)) {}

  void finish(std::optional<std::string> failure) {
    state = State::done;
    error = std::move(failure);
    finished.set();
  }

  Kind kind;
  std::string payload;
  State state = State::queued;
  bool abandoned = false;          // taken back before the writer reached it: cancelled, replaced or shed
  std::string newest_kind;         // not empty: sent with send_newest(), nobody waits for it
  std::uint64_t pongs_before = 0;  // a ping: pongs seen when it began to leave
  std::optional<std::string> error;
  detail::Latch finished;
};

// The queue counts the text that waits in it, not what is being written. An empty queue takes
// one message of any size; past `max_bytes`, messages of send_newest() are shed, and those of
// send_text() wait for room, those sent after them behind them (never dropped: the sender
// waits, and with it whatever produced the message, which holds the peer back in turn).
class OutboundQueue {
 public:
  using Entry = std::shared_ptr<Outgoing>;

  // `writer` is woken whenever something joins the queue.
  OutboundQueue(std::size_t max_bytes, detail::WaitQueue& writer) : max_bytes_(max_bytes), writer_(writer) {}

  bool empty() const noexcept { return queue_.empty(); }
  // Nothing queued and nothing waiting for room.
  bool idle() const noexcept { return queue_.empty() && waiting_.empty(); }
  std::size_t queued_bytes() const noexcept { return queued_bytes_; }
  std::size_t waiting_for_room() const noexcept { return waiting_.size(); }
  // send_newest() messages that went unsent so far: replaced by a newer one of their kind, or
  // shed.
  std::uint64_t newest_dropped() const noexcept { return newest_dropped_; }

  bool fits(std::size_t size) const noexcept { return queued_bytes_ == 0 || queued_bytes_ + size <= max_bytes_; }

  // A message of send_text(): it makes room by shedding first; queued if it then fits and
  // nothing waits before it, else it waits for room.
  void add(Entry entry) {
    if (!fits(entry->payload.size())) shed_newest();
    if (waiting_.empty() && fits(entry->payload.size())) {
      enqueue(std::move(entry));
    } else {
      entry->state = Outgoing::State::waiting;
      waiting_.push_back(std::move(entry));
    }
  }

  // A message of send_newest(): the one of its kind that still waits is taken back; it is
  // shed itself while the queue is full or messages wait for room (a later one carries the news).
  void add_newest(const boost::asio::any_io_executor& executor, std::string_view kind, std::string message) {
    for (const auto& entry : queue_) {
      if (entry->newest_kind == kind && take_back(*entry)) ++newest_dropped_;
    }
    admit_waiting();
    if (!waiting_.empty() || !fits(message.size())) {
      ++newest_dropped_;
      return;
    }
    enqueue(std::make_shared<Outgoing>(executor, Outgoing::Kind::text, std::move(message), std::string(kind)));
  }

  void enqueue(Entry entry) {
    if (entry->kind == Outgoing::Kind::text) queued_bytes_ += entry->payload.size();
    queue_.push_back(std::move(entry));
    writer_.notify_one();
  }

  // A ping goes out before the messages that wait, as soon as the current write is done.
  void enqueue_first(Entry entry) {
    queue_.push_front(std::move(entry));
    writer_.notify_one();
  }

  // Messages waiting for room join the queue in call order, as far as they fit; called
  // wherever the queue gives bytes back.
  void admit_waiting() {
    while (!waiting_.empty()) {
      auto& next = waiting_.front();
      if (!next->abandoned) {
        if (!fits(next->payload.size())) return;
        next->state = Outgoing::State::queued;
        enqueue(std::move(next));
      }
      waiting_.pop_front();
    }
  }

  // A message the writer has not started leaves the line (its sender gave up, or it is
  // replaced or shed); one being written goes out whole. Not admit_waiting() here: the
  // callers may be going through the queue.
  // Whether it did leave the line.
  bool take_back(Outgoing& entry) noexcept {
    if (entry.abandoned || (entry.state != Outgoing::State::queued && entry.state != Outgoing::State::waiting))
      return false;
    entry.abandoned = true;
    if (entry.kind == Outgoing::Kind::text && entry.state == Outgoing::State::queued) {
      queued_bytes_ -= entry.payload.size();
    }
    entry.payload = std::string();  // its memory back now, not when the writer reaches it
    return true;
  }

  void shed_newest() noexcept {
    for (const auto& entry : queue_) {
      if (!entry->newest_kind.empty() && take_back(*entry)) ++newest_dropped_;
    }
  }

  // The writer's next entry, its bytes given back (those taken back are skipped); nullptr
  // when there is none, or when the next one is a close and `before_close` is set. Not
  // admit_waiting() here: what is admitted joins behind what the writer takes now.
  Entry take_next(bool before_close = false) {
    while (!queue_.empty()) {
      if (before_close && queue_.front()->kind == Outgoing::Kind::close) return nullptr;
      Entry entry = std::move(queue_.front());
      queue_.pop_front();
      if (entry->abandoned) continue;
      if (entry->kind == Outgoing::Kind::text) queued_bytes_ -= entry->payload.size();
      return entry;
    }
    return nullptr;
  }

  // Every send that waits fails with `reason`; the close stays. `keep_newest` (our own close):
  // the latest status and frame stay too, and leave before the close frame, since their
  // senders went on as if they had been sent, as they would have been with an idle writer.
  void fail_all(const std::string& reason, bool keep_newest) {
    const auto stays = [keep_newest](const auto& entry) {
      return entry->kind == Outgoing::Kind::close || (keep_newest && !entry->newest_kind.empty() && !entry->abandoned);
    };
    queued_bytes_ = 0;
    for (auto& entry : queue_) {
      if (stays(entry)) {
        if (entry->kind == Outgoing::Kind::text) queued_bytes_ += entry->payload.size();
      } else if (entry->kind != Outgoing::Kind::close) {
        entry->finish(reason);
      }
    }
    std::erase_if(queue_, [&](const auto& entry) { return !stays(entry); });
    for (auto& entry : waiting_) {
      if (!entry->abandoned) entry->finish(reason);
    }
    waiting_.clear();
  }

 private:
  std::size_t max_bytes_;
  detail::WaitQueue& writer_;
  std::deque<Entry> queue_;
  std::size_t queued_bytes_ = 0;  // text in queue_, not taken back
  std::deque<Entry> waiting_;     // send_text() messages that did not fit yet
  std::uint64_t newest_dropped_ = 0;
};

}  // namespace halvane_ros2_bridge::transport::client
