#pragma once

// The pings and the write-progress deadline: each a timer of its own that holds the
// connection only while it looks at it, so it never keeps a finished connection alive; the
// connection cancels both timers when it ends or goes.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>

namespace halvane_ros2_bridge::transport::client {

inline std::string describe_duration(std::chrono::milliseconds span) {
  if (span.count() % 1000 == 0) return std::to_string(span.count() / 1000) + " s";
  return std::to_string(span.count()) + " ms";
}

// Pings every ping_interval. A ping's pong must arrive within ping_timeout of the moment the
// ping was due: a ping still stuck behind a write the peer does not take counts as
// unanswered; time the reader waits for the consumer does not (PongDeadline).
template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::keep_alive(std::weak_ptr<WebSocketConnection> weak,
                                                              std::shared_ptr<asio::steady_timer> timer,
                                                              std::chrono::milliseconds interval,
                                                              std::chrono::milliseconds timeout) {
  auto due = Clock::now() + interval;
  for (;;) {
    timer->expires_at(due);
    co_await timer->async_wait(use_tuple);
    std::shared_ptr<Outgoing> ping;
    Clock::duration paused_at_ping{};
    if (auto self = weak.lock(); self && self->usable()) {
      ping = std::make_shared<Outgoing>(self->executor_, Outgoing::Kind::ping);
      self->outbound_.enqueue_first(ping);
      paused_at_ping = self->reader_pauses_.total();
    } else {
      co_return;
    }

    PongDeadline answer(due, timeout, paused_at_ping);
    for (;;) {
      timer->expires_at(answer.due());
      co_await timer->async_wait(use_tuple);
      auto self = weak.lock();
      if (!self || !self->usable()) co_return;
      if (ping->state == Outgoing::State::done && !ping->error && self->pongs_ > ping->pongs_before) break;
      if (answer.excuse(self->reader_pauses_.total())) continue;
      self->finish_stream("keepalive ping timeout");
      co_return;
    }
    due = std::max(due + interval, Clock::now());
  }
}

// Gives the connection up when what waits to be sent has not moved for `limit`: the peer
// takes nothing. The pong deadline does not cover that: it is excused while the reader waits
// for a consumer that may itself wait for room to answer. Only a write under way is looked
// at; what waits behind it cannot move before it.
template <class Stream>
asio::awaitable<void> WebSocketConnection<Stream>::watch_writes(std::weak_ptr<WebSocketConnection> weak,
                                                                std::shared_ptr<asio::steady_timer> timer,
                                                                std::chrono::milliseconds limit) {
  auto due = Clock::now() + limit;
  for (;;) {
    timer->expires_at(due);
    co_await timer->async_wait(use_tuple);
    auto self = weak.lock();
    if (!self || !self->usable()) co_return;
    const auto& gate = self->ws_.next_layer();
    const auto now = Clock::now();
    if (!gate.writing()) {
      due = now + limit;
    } else if (now - gate.write_moved_at() < limit) {
      due = gate.write_moved_at() + limit;
    } else {
      self->finish_stream("peer has read nothing for " + describe_duration(limit));
      co_return;
    }
  }
}

}  // namespace halvane_ros2_bridge::transport::client
