// wss:// to a Gateway whose certificate comes from a CA made for the test.
#include "bridge_harness.hpp"

#include "halvane_test_support/throwaway_ca.hpp"

namespace halvane_test {
namespace {

using halvane_gateway_sim::TlsFiles;
using halvane_ros2_bridge::Settings;

// Each test gets its own fixture and so a CA of its own. A test starts the Gateway first, since
// the settings need its base_url(), and then chooses whether the bridge is told of that CA.
class SecureGateway : public BridgeTest {
 protected:
  void start_tls_gateway() { start_tls_gateway(ca.issue_localhost()); }
  // Only the chain and the key go to the Gateway. Whether the bridge trusts them depends on
  // GATEWAY_CA_FILE, which each test sets or leaves out.
  void start_tls_gateway(const halvane_test_support::CertificateFiles& files) {
    GatewayOptions options;
    options.tls = TlsFiles{files.certificate_chain, files.private_key};
    start_gateway(options);
  }
  halvane_test_support::ThrowawayCa ca;
};

TEST_F(SecureGateway, ConnectsWhenTheGatewaysCaIsConfigured) {
  start_tls_gateway();
  Settings settings = test_settings(gateway->base_url());
  ASSERT_TRUE(settings.GATEWAY_URL.starts_with("wss://"));
  settings.GATEWAY_CA_FILE = ca.ca_file();
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    auto auth = co_await s->next_message(5s);
    CO_ASSERT_TRUE(auth);
    EXPECT_EQ(auth->payload, R"({"type": "auth", "data": {"api_key": "test-key-123"}})");
    co_await next(*s, "status_update");
  });
}

TEST_F(SecureGateway, RefusesAnUntrustedCertificateBeforeSendingAnything) {
  start_tls_gateway();
  start_bridge(test_settings(gateway->base_url()));  // the system's store does not know the CA
  run([&]() -> asio::awaitable<void> {
    EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 5s));
    // A session accepted a little late would be missed by a count taken right after the warning.
    co_await sleep_for(100ms);
    EXPECT_EQ(gateway->sessions_accepted(), 0u);
  });
  const auto line = log.lines().at(log.find("WARNING Disconnected: "));
  // The Gateway sends its CA along: "self-signed certificate in certificate chain".
  EXPECT_NE(line.find("certificate verify failed: "), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with(" (set GATEWAY_CA_FILE to the Gateway's CA), reconnecting in 5s...")) << line;
  // The key that the first test sees in the auth message must not turn up in the log line.
  EXPECT_EQ(line.find("test-key-123"), std::string::npos) << line;
}

// The common certificate failures say what to do about them.
struct CertificateCase {
  // Also becomes the test's name suffix, where GoogleTest takes only letters, digits and
  // underscores.
  const char* name;
  std::vector<std::string> alt_names;
  halvane_test_support::ThrowawayCa::Validity validity;
  // Searched for within the line, so it need not hold the start or the reconnect notice.
  const char* text;
};
void PrintTo(const CertificateCase& c, std::ostream* out) { *out << c.name; }

class CertificateFailure : public SecureGateway, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(CertificateFailure, SaysWhatToCheck) {
  // The CA is configured below, so only the names or the validity of the certificate are left to
  // fail.
  start_tls_gateway(ca.issue(GetParam().name, GetParam().alt_names, GetParam().validity));
  Settings settings = test_settings(gateway->base_url());
  settings.GATEWAY_CA_FILE = ca.ca_file();
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 5s)); });
  const auto line = log.lines().at(log.find("WARNING Disconnected: "));
  EXPECT_NE(line.find(GetParam().text), std::string::npos) << line;
}

using Validity = halvane_test_support::ThrowawayCa::Validity;
// Each case has one fault: the first is current but names gateway.invalid alone, the second names
// the local host but is out of date.
INSTANTIATE_TEST_SUITE_P(
    SecureGateway, CertificateFailure,
    ::testing::Values(
        CertificateCase{"another_host", {"DNS:gateway.invalid"}, Validity::current,
                        "certificate verify failed: hostname mismatch (the certificate is for another host: put a "
                        "name it was issued for in GATEWAY_URL)"},
        CertificateCase{"expired", {"DNS:localhost", "IP:127.0.0.1"}, Validity::expired,
                        "certificate verify failed: certificate has expired (the Gateway's certificate has expired: "
                        "renew it, or check this robot's clock)"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

}  // namespace
}  // namespace halvane_test
