/*
 * Opens files by path and refuses whatever is not a regular file. Both public functions go through
 * open_regular, which hands over a checked descriptor: one reads it whole under a size limit, the
 * other wraps it in a stdio handle. Failures leave as FileProblem with the descriptor closed.
 */
#include "transport/tls_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvane_ros2_bridge::transport::client {

namespace {

// Open, regular, and no longer non-blocking (which regular files ignore anyway).
int open_regular(const std::string& path) {
  // O_NONBLOCK keeps the open of a FIFO with no writer from hanging before the type check below
  // can run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    const int error = errno;
    throw FileProblem{path + " cannot be read: " + std::strerror(error),
                      error == ENOENT || error == ENOTDIR ? FileProblem::Why::missing : FileProblem::Why::unreadable};
  }
  // statx: its fields are 64 bits wide on armhf too, where fstat() fails for a large inode.
  struct statx st {};
  // The check is made on the open descriptor, not the path, so a file swapped in afterwards cannot
  // slip past it. A failing statx also counts as not regular.
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &st) != 0 || !S_ISREG(st.stx_mode)) {
    ::close(fd);
    throw FileProblem{path + " is not a regular file", FileProblem::Why::not_regular};
  }
  return fd;
}

struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string read_regular_file(const std::string& path, std::size_t max_bytes) {
  const Descriptor file{open_regular(path)};
  // One byte over the limit makes an oversized file visible: with max_bytes 4, a 4-byte file ends
  // at size 4 and passes, while a longer one stops at 5 and is refused without reading the rest.
  std::string content(max_bytes + 1, '\0');
  std::size_t size = 0;
  while (size < content.size()) {
    const ssize_t got = ::read(file.fd, content.data() + size, content.size() - size);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw FileProblem{path + " cannot be read: " + std::strerror(errno), FileProblem::Why::unreadable};
    if (got == 0) break;
    size += static_cast<std::size_t>(got);
  }
  if (size > max_bytes) {
    throw FileProblem{path + " is larger than " + std::to_string(max_bytes) + " bytes", FileProblem::Why::too_large};
  }
  content.resize(size);
  return content;
}

FileHandle open_regular_file(const std::string& path) {
  const int fd = open_regular(path);
  // On success the stream owns the descriptor and fclose closes it, so only the failure path
  // closes it directly.
  std::FILE* file = ::fdopen(fd, "r");
  if (file == nullptr) {
    const int error = errno;
    ::close(fd);
    throw FileProblem{path + " cannot be read: " + std::strerror(error), FileProblem::Why::unreadable};
  }
  return {file, &std::fclose};
}

}  // namespace halvane_ros2_bridge::transport::client
