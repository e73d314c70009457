#pragma once

#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

// Threads that each run one io_context, as the bridge and the Gateway do in production, so
// that each side's CPU time can be read on its own.
namespace halvane_bench {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

// Waits for `future` at most `limit`; a bench that hangs is a failure, not a figure.
template <class T>
T get_within(std::future<T>& future, std::chrono::milliseconds limit, const char* what) {
  if (future.wait_for(limit) != std::future_status::ready)
    throw std::runtime_error(std::string(what) + ": no result within " + std::to_string(limit.count()) + " ms");
  return future.get();
}

// CPU time a thread has used so far, in seconds.
double thread_cpu_seconds(pthread_t thread);
double this_thread_cpu_seconds();
// The calling thread's CPU time split into user and kernel time (the split is sampled by the
// kernel's clock tick; the sum is exact enough over a second or more).
struct CpuSplit {
  double user = 0;
  double system = 0;
};
CpuSplit this_thread_cpu_split();

class EventLoop {
 public:
  EventLoop();
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  asio::io_context& io() noexcept { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }
  double cpu_seconds() const { return thread_cpu_seconds(native_); }
  pthread_t native_handle() const noexcept { return native_; }
  CpuSplit cpu_split();  // taken on the loop's thread, between two handlers

  // Runs `f` on the loop's thread; the future holds its result.
  template <class F>
  auto submit(F f) -> std::future<std::invoke_result_t<F&>> {
    auto task = std::make_shared<std::packaged_task<std::invoke_result_t<F&>()>>(std::move(f));
    auto result = task->get_future();
    asio::post(io_, [task] { (*task)(); });
    return result;
  }
  // The same, waiting for the result.
  template <class F>
  auto call(F f, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    auto result = submit(std::move(f));
    return get_within(result, limit, "call on an event loop");
  }
  // Starts a coroutine on the loop; the future completes with its outcome.
  template <class T>
  std::future<T> spawn(asio::awaitable<T> task) {
    return asio::co_spawn(io_, std::move(task), asio::use_future);
  }

 private:
  asio::io_context io_{1};
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  pthread_t native_{};
};

}  // namespace halvane_bench
