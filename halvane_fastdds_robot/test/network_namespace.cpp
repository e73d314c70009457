/*
 * Gives a test its own network namespace and brings up the loopback interface in it, since a new
 * namespace starts with loopback down.
 */
#include "network_namespace.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvane_fastdds_robot::test {

std::string enter_network_namespace() {
  if (::unshare(CLONE_NEWNET) != 0) {
    return std::string("cannot enter a network namespace of its own (unshare: ") + std::strerror(errno) +
           "); run as root";
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no socket for ioctl: ") + std::strerror(errno);
  ifreq request{};
  // The zeroed request and the limit of IFNAMSIZ - 1 keep the name terminated.
  std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
  std::string failure;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    failure = std::string("cannot read the flags of lo: ") + std::strerror(errno);
  } else {
    // Adds to the flags just read, because SIOCSIFFLAGS replaces the whole set.
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP | IFF_MULTICAST);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) failure = std::string("cannot bring lo up: ") + std::strerror(errno);
  }
  ::close(fd);
  return failure;
}

}  // namespace halvane_fastdds_robot::test
