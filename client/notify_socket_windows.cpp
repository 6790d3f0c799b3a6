#include "client/notify_socket.h"
#include "lib/base/format.h"

namespace kivet {

// Windows has no datagram flavour of local sockets; a configured path cannot be served.
kv::Result<std::unique_ptr<NotifySocket>> DialNotifySocket(const std::string& path) {
  return kv::Errorf("dial unixgram %s: local datagram sockets are not supported on this platform", path);
}

}  // namespace kivet
