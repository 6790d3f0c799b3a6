// The agent's way to its server: a WebSocket (plain or TLS, directly or through an HTTP
// CONNECT or SOCKS5 proxy) turned into the blocking byte stream the SSH client runs over.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/base/stream.h"
#include "lib/net/url.h"
#include "lib/sync/context.h"
#include "share/logger/logger.h"

namespace kivet {

inline constexpr const char* kWsSubprotocol = "kivet-v1";
// Bounds the whole dial: TCP connect, proxy negotiation, TLS and the HTTP upgrade.
inline constexpr kv::Duration kWsHandshakeTimeout = std::chrono::seconds(300);
// Largest message a read accepts. The SSH layer never sends packets above 256 KiB, so a
// larger message is a broken or hostile peer and must not make us allocate.
inline constexpr size_t kWsMaxMessageSize = 1 << 20;

// Header name to values, as the configuration builds it.
using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct DialOptions {
  kv::URL server;                 // ws:// or wss:// with a port
  HeaderMap headers;              // a "Host" entry sets the request's host
  std::optional<kv::URL> proxy;   // socks://, socks5h:// or http://
  std::string bindInterface;      // local interface the connections leave from
  kv::Duration handshakeTimeout = kWsHandshakeTimeout;
  // Ending it (cancel or deadline) aborts the dial in any step at once; null: only the timeout.
  kv::ContextPtr ctx;
  std::string caFile;             // extra trust anchors besides the system store (tests)
  // Offered in this order. Tests add "binary" to pass generic relays that insist on it.
  std::vector<std::string> subprotocols = {kWsSubprotocol};
  Logger logger;
};

class WsConn;

// One complete WebSocket dial. On failure nothing stays open.
kv::Result<std::shared_ptr<WsConn>> DialWebSocket(const DialOptions& options);

// A WebSocket connection seen as a byte stream: a read returns bytes of one message only
// (a message larger than the buffer spans several reads), a write sends one binary message.
// One thread may read while another writes; two concurrent reads or two concurrent writes are
// not allowed. There is no thread of its own: a write frames, masks (and over wss encrypts)
// its message and hands it to the socket on the writing thread, returning once the socket
// buffer took it; a read takes the next bytes from the socket on the reading thread. Pings are
// answered while a read is under way (the SSH layer always has one); a pong or close reply goes
// out on whichever of the two holds the socket's sending side next.
class WsConn : public kv::Stream {
 public:
  struct Impl;
  explicit WsConn(std::unique_ptr<Impl> impl);
  ~WsConn() override;

  kv::Result<size_t> read(uint8_t* buf, size_t len) override;
  kv::Result<size_t> write(const uint8_t* buf, size_t len) override;
  // Drops the TCP connection without a close frame; pending reads and writes of other threads
  // end with "use of closed network connection".
  kv::Error close() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  // A read or write still blocked at its deadline fails with "i/o timeout" and the
  // connection is closed (a WebSocket cannot resume after a cut-off frame). The max time
  // point means no deadline.
  void setDeadline(kv::Clock::time_point t);
  void setReadDeadline(kv::Clock::time_point t);
  void setWriteDeadline(kv::Clock::time_point t);

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace kivet
