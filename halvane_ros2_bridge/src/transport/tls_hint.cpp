/*
 * Maps OpenSSL's numeric codes to fixed texts through two independent switches, with no state. The
 * views returned point at string literals, so they stay valid for the life of the program, and an
 * empty view means there is no advice.
 */
#include "transport/tls_hint.hpp"

#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace halvane_ros2_bridge::transport {

std::string_view tls_verify_hint(long verify_result) {
  switch (verify_result) {
    // In these cases the chain does not lead to a trusted issuer, including a self-signed
    // certificate on its own or at the top of the chain; all share one remedy.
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
      return {};
  }
}

// A server sends these alerts about the certificate of its client (access denied: about
// who it names).
std::string_view tls_alert_hint(int reason, bool sent_certificate) {
  switch (reason) {
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
      // The order matters: once a certificate was sent, even "certificate required" reads as a
      // refusal. With none sent, that alert asks for the settings, while the others, such as
      // "unknown CA", give an empty hint.
      if (sent_certificate) return "the Gateway refused the client certificate";
      if (reason == SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED) {
        return "the Gateway requires a client certificate: set GATEWAY_CLIENT_CERT and GATEWAY_CLIENT_KEY";
      }
      return {};
    default:
      return {};
  }
}

}  // namespace halvane_ros2_bridge::transport
