#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

namespace halvane_test_support {

// Polls `condition` every 5 ms until it holds or `limit` has passed; true when it held. The
// event loop runs between polls, so other coroutines (or another thread) can make it true.
// From plain test code: run_bounded(eventually(...)).
boost::asio::awaitable<bool> eventually(std::function<bool()> condition,
                                        std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace halvane_test_support
