/*
 * Measures what failed connection attempts cost the bridge in CPU time. The bridge is pointed at a
 * port that refuses it, and its log shows how many attempts have failed. CPU time is read after
 * the first failure and again after the wanted number of retries; the difference, divided by the
 * retries, is the cost of one.
 */
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bench.hpp"
#include "process.hpp"

namespace halvane_bench {

using namespace std::chrono_literals;

namespace {

// A loopback port bound but not listening, for as long as it lives: connections to it are
// refused, and nobody else (a test Gateway of a run beside this one) can take it meanwhile.
class RefusingPort {
 public:
  RefusingPort() : socket_(io_) {
    socket_.open(boost::asio::ip::tcp::v4());
    // Port 0 lets the system pick a free one, which port() then reads back.
    socket_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
  }
  unsigned short port() const { return socket_.local_endpoint().port(); }

 private:
  // Declared before the socket, which is built on it and has to be destroyed first.
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor socket_;
};

// Counts occurrences that do not overlap. A log not yet created reads as empty and gives 0. The
// text must not be empty, or the search would not advance.
std::size_t count_in_file(const std::string& path, const std::string& text) {
  std::ifstream in(path);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::size_t count = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++count;
  return count;
}

std::uint64_t process_cpu_ns(pid_t pid) {
  std::uint64_t total = 0;
  for (const ThreadTime& thread : thread_times(pid)) total += thread.cpu_ns;
  return total;
}

}  // namespace

RetryFigure measure_wss_retries(std::size_t retries) {
  const std::string log_path = (std::filesystem::temp_directory_path() / "halvane-bench-retries.log").string();
  const RefusingPort gateway;
  const std::vector<std::string> env{"DEVICE_ID=bench-robot", "API_KEY=bench-key", "MODE=sim",
                                     "GATEWAY_URL=wss://127.0.0.1:" + std::to_string(gateway.port())};
  ChildProcess bridge(HALVANE_BRIDGE_EXECUTABLE, {}, env, log_path);
  // Each failed attempt logs this once, then the bridge waits 5 s.
  const auto wait_for_failures = [&](std::size_t failures) {
    // Allows 6 s for each 5 s pause, plus 10 s for starting: 5 retries get 40 s. Each of the two
    // waits gets a deadline of its own.
    const auto deadline = Clock::now() + 10s + retries * 6s;
    while (count_in_file(log_path, "WARNING Disconnected: ") < failures) {
      if (!bridge.running()) throw std::runtime_error("the bridge executable exited; its log: " + log_path);
      if (Clock::now() > deadline) throw std::runtime_error("the bridge did not retry; its log: " + log_path);
      std::this_thread::sleep_for(20ms);
    }
  };
  wait_for_failures(1);
  // Startup and the first attempt end here, so they stay out of the cost per retry.
  const std::uint64_t after_first = process_cpu_ns(bridge.pid());
  wait_for_failures(1 + retries);
  const std::uint64_t after_retries = process_cpu_ns(bridge.pid());
  if (bridge.stop() != 0) throw std::runtime_error("the bridge did not exit with 0; its log: " + log_path);
  // Nanoseconds become milliseconds: 120000000 ns after the first failure and 150000000 ns after
  // 10 retries give 120 ms and 3 ms per retry.
  return {after_first / 1e6, static_cast<double>(after_retries - after_first) / 1e6 / static_cast<double>(retries),
          retries};
}

}  // namespace halvane_bench
