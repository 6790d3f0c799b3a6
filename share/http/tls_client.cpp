/*
 * Builds OpenSSL client contexts that verify the server, and ties each connection to the host it
 * is meant for. A context is made first, then SetTlsPeer runs on the connection before its
 * handshake, and TlsHandshakeError words a failure afterwards.
 */
#include "share/http/tls_client.h"

#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

#include "lib/base/format.h"

namespace kivet::http {

namespace ssl = boost::asio::ssl;

std::string TlsErrorText(unsigned long e) {
  const char* reason = ERR_reason_error_string(e);
  if (!reason) return kv::Sprintf("error %d", static_cast<long long>(e));
  std::string text = reason;
  if (const char* lib = ERR_lib_error_string(e)) text += std::string(" (") + lib + ")";
  return text;
}

kv::Result<SslCtxPtr> NewTlsClientContext(const std::string& caFile) {
  SslCtxPtr ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return kv::Errorf("tls: %s", TlsErrorText(ERR_get_error()));
  // ERR_get_error returns the oldest queued error, so leftovers from earlier calls would otherwise
  // show up in the texts below.
  ERR_clear_error();
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) {
    return kv::Errorf("tls: loading the system trust store: %s", TlsErrorText(ERR_get_error()));
  }
  // Adds to the system anchors loaded above; it does not replace them.
  if (!caFile.empty() && SSL_CTX_load_verify_locations(ctx.get(), caFile.c_str(), nullptr) != 1) {
    return kv::Errorf("tls: loading %s: %s", caFile, TlsErrorText(ERR_get_error()));
  }
  if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION) != 1) {
    return kv::Error("tls: cannot set the lowest protocol version");
  }
  // Without this a client completes the handshake even when the certificate fails verification.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  return ctx;
}

kv::Result<std::unique_ptr<ssl::context>> MakeTlsClientContext(const std::string& caFile) {
  auto ctx = NewTlsClientContext(caFile);
  if (!ctx) return ctx.error();
  return std::make_unique<ssl::context>(ctx->release());  // takes the context over
}

kv::Error SetTlsPeer(SSL* ssl, const std::string& host) {
  boost::system::error_code ec;
  boost::asio::ip::make_address(host, ec);
  if (ec) {
    if (SSL_set_tlsext_host_name(ssl, host.c_str()) != 1 || SSL_set1_host(ssl, host.c_str()) != 1) {
      return kv::Errorf("tls: cannot set the server name %s", host);
    }
  } else if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str()) != 1) {
    return kv::Errorf("tls: cannot set the server address %s", host);
  }
  return {};
}

kv::Error TlsHandshakeError(SSL* ssl, const std::string& host, const std::string& message) {
  // Stays X509_V_OK when the handshake broke before a certificate was judged; the caller's message
  // is used then.
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return kv::Errorf("tls: certificate of %s not accepted: %s", host, X509_verify_cert_error_string(verify));
  }
  return kv::Errorf("tls: handshake with %s: %s", host, message);
}

}  // namespace kivet::http
