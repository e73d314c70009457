#pragma once

#include <string_view>

namespace halvane_ros2_bridge::transport {

// What a person can do about a failed check of the Gateway's certificate, for OpenSSL's
// verify result (X509_V_ERR_...): set the CA, fix the host, mind the clock. Empty when there
// is nothing useful to say. Names the bridge's settings: these texts are for its operators.
std::string_view tls_verify_hint(long verify_result);

// What an alert from the Gateway says of our client certificate, for OpenSSL's reason code of
// a received alert (SSL_R_..._ALERT_...): that it was refused, or that one is required
// (`sent_certificate`: whether one was configured). Empty for alerts about anything else.
std::string_view tls_alert_hint(int reason, bool sent_certificate);

}  // namespace halvane_ros2_bridge::transport
