// Validation and normalisation of the configuration record; the holder's operations are
// declared with the record (share/clientconfig/config.h). These are the steps' pieces.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "share/clientconfig/config.h"

namespace kivet {

// A server address as a WebSocket URL with an explicit port: "srv" becomes "ws://srv:80",
// "https://srv/x" becomes "wss://srv:443/x".
kv::Result<std::string> parseURL(const std::string& address);

// "x-custom-header" becomes "X-Custom-Header"; a name with a character that no header name
// may hold stays as it is.
std::string canonicalHeaderKey(const std::string& name);

// Builds HTTPHeaders from HeadersRaw and Hostname, with the default User-Agent.
kv::Error parseHeaders(ConnectionConfig& connection);

}  // namespace kivet
