// Internals of the WebSocket dial shared by its files: the TCP connection that the byte path
// takes over, and the steps run over that byte path before the message stream.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <memory>
#include <string>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/net/url.h"
#include "lib/sync/context.h"

namespace kivet {
struct DialOptions;
}

namespace kivet::ws {

using tcp = boost::asio::ip::tcp;

// A connected socket and the io_context it belongs to; the context runs only during the dial.
struct TcpLink {
  std::unique_ptr<boost::asio::io_context> ioc;
  std::unique_ptr<tcp::socket> socket;
};

class Wire;

// proxy.cpp: the proxy's part of the way, over the wire to the proxy. Errors are the proxy's
// own texts; wire errors at the deadline or wake() come back as they are.
kv::Error socks5Connect(Wire& w, const kv::URL& proxy, const std::string& host, const std::string& port,
                        kv::Clock::time_point d);
kv::Error httpConnect(Wire& w, const kv::URL& proxy, const std::string& target, kv::Clock::time_point d);

// upgrade.cpp: reads a response's header; what follows it is left in rest. Wire errors come
// back as they are, a malformed header as "bad".
using Response = boost::beast::http::response<boost::beast::http::empty_body>;
kv::Error readHeader(Wire& w, kv::Clock::time_point d, Response& out, std::string& rest, bool& bad);
// The upgrade request and the check of its answer; leftover: bytes that came after it.
kv::Error upgrade(Wire& w, const DialOptions& o, kv::Clock::time_point d, std::string& leftover);

}  // namespace kivet::ws
