#pragma once

#include <memory>
#include <string>
#include <vector>

// A certificate authority that lives for one test: its key and certificate, and server and
// client certificates it signs, generated at run time as PEM files in a temporary directory that
// is removed again. Nothing here is trusted by anything but the test that uses it.
namespace halvane_test_support {

struct CertificateFiles {
  std::string certificate_chain;  // path: the server certificate, then the CA certificate
  std::string private_key;        // path
};

class ThrowawayCa {
 public:
  ThrowawayCa();
  ~ThrowawayCa();
  ThrowawayCa(const ThrowawayCa&) = delete;
  ThrowawayCa& operator=(const ThrowawayCa&) = delete;

  // The CA certificate (PEM), for a client's trust store.
  const std::string& ca_file() const { return ca_file_; }

  // Valid now (from an hour ago for two days), or expired yesterday.
  enum class Validity { current, expired };

  // A server certificate signed by this CA for the given subject alternative names, each
  // "DNS:<name>" or "IP:<address>"; `common_name` names the files too.
  CertificateFiles issue(const std::string& common_name, const std::vector<std::string>& alt_names,
                         Validity validity = Validity::current);
  // "localhost" and 127.0.0.1.
  CertificateFiles issue_localhost() { return issue("localhost", {"DNS:localhost", "IP:127.0.0.1"}); }

  // A client certificate (TLS client authentication) for the subject `common_name`, which
  // names the files too.
  CertificateFiles issue_client(const std::string& common_name, Validity validity = Validity::current);

 private:
  CertificateFiles sign(const std::string& common_name, const std::vector<std::string>& alt_names, Validity validity,
                        const char* extended_key_usage);

  struct Keys;
  std::string directory_;
  std::string ca_file_;
  std::unique_ptr<Keys> keys_;
  long next_serial_ = 2;
};

}  // namespace halvane_test_support
