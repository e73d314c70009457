/*
 * Turns an OpenSSL verify result into fixed advice through one switch; the returned views point at
 * string literals, so they never dangle.
 */
#include "transport/tls_hint.hpp"

#include <openssl/x509_vfy.h>

namespace halvane_ros2_bridge::transport {

std::string_view tls_verify_hint(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "set GATEWAY_CA_FILE to the Gateway's CA";
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "the certificate is for another host: put a name it was issued for in GATEWAY_URL";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "the Gateway's certificate has expired: renew it, or check this robot's clock";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "the Gateway's certificate is not valid yet: check this robot's clock";
    default:
      // X509_V_OK lands here as well as the codes not listed. This view's data() is null, so test
      // empty() before handing it to anything that wants a C string.
      return {};
  }
}

}  // namespace halvane_ros2_bridge::transport
