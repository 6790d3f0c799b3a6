// Internals of the WebSocket dial shared by its files: the TCP connection (directly or through
// a proxy) that the byte path takes over, and small text helpers.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/base/duration.h"
#include "lib/base/error.h"
#include "lib/net/url.h"
#include "lib/sync/context.h"

namespace kivet::ws {

using tcp = boost::asio::ip::tcp;
inline constexpr auto kAwait = boost::asio::as_tuple(boost::asio::use_awaitable);

struct Hop {
  std::string host, port;
};

// A connected socket and the io_context it belongs to; the context runs only during the dial.
struct TcpLink {
  std::unique_ptr<boost::asio::io_context> ioc;
  std::unique_ptr<tcp::socket> socket;
};

// State the dial's time limit needs to cut every step short. Touched on the dialling thread only.
struct DialGuard {
  tcp::socket* socket = nullptr;
  tcp::resolver* resolver = nullptr;
  bool finished = false;
  bool timedOut = false;
  bool canceled = false;
};

// TCP to the first hop (bound to local when set), then through the proxy to target. Bounded by
// timeout and ctx; timeoutError() names the failure at the bound.
kv::Result<TcpLink> dialTcp(const Hop& target, const std::optional<kv::URL>& proxy,
                            const std::optional<boost::asio::ip::address>& local, kv::Duration timeout,
                            const kv::ContextPtr& ctx, const std::function<kv::Error()>& timeoutError);

// The error of a dial whose context ended.
kv::Error dialCanceled(const kv::ContextPtr& ctx);

// proxy.cpp: the proxy's part of the way, on the dial's io_context.
boost::asio::awaitable<kv::Error> socks5Connect(tcp::socket& s, const kv::URL& proxy, const std::string& host,
                                                const std::string& port);
boost::asio::awaitable<kv::Error> httpConnect(tcp::socket& s, const kv::URL& proxy, const std::string& target);

std::string joinHostPort(const std::string& host, const std::string& port);
std::string portOf(const kv::URL& u);
std::string requestTarget(const kv::URL& u);
bool iequals(std::string_view a, std::string_view b);
std::string base64(std::string_view in);

}  // namespace kivet::ws
