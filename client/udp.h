// Serves one UDP tunnel channel: datagrams of many server-side peers, each tagged with the
// peer's address, forwarded through one local socket per peer to the target.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "lib/base/duration.h"
#include "lib/base/stream.h"
#include "lib/sync/context.h"
#include "share/comm/udp_channel.h"
#include "share/logger/logger.h"
#include "share/task_group.h"
#include "share/udp_conn.h"

namespace kivet {

struct UDPOptions {
  // A peer silent both ways this long loses its socket.
  kv::Duration idleTimeout = std::chrono::seconds(15);
  // How often a receiving task looks at the peer's activity.
  kv::Duration pollInterval = std::chrono::seconds(1);
};

// Datagrams from the target are read into a buffer of this size; a larger one is dropped
// (and logged) rather than forwarded cut short.
inline constexpr size_t kUDPBuffer = 9012;

class UDPHandler {
 public:
  // addr is the target "host:port"; parent, when given, ends the handler with it.
  UDPHandler(Logger logger, std::string addr, UDPOptions opts = {}, const kv::ContextPtr& parent = nullptr);
  ~UDPHandler();

  // Serves channel until it ends (no error at a clean end) or fails; closes it, stops and
  // joins the receiving tasks.
  kv::Error Handle(std::shared_ptr<kv::Stream> channel);

 private:
  kv::Result<std::shared_ptr<UDPConn>> peerConn(const UDPAddr& addr);
  void receive(std::string key, UDPAddr addr, std::shared_ptr<UDPConn> conn);
  // Ends without an error when the peer fell silent (*idle set) or the socket closed.
  kv::Error receiveLoop(const std::string& key, const UDPAddr& addr, UDPConn& conn, bool* idle);
  bool active(const std::string& key);
  bool activeLocked(const std::string& key);
  void markActive(const std::string& key);

  Logger logger_;
  const std::string addr_;
  const UDPOptions opts_;
  kv::ContextPtr ctx_;
  std::shared_ptr<UDPChannel> channel_;

  // Guards conns_ and lastActive_. An entry of lastActive_ lives as long as its socket.
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<UDPConn>> conns_;
  std::map<std::string, kv::Clock::time_point> lastActive_;

  TaskGroup receivers_;  // last: joined before the fields above go
};

}  // namespace kivet
