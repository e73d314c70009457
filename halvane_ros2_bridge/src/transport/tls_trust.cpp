#include "transport/tls_trust.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <openssl/x509.h>

namespace halvane_ros2_bridge::transport::client {

namespace {

// Enough of a file's identity to see it replaced or edited; a missing file has one too.
struct FileStamp {
  bool present = false;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::int64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  bool operator==(const FileStamp&) const = default;
};

std::int64_t nanoseconds(const timespec& time) {
  return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

FileStamp stamp_of(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return {true,
          static_cast<std::uint64_t>(st.st_dev),
          static_cast<std::uint64_t>(st.st_ino),
          static_cast<std::int64_t>(st.st_size),
          nanoseconds(st.st_mtim),
          nanoseconds(st.st_ctim)};
}

std::string setting_or_default(const char* variable, const char* fallback) {
  const char* value = std::getenv(variable);
  return value ? value : fallback;
}

// Where the certificates come from: the configured file, or OpenSSL's default file and
// directories (its environment variables first, as set_default_verify_paths reads them).
std::vector<FileStamp> trust_sources(const std::string& ca_file) {
  std::vector<FileStamp> stamps;
  if (!ca_file.empty()) {
    stamps.push_back(stamp_of(ca_file));
    return stamps;
  }
  stamps.push_back(stamp_of(setting_or_default(X509_get_default_cert_file_env(), X509_get_default_cert_file())));
  const std::string directories = setting_or_default(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::string_view rest = directories;
  for (;;) {
    const std::size_t colon = rest.find(':');
    stamps.push_back(stamp_of(std::string(rest.substr(0, colon))));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return stamps;
}

struct CachedTrust {
  std::string ca_file;
  std::vector<FileStamp> sources;
  std::shared_ptr<boost::asio::ssl::context> context;
};

}  // namespace

std::shared_ptr<boost::asio::ssl::context> cached_context(const ConnectionOptions& options, LoadContext load) {
  if (!options.tls_trust) return load(options);
  // Stamped before loading: a file that changes meanwhile is loaded again next time.
  std::vector<FileStamp> sources = trust_sources(options.ca_file);
  // Only this module stores here.
  const auto* held = static_cast<const CachedTrust*>(options.tls_trust->held.get());
  if (held && held->ca_file == options.ca_file && held->sources == sources) return held->context;
  auto context = load(options);
  options.tls_trust->held = std::make_shared<CachedTrust>(CachedTrust{options.ca_file, std::move(sources), context});
  return context;
}

}  // namespace halvane_ros2_bridge::transport::client
