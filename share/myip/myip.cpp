/*
 * Fetches an IP address from a web service that answers in JSON, and writes address records as
 * JSON. GetMyIPs makes one request for one address family and returns the reply's "ip" member; an
 * environment variable can supply a fixed host table for its name lookups.
 */
#include "share/myip/myip.h"

#include <cstdlib>
#include <map>
#include <sstream>
#include <vector>

#include "lib/base/format.h"
#include "lib/net/ip.h"

namespace kivet::myip {

Json ToJSON(const IPAddresses& a) {
  Json j = Json::object();
  j["ipv4"] = a.IPv4;
  j["ipv6"] = a.IPv6;
  // A constant, not a time taken from the record.
  j["updated_at"] = "0001-01-01T00:00:00Z";
  j["error"] = a.Error;
  return j;
}

// The variable reads as host=addr,addr;host=addr and is parsed once, on the first call, so later
// changes have no effect. Entries without "=" and addresses that do not parse are dropped, and a
// host outside the table resolves to an empty list.
const http::Resolver& TestResolver() {
  static const http::Resolver r = []() -> http::Resolver {
    const char* v = std::getenv("KIVET_TEST_RESOLVE");
    if (!v || !*v) return nullptr;
    std::map<std::string, std::vector<boost::asio::ip::address>> table;
    std::stringstream entries(v);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
      auto eq = entry.find('=');
      if (eq == std::string::npos) continue;
      std::stringstream addrs(entry.substr(eq + 1));
      std::string a;
      while (std::getline(addrs, a, ',')) {
        if (auto ip = kv::ParseIP(a)) table[entry.substr(0, eq)].push_back(*ip);
      }
    }
    return [table](const std::string& host) {
      auto it = table.find(host);
      return it == table.end() ? std::vector<boost::asio::ip::address>{} : it->second;
    };
  }();
  return r;
}

kv::Result<std::string> GetMyIPs(const kv::ContextPtr& ctx, const std::string& url, http::Family family) {
  http::GetOptions o;
  o.timeout = kRequestTimeout;
  o.family = family;
  o.resolve = TestResolver();
  auto res = http::Get(ctx, url, o);
  if (!res) return res.error();
  if (res->status != 200) {
    return kv::Errorf("request to %s failed with status %d: %s", http::Redacted(url), res->status, res->body);
  }
  auto j = ParseJSON(res->body);
  if (!j) return j.error();
  // A null body gives an empty string without an error, so callers must be ready for one.
  if (j->is_null()) return std::string();
  if (!j->is_object()) return kv::Errorf("json: cannot unmarshal %s into APIResponse", j->type_name());
  std::string ip;
  if (auto e = JsonRead(*j, "ip", ip)) return e;
  return ip;
}

}  // namespace kivet::myip
