// Test-only: a TLS front for the scripted peers. It accepts TLS 1.3 on a port of its own and
// passes the bytes to and from a plain port, choosing where the records toward the client end
// and putting key updates and session tickets between them, so the scripts stay the same for
// ws and wss. Backpressure holds both ways: it reads from one side only once the other took
// what it has.
#pragma once

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>

namespace kivet::testpeer {

struct TlsFrontOptions {
  size_t recordSize = 16384;  // bytes toward the client per record
  size_t keyUpdateEvery = 0;  // bytes toward the client between key updates that ask for one back
  size_t ticketEvery = 0;     // bytes toward the client between new session tickets
};

class TlsFront {
 public:
  TlsFront(uint16_t backendPort, TlsFrontOptions o)
      : backend_(backendPort), o_(o), acceptor_(ioc_, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0)) {
    port_ = acceptor_.local_endpoint().port();
    makeContext();
    thread_ = std::jthread([this] {
      for (;;) {
        tcp::socket s(ioc_);
        error_code ec;
        acceptor_.accept(s, ec);
        if (ec || stop_) return;
        serve(s);
      }
    });
  }
  ~TlsFront() {
    stop_ = true;
    boost::asio::io_context ioc;
    tcp::socket s(ioc);
    error_code ec;
    s.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), port_), ec);
    thread_.join();
    SSL_CTX_free(ctx_);
    std::filesystem::remove(caFile_);
  }
  uint16_t port() const { return port_; }
  // The front's self-signed certificate for 127.0.0.1, to trust.
  const std::string& caFile() const { return caFile_; }

 private:
  void makeContext() {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* x = X509_new();
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1,
                               -1, 0);
    X509_set_issuer_name(x, name);
    for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                              std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, nid, value);
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    }
    X509_sign(x, key, EVP_sha256());
    caFile_ = (std::filesystem::temp_directory_path() / ("kivet-tls-front-" + std::to_string(port_) + ".pem")).string();
    if (FILE* f = std::fopen(caFile_.c_str(), "w")) {
      PEM_write_X509(f, x);
      std::fclose(f);
    }
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_set_min_proto_version(ctx_, TLS1_3_VERSION);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(x);
    EVP_PKEY_free(key);
  }

  // Waits for fd; false once the front stops.
  bool waitFor(int fd, short events) {
    pollfd p{fd, events, 0};
    while (!stop_) {
      if (::poll(&p, 1, 50) != 0) return true;
    }
    return false;
  }

  // One connection, on the accept thread.
  void serve(tcp::socket& client) {
    boost::asio::io_context ioc;
    tcp::socket back(ioc);
    error_code ec;
    back.connect(tcp::endpoint(boost::asio::ip::address_v4::loopback(), backend_), ec);
    if (ec) return;
    client.non_blocking(true, ec);
    back.non_blocking(true, ec);
    const int cfd = client.native_handle(), bfd = back.native_handle();
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, cfd);
    for (int r; (r = SSL_accept(ssl)) != 1;) {
      const int e = SSL_get_error(ssl, r);
      if ((e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) ||
          !waitFor(cfd, e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) {
        SSL_free(ssl);
        return;
      }
    }
    std::string toClient, toBack;
    size_t sinceUpdate = 0, sinceTicket = 0, piece = 0;
    bool backDone = false;
    char buf[64 * 1024];
    while (!stop_) {
      bool progress = false;
      // Toward the client, one record a call; a retried write repeats its piece.
      if (!toClient.empty()) {
        if (piece == 0) {
          if (o_.keyUpdateEvery && sinceUpdate >= o_.keyUpdateEvery) {
            SSL_key_update(ssl, SSL_KEY_UPDATE_REQUESTED);
            sinceUpdate = 0;
          }
          if (o_.ticketEvery && sinceTicket >= o_.ticketEvery) {
            SSL_new_session_ticket(ssl);
            sinceTicket = 0;
          }
          piece = std::min(o_.recordSize, toClient.size());
        }
        const int r = SSL_write(ssl, toClient.data(), static_cast<int>(piece));
        if (r > 0) {
          toClient.erase(0, piece);
          sinceUpdate += piece;
          sinceTicket += piece;
          piece = 0;
          progress = true;
        } else if (SSL_get_error(ssl, r) != SSL_ERROR_WANT_WRITE && SSL_get_error(ssl, r) != SSL_ERROR_WANT_READ) {
          break;
        }
      } else if (backDone) {
        SSL_shutdown(ssl);
        break;
      }
      if (toClient.empty() && !backDone) {
        const ssize_t n = ::recv(bfd, buf, sizeof(buf), 0);
        if (n > 0) {
          toClient.assign(buf, static_cast<size_t>(n));
          progress = true;
        } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
          backDone = true;
          progress = true;
        }
      }
      // Toward the script.
      if (!toBack.empty()) {
        const ssize_t n = ::send(bfd, toBack.data(), toBack.size(), MSG_NOSIGNAL);
        if (n > 0) {
          toBack.erase(0, static_cast<size_t>(n));
          progress = true;
        } else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
          break;
        }
      }
      if (toBack.empty()) {
        const int r = SSL_read(ssl, buf, sizeof(buf));
        if (r > 0) {
          toBack.assign(buf, static_cast<size_t>(r));
          progress = true;
        } else if (const int e = SSL_get_error(ssl, r); e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
          break;  // the client went away
        }
      }
      if (!progress) {
        pollfd p[2] = {
            {cfd, static_cast<short>((toBack.empty() ? POLLIN : 0) | (toClient.empty() ? 0 : POLLOUT)), 0},
            {bfd, static_cast<short>((toBack.empty() ? 0 : POLLOUT) | (toClient.empty() && !backDone ? POLLIN : 0)),
             0}};
        ::poll(p, 2, 50);
      }
    }
    SSL_free(ssl);
  }

  uint16_t backend_;
  TlsFrontOptions o_;
  boost::asio::io_context ioc_;
  tcp::acceptor acceptor_;
  uint16_t port_ = 0;
  SSL_CTX* ctx_ = nullptr;
  std::string caFile_;
  std::atomic<bool> stop_{false};
  std::jthread thread_;
};

}  // namespace kivet::testpeer
