#pragma once

#include <string_view>

namespace halvane_ros2_bridge::transport {

// What a person can do about a failed check of the Gateway's certificate, for OpenSSL's
// verify result (X509_V_ERR_...): set the CA, fix the host, mind the clock. Empty when there
// is nothing useful to say. Names the bridge's settings: these texts are for its operators.
std::string_view tls_verify_hint(long verify_result);

}  // namespace halvane_ros2_bridge::transport
