/*
 * Finds interfaces and their addresses in the adapter list of the IP Helper API. Both public
 * functions fetch a fresh list through adapters and search it by UTF-8 name with findAdapter, so
 * nothing is kept between calls.
 */
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <windows.h>

#include <vector>

#include "share/conn_ws/local_addr.h"

namespace kivet {
namespace {

std::string narrow(const wchar_t* w) {
  if (!w) return "";
  int n = WideCharToMultiByte(CP_UTF8, 0, w, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return "";
  // With -1 as the input length, n counts the terminating zero too: "LAN" gives 4 and a string of
  // 3. The second call writes that zero onto the string's own terminator.
  std::string s(static_cast<size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w, -1, s.data(), n, nullptr, nullptr);
  return s;
}

// The adapter list; interfaces are named by their friendly name, as the system shows them.
kv::Result<std::vector<char>> adapters() {
  ULONG size = 16 * 1024;
  // On overflow the call stores the needed size in size, and the next round allocates that much.
  // Adapters may be added in between, so one retry may not be enough.
  for (int attempt = 0; attempt < 4; attempt++) {
    std::vector<char> buf(size);
    ULONG rc = GetAdaptersAddresses(AF_UNSPEC, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST |
                                                   GAA_FLAG_SKIP_DNS_SERVER, nullptr,
                                    reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_BUFFER_OVERFLOW) return kv::Errorf("GetAdaptersAddresses: error %d", int(rc));
  }
  return kv::Error("GetAdaptersAddresses: the adapter list keeps growing");
}

// The result points into buf and is valid only as long as buf lives.
const IP_ADAPTER_ADDRESSES* findAdapter(const std::vector<char>& buf, const std::string& name) {
  for (auto* a = reinterpret_cast<const IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (narrow(a->FriendlyName) == name) return a;
  }
  return nullptr;
}

}  // namespace

kv::Error findInterface(const std::string& name) {
  auto buf = adapters();
  if (!buf) return buf.error();
  if (!findAdapter(*buf, name)) return kv::Error("no such network interface");
  return {};
}

kv::Result<std::vector<std::string>> interfaceAddresses(const std::string& name) {
  auto buf = adapters();
  if (!buf) return buf.error();
  auto* a = findAdapter(*buf, name);
  // The adapter may have gone since findInterface saw it, as this is a newer list.
  if (!a) return kv::Error("no such network interface");
  std::vector<std::string> out;
  for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
    char text[INET6_ADDRSTRLEN] = {};
    auto* sa = u->Address.lpSockaddr;
    if (sa->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(sa)->sin_addr, text, sizeof text);
    } else if (sa->sa_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(sa)->sin6_addr, text, sizeof text);
    } else {
      continue;
    }
    out.emplace_back(text);
  }
  return out;
}

}  // namespace kivet
