#include "base/line_batch.hpp"

#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>
#include <string_view>
#include <utility>

namespace halvane_ros2_bridge::base {
namespace {

// Writes all of `parts` (at most two) in as few calls as the descriptor allows, under the
// logger's lock, so lines of two threads never mix; gives up on an error, as a log cannot
// report its own failure.
void write_all(int fd, std::initializer_list<std::string_view> parts) {
  iovec vectors[2];
  std::size_t count = 0;
  for (const std::string_view part : parts) {
    if (part.empty() || count == 2) continue;
    vectors[count++] = iovec{const_cast<char*>(part.data()), part.size()};
  }
  iovec* next = vectors;
  while (count > 0) {
    const ssize_t n = ::writev(fd, next, static_cast<int>(count));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    auto done = static_cast<std::size_t>(n);
    while (count > 0 && done >= next->iov_len) {
      done -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + done;
      next->iov_len -= done;
    }
  }
}

// Past this much, gathered lines are written at once rather than at the turn's end.
constexpr std::size_t batch_limit = 64 * 1024;
// A flush waits at most this many times for handlers that are still logging.
constexpr int max_deferrals = 32;

}  // namespace

void LineBatch::take_back(std::size_t size) {
  pending_.resize(size);
  forget_burst();
}

bool LineBatch::line_added() {
  if (!thread_ || *thread_ != std::this_thread::get_id()) {
    // Another thread: what the gathering thread has written so far goes first, so that the
    // log keeps the order in which lines were written.
    write_all(fd_, {pending_});
    pending_.clear();
    forget_burst();
    return false;
  }
  if (pending_.size() >= batch_limit) {
    write();
    return false;
  }
  if (flush_posted_) {
    lines_since_check_ = true;
    return false;
  }
  flush_posted_ = true;
  lines_since_check_ = false;
  deferrals_ = 0;
  return true;
}

bool LineBatch::turn_ended() {
  if (!flush_posted_) return false;  // written meanwhile
  // While the handlers before this one still log, the loop is busy (it cannot wait while
  // this flush is queued): their lines join the same write, a bounded number of times.
  if (lines_since_check_ && deferrals_ < max_deferrals) {
    lines_since_check_ = false;
    ++deferrals_;
    return true;
  }
  write();
  return false;
}

void LineBatch::write() {
  flush_posted_ = false;
  if (pending_.empty()) return;
  write_all(fd_, {pending_});
  pending_.clear();
  forget_burst();
}

bool LineBatch::start(Logger::Post post) {
  if (thread_) return false;
  thread_ = std::this_thread::get_id();
  post_ = std::move(post);
  return true;
}

void LineBatch::stop() {
  write();
  thread_.reset();
  post_ = nullptr;
}

// A burst's buffer is not kept for the quiet times after it.
void LineBatch::forget_burst() {
  if (pending_.capacity() > 2 * batch_limit) pending_.shrink_to_fit();
}

}  // namespace halvane_ros2_bridge::base
