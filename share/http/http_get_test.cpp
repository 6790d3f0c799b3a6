/*
 * Runs Get against real loopback sockets and checks both the answers and the exact error texts.
 * Each test starts a RawServer with canned bytes on its own thread, calls Get on the test's
 * thread, and then compares the result, or the request head the server recorded. A server given no
 * bytes keeps the client waiting, which is how the time limit and the cancelled context are
 * provoked. The expected texts are built from the server's URL, because the port differs from run
 * to run.
 */
#include "share/http/http_get.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

namespace kivet::http {
namespace {

using namespace std::chrono_literals;

// A loopback server answering every connection with the same raw bytes (after reading the
// request head); "" holds the connection open without answering until the server ends.
class RawServer {
 public:
  explicit RawServer(std::string answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays 0, so the system picks a free one at bind; getsockname then tells which, for
    // url().
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t n = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    port_ = ntohs(a.sin_port);
    // Started last, once the socket listens and the port is known. A client may connect as soon as
    // the constructor returns, even before accept is reached.
    thread_ = std::thread([this] { serve(); });
  }
  ~RawServer() {
    // Set before the shutdown, which wakes a blocked accept so that serve() returns and the join
    // can end. A held connection also has to be closed by its client before the thread gets back
    // to accept.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string url(const std::string& path = "/ip") const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  std::string lastRequest() const {
    std::lock_guard lk(mu_);
    return request_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      std::string req;
      char buf[4096];
      // The head may arrive in several pieces, so reading goes on until the blank line that ends
      // it, or until the client closes.
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t r = ::read(c, buf, sizeof buf);
        if (r <= 0) break;
        req.append(buf, static_cast<size_t>(r));
      }
      {
        // Stored before any answer goes out, so a test that has its answer finds the matching
        // request in lastRequest().
        std::lock_guard lk(mu_);
        request_ = req;
      }
      if (answer_.empty()) {
        // Blocks in read until the client gives up and closes, so the client sees an open
        // connection without an answer.
        while (!stop_ && ::read(c, buf, sizeof buf) > 0) {
        }
      } else {
        for (size_t off = 0; off < answer_.size();) {
          // send may take only a part of a large answer, hence the offset. A client that stops at
          // its body prefix closes early; MSG_NOSIGNAL turns that into an error return instead of
          // a signal that ends the test process.
          ssize_t w = ::send(c, answer_.data() + off, answer_.size() - off, MSG_NOSIGNAL);
          if (w <= 0) break;
          off += static_cast<size_t>(w);
        }
      }
      ::close(c);
    }
  }
  std::string answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::string request_;  // guarded by mu_
  std::thread thread_;
};

// extra holds whole header lines, each with its own line break, since the blank line that ends the
// head follows directly.
std::string response(int status, const std::string& body, const std::string& extra = "") {
  return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

TEST(HttpGetTest, Answers) {
  // 1 MiB, 64 times the default prefix of 16384 bytes, so the truncated case stops well before the
  // end.
  std::string big(1 << 20, 'x');
  struct Case {
    const char* name;
    std::string answer;
    unsigned status;
    std::string body;
    bool truncated;
  } cases[] = {
      {"200", response(200, R"({"ip":"192.0.2.1"})"), 200, R"({"ip":"192.0.2.1"})", false},
      {"503 with a body", response(503, "busy"), 503, "busy", false},
      {"a body beyond the prefix", response(200, big), 200, std::string(kMaxBodyPrefix, 'x'), true},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", 200,
       "abcde", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer s(c.answer);
    GetOptions o;
    o.timeout = 5s;
    auto got = Get(kv::Context::Background(), s.url(), o);
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->status, c.status);
    EXPECT_EQ(got->body, c.body);
    EXPECT_EQ(got->truncated, c.truncated);
    std::string req = s.lastRequest();
    EXPECT_TRUE(req.starts_with("GET /ip HTTP/1.1\r\n")) << req;
    EXPECT_EQ(req.find("User-Agent"), std::string::npos) << req;
  }
}

TEST(HttpGetTest, Failures) {
  RawServer silent("");
  // The Location is resolved against the origin, so every request after the first asks for /again,
  // and the error names that URL rather than the first.
  RawServer loop(response(302, "", "Location: /again\r\n"));
  // Promises 100 bytes but sends 5 and closes, so the parser meets the end of the connection
  // inside the body.
  RawServer cut("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nshort");
  struct Case {
    const char* name;
    std::string url;
    Family family;
    std::string error;
  } cases[] = {
      {"no answer in time", silent.url(), Family::Any,
       "Get \"" + silent.url() + "\": context deadline exceeded (Client.Timeout exceeded while awaiting headers)"},
      {"redirect loop", loop.url(), Family::Any, "Get \"" + loop.url("/again") + "\": stopped after 10 redirects"},
      {"cut body", cut.url(), Family::Any, "Get \"" + cut.url() + "\": unexpected EOF"},
      {"IPv4 literal on IPv6", loop.url(), Family::V6,
       "Get \"" + loop.url() + "\": dial tcp6 " + loop.url("").substr(7) + ": no suitable address found"},
      {"scheme", "ftp://127.0.0.1/", Family::Any, "Get \"ftp://127.0.0.1/\": unsupported protocol scheme \"ftp\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GetOptions o;
    // The silent server uses up this whole limit; the other cases fail on their own before it.
    o.timeout = 300ms;
    o.family = c.family;
    auto got = Get(kv::Context::Background(), c.url, o);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), c.error);
  }
}

TEST(HttpGetTest, CredentialsGoInTheHeaderNeverInTheErrors) {
  RawServer s(response(503, "busy"));
  std::string url = "http://user:secret@" + s.url().substr(7);
  GetOptions o;
  o.timeout = 5s;
  auto got = Get(kv::Context::Background(), url, o);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(s.lastRequest().find("\r\nAuthorization: Basic dXNlcjpzZWNyZXQ=\r\n"), std::string::npos)
      << s.lastRequest();
  // An IPv4 literal cannot be dialled on IPv6, which forces an error text that contains the URL.
  o.family = Family::V6;
  got = Get(kv::Context::Background(), url, o);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text().find("secret"), std::string::npos) << got.error().text();
  EXPECT_NE(got.error().text().find("user:xxxxx@"), std::string::npos) << got.error().text();
}

TEST(HttpGetTest, ContextEndsTheRequest) {
  RawServer silent("");
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(100ms);
    ctx->cancel();
  });
  GetOptions o;
  // Far beyond the 100 ms of the canceller, so only the cancel can explain an early end.
  o.timeout = 60s;
  auto got = Get(ctx, silent.url(), o);
  // Joined before the assertions: a failing ASSERT returns at once, and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "Get \"" + silent.url() + "\": context canceled");
  EXPECT_TRUE(got.error().is(kv::ErrorKind::kCanceled));
}

}  // namespace
}  // namespace kivet::http
