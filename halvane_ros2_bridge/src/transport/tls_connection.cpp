// The TLS module: the client over TLS, and all of the bridge that refers to OpenSSL.
#include <memory>
#include <string>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "transport/client_connection.hpp"
#include "transport/tls_client_identity.hpp"
#include "transport/tls_hint.hpp"
#include "transport/tls_module.hpp"
#include "transport/tls_system_store.hpp"
#include "transport/tls_trust.hpp"

namespace halvane_ros2_bridge::transport::client {

namespace {

namespace ssl = asio::ssl;

// OpenSSL's reason alone: asio's message() appends the library name, system_error::what()
// appends source locations.
std::string describe_tls_error(const error_code& ec) {
  if (ec.category() == asio::error::get_ssl_category()) {
    // The lookup returns null for codes without a known reason, hence the fallback to message().
    if (const char* reason = ERR_reason_error_string(static_cast<unsigned long>(ec.value()))) return reason;
  }
  return ec.message();
}

// SSL_set_tlsext_host_name without its C cast. SNI carries the bare host, never host:port.
bool set_server_name(SSL* ssl, const std::string& host) {
  return SSL_ctrl(ssl, SSL_CTRL_SET_TLSEXT_HOSTNAME, TLSEXT_NAMETYPE_host_name, const_cast<char*>(host.c_str())) == 1;
}

// Host-name verification that leaves a reason behind: OpenSSL reports a failed callback
// without one, so a mismatch would read as a bare "certificate verify failed".
class VerifyHostName {
 public:
  explicit VerifyHostName(const std::string& host) : check_(host) {}
  bool operator()(bool preverified, ssl::verify_context& context) const {
    if (check_(preverified, context)) return true;
    X509_STORE_CTX* store = context.native_handle();
    // Only fills in a reason when none is set: a chain failure such as an expired certificate
    // arrives with its own error, which must survive.
    if (X509_STORE_CTX_get_error(store) == X509_V_OK) X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
    return false;
  }

 private:
  ssl::host_name_verification check_;
};

// A failure that the Gateway sent as an alert about our certificate: what it means, with
// OpenSSL's reason, or nothing for any other failure.
std::string described_refusal(const error_code& ec, const SSL* ssl, const std::string& reason) {
  if (ec.category() != asio::error::get_ssl_category()) return {};
  const auto error = static_cast<unsigned long>(ec.value());
  if (ERR_GET_LIB(error) != ERR_LIB_SSL) return {};
  const auto hint = tls_alert_hint(ERR_GET_REASON(error), SSL_get_certificate(ssl) != nullptr);
  return hint.empty() ? std::string() : std::string(hint) + " (" + reason + ")";
}

std::shared_ptr<ssl::context> make_tls_context(const ConnectionOptions& options) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
  context->set_verify_mode(ssl::verify_peer);
  if (!options.client_certificate_file.empty()) {
    // Expiry is the Gateway's to judge by its clock; the settings checked it at start.
    const LoadedIdentity loaded = load_client_identity(options.client_certificate_file, options.client_key_file, false);
    if (!loaded.usable()) {
      throw SetupError("cannot load the client certificate: " +
                       (loaded.problems.certificate.empty() ? loaded.problems.key : loaded.problems.certificate));
    }
    if (!use_client_identity(context->native_handle(), loaded.identity)) {
      const char* reason = ERR_reason_error_string(ERR_get_error());
      throw SetupError(std::string("cannot use the client certificate: ") + (reason ? reason : "OpenSSL refused it"));
    }
  }
  if (options.ca_file.empty()) {
    if (!trust_system_store(context->native_handle())) {
      const char* reason = ERR_reason_error_string(ERR_get_error());
      throw SetupError(std::string("cannot load the system's CA certificates: ") +
                       (reason ? reason : "OpenSSL cannot set up its lookups"));
    }
  } else {
    error_code ec;
    context->load_verify_file(options.ca_file, ec);
    if (ec) throw SetupError("cannot load CA certificates from " + options.ca_file + ": " + describe_tls_error(ec));
  }
  return context;
}

using ClientTlsStream = websocket::stream<WriteGate<ssl::stream<tcp::socket>>>;

}  // namespace

// The gate's teardown over TLS (see teardown() in write_gate.hpp): Beast's.
inline void teardown_next(beast::role_type role, WriteGate<ssl::stream<tcp::socket>>& gate, error_code& ec) {
  beast::teardown(role, gate.next_layer(), ec);
}
template <class Handler>
void async_teardown_next(beast::role_type role, WriteGate<ssl::stream<tcp::socket>>& gate, Handler&& handler) {
  beast::async_teardown(role, gate.next_layer(), std::forward<Handler>(handler));
}

template <>
struct StreamKind<ClientTlsStream> {
  static constexpr bool secure = true;
  static constexpr bool over_tcp = true;
  static constexpr bool writes_at_once = false;  // TLS records are written by the TLS stream alone

  // The context arrives type-erased, so tls_context must point to a live ssl::context;
  // make_tls_context creates it as one.
  static ClientTlsStream make(const asio::any_io_executor& executor, void* tls_context) {
    return ClientTlsStream(executor, *static_cast<ssl::context*>(tls_context));
  }

  static std::string describe(ClientTlsStream& ws, const error_code& ec) {
    std::string reason = describe_tls_error(ec);
    std::string refusal = described_refusal(ec, ws.next_layer().next_layer().native_handle(), reason);
    return refusal.empty() ? reason : refusal;
  }

  static asio::awaitable<error_code> tls_handshake(ClientTlsStream& ws, const WebSocketUrl& url) {
    auto& tls = ws.next_layer().next_layer();
    if (!is_ip_literal(url.host) && !set_server_name(tls.native_handle(), url.host)) {
      throw SetupError("TLS: cannot set the server name");
    }
    tls.set_verify_callback(VerifyHostName(url.host));
    auto [ec] = co_await tls.async_handshake(ssl::stream_base::client, use_tuple);
    co_return ec;
  }

  static std::string describe_handshake_failure(ClientTlsStream& ws, const error_code& ec) {
    std::string text = describe(ws, ec);
    const long verify = SSL_get_verify_result(ws.next_layer().next_layer().native_handle());
    if (verify != X509_V_OK) {
      text += std::string(": ") + X509_verify_cert_error_string(verify);
      if (const auto hint = tls_verify_hint(verify); !hint.empty()) text += " (" + std::string(hint) + ")";
    }
    return text;
  }
};

namespace {

// Takes its arguments by value so they live in the coroutine frame across suspensions. The context
// is obtained before options is moved from. Holding it as shared_ptr<void> still destroys it as an
// ssl::context.
asio::awaitable<std::shared_ptr<Connection>> open_tls(WebSocketUrl url, ConnectionOptions options) {
  std::shared_ptr<void> tls_context = cached_context(options, &make_tls_context);
  co_return co_await open_as<ClientTlsStream>(url, std::move(options), std::move(tls_context));
}

ClientIdentityProblems check_client_identity(const std::string& certificate_file, const std::string& key_file) {
  return load_client_identity(certificate_file, key_file, true).problems;
}

constexpr TlsModule module{HALVANE_TLS_MODULE_BUILD, &open_tls, &check_client_identity};

}  // namespace

}  // namespace halvane_ros2_bridge::transport::client

extern "C" const void* halvane_bridge_tls_module() { return &halvane_ros2_bridge::transport::client::module; }
