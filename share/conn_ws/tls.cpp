// TLS set-up and verification for the byte path: the client context, the session over the
// non-blocking socket (through a socket BIO of ours that never raises SIGPIPE), the handshake
// and what its failures say. The handshake runs on the dialling thread.
#include <openssl/err.h>
#include <openssl/x509_vfy.h>

#include "lib/base/format.h"
#include "share/conn_ws/wire.h"
#include "share/http/tls_client.h"

namespace kivet::ws {

namespace {

constexpr size_t kReadAhead = 64 * 1024;

// The socket error behind the last failed call of this thread's session call.
thread_local int tlsSocketError = 0;

}  // namespace

struct TlsBio {
  static Wire& wire(BIO* b) {
    BIO_clear_retry_flags(b);
    return *static_cast<Wire*>(BIO_get_data(b));
  }
  // A socket call's result as OpenSSL takes it; flag: the retry to set when it would block.
  static int result(BIO* b, long r, int flag) {
    if (r >= 0) return static_cast<int>(r);
    tlsSocketError = socketError();
    if (wouldBlock(tlsSocketError)) BIO_set_flags(b, flag | BIO_FLAGS_SHOULD_RETRY);
    return -1;
  }
  static int write(BIO* b, const char* p, int n) {
    Wire& w = wire(b);
    return result(b, sockSend(w.fd_, reinterpret_cast<const uint8_t*>(p), static_cast<size_t>(n), w.more_),
                  BIO_FLAGS_WRITE);
  }
  static int read(BIO* b, char* p, int n) {
    return result(b, sockRecv(wire(b).fd_, reinterpret_cast<uint8_t*>(p), static_cast<size_t>(n)), BIO_FLAGS_READ);
  }
  static long ctrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }
  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "kivet socket");
      BIO_meth_set_write(bm, write);
      BIO_meth_set_read(bm, read);
      BIO_meth_set_ctrl(bm, ctrl);
      return bm;
    }();
    return m;
  }
};

void Wire::clearTlsErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
  tlsSocketError = 0;
}

kv::Error Wire::tlsFailure(int ret, bool& forWrite) {
  const int code = SSL_get_error(ssl_, ret);
  if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) {
    forWrite = code == SSL_ERROR_WANT_WRITE;
    return {};
  }
  if (code == SSL_ERROR_ZERO_RETURN) return kv::Error("unexpected EOF", kv::ErrorKind::kEOF);
  if (code == SSL_ERROR_SYSCALL && tlsSocketError != 0) return kv::Error(errorText(tlsSocketError));
  if (code == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return kv::Error("unexpected EOF", kv::ErrorKind::kEOF);
  const unsigned long e = ERR_peek_error();
  if (ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
    return kv::Error("unexpected EOF", kv::ErrorKind::kEOF);
  }
  return kv::Error(http::TlsErrorText(e));
}

// Records the session holds already go out in the same call, so a large read is not cut into
// one call per 16 KiB record.
kv::Result<size_t> Wire::tlsRead(uint8_t* p, size_t n, bool& forWrite) {
  std::lock_guard lk(sslMu_);
  size_t total = 0;
  for (;;) {
    clearTlsErrors();
    size_t got = 0;
    const int r = SSL_read_ex(ssl_, p + total, n - total, &got);
    total += got;
    if (r == 1 && total < n && SSL_has_pending(ssl_)) continue;
    if (r == 1) return total;
    auto err = tlsFailure(r, forWrite);
    if (total > 0 && err) readErr_ = err;  // told by the next call, after the bytes before it
    if (total > 0 || !err) return total;
    return err;
  }
}

// With partial writes each call makes one record. All but the last of a message go out with
// MSG_MORE, so the kernel packs them as one large send would, without a copy into a buffer of ours.
kv::Result<size_t> Wire::tlsWrite(const uint8_t* p, size_t n, bool& forWrite) {
  constexpr size_t kMaxRecord = 16 * 1024;
  std::lock_guard lk(sslMu_);
  clearTlsErrors();
  more_ = n > kMaxRecord;
  size_t w = 0;
  const int r = SSL_write_ex(ssl_, p, n, &w);
  more_ = false;
  if (r == 1) return w;
  if (auto err = tlsFailure(r, forWrite)) return err;
  return size_t{0};
}

kv::Result<SslCtxPtr> makeTlsContext(const std::string& caFile) {
  auto ctx = http::NewTlsClientContext(caFile);
  if (!ctx) return ctx;
  // A renegotiation could read records meant for the reading thread on the writing one.
  SSL_CTX_set_options(ctx->get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_mode(ctx->get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  return ctx;
}

kv::Error Wire::startTls(SSL_CTX* ctx, const std::string& host, Deadline d) {
  ssl_ = SSL_new(ctx);
  BIO* bio = ssl_ ? BIO_new(TlsBio::method()) : nullptr;
  if (!bio) return kv::Errorf("tls: %s", http::TlsErrorText(ERR_get_error()));
  BIO_set_data(bio, this);
  BIO_set_init(bio, 1);
  SSL_set_bio(ssl_, bio, bio);
  // Several records per recv(): one system call for each 16 KiB record and its header costs
  // more than the cipher.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_default_read_buffer_len(ssl_, kReadAhead);
  if (auto err = http::SetTlsPeer(ssl_, host)) return err;
  SSL_set_connect_state(ssl_);
  for (;;) {
    if (waker_.woken()) return kv::Error::Closed();
    clearTlsErrors();
    const int r = SSL_do_handshake(ssl_);
    if (r == 1) return {};
    bool forWrite = false;
    if (auto err = tlsFailure(r, forWrite)) return http::TlsHandshakeError(ssl_, host, err.text());
    if (auto err = wait(forWrite, d)) return err;
  }
}

}  // namespace kivet::ws
