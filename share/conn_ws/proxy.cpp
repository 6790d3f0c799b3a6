// The proxy hop of a dial: SOCKS5 (RFC 1928/1929) and HTTP CONNECT, over the wire to the proxy.
// Runs on the dialling thread; bounded by the dial's deadline and ended by its context.
#include <boost/beast/http/status.hpp>
#include <cstdlib>
#include <vector>

#include "lib/base/format.h"
#include "lib/net/hostport.h"
#include "lib/net/ip.h"
#include "share/conn_ws/wire.h"

namespace kivet::ws {

namespace bhttp = boost::beast::http;

namespace {

const char* socksReplyText(uint8_t code) {
  // RFC 1928 §6
  switch (code) {
    case 1: return "general SOCKS server failure";
    case 2: return "connection not allowed by ruleset";
    case 3: return "network unreachable";
    case 4: return "host unreachable";
    case 5: return "connection refused";
    case 6: return "TTL expired";
    case 7: return "command not supported";
    case 8: return "address type not supported";
  }
  return "unknown error";
}

// The kind stays: the dial words the deadline and the context's end itself.
kv::Error fail(const kv::Error& err) {
  return kv::Error("socks5: " + (err.is(kv::ErrorKind::kEOF) ? std::string("End of file") : err.text()), err.kind());
}

kv::Error readExact(Wire& w, uint8_t* p, size_t n, Deadline d) {
  while (n > 0) {
    auto got = w.readSome(p, n, d);
    if (!got) return fail(got.error());
    p += *got;
    n -= *got;
  }
  return {};
}

kv::Error writeAll(Wire& w, const std::vector<uint8_t>& bytes, Deadline d) {
  auto err = w.writeAll(bytes.data(), bytes.size(), d);
  return err ? fail(err) : err;
}

}  // namespace

// RFC 1928 CONNECT with the target name passed unresolved; RFC 1929 user name and password
// offered only when the proxy URL carries user information.
kv::Error socks5Connect(Wire& w, const kv::URL& proxy, const std::string& host, const std::string& port, Deadline d) {
  std::vector<uint8_t> greeting = {5, 1, 0};
  if (proxy.user) greeting = {5, 2, 0, 2};
  uint8_t reply[4];
  if (auto err = writeAll(w, greeting, d)) return err;
  if (auto err = readExact(w, reply, 2, d)) return err;
  if (reply[0] != 5) return kv::Errorf("socks5: unexpected protocol version %d", reply[0]);
  if (reply[1] == 2 && proxy.user) {
    const auto& u = *proxy.user;
    if (u.username.size() > 255 || u.password.size() > 255) return kv::Error("socks5: user name or password too long");
    std::vector<uint8_t> auth = {1, static_cast<uint8_t>(u.username.size())};
    auth.insert(auth.end(), u.username.begin(), u.username.end());
    auth.push_back(static_cast<uint8_t>(u.password.size()));
    auth.insert(auth.end(), u.password.begin(), u.password.end());
    if (auto err = writeAll(w, auth, d)) return err;
    if (auto err = readExact(w, reply, 2, d)) return err;
    if (reply[1] != 0) return kv::Error("socks5: user name and password authentication failed");
  } else if (reply[1] == 0xff) {
    return kv::Error("socks5: no acceptable authentication methods");
  } else if (reply[1] != 0) {
    return kv::Errorf("socks5: unsupported authentication method %d", reply[1]);
  }

  std::vector<uint8_t> req = {5, 1, 0};
  if (auto ip = kv::ParseIP(host); ip && ip->is_v4()) {
    req.push_back(1);
    auto b = ip->to_v4().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else if (ip) {
    req.push_back(4);
    auto b = ip->to_v6().to_bytes();
    req.insert(req.end(), b.begin(), b.end());
  } else {
    if (host.size() > 255) return kv::Error("socks5: host name too long: " + host);
    req.push_back(3);
    req.push_back(static_cast<uint8_t>(host.size()));
    req.insert(req.end(), host.begin(), host.end());
  }
  const int portNum = std::atoi(port.c_str());
  req.push_back(static_cast<uint8_t>(portNum >> 8));
  req.push_back(static_cast<uint8_t>(portNum & 0xff));
  if (auto err = writeAll(w, req, d)) return err;
  if (auto err = readExact(w, reply, 4, d)) return err;
  if (reply[1] != 0) {
    return kv::Errorf("socks5: connect to %s: %s", kv::JoinHostPort(host, port), socksReplyText(reply[1]));
  }
  size_t rest = 0;
  uint8_t bound[256 + 2];
  switch (reply[3]) {
    case 1: rest = 4 + 2; break;
    case 4: rest = 16 + 2; break;
    case 3:
      if (auto err = readExact(w, bound, 1, d)) return err;
      rest = bound[0] + 2;
      break;
    default: return kv::Errorf("socks5: unknown address type %d", reply[3]);
  }
  return readExact(w, bound, rest, d);
}

// HTTP CONNECT; a refusal fails with the status line's reason phrase as the whole text.
kv::Error httpConnect(Wire& w, const kv::URL& proxy, const std::string& target, Deadline d) {
  std::string req = "CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n";
  if (proxy.user && proxy.user->passwordSet) {
    req += "Proxy-Authorization: Basic " + kv::Base64(proxy.user->username + ":" + proxy.user->password) + "\r\n";
  }
  req += "\r\n";
  if (auto err = w.writeAll(reinterpret_cast<const uint8_t*>(req.data()), req.size(), d)) {
    return kv::Error("proxy: " + err.text(), err.kind());
  }
  Response res;
  std::string rest;
  bool bad = false;
  if (auto err = readHeader(w, d, res, rest, bad)) {
    const std::string why = err.is(kv::ErrorKind::kEOF) ? "end of stream" : err.text();
    return kv::Error("proxy: reading the CONNECT response: " + why, err.kind());
  }
  if (res.result_int() != 200) {
    std::string reason(res.reason());
    if (reason.empty()) reason = std::string(bhttp::obsolete_reason(res.result()));
    return kv::Error(reason);
  }
  // Nothing was sent through the tunnel yet, so the far end cannot have answered.
  if (!rest.empty()) return kv::Error("proxy: unexpected data after the CONNECT response");
  return {};
}

}  // namespace kivet::ws
