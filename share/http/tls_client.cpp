#include "share/http/tls_client.h"

#include <openssl/x509_vfy.h>

#include <boost/asio/ip/address.hpp>

#include "lib/base/format.h"

namespace kivet::http {

namespace ssl = boost::asio::ssl;

kv::Result<std::unique_ptr<ssl::context>> MakeTlsClientContext(const std::string& caFile) {
  auto ctx = std::make_unique<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return kv::Errorf("tls: loading the system trust store: %s", ec.message());
  if (!caFile.empty()) {
    ctx->load_verify_file(caFile, ec);
    if (ec) return kv::Errorf("tls: loading %s: %s", caFile, ec.message());
  }
  if (SSL_CTX_set_min_proto_version(ctx->native_handle(), TLS1_2_VERSION) != 1) {
    return kv::Error("tls: cannot set the lowest protocol version");
  }
  ctx->set_verify_mode(ssl::verify_peer);
  return ctx;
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
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return kv::Errorf("tls: certificate of %s not accepted: %s", host, X509_verify_cert_error_string(verify));
  }
  return kv::Errorf("tls: handshake with %s: %s", host, message);
}

}  // namespace kivet::http
