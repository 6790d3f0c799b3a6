/*
 * Dials the target and closes the connection at once; a failing close is returned like a failed
 * dial.
 */
#include "client/system/port_check.h"

#include "share/tcp_stream.h"

namespace kivet {

kv::Error IsPortOpen(const std::string& target, kv::Duration timeout) {
  auto conn = TCPStream::Dial(target, timeout);
  if (!conn.ok()) return conn.error();
  return (*conn)->close();
}

}  // namespace kivet
