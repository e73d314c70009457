#include "service_manager.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

// The protocol is written here rather than taken from libsystemd: linking that library
// loads it and the five it needs (libgcrypt, the compressors, libcap) into every bridge,
// about 1 MB of resident memory, for three datagrams.
namespace halvane_ros2_bridge::app {

namespace {

// A decimal number that fills the whole text, as systemd writes it.
bool parse_unsigned(std::string_view text, std::uint64_t& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size() && !text.empty();
}

// WATCHDOG_USEC, when WATCHDOG_PID (if set) names this process; 0 otherwise.
std::uint64_t watchdog_usec() {
  const char* usec = std::getenv("WATCHDOG_USEC");
  std::uint64_t value = 0;
  if (usec == nullptr || !parse_unsigned(usec, value)) return 0;
  if (const char* pid = std::getenv("WATCHDOG_PID")) {
    std::uint64_t watched = 0;
    if (!parse_unsigned(pid, watched) || watched != static_cast<std::uint64_t>(::getpid())) return 0;
  }
  return value;
}

// One datagram to NOTIFY_SOCKET: a path, or an abstract name written with a leading '@'.
void notify(std::string_view message) {
  const char* socket_path = std::getenv("NOTIFY_SOCKET");
  if (socket_path == nullptr) return;
  const std::string_view path(socket_path);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() < 2 || path.size() >= sizeof address.sun_path || (path[0] != '/' && path[0] != '@')) return;
  path.copy(address.sun_path, path.size());
  if (path[0] == '@') address.sun_path[0] = '\0';
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  (void)::sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  ::close(fd);
}

}  // namespace

ServiceManager::ServiceManager() {
  if (const std::uint64_t usec = watchdog_usec(); usec > 0) heartbeat_interval_ = std::chrono::microseconds(usec / 2);
}

// A failure to notify changes nothing for the bridge: systemd then sees a late start or a
// stuck process and acts on it, which is what it is there for.
void ServiceManager::ready() const { notify("READY=1"); }

void ServiceManager::alive() const { notify("WATCHDOG=1"); }

void ServiceManager::stopping() const { notify("STOPPING=1"); }

void ServiceManager::status(std::string_view text) const {
  // One line: systemd shows the status up to its first line end.
  std::string line(text.substr(0, text.find('\n')));
  notify("STATUS=" + line);
}

}  // namespace halvane_ros2_bridge::app
