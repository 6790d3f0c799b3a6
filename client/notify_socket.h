// The supervisor's notification socket (a connected local datagram socket).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace kivet {

class NotifySocket {
 public:
  virtual ~NotifySocket() = default;
  virtual kv::Error Send(std::string_view datagram) = 0;
  virtual kv::Error Close() = 0;
};

// Connects to path; a leading '@' names a socket in the abstract namespace.
kv::Result<std::unique_ptr<NotifySocket>> DialNotifySocket(const std::string& path);

}  // namespace kivet
