// The whole path of the agent's connection against independent implementations: the WebSocket
// dial through websockify into OpenSSH's sshd, then the SSH handshake, password login, an exec
// channel and an SFTP read over that adapter.
#include <gtest/gtest.h>

#include <fstream>

#include "lib/ssh/sftp.h"
#include "lib/ssh/ssh.h"
#include "share/conn_ws/ws_conn.h"
#include "share/conn_ws/ws_test_peer.h"
#include "tests/net/peer_process.h"
#include "tests/ssh/e2e_helpers.h"
#include "tests/support/sshd.h"

namespace kivet {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;

// Runs one SSH session through a WebSocket relay into a real sshd, from the dial to a file read.
// Each layer is built on the one before: sshd first, then the relay pointed at its port, the
// WebSocket, and the SSH connection that takes this WebSocket as its stream. The exec channel and
// the SFTP client then share that one connection.
TEST(SshdOverWebSocket, HandshakeExecAndSftp) {
  if (!onPath("websockify") || !kv::testing::Sshd::Available()) GTEST_SKIP() << "needs websockify and sshd";
  auto sshd = kv::testing::Sshd::Start();
  ASSERT_TRUE(sshd) << sshd.error().text();
  // Declared before the relay, so it is destroyed after it and the log's directory outlasts the
  // process writing there.
  TempDir dir;
  uint16_t port = freePort();
  PeerProcess relay({"websockify", "127.0.0.1:" + std::to_string(port), "127.0.0.1:" + std::to_string((*sshd)->port())},
                    dir.file("websockify.log"));
  ASSERT_TRUE(waitForPort(port));

  LogCapture log;
  DialOptions o;
  o.server = loopbackURL("ws", port);
  o.handshakeTimeout = 10s;
  o.logger = log.logger();
  o.subprotocols.push_back("binary");  // websockify accepts nothing else
  auto ws = DialWebSocket(o);
  ASSERT_TRUE(ws) << ws.error().text();

  kv::ssh::ClientConfig cfg;
  cfg.user = kv::testing::Sshd::kUser;
  cfg.password = [] { return std::string(kv::testing::Sshd::kPassword); };
  cfg.clientVersion = "SSH-2.0-kivet-test";
  kv::ssh::Bytes hostKey;
  // Accepts whatever key is offered and keeps a copy, which shows below that the callback really
  // ran.
  cfg.hostKeyCallback = [&](const std::string&, const std::string&, const kv::ssh::Bytes& key) {
    hostKey = key;
    return kv::Error();
  };
  auto conn = kv::ssh::Connect(*ws, cfg, nullptr);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_FALSE(hostKey.empty());

  auto ch = kv::ssh::testing::Exec(**conn, "echo over-the-websocket");
  ASSERT_TRUE(ch) << ch.error().text();
  EXPECT_EQ(kv::ssh::testing::ReadAll(**ch), "over-the-websocket\n");

  const std::string path = (*sshd)->dir() + "/ws-file";
  // 3 << 20 is 3145728 bytes, far more than one SSH packet carries, so the read has to be pieced
  // together in order.
  const kv::ssh::Bytes content = kv::ssh::testing::Pattern(3 << 20);
  // The temporary stream closes at the end of this statement, so the file is complete before SFTP
  // opens it.
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(content.data()), content.size());
  auto sftp = kv::ssh::NewSftpClient(**conn);
  ASSERT_TRUE(sftp) << sftp.error().text();
  auto f = (*sftp)->openRead(path);
  ASSERT_TRUE(f) << f.error().text();
  kv::ssh::Bytes got;
  auto n = (*f)->readAll([&](const uint8_t* p, size_t len) {
    got.insert(got.end(), p, p + len);
    return kv::Error();
  });
  ASSERT_TRUE(n) << n.error().text();
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of bytes.
  EXPECT_TRUE(got == content);
  EXPECT_TRUE((*f)->close().ok());
  EXPECT_TRUE((*conn)->close().ok());
}

}  // namespace
}  // namespace kivet
