#pragma once

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "transport/tls_module.hpp"

// The client certificate with which wss:// shows the Gateway who the robot is (mutual TLS).
namespace halvane_ros2_bridge::transport::client {

using Certificate = std::unique_ptr<X509, decltype(&X509_free)>;
using PrivateKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

struct ClientIdentity {
  Certificate certificate{nullptr, &X509_free};
  std::vector<Certificate> chain;  // what the file holds after the certificate, in its order
  PrivateKey key{nullptr, &EVP_PKEY_free};
};

// The certificate (PEM, its chain after it) and its key (PEM, not protected by a
// passphrase, which nobody could enter). Each file is read as a regular file; what is wrong
// names the file, in `problems`: the certificate's file's under `certificate`, the key's
// (a key that is not the certificate's included) under `key`. Checked with the clock too:
// an expired certificate.
struct LoadedIdentity {
  ClientIdentity identity;
  ClientIdentityProblems problems;
  bool usable() const { return problems.certificate.empty() && problems.key.empty(); }
};
LoadedIdentity load_client_identity(const std::string& certificate_file, const std::string& key_file,
                                    bool check_expiry);

// Makes `context` present the identity to a server that asks for a certificate.
bool use_client_identity(SSL_CTX* context, const ClientIdentity& identity);

}  // namespace halvane_ros2_bridge::transport::client
