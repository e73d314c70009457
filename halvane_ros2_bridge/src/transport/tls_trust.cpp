#include "transport/tls_trust.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "transport/tls_system_store.hpp"

namespace halvane_ros2_bridge::transport::client {

namespace {

// Enough of a file's identity to see it replaced or rewritten; a missing file has one too.
struct FileStamp {
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds(const struct statx_timestamp& time) {
  return time.tv_sec * 1000000000 + static_cast<std::int64_t>(time.tv_nsec);
}

// statx: its fields are 64 bits wide on armhf too, where stat() fails for a large inode
// number. Nothing when the file's state cannot be told: then nothing is kept either.
std::optional<FileStamp> stamp_of(const std::string& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return FileStamp{};
    return std::nullopt;
  }
  return FileStamp{true,
                   (static_cast<std::uint64_t>(st.stx_dev_major) << 32) | st.stx_dev_minor,
                   st.stx_ino,
                   st.stx_size,
                   nanoseconds(st.stx_mtime),
                   nanoseconds(st.stx_ctime)};
}

// Where the certificates come from: the configured file, or the system's store; and the
// client certificate and key, if any.
std::optional<std::vector<FileStamp>> trust_sources(const ConnectionOptions& options) {
  std::vector<std::string> paths;
  if (!options.ca_file.empty()) {
    paths.push_back(options.ca_file);
  } else {
    paths = system_store_sources();
  }
  if (!options.client_certificate_file.empty()) {
    paths.push_back(options.client_certificate_file);
    paths.push_back(options.client_key_file);
  }
  std::vector<FileStamp> stamps;
  for (const std::string& path : paths) {
    std::optional<FileStamp> stamp = stamp_of(path);
    if (!stamp) return std::nullopt;
    stamps.push_back(*stamp);
  }
  return stamps;
}

// What a context was made from: the files named, and the state each was in.
struct CachedTrust {
  std::string ca_file;
  std::string client_certificate_file;
  std::string client_key_file;
  std::vector<FileStamp> sources;
  std::shared_ptr<boost::asio::ssl::context> context;
};

}  // namespace

std::shared_ptr<boost::asio::ssl::context> cached_context(const ConnectionOptions& options, LoadContext load) {
  if (!options.tls_trust) return load(options);
  // Stamped before loading: a file that changes meanwhile is loaded again next time.
  std::optional<std::vector<FileStamp>> sources = trust_sources(options);
  if (!sources) return load(options);
  // Only this module stores here.
  const auto* held = static_cast<const CachedTrust*>(options.tls_trust->held.get());
  if (held && held->ca_file == options.ca_file && held->client_certificate_file == options.client_certificate_file &&
      held->client_key_file == options.client_key_file && held->sources == *sources) {
    return held->context;
  }
  auto context = load(options);
  options.tls_trust->held = std::make_shared<CachedTrust>(CachedTrust{
      options.ca_file, options.client_certificate_file, options.client_key_file, std::move(*sources), context});
  return context;
}

}  // namespace halvane_ros2_bridge::transport::client
