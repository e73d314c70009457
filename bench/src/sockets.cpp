/*
 * Wraps blocking TCP sockets on 127.0.0.1. loopback_pair hands out two connected ends owned by Fd,
 * and write_all, read_exact and drain work on the raw descriptors, which the caller must keep open
 * meanwhile. Failed system calls throw with the text of errno, except in drain, which just ends.
 */
#include "sockets.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

namespace halvane_bench {
namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

void no_delay(int fd) {
  const int on = 1;
  if (::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) fail("setsockopt TCP_NODELAY");
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep its stale number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

void Fd::shutdown_write() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Fd::shutdown_both() noexcept {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

SocketPair loopback_pair() {
  Fd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0) fail("socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port; getsockname below writes it back into address for
  // connect to use.
  address.sin_port = 0;
  auto* generic = reinterpret_cast<sockaddr*>(&address);
  if (::bind(listener.get(), generic, sizeof address) != 0) fail("bind");
  if (::listen(listener.get(), 1) != 0) fail("listen");
  socklen_t length = sizeof address;
  if (::getsockname(listener.get(), generic, &length) != 0) fail("getsockname");

  SocketPair pair;
  pair.a = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (pair.a.get() < 0) fail("socket");
  // One thread can connect before it accepts, because the kernel completes the handshake into the
  // listen queue.
  if (::connect(pair.a.get(), generic, sizeof address) != 0) fail("connect");
  pair.b = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  if (pair.b.get() < 0) fail("accept");
  no_delay(pair.a.get());
  no_delay(pair.b.get());
  return pair;
}

void write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE that would kill
    // the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("send");
    }
    // send may take only part: of 10 bytes with 4 sent, the next round offers the remaining 6.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

bool read_exact(int fd, char* buffer, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::recv(fd, buffer, size, 0);
    if (n == 0) return false;
    if (n < 0) {
      if (errno == EINTR) continue;
      fail("recv");
    }
    buffer += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

void drain(int fd) {
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR) continue;
      // An error ends the drain like end of stream; an exception leaving a thread's function would
      // terminate the process.
      return;
    }
  }
}

}  // namespace halvane_bench
