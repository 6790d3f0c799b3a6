// The JSON form of Remote, as the server reads and writes it: every member always present,
// "scheme" and "acl" null when unset, "auto_close" in nanoseconds.
#pragma once

#include "lib/base/error.h"
#include "share/json.h"
#include "share/models/network_card.h"
#include "share/models/remote.h"

namespace kivet {

Json RemoteToJSON(const Remote& r);
// Keys match without regard to letter case; absent members keep their zero value.
kv::Result<Remote> RemoteFromJSON(const Json& v);

Json NetworkCardToJSON(const NetworkCard& c);

}  // namespace kivet
