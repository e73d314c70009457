#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

// Coroutine tests on a local io_context, each with a time bound so that a fault shows as a
// failure instead of a hung test.
namespace halvane_test_support {

namespace detail {
// Runs `io` until `done` is true or `deadline` has passed; returns `done`.
bool drive(boost::asio::io_context& io, const bool& done, std::chrono::steady_clock::time_point deadline);
[[noreturn]] void overran(std::chrono::milliseconds limit);
}  // namespace detail

// Runs `task` on `io` and returns its result or rethrows its exception. A task that has not
// finished within `limit` is cancelled and reported by an exception (a test failure).
template <class T>
T run_bounded(boost::asio::io_context& io, boost::asio::awaitable<T> task,
              std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  struct State {
    bool done = false;
    std::exception_ptr error;
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    boost::asio::cancellation_signal cancel;  // must outlive the task, hence shared
  };
  auto state = std::make_shared<State>();
  auto slot = state->cancel.slot();
  if constexpr (std::is_void_v<T>) {
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr error) {
                            state->error = error;
                            state->done = true;
                          }));
  } else {
    boost::asio::co_spawn(io, std::move(task),
                          boost::asio::bind_cancellation_slot(slot, [state](std::exception_ptr error, T value) {
                            state->error = error;
                            if (!error) state->value.emplace(std::move(value));
                            state->done = true;
                          }));
  }
  if (!detail::drive(io, state->done, std::chrono::steady_clock::now() + limit)) {
    state->cancel.emit(boost::asio::cancellation_type::terminal);
    detail::drive(io, state->done, std::chrono::steady_clock::now() + std::chrono::seconds(2));
    detail::overran(limit);
  }
  if (state->error) std::rethrow_exception(state->error);
  if constexpr (!std::is_void_v<T>) return std::move(*state->value);
}

// The same on an event loop of its own.
template <class T>
T run_bounded(boost::asio::awaitable<T> task, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  boost::asio::io_context io;
  return run_bounded(io, std::move(task), limit);
}

// For checks inside coroutines, where gtest's ASSERT_* cannot return: fails the test by
// throwing out of the coroutine.
inline void require(bool condition, const std::string& what) {
  if (!condition) throw std::runtime_error("requirement failed: " + what);
}

}  // namespace halvane_test_support
