#pragma once

#include <cstdio>
#include <memory>
#include <string>

// Files the TLS module reads by the names settings give it. Each is opened without blocking
// and checked to be a regular file before it is read: a FIFO or a device opened the plain
// way (as OpenSSL's BIO_new_file opens) may block the event loop for ever.
namespace halvane_ros2_bridge::transport::client {

// Why a file cannot be read, naming it: "<path> is not a regular file", "<path> cannot be
// read: <reason>", "<path> is larger than ...". Thrown by the functions below.
struct FileProblem {
  enum class Why { missing, unreadable, not_regular, too_large };
  std::string text;
  Why why;
};

// The whole file, at most `max_bytes`. Throws FileProblem.
std::string read_regular_file(const std::string& path, std::size_t max_bytes);

using FileHandle = std::unique_ptr<std::FILE, int (*)(std::FILE*)>;
// The file open for reading, a regular file. Throws FileProblem.
FileHandle open_regular_file(const std::string& path);

}  // namespace halvane_ros2_bridge::transport::client
