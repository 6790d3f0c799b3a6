// Serves one UDP tunnel channel: datagrams of many server-side peers, each tagged with the
// peer's address, forwarded through one local socket per peer to the target.
#pragma once

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/stream.h"
#include "lib/sync/context.h"
#include "share/comm/udp_channel.h"
#include "share/io_loop.h"
#include "share/logger/logger.h"

namespace kivet {

struct UDPOptions {
  // A peer silent both ways this long loses its socket.
  kv::Duration idleTimeout = std::chrono::seconds(15);
  // How often the handler looks at the peers' activity.
  kv::Duration pollInterval = std::chrono::seconds(1);
};

// Datagrams from the target are read into a buffer of this size; a larger one is dropped
// (and logged) rather than forwarded cut short.
inline constexpr size_t kUDPBuffer = 9012;

// The peers' sockets are served by an event loop (the connection's tunnel loop, or one of the
// handler's own), so a peer costs a socket, not a thread. The channel is read by the thread
// that runs Handle and written by one sender thread, fed by the loop through a bounded queue:
// a channel without window holds back its sender, never the loop; with the queue full the
// peers' sockets wait unread, as they did behind a blocked receiver.
class UDPHandler {
 public:
  // addr is the target "host:port"; parent, when given, ends the handler with it; loop, when
  // given, serves the sockets and outlives the handler.
  UDPHandler(Logger logger, std::string addr, UDPOptions opts = {}, const kv::ContextPtr& parent = nullptr,
             IoLoop* loop = nullptr);
  ~UDPHandler();

  // Serves channel until it ends (no error at a clean end) or fails; closes it and every
  // peer's socket.
  kv::Error Handle(std::shared_ptr<kv::Stream> channel);

 private:
  struct Peer {
    Peer(boost::asio::io_context& io, std::string k, UDPAddr a) : key(std::move(k)), addr(std::move(a)), sock(io) {}
    const std::string key;
    const UDPAddr addr;
    boost::asio::ip::udp::socket sock;
    kv::Clock::time_point lastActive;
  };

  kv::Result<std::shared_ptr<Peer>> peerConn(const UDPAddr& addr);
  // Under mu_: waits on the loop for the peer's next datagram.
  void armRead(const std::shared_ptr<Peer>& p);
  void readable(const std::shared_ptr<Peer>& p, const boost::system::error_code& ec);
  // Under mu_: the next look at the peers' activity.
  void armSweep();
  void sweep(const boost::system::error_code& ec);
  // Under mu_: closes the peer's socket and forgets it.
  void closePeerLocked(std::shared_ptr<Peer> p);
  void sendLoop();
  // Closes every socket on the loop and waits for its handlers.
  void stopPeers();

  Logger logger_;
  const std::string addr_;
  const UDPOptions opts_;
  kv::ContextPtr ctx_;
  std::unique_ptr<IoLoop> ownLoop_;  // when no loop was given; before what uses it
  IoLoop* loop_;
  std::shared_ptr<UDPChannel> channel_;

  // mu_ guards everything below, the sockets included: the loop and Handle's thread use them.
  std::mutex mu_;
  std::condition_variable cv_;  // pending_ reaching 0, the sender's queue
  std::map<std::string, std::shared_ptr<Peer>> conns_;
  boost::asio::steady_timer sweepTimer_;
  size_t pending_ = 0;  // loop handlers not yet run
  bool stopping_ = false;
  std::deque<UDPMessage> toSend_;  // datagrams from the target for the sender
  size_t queuedBytes_ = 0;         // their data
  std::vector<std::shared_ptr<Peer>> paused_;  // not read while the queue is full
};

}  // namespace kivet
