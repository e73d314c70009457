#include "transport/tls_client_identity.hpp"

#include <ctime>
#include <utility>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "transport/tls_files.hpp"

namespace halvane_ros2_bridge::transport::client {

namespace {

// Far more than a certificate chain or a key takes; a bound so that a wrong path (a log) is
// not read whole.
constexpr std::size_t max_pem_bytes = 1024 * 1024;

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;

Bio memory_bio(const std::string& bytes) {
  return {BIO_new_mem_buf(bytes.data(), static_cast<int>(bytes.size())), &BIO_free};
}

// Reading PEM queues errors (its end reads as one); those go when it is done.
class ErrorMark {
 public:
  ErrorMark() { ERR_set_mark(); }
  ~ErrorMark() { ERR_pop_to_mark(); }
  ErrorMark(const ErrorMark&) = delete;
  ErrorMark& operator=(const ErrorMark&) = delete;
};

// Whether reading stopped at the end of the PEM text rather than at a block it could not read.
bool ended_cleanly() {
  const unsigned long error = ERR_peek_last_error();
  return error == 0 || (ERR_GET_LIB(error) == ERR_LIB_PEM && ERR_GET_REASON(error) == PEM_R_NO_START_LINE);
}

// "2026-01-03 02:00:00 UTC"; the ASN.1 text where it does not convert.
std::string time_text(const ASN1_TIME* time) {
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return "?";
  char text[32];
  if (std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &parts) == 0) return "?";
  return text;
}

// The PEM file's text into `pem`; what is wrong with the file otherwise.
std::string read_pem(const std::string& path, std::string& pem) {
  try {
    pem = read_regular_file(path, max_pem_bytes);
  } catch (const FileProblem& problem) {
    return problem.text;
  }
  return {};
}

std::string load_certificates(const std::string& path, ClientIdentity& identity) {
  std::string pem;
  if (std::string problem = read_pem(path, pem); !problem.empty()) return problem;
  const ErrorMark mark;
  const Bio bio = memory_bio(pem);
  if (!bio) return path + " cannot be read: out of memory";
  identity.certificate.reset(PEM_read_bio_X509_AUX(bio.get(), nullptr, nullptr, nullptr));
  if (!identity.certificate) return path + " holds no PEM certificate";
  for (;;) {
    Certificate next(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!next) break;
    identity.chain.push_back(std::move(next));
  }
  if (!ended_cleanly()) return path + " holds a block after the certificate that is no PEM certificate";
  return {};
}

// Asked for a passphrase: there is nobody to enter it, and OpenSSL would otherwise read one
// from the terminal.
int refuse_passphrase(char*, int, int, void* asked) {
  *static_cast<bool*>(asked) = true;
  return -1;
}

std::string load_key(const std::string& path, ClientIdentity& identity) {
  std::string pem;
  if (std::string problem = read_pem(path, pem); !problem.empty()) return problem;
  const ErrorMark mark;
  const Bio bio = memory_bio(pem);
  if (!bio) return path + " cannot be read: out of memory";
  bool asked = false;
  identity.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, &refuse_passphrase, &asked));
  if (asked) return path + " is protected by a passphrase, which the bridge cannot enter";
  if (!identity.key) return path + " holds no PEM private key";
  return {};
}

}  // namespace

LoadedIdentity load_client_identity(const std::string& certificate_file, const std::string& key_file,
                                    bool check_expiry) {
  LoadedIdentity loaded;
  loaded.problems.certificate = load_certificates(certificate_file, loaded.identity);
  loaded.problems.key = load_key(key_file, loaded.identity);
  if (!loaded.problems.certificate.empty()) return loaded;
  X509* certificate = loaded.identity.certificate.get();
  if (check_expiry && X509_cmp_current_time(X509_get0_notAfter(certificate)) < 0) {
    loaded.problems.certificate =
        certificate_file + " has expired (valid until " + time_text(X509_get0_notAfter(certificate)) + ")";
  }
  if (loaded.problems.key.empty()) {
    const ErrorMark mark;
    if (X509_check_private_key(certificate, loaded.identity.key.get()) != 1) {
      loaded.problems.key = key_file + " is not the key of the certificate in " + certificate_file;
    }
  }
  return loaded;
}

bool use_client_identity(SSL_CTX* context, const ClientIdentity& identity) {
  if (SSL_CTX_use_certificate(context, identity.certificate.get()) != 1) return false;
  for (const Certificate& next : identity.chain) {
    // SSL_CTX_add1_chain_cert without its C cast.
    if (SSL_CTX_ctrl(context, SSL_CTRL_CHAIN_CERT, 1, next.get()) != 1) return false;
  }
  return SSL_CTX_use_PrivateKey(context, identity.key.get()) == 1 && SSL_CTX_check_private_key(context) == 1;
}

}  // namespace halvane_ros2_bridge::transport::client
