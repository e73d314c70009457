#pragma once

#include <fcntl.h>
#include <sys/stat.h>

// Whether a path (after symbolic links) or an open descriptor is a regular file. A FIFO or a
// device opened for reading may block for ever, holding start-up without a word, so what
// the settings name is checked first. statx: its fields are 64 bits wide on armhf too,
// where stat() fails for a large inode number.
namespace halvane_ros2_bridge::detail {

inline bool is_regular_file(const char* path) noexcept {
  struct statx st {};
  return ::statx(AT_FDCWD, path, 0, STATX_TYPE, &st) == 0 && S_ISREG(st.stx_mode);
}

inline bool is_regular_file(int fd) noexcept {
  struct statx st {};
  return ::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE, &st) == 0 && S_ISREG(st.stx_mode);
}

}  // namespace halvane_ros2_bridge::detail
