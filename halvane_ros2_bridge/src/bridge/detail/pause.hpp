#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace halvane_ros2_bridge::detail {

// A pause of the calling coroutine on its own executor; cancellation ends it.
inline boost::asio::awaitable<void> pause(std::chrono::nanoseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

// A pause of `seconds` (a setting); nothing for zero or less.
inline boost::asio::awaitable<void> pause_seconds(double seconds) {
  co_await pause(std::chrono::nanoseconds(static_cast<std::int64_t>(std::max(0.0, seconds) * 1e9)));
}

}  // namespace halvane_ros2_bridge::detail
