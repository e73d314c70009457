// wss:// to a Gateway whose certificate comes from a CA made for the test.
#include "bridge_harness.hpp"

#include <filesystem>
#include <map>
#include <memory>

#include <openssl/evp.h>
#include <openssl/pem.h>

#include "halvane_test_support/throwaway_ca.hpp"

namespace halvane_test {
namespace {

using halvane_gateway_sim::TlsFiles;
using halvane_ros2_bridge::Settings;

// Runs the bridge against a Gateway that speaks TLS. gtest builds a new fixture for each test, so
// every test has a CA of its own and must name its file in GATEWAY_CA_FILE for the bridge to
// accept the Gateway's certificate.
class SecureGateway : public BridgeTest {
 protected:
  void start_tls_gateway() { start_tls_gateway(ca.issue_localhost()); }
  // `client_ca`: the Gateway requires a client certificate of this CA file's CA.
  void start_tls_gateway(const halvane_test_support::CertificateFiles& files, const std::string& client_ca = {}) {
    GatewayOptions options;
    // The Gateway presents the chain and proves itself with the matching private key, so both must
    // come from the same issue call.
    options.tls = TlsFiles{files.certificate_chain, files.private_key};
    options.client_ca = client_ca;
    start_gateway(options);
  }
  halvane_test_support::ThrowawayCa ca;
};

TEST_F(SecureGateway, ConnectsWhenTheGatewaysCaIsConfigured) {
  start_tls_gateway();
  Settings settings = test_settings(gateway->base_url());
  // Guards the point of the test: over a plain connection the rest would pass without any
  // certificate being checked.
  ASSERT_TRUE(settings.GATEWAY_URL.starts_with("wss://"));
  settings.GATEWAY_CA_FILE = ca.ca_file();
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> {
    auto s = co_await session();
    // next_message() takes whatever comes first, so this also shows that nothing precedes the auth
    // message.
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
    // The log line tells only the bridge's side. The pause gives the Gateway time to count a
    // session, had one been opened, before the count is compared with 0.
    co_await sleep_for(100ms);
    EXPECT_EQ(gateway->sessions_accepted(), 0u);
  });
  const auto line = log.lines().at(log.find("WARNING Disconnected: "));
  // The Gateway sends its CA along: "self-signed certificate in certificate chain".
  EXPECT_NE(line.find("certificate verify failed: "), std::string::npos) << line;
  // Matching the end of the line pins the advice and the retry delay together, with nothing
  // between them.
  EXPECT_TRUE(line.ends_with(" (set GATEWAY_CA_FILE to the Gateway's CA), reconnecting in 5s...")) << line;
  // The API key must not leak into the log along with the failure.
  EXPECT_EQ(line.find("test-key-123"), std::string::npos) << line;
}

// The common certificate failures say what to do about them.
struct CertificateCase {
  // Used both for issuing the certificate and as the suffix of the test's name, so it must be
  // unique and hold only letters, digits and underscores, as gtest requires.
  const char* name;
  std::vector<std::string> alt_names;
  halvane_test_support::ThrowawayCa::Validity validity;
  const char* text;
};
// gtest finds this by argument-dependent lookup when it prints a parameter; without it a failing
// case would be shown as raw bytes.
void PrintTo(const CertificateCase& c, std::ostream* out) { *out << c.name; }

class CertificateFailure : public SecureGateway, public ::testing::WithParamInterface<CertificateCase> {};

TEST_P(CertificateFailure, SaysWhatToCheck) {
  start_tls_gateway(ca.issue(GetParam().name, GetParam().alt_names, GetParam().validity));
  Settings settings = test_settings(gateway->base_url());
  // The CA is trusted here, so the failure can come only from the certificate's name or dates.
  settings.GATEWAY_CA_FILE = ca.ca_file();
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> { EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 5s)); });
  const auto line = log.lines().at(log.find("WARNING Disconnected: "));
  EXPECT_NE(line.find(GetParam().text), std::string::npos) << line;
}

