/*
 * Makes a named pipe and finds out whether a call blocks on it. The call runs on a second thread,
 * which flags its end under a mutex; once the limit has passed, the waiting thread keeps opening
 * the writing end until that flag is set, and then joins.
 */
#include "halvane_test_support/fifo.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

namespace halvane_test_support {

namespace {

std::string fresh_path() {
  // The counter separates pipes within a process, the process id those of test binaries running
  // side by side.
  static std::atomic<int> next{0};
  return ::testing::TempDir() + "fifo-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
}

}  // namespace

Fifo::Fifo() : Fifo(fresh_path()) {}

Fifo::Fifo(std::string path) : path_(std::move(path)) {
  ::unlink(path_.c_str());
  if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_ + " failed");
}

Fifo::~Fifo() { ::unlink(path_.c_str()); }

bool Fifo::returns_within(const std::function<void()>& call, std::chrono::milliseconds limit) const {
  std::mutex mutex;
  std::condition_variable changed;
  bool returned = false;
  std::thread caller([&] {
    call();
    const std::lock_guard lock(mutex);
    returned = true;
    changed.notify_all();
  });
  bool in_time = false;
  {
    std::unique_lock lock(mutex);
    in_time = changed.wait_for(lock, limit, [&] { return returned; });
  }
  // A writer that comes and goes: a reader waiting in open() goes on and reads the end.
  while (!in_time) {
    // Without a reader, a non-blocking open for writing fails at once, so the loop simply tries
    // again after 10 ms.
    const int writer = ::open(path_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (writer >= 0) ::close(writer);
    std::unique_lock lock(mutex);
    if (changed.wait_for(lock, std::chrono::milliseconds(10), [&] { return returned; })) break;
  }
  caller.join();
  return in_time;
}

}  // namespace halvane_test_support
