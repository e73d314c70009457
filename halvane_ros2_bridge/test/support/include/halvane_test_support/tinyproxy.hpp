#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halvane_robot_sim::test {
class ChildProcess;
}

// Debian's tinyproxy as a real HTTP proxy for one test: a child process on 127.0.0.1, with a
// configuration of its own in a temporary directory, where it also logs; stopped and the
// directory removed with the test. Tests that need it skip without it (SKIP_WITHOUT_TINYPROXY).
namespace halvane_test_support {

class Tinyproxy {
 public:
  struct Options {
    // BasicAuth: the proxy then wants these credentials, also for CONNECT.
    std::optional<std::pair<std::string, std::string>> user_and_password;
    // The only ports CONNECT may reach (ConnectPort); empty: any.
    std::vector<std::uint16_t> connect_ports;
  };

  // Its executable on PATH, or "" when it is not installed.
  static std::string executable();

  // Started and accepting connections, or std::runtime_error (bounded: a few seconds).
  explicit Tinyproxy(Options options);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

  std::uint16_t port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>", with "user:password@" (given as it stands in a URL) when set.
  std::string url(const std::string& user_information = {}) const;

  // How many CONNECT requests to `authority` ("host:port") it has logged.
  std::size_t tunnels_to(const std::string& authority) const;
  std::string log() const;

 private:
  void start(const Options& options);

  std::string directory_;
  std::uint16_t port_ = 0;
  std::unique_ptr<halvane_robot_sim::test::ChildProcess> process_;
};

}  // namespace halvane_test_support

#define SKIP_WITHOUT_TINYPROXY()                                                                              \
  do {                                                                                                        \
    if (halvane_test_support::Tinyproxy::executable().empty())                                                \
      GTEST_SKIP() << "tinyproxy is not installed (scripts/install-deps.sh installs Debian's tinyproxy-bin)"; \
  } while (false)