using Validity = halvane_test_support::ThrowawayCa::Validity;
INSTANTIATE_TEST_SUITE_P(
    SecureGateway, CertificateFailure,
    ::testing::Values(
        CertificateCase{"another_host",
                        {"DNS:gateway.invalid"},
                        Validity::current,
                        "certificate verify failed: hostname mismatch (the certificate is for another host: put a "
                        "name it was issued for in GATEWAY_URL)"},
        CertificateCase{"expired",
                        {"DNS:localhost", "IP:127.0.0.1"},
                        Validity::expired,
                        "certificate verify failed: certificate has expired (the Gateway's certificate has expired: "
                        "renew it, or check this robot's clock)"}),
    [](const auto& case_info) { return std::string(case_info.param.name); });

// -- client certificates ------------------------------------------------------------------

TEST_F(SecureGateway, ShowsItsClientCertificateToAGatewayThatAsksForOne) {
  // One CA plays both parts: it issued the Gateway's certificate, and it is the CA from which the
  // Gateway demands client certificates.
  start_tls_gateway(ca.issue_localhost(), ca.ca_file());
  const auto client = ca.issue_client("robot-7");
  Settings settings = test_settings(gateway->base_url());
  settings.GATEWAY_CA_FILE = ca.ca_file();
  settings.GATEWAY_CLIENT_CERT = client.certificate_chain;
  settings.GATEWAY_CLIENT_KEY = client.private_key;
  start_bridge(settings);
  run([&]() -> asio::awaitable<void> {
    // A session exists only once the Gateway has accepted the client certificate, so getting one
    // here is the main check; the messages after it show that the connection is usable.
    auto s = co_await session();
    const auto auth = co_await s->next_message(5s);
    CO_ASSERT_TRUE(auth);
    EXPECT_EQ(auth->payload, R"({"type": "auth", "data": {"api_key": "test-key-123"}})");
    co_await next(*s, "status_update");
  });
}

// Without one, or with one the Gateway's CA did not issue, the line says what happened.
TEST_F(SecureGateway, AClientCertificateTheGatewayRefusesIsNamedAsSuch) {
  // A second CA, unknown to the Gateway. Its client certificate is well formed and comes with the
  // right key, so only its issuer can be the cause of the refusal.
  halvane_test_support::ThrowawayCa another;
  const auto stranger = another.issue_client("stranger");
  const struct {
    std::string certificate;
    std::string key;
    const char* text;
  } cases[] = {
      {"", "", "the Gateway requires a client certificate: set GATEWAY_CLIENT_CERT and GATEWAY_CLIENT_KEY"},
      {stranger.certificate_chain, stranger.private_key,
       "the Gateway refused the client certificate (tlsv1 alert unknown ca)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Every case starts a Gateway and a bridge again, while the log goes on from one case to the
    // next.
    start_tls_gateway(ca.issue_localhost(), ca.ca_file());
    Settings settings = test_settings(gateway->base_url());
    settings.GATEWAY_CA_FILE = ca.ca_file();
    settings.GATEWAY_CLIENT_CERT = c.certificate;
    settings.GATEWAY_CLIENT_KEY = c.key;
    // Marks where this case's lines begin. Without it, the search below would find the first
    // case's failure again in the second case.
    const std::size_t before = log.lines().size();
    const std::size_t failures_before = log.count("WARNING Disconnected: ");
    start_bridge(settings);
    run([&]() -> asio::awaitable<void> {
      // Waits for one failure more than were logged before this case, since an earlier line would
      // satisfy a plain wait at once.
      EXPECT_TRUE(co_await log.wait_for("WARNING Disconnected: ", 5s, failures_before + 1));
    });
    const std::size_t at = log.find("WARNING Disconnected: ", before);
    // Stops the test before npos is used as an index into the lines.
    ASSERT_NE(at, std::string::npos);
    EXPECT_NE(log.lines().at(at).find(c.text), std::string::npos) << log.lines().at(at);
    EXPECT_EQ(gateway->sessions_accepted(), 0u);
  }
}

// The settings of a client certificate, checked at start as a connection would load them.
class ClientCertificateSettings : public ::testing::Test {
 protected:
  // The problems of these settings (with a device, a wss:// URL and a key), none when taken.
  std::vector<std::string> problems_with(const std::map<std::string, std::string>& changes) {
    // A set of values that is valid by itself, so whatever problem is reported comes from
    // `changes`, whose entries are added or replace these.
    std::map<std::string, std::string> values{
        {"DEVICE_ID", "d"}, {"GATEWAY_URL", "wss://127.0.0.1:1"}, {"API_KEY", "k"}};
    for (const auto& [name, value] : changes) values[name] = value;
    try {
      // `taken` is assigned only if from_lookup() returns. When it throws, `taken` keeps the
      // settings of the last successful call, so read it only after an empty result.
      taken = Settings::from_lookup([&](const char* key) -> std::optional<std::string> {
        const auto it = values.find(key);
        // An unknown name gives nullopt, which lets the settings tell a value that was never given
        // from one that was.
        if (it == values.end()) return std::nullopt;
        return it->second;
      });
    } catch (const halvane_ros2_bridge::SettingError& e) {
      return e.problems();
    }
    return {};
  }

  // A copy of the key at `key_file` that only the passphrase "sesame" opens.
  std::string protected_copy(const std::string& key_file) {
    // The copy lies beside the original, which stays readable, so a test can use both.
    const std::string path = key_file + ".protected";
    const std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_file(key_file.c_str(), "r"), &BIO_free);
    const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
    // Freeing this BIO at the end of the function closes the file and writes out what is buffered,
    // so the copy is complete by the time the caller has its path.
    const std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new_file(path.c_str(), "w"), &BIO_free);
    // An array and not a literal, because OpenSSL takes this argument as a pointer to non-const.
    char passphrase[] = "sesame";
    // With no key string and no callback given, OpenSSL takes the last argument as a
    // null-terminated passphrase.
    EXPECT_EQ(PEM_write_bio_PrivateKey(out.get(), key.get(), EVP_aes_128_cbc(), nullptr, 0, nullptr, passphrase), 1);
    return path;
  }

  halvane_test_support::ThrowawayCa ca;
  Settings taken;
};

