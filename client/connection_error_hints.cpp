/*
 * Adds advice to connection errors whose text is one of three known messages and returns others
 * unchanged. For a failed WebSocket handshake it also sends an HTTP HEAD request to the server and
 * looks for a Via header, which proxies add to responses. What it finds is only logged, so a
 * failed detection never replaces the connection error.
 */
#include "client/connection_error_hints.h"

#include <cctype>
#include <map>
#include <vector>

#include "share/http/http_get.h"
#include "share/json.h"

namespace kivet {
namespace {

// "content-TYPE" -> "Content-Type", the form header names take in the collected JSON.
std::string canonicalHeaderName(std::string name) {
  bool upper = true;
  for (char& c : name) {
    // The conversion is needed because toupper and tolower are undefined for negative char values
    // other than EOF.
    auto u = static_cast<unsigned char>(c);
    c = static_cast<char>(upper ? std::toupper(u) : std::tolower(u));
    upper = c == '-';
  }
  return name;
}

}  // namespace

kv::Result<ProxyDetection> DetectTransparentProxy(const std::string& serverURL, kv::Duration timeout,
                                                  const kv::ContextPtr& ctx) {
  std::string httpURL = serverURL;
  if (auto p = httpURL.find("ws"); p != std::string::npos) httpURL.replace(p, 2, "http");
  auto res = http::Head(ctx, httpURL, timeout);
  if (!res) return kv::Errorf("error on http HEAD request: %s", res.error());

  std::map<std::string, std::vector<std::string>> headers;
  // Names differing only in case share one entry, so "via" is found by the lookup of "Via" below,
  // and repeated headers keep all their values.
  for (const auto& [name, value] : res->headers) headers[canonicalHeaderName(name)].push_back(value);
  Json obj = Json::object();
  for (const auto& [name, values] : headers) obj[name] = values;
  ProxyDetection out;
  out.headersJSON = MarshalJSON(obj);
  if (auto it = headers.find("Via"); it != headers.end()) {
    out.message = kv::Sprintf("A transparent proxy '%s' seems to interfere your connection", it->second.front());
  }
  return out;
}

kv::Error ConnectionErrorHints(const std::string& serverURL, const Logger& logger, const kv::Error& err,
                               const kv::ContextPtr& ctx) {
  const std::string& text = err.text();
  if (text == "websocket: bad handshake") {
    auto found = DetectTransparentProxy(serverURL, kProxyDetectTimeout, ctx);
    if (!found) {
      logger.Errorf("error detecting proxy: %s", found.error());
    } else {
      if (!found->message.empty()) logger.Errorf("%s", found->message);
      if (!found->headersJSON.empty()) logger.Debugf("headers collected while detecting proxy: %s", found->headersJSON);
    }
    return err.rewrap(kv::Sprintf(
        "%s - Server maybe busy. Also check your client credentials AND check for tranparent proxies", text));
  }
  if (text == "Proxy Authentication Required") {
    return err.rewrap(kv::Sprintf("%s - Check the proxy username and password in kivet.conf or add if missing", text));
  }
  if (text == "Access violation") {
    return err.rewrap(kv::Sprintf("%s - Check your proxy allows the CONNECT method to the kivet server port", text));
  }
  return err;
}

}  // namespace kivet
