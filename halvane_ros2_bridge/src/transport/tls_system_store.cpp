#include "transport/tls_system_store.hpp"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string_view>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include "transport/tls_files.hpp"
#include "transport/websocket_connection.hpp"

namespace halvane_ros2_bridge::transport::client {

namespace {

// As OpenSSL reads them: a set-user-ID process does not take them from its caller.
std::string setting_or_default(const char* variable, const char* fallback) {
  const char* value = ::secure_getenv(variable);
  return value ? value : fallback;
}

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;

// The bundle as it was indexed, held open: a bundle renamed over meanwhile is read where the
// offsets hold, and the stamps of the cache see the new one on the next attempt.
struct BundleIndex {
  Bio file{nullptr, &BIO_free};
  std::multimap<unsigned long, long> starts;  // by subject hash; the same subject in file order
};

Certificate next_certificate(BIO* bio) { return {PEM_read_bio_X509_AUX(bio, nullptr, nullptr, nullptr), &X509_free}; }

bool subject_hash(const X509_NAME* name, unsigned long& hash) {
  int ok = 0;
  hash = X509_NAME_hash_ex(name, nullptr, nullptr, &ok);
  return ok == 1;
}

// What reading the bundle queues on OpenSSL's error queue (its end reads as an error) goes
// when it is done; what others queued before stays.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// A missing or unreadable file adds nothing, as for OpenSSL's defaults; one that is no
// regular file (a FIFO would block the event loop in open()) fails the attempt. Reading
// stops at the first block that does not parse; the certificates before it count (OpenSSL's
// own loading would then have taken none of the file).
std::unique_ptr<BundleIndex> index_bundle(const std::string& path) {
  const ErrorMark mark;
  auto index = std::make_unique<BundleIndex>();
  FileHandle file{nullptr, &std::fclose};
  try {
    file = open_regular_file(path);
  } catch (const FileProblem& problem) {
    if (problem.why == FileProblem::Why::not_regular) {
      throw ConnectionError("cannot load the system's CA certificates: " + problem.text);
    }
    return index;
  }
  index->file.reset(BIO_new_fp(file.get(), BIO_CLOSE));
  if (!index->file) return index;
  static_cast<void>(file.release());  // the BIO's now
  for (;;) {
    const long start = BIO_tell(index->file.get());
    const Certificate certificate = next_certificate(index->file.get());
    unsigned long hash = 0;
    if (!certificate || start < 0) break;
    if (subject_hash(X509_get_subject_name(certificate.get()), hash)) index->starts.emplace(hash, start);
  }
  return index;
}

// Adds every certificate of the bundle with this subject to the store. As OpenSSL's own
// lookups do, `found` then points at the store's first one without a reference of its own:
// the caller takes one.
int find_in_bundle(X509_LOOKUP* lookup, X509_LOOKUP_TYPE type, const X509_NAME* name, X509_OBJECT* found) {
  auto* index = static_cast<BundleIndex*>(X509_LOOKUP_get_method_data(lookup));
  unsigned long hash = 0;
  if (type != X509_LU_X509 || index == nullptr || !index->file || !subject_hash(name, hash)) return 0;
  const auto [first, last] = index->starts.equal_range(hash);
  if (first == last) return 0;
  X509_STORE* store = X509_LOOKUP_get_store(lookup);
  bool added = false;
  {
    const ErrorMark mark;
    for (auto start = first; start != last; ++start) {
      if (BIO_seek(index->file.get(), start->second) < 0) continue;
      const Certificate certificate = next_certificate(index->file.get());
      if (certificate && X509_NAME_cmp(X509_get_subject_name(certificate.get()), name) == 0 &&
          X509_STORE_add_cert(store, certificate.get()) == 1) {
        added = true;
      }
    }
  }
  if (!added || X509_STORE_lock(store) != 1) return 0;
  int result = 0;
  if (X509_OBJECT* stored = X509_OBJECT_retrieve_by_subject(X509_STORE_get0_objects(store), X509_LU_X509, name)) {
    X509* certificate = X509_OBJECT_get0_X509(stored);
    if (certificate && X509_OBJECT_set1_X509(found, certificate) == 1) {
      X509_free(certificate);  // borrowed from the store, which keeps it
      result = 1;
    }
  }
  X509_STORE_unlock(store);
  return result;
}

void free_index(X509_LOOKUP* lookup) { delete static_cast<BundleIndex*>(X509_LOOKUP_get_method_data(lookup)); }

// Made once, never changed, never freed: every context's lookup refers to it. Should making
// it fail (out of memory), wss:// on the system's store fails until the bridge restarts.
X509_LOOKUP_METHOD* bundle_lookup() {
  static X509_LOOKUP_METHOD* const method = [] {
    X509_LOOKUP_METHOD* made = X509_LOOKUP_meth_new("CA bundle indexed by subject");
    if (made != nullptr && (X509_LOOKUP_meth_set_get_by_subject(made, &find_in_bundle) != 1 ||
                            X509_LOOKUP_meth_set_free(made, &free_index) != 1)) {
      X509_LOOKUP_meth_free(made);
      made = nullptr;
    }
    return made;
  }();
  return method;
}

}  // namespace

std::string system_store_file() {
  return setting_or_default(X509_get_default_cert_file_env(), X509_get_default_cert_file());
}

std::vector<std::string> system_store_directories() {
  const std::string all = setting_or_default(X509_get_default_cert_dir_env(), X509_get_default_cert_dir());
  std::vector<std::string> directories;
  std::string_view rest = all;
  for (;;) {
    const std::size_t colon = rest.find(':');
    directories.emplace_back(rest.substr(0, colon));
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return directories;
}

// The bundle first and the directories after it, as set_default_verify_paths adds them.
bool trust_system_store(SSL_CTX* context) {
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  X509_LOOKUP_METHOD* method = bundle_lookup();
  X509_LOOKUP* bundle = method ? X509_STORE_add_lookup(store, method) : nullptr;
  if (bundle == nullptr) return false;
  auto index = index_bundle(system_store_file());
  if (X509_LOOKUP_set_method_data(bundle, index.get()) != 1) return false;
  static_cast<void>(index.release());  // the lookup's now: free_index
  X509_LOOKUP* directories = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
  if (directories == nullptr) return false;
  // No directory named: the environment's or the default ones, as for the bundle.
  X509_LOOKUP_add_dir(directories, nullptr, X509_FILETYPE_DEFAULT);
  ERR_clear_error();
  return true;
}

}  // namespace halvane_ros2_bridge::transport::client
