#pragma once

#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace halvane_ros2_bridge::transport::client {

// Where OpenSSL's defaults find the system's CA certificates: the bundle file and the hashed
// directories, each named by its environment variable (SSL_CERT_FILE, SSL_CERT_DIR) if set.
std::string system_store_file();
std::vector<std::string> system_store_directories();
// The files and directories trust_system_store() reads, or whose change means the system's
// store has changed (the default bundle, which ca-certificates rewrites on every update).
std::vector<std::string> system_store_sources();

// `context` trusts what set_default_verify_paths would make it trust, with the directory
// lookup in place of the default bundle: the default directory holds the bundle's
// certificates, each linked by the hash of its subject, and only those a verification asks
// for are parsed and kept (Debian's bundle, parsed whole, holds 0.9 MB of heap). A bundle
// that SSL_CERT_FILE names is read whole, as OpenSSL reads it. False when OpenSSL cannot set
// up its lookups. Throws ConnectionError, naming it, when SSL_CERT_FILE names no regular file
// (a FIFO, a directory, a device).
bool trust_system_store(SSL_CTX* context);

}  // namespace halvane_ros2_bridge::transport::client
