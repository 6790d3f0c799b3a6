// A TCP connection to a tunnel target or a checked port, as a blocking byte stream.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/duration.h"
#include "lib/base/stream.h"
#include "lib/sync/context.h"

namespace kivet {

class TCPStream : public kv::Stream {
 public:
  // Connects to "host:port" (name resolution included). A timeout above zero limits the whole
  // dial (kTimeout "dial tcp <address>: i/o timeout"), zero leaves it to the system, below zero
  // gives up at once. ctx, when given, cancels a dial in progress. Errors read "dial tcp ...".
  static kv::Result<std::shared_ptr<TCPStream>> Dial(const std::string& address, kv::Duration timeout = {},
                                                     const kv::ContextPtr& ctx = nullptr);
  ~TCPStream() override;

  kv::Result<size_t> read(uint8_t* buf, size_t len) override;
  kv::Result<size_t> write(const uint8_t* buf, size_t len) override;
  size_t tryWrite(const uint8_t* buf, size_t len) override;
  // Shuts both directions down, which wakes a blocked read or write of another thread; the
  // socket itself is released with the object.
  kv::Error close() override;
  std::string localAddr() const override;
  std::string remoteAddr() const override;

  struct Impl;

 private:
  explicit TCPStream(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

using Resolver = std::function<std::vector<boost::asio::ip::address>(const std::string& host)>;

struct TcpDialOptions {
  // Above zero: limits the whole dial (kTimeout "dial tcp <address>: i/o timeout"); zero leaves
  // it to the system; below zero gives up at once.
  kv::Duration timeout{};
  // Ending it cancels the dial in any step (kCanceled "dial tcp <address>: operation was canceled").
  kv::ContextPtr ctx{};
  // The connection leaves from this address; names of the other family are skipped.
  std::optional<boost::asio::ip::address> local{};
  // "tcp4" or "tcp6" tries only addresses of that family; errors name it.
  std::string network = "tcp";
  // Consulted before the system resolver; an empty answer falls through to it.
  Resolver resolve{};
  // Every other failure as "dial tcp <address>: <system text>" (the WebSocket dial's wording)
  // instead of "dial <network>: lookup <host>: ...", "dial <network> <address>: connect: ..."
  // and "... no suitable address found".
  bool plainTexts = false;
};

// Connects sock (on an io_context no other thread runs) to "host:port" on the caller's thread,
// with TCP_NODELAY set. A literal address takes no name lookup, so no resolver thread.
kv::Error DialTcp(boost::asio::ip::tcp::socket& sock, const std::string& address, const TcpDialOptions& o);

// The same dial on sock's io_context without holding a thread (o's timeout and ctx unused):
// done runs there with nothing or the error. The function returned, called from any thread,
// ends the dial with an error.
std::function<void()> DialTcpAsync(boost::asio::ip::tcp::socket& sock, const std::string& address,
                                   const TcpDialOptions& o, std::function<void(kv::Error)> done);

// The text of a system error in the lower-case form of the agent's peers ("connection refused").
std::string LowerFirst(std::string text);

}  // namespace kivet
