/*
 * Lets a plain test function wait for a coroutine: each overload spawns the operation on a fresh
 * event loop, runs that loop up to the limit, then turns the outcome into a return value or an
 * exception. The completion handler writes its findings into locals that are read once the loop
 * has stopped.
 */
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/value.hpp>

namespace halvane_ros2_skills::test {

// Runs one operation on a local event loop until it ends; gives up after `limit` so that a
// test cannot hang. The operation's failure is rethrown.
inline boost::json::value run_bounded(boost::asio::awaitable<boost::json::value> operation,
                                      std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  boost::asio::io_context loop;
  std::optional<boost::json::value> result;
  std::exception_ptr failure;
  // Tells a timeout from an operation that ended, since failure is empty in both cases when
  // nothing was thrown.
  bool done = false;
  boost::asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr error, boost::json::value value) {
    done = true;
    failure = error;
    if (!error) result = std::move(value);
  });
  loop.run_for(limit);
  if (!done) throw std::runtime_error("operation did not finish in time");
  if (failure) std::rethrow_exception(failure);
  // Filled here for certain: the operation has ended, and it ended without an error.
  return std::move(*result);
}

inline void run_bounded(boost::asio::awaitable<void> operation,
                        std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  boost::asio::io_context loop;
  std::exception_ptr failure;
  bool done = false;
  boost::asio::co_spawn(loop, std::move(operation), [&](std::exception_ptr error) {
    done = true;
    failure = error;
  });
  loop.run_for(limit);
  if (!done) throw std::runtime_error("operation did not finish in time");
  if (failure) std::rethrow_exception(failure);
}

}  // namespace halvane_ros2_skills::test
