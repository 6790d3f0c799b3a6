// TLS client set-up for the agent's own HTTPS requests: the system trust store (plus an extra
// anchor file), TLS 1.2 at least, the server name sent and checked. The same rules as the
// transport's wss:// dial, so a host that reaches its server also reaches the services it names.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>

#include "lib/base/error.h"

namespace kivet::http {

using SslCtxPtr = std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)>;

// A client context that verifies peers. Errors: "tls: loading the system trust store: %s",
// "tls: loading %s: %s", "tls: cannot set the lowest protocol version".
kv::Result<SslCtxPtr> NewTlsClientContext(const std::string& caFile);
// The same context for Asio's TLS streams.
kv::Result<std::unique_ptr<boost::asio::ssl::context>> MakeTlsClientContext(const std::string& caFile);

// The library's text for one of its error codes: "reason (library)".
std::string TlsErrorText(unsigned long e);

// Before the handshake: SNI and the name check for host names, the address check for IP
// literals (RFC 6066 §3: no SNI for literals). Errors: "tls: cannot set the server name %s",
// "tls: cannot set the server address %s".
kv::Error SetTlsPeer(SSL* ssl, const std::string& host);

// The text of a failed handshake: the certificate's verdict when it was refused, else the
// handshake's own error.
kv::Error TlsHandshakeError(SSL* ssl, const std::string& host, const std::string& message);

}  // namespace kivet::http