TEST_F(ClientCertificateSettings, AreTakenWhenTheKeyIsTheCertificatesAndItIsValid) {
  const auto client = ca.issue_client("robot-1");
  EXPECT_EQ(
      problems_with({{"GATEWAY_CLIENT_CERT", client.certificate_chain}, {"GATEWAY_CLIENT_KEY", client.private_key}}),
      std::vector<std::string>{});
  EXPECT_EQ(taken.GATEWAY_CLIENT_CERT, client.certificate_chain);
  EXPECT_EQ(taken.GATEWAY_CLIENT_KEY, client.private_key);
  // A bridge without a client certificate is valid too. The whole Settings object is replaced, so
  // nothing of the pair taken above remains.
  EXPECT_EQ(problems_with({}), std::vector<std::string>{});
  EXPECT_EQ(taken.GATEWAY_CLIENT_CERT, "");
}

TEST_F(ClientCertificateSettings, WhatCannotBeUsedStopsStartUpNamingTheFile) {
  const auto client = ca.issue_client("robot-1");
  // A valid pair of its own, so that its key next to the first certificate is wrong only in not
  // matching.
  const auto other = ca.issue_client("robot-2");
  const auto lapsed = ca.issue_client("lapsed", halvane_test_support::ThrowawayCa::Validity::expired);
  // No file is ever made at this path.
  const std::string missing = client.private_key + ".missing";
  const std::string cert = client.certificate_chain;
  const std::string key = client.private_key;
  const std::string locked = protected_copy(key);
  // Each row gives the settings to add and the complete list of problems, so an extra or missing
  // message fails as well. The last row has two faults at once: both must be reported in a single
  // start, the certificate's first.
  const struct {
    std::map<std::string, std::string> settings;
    std::vector<std::string> problems;
  } cases[] = {
      {{{"GATEWAY_CLIENT_CERT", cert}}, {"setting GATEWAY_CLIENT_KEY: required with GATEWAY_CLIENT_CERT"}},
      {{{"GATEWAY_CLIENT_KEY", key}}, {"setting GATEWAY_CLIENT_CERT: required with GATEWAY_CLIENT_KEY"}},
      {{{"GATEWAY_CLIENT_CERT", cert}, {"GATEWAY_CLIENT_KEY", other.private_key}},
       {"setting GATEWAY_CLIENT_KEY: " + other.private_key + " is not the key of the certificate in " + cert}},
      {{{"GATEWAY_CLIENT_CERT", cert}, {"GATEWAY_CLIENT_KEY", missing}},
       {"setting GATEWAY_CLIENT_KEY: " + missing + " cannot be read: No such file or directory"}},
      {{{"GATEWAY_CLIENT_CERT", cert}, {"GATEWAY_CLIENT_KEY", locked}},
       {"setting GATEWAY_CLIENT_KEY: " + locked + " is protected by a passphrase, which the bridge cannot enter"}},
      {{{"GATEWAY_CLIENT_CERT", key}, {"GATEWAY_CLIENT_KEY", key}},
       {"setting GATEWAY_CLIENT_CERT: " + key + " holds no PEM certificate"}},
      {{{"GATEWAY_CLIENT_CERT", cert}, {"GATEWAY_CLIENT_KEY", cert}},
       {"setting GATEWAY_CLIENT_KEY: " + cert + " holds no PEM private key"}},
      {{{"GATEWAY_CLIENT_CERT", std::filesystem::path(cert).parent_path().string()}, {"GATEWAY_CLIENT_KEY", missing}},
       {"setting GATEWAY_CLIENT_CERT: " + std::filesystem::path(cert).parent_path().string() + " is not a regular file",
        "setting GATEWAY_CLIENT_KEY: " + missing + " cannot be read: No such file or directory"}},
  };
  for (const auto& c : cases) {
    // front() needs a row with at least one problem; a case that succeeds does not belong in this
    // table.
    SCOPED_TRACE(c.problems.front());
    EXPECT_EQ(problems_with(c.settings), c.problems);
  }
  // Kept out of the table because the message goes on with the certificate's end date, which
  // changes from run to run; only the text before it is compared.
  const auto expired =
      problems_with({{"GATEWAY_CLIENT_CERT", lapsed.certificate_chain}, {"GATEWAY_CLIENT_KEY", lapsed.private_key}});
  // Must stop the test on any other size, since expired[0] is read next.
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_TRUE(
      expired[0].starts_with("setting GATEWAY_CLIENT_CERT: " + lapsed.certificate_chain + " has expired (valid until "))
      << expired[0];
}

