#include "halvane_test_support/run_bounded.hpp"

namespace halvane_test_support::detail {

bool drive(boost::asio::io_context& io, const bool& done, std::chrono::steady_clock::time_point deadline) {
  while (!done && std::chrono::steady_clock::now() < deadline) {
    if (io.stopped()) io.restart();
    // Nothing left to run although the task is unfinished: it can never finish.
    if (io.run_one_until(deadline) == 0 && io.stopped() && !done) return false;
  }
  return done;
}

void overran(std::chrono::milliseconds limit) {
  throw std::runtime_error("the test did not finish within " + std::to_string(limit.count()) + " ms");
}

}  // namespace halvane_test_support::detail
