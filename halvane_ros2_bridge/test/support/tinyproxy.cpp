#include "halvane_test_support/tinyproxy.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "halvane_robot_sim_test/robot_sim_process.hpp"

namespace halvane_test_support {

namespace {

using namespace std::chrono_literals;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

// A port nothing listens on just now; tinyproxy takes it a moment later (a clash is retried).
std::uint16_t free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("tinyproxy: no socket for a free port");
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0;
  ::close(fd);
  if (!bound) throw std::runtime_error("tinyproxy: no free port on 127.0.0.1");
  return ntohs(address.sin_port);
}

bool accepts(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  const sockaddr_in address = loopback(port);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

std::string fresh_directory() {
  static std::atomic<int> next{0};
  const std::string path =
      ::testing::TempDir() + "tinyproxy-" + std::to_string(::getpid()) + "-" + std::to_string(next++);
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace

std::string Tinyproxy::executable() {
  const char* path = std::getenv("PATH");
  std::istringstream directories(path ? path : "/usr/bin:/bin");
  for (std::string directory; std::getline(directories, directory, ':');) {
    const std::string candidate = directory + "/tinyproxy";
    if (!directory.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

Tinyproxy::Tinyproxy(Options options) : directory_(fresh_directory()) {
  try {
    for (int attempt = 0;; ++attempt) {
      try {
        start(options);
        return;
      } catch (const std::runtime_error&) {
        if (attempt == 2) throw;
      }
    }
  } catch (...) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    throw;
  }
}

void Tinyproxy::start(const Options& options) {
  port_ = free_port();
  const std::string config = directory_ + "/tinyproxy.conf";
  {
    std::ofstream out(config, std::ios::trunc);
    out << "Port " << port_ << "\nListen 127.0.0.1\nTimeout 60\nMaxClients 50\n"
        << "LogFile \"" << directory_ << "/tinyproxy.log\"\nLogLevel Connect\n";
    if (options.user_and_password) {
      out << "BasicAuth " << options.user_and_password->first << " " << options.user_and_password->second << "\n";
    }
    for (const std::uint16_t port : options.connect_ports) out << "ConnectPort " << port << "\n";
  }
  // -d: in the foreground, a child of this process.
  process_ = std::make_unique<halvane_robot_sim::test::ChildProcess>(executable(),
                                                                     std::vector<std::string>{"-d", "-c", config});
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!accepts(port_)) {
    if (process_->exited() || std::chrono::steady_clock::now() >= deadline) {
      const std::string output = process_->log() + log();
      process_.reset();
      throw std::runtime_error("tinyproxy did not start on 127.0.0.1:" + std::to_string(port_) + ": " + output);
    }
    std::this_thread::sleep_for(10ms);
  }
}

Tinyproxy::~Tinyproxy() {
  if (process_) process_->stop(5s);
  process_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::string Tinyproxy::url(const std::string& user_information) const {
  return "http://" + (user_information.empty() ? "" : user_information + "@") + "127.0.0.1:" + std::to_string(port_);
}

std::string Tinyproxy::log() const {
  std::ifstream in(directory_ + "/tinyproxy.log");
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::size_t Tinyproxy::tunnels_to(const std::string& authority) const {
  const std::string request = ": CONNECT " + authority + " HTTP/1.1";
  std::istringstream lines(log());
  std::size_t count = 0;
  for (std::string line; std::getline(lines, line);) count += line.find(request) != std::string::npos ? 1 : 0;
  return count;
}

}  // namespace halvane_test_support
