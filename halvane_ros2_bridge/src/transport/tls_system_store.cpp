#include "transport/tls_system_store.hpp"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "transport/tls_files.hpp"
#include "transport/websocket_connection.hpp"

namespace halvane_ros2_bridge::transport::client {

namespace {

// As OpenSSL reads them: a set-user-ID process does not take them from its caller.
const char* setting(const char* variable) { return ::secure_getenv(variable); }
std::string setting_or_default(const char* variable, const char* fallback) {
  const char* value = setting(variable);
  return value ? value : fallback;
}

std::vector<std::string> split_path_list(std::string_view all) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t colon = all.find(':');
    parts.emplace_back(all.substr(0, colon));
    if (colon == std::string_view::npos) break;
    all.remove_prefix(colon + 1);
  }
  return parts;
}

// What reading the bundle queues on OpenSSL's error queue goes when it is done; what others
// queued before stays.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// The bundle SSL_CERT_FILE names, read whole as OpenSSL's file lookup reads one (its
// certificates and CRLs; nothing of a file with a block it cannot read). A missing or
// unreadable file adds nothing, as for OpenSSL; one that is no regular file (a FIFO would
// block the event loop in open()) fails the attempt.
void load_bundle(X509_STORE* store, const std::string& path) {
  FileHandle file{nullptr, &std::fclose};
  try {
    file = open_regular_file(path);
  } catch (const FileProblem& problem) {
    if (problem.why == FileProblem::Why::not_regular) {
      throw SetupError("cannot load the system's CA certificates: " + problem.text);
    }
    return;
  }
  const ErrorMark mark;
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_fp(file.get(), BIO_NOCLOSE), &BIO_free);
  if (!bio) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio_ex(bio.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
  if (infos == nullptr) return;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509 != nullptr) X509_STORE_add_cert(store, info->x509);
    if (info->crl != nullptr) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

}  // namespace

std::string system_store_file() {
  return setting_or_default(X509_get_default_cert_file_env(), X509_get_default_cert_file());
}

std::vector<std::string> system_store_directories() {
  return split_path_list(setting_or_default(X509_get_default_cert_dir_env(), X509_get_default_cert_dir()));
}

std::vector<std::string> system_store_sources() {
  std::vector<std::string> sources{system_store_file()};
  if (setting(X509_get_default_cert_file_env()) == nullptr) sources.emplace_back(X509_get_default_cert_dir());
  for (std::string& directory : system_store_directories()) sources.push_back(std::move(directory));
  return sources;
}

// What set_default_verify_paths adds: the bundle, then the directories. The default bundle
// is not read: ca-certificates builds it from the certificates that it links into the
// default directory by the hash of their subjects, where the directory lookup finds them.
bool trust_system_store(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  const bool bundle_named = setting(X509_get_default_cert_file_env()) != nullptr;
  if (bundle_named) load_bundle(store, system_store_file());
  X509_LOOKUP* directories = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (directories == nullptr) return false;
  if (!bundle_named) X509_LOOKUP_add_dir(directories, X509_get_default_cert_dir(), X509_FILETYPE_PEM);
  // No directory named: the environment's or the default ones; one named twice is looked in once.
  X509_LOOKUP_add_dir(directories, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();
  return true;
}

}  // namespace halvane_ros2_bridge::transport::client
