#pragma once

#include <cstddef>
#include <string_view>

// Plain blocking TCP on 127.0.0.1, for the floors the bridge is compared with.
namespace halvane_bench {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) noexcept : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd();
  int get() const noexcept { return fd_; }
  int release() noexcept {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void shutdown_write() noexcept;
  void shutdown_both() noexcept;  // also wakes a reader blocked on this socket

 private:
  int fd_ = -1;
};

struct SocketPair {
  Fd a;  // the connecting side
  Fd b;  // the accepted side
};
// A connected pair over 127.0.0.1 with TCP_NODELAY on both ends, as the bridge sets it.
SocketPair loopback_pair();

void write_all(int fd, std::string_view bytes);
// Reads exactly `size` bytes into `buffer`; false at end of stream.
bool read_exact(int fd, char* buffer, std::size_t size);
// Reads and discards until end of stream.
void drain(int fd);

}  // namespace halvane_bench
