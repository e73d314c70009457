/*
 * Reads CPU clocks per thread and runs an io_context on a thread of its own. Another thread's
 * total can be read through its pthread handle, but RUSAGE_THREAD covers the caller alone, so
 * cpu_split() posts its reading to the loop.
 */
#include "loops.hpp"

#include <sys/resource.h>

#include <ctime>

namespace halvane_bench {

double thread_cpu_seconds(pthread_t thread) {
  clockid_t clock{};
  if (pthread_getcpuclockid(thread, &clock) != 0) throw std::runtime_error("pthread_getcpuclockid failed");
  timespec ts{};
  if (clock_gettime(clock, &ts) != 0) throw std::runtime_error("clock_gettime failed");
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double this_thread_cpu_seconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) != 0) throw std::runtime_error("clock_gettime failed");
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

CpuSplit this_thread_cpu_split() {
  rusage usage{};
  if (getrusage(RUSAGE_THREAD, &usage) != 0) throw std::runtime_error("getrusage failed");
  const auto seconds = [](const timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
  };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

EventLoop::EventLoop() : work_(asio::make_work_guard(io_)) {
  // The work guard already exists here; without it run() would find nothing queued and return at
  // once.
  thread_ = std::thread([this] { io_.run(); });
  native_ = thread_.native_handle();
}

CpuSplit EventLoop::cpu_split() {
  return call([] { return this_thread_cpu_split(); });
}

EventLoop::~EventLoop() {
  work_.reset();
  // What is still queued (closing handshakes) gets a moment; then the loop is stopped.
  auto drained = submit([] {});
  // The empty handler sits behind what was queued before it, so the wait ends early once that has
  // been started.
  drained.wait_for(std::chrono::seconds(2));
  io_.stop();
  thread_.join();
}

}  // namespace halvane_bench
