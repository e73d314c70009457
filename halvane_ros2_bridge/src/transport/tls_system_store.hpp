#pragma once

#include <string>
#include <vector>

#include <openssl/ssl.h>

namespace halvane_ros2_bridge::transport::client {

// Where OpenSSL's defaults find the system's CA certificates: the bundle file and the hashed
// directories, each named by its environment variable (SSL_CERT_FILE, SSL_CERT_DIR) if set.
std::string system_store_file();
std::vector<std::string> system_store_directories();

// `context` trusts what set_default_verify_paths would make it trust (for a well-formed
// bundle), but reads the bundle on demand: it is indexed by subject once, and only the certificates a verification asks for
// are parsed and kept (Debian's bundle, parsed whole, holds 0.9 MB of heap). False when
// OpenSSL cannot set that up. Throws ConnectionError, naming it, when the bundle's path is
// no regular file (a FIFO, a directory, a device).
bool trust_system_store(SSL_CTX* context);

}  // namespace halvane_ros2_bridge::transport::client