// Under systemd the key may come as the credential client_key, like the API key.
TEST_F(ClientCertificateSettings, TheKeyMayBeTheSystemdCredential) {
  const auto client = ca.issue_client("robot-1");
  const auto other = ca.issue_client("robot-2");
  const std::filesystem::path credentials = std::filesystem::path(client.private_key).parent_path() / "credentials";
  std::filesystem::create_directory(credentials);
  // The file name is the credential's name: the settings look for client_key inside
  // CREDENTIALS_DIRECTORY.
  const std::string credential = (credentials / "client_key").string();
  std::filesystem::copy_file(client.private_key, credential);
  EXPECT_EQ(problems_with(
                {{"GATEWAY_CLIENT_CERT", client.certificate_chain}, {"CREDENTIALS_DIRECTORY", credentials.string()}}),
            std::vector<std::string>{});
  // The setting holds the path of the credential, not the key's text.
  EXPECT_EQ(taken.GATEWAY_CLIENT_KEY, credential);
  // GATEWAY_CLIENT_KEY comes first.
  EXPECT_EQ(problems_with({{"GATEWAY_CLIENT_CERT", other.certificate_chain},
                           {"GATEWAY_CLIENT_KEY", other.private_key},
                           {"CREDENTIALS_DIRECTORY", credentials.string()}}),
            std::vector<std::string>{});
  // The credential on disk still belongs to `client` and would not fit this certificate, so
  // success proves that the explicit setting was used instead.
  EXPECT_EQ(taken.GATEWAY_CLIENT_KEY, other.private_key);
  // The same certificate without the explicit key: now the credential is taken and does not match.
  // The message names it as the source, so the operator knows which file to replace.
  EXPECT_EQ(problems_with(
                {{"GATEWAY_CLIENT_CERT", other.certificate_chain}, {"CREDENTIALS_DIRECTORY", credentials.string()}}),
            std::vector<std::string>{"setting GATEWAY_CLIENT_KEY (credential client_key): " + credential +
                                     " is not the key of the certificate in " + other.certificate_chain});
  // A credential alone counts as a key that was set, so the rule that key and certificate come
  // together applies to it too.
  EXPECT_EQ(problems_with({{"CREDENTIALS_DIRECTORY", credentials.string()}}),
            std::vector<std::string>{
                "setting GATEWAY_CLIENT_CERT: required with GATEWAY_CLIENT_KEY (credential client_key)"});
}

}  // namespace
}  // namespace halvane_test
