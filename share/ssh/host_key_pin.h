// Trust on first use for the server's host key: without a configured fingerprint, the first
// key a server address presents is pinned in the data directory and every later handshake with
// that address must present the same one.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "share/logger/logger.h"

namespace kivet {

// The pin file's name inside client.data_dir.
inline constexpr const char* kHostKeyPinFileName = "host_key_pins";

// The pin file of a data directory (both UTF-8).
std::string HostKeyPinPath(const std::string& dataDir);

// One pinned server: its URL as dialled and its fingerprint text (FingerprintKey).
struct HostKeyPin {
  std::string server;
  std::string fingerprint;
};

// The pin file's text: lines "<server url> <fingerprint>", separated by one or more blanks or
// tabs; blank lines and lines starting with '#' are ignored, a final '\r' on a line too. Any other
// line, a second entry for one URL or a fingerprint that is not 16 lower-case hex pairs joined by
// ':' fails with an error naming path and line: a damaged file must never read as "nothing pinned".
kv::Result<std::vector<HostKeyPin>> ParseHostKeyPins(std::string_view text, const std::string& path);

// The pins of one file. The file is read afresh at every check, so an entry an operator deleted
// takes effect at the next handshake, and it is rewritten whole (WriteFileAtomic, mode 0600) when a
// server is pinned; what else the file holds, comments included, is kept.
class HostKeyPinStore {
 public:
  explicit HostKeyPinStore(std::string path) : path_(std::move(path)) {}
  HostKeyPinStore(const HostKeyPinStore&) = delete;
  HostKeyPinStore& operator=(const HostKeyPinStore&) = delete;

  const std::string& path() const { return path_; }

  // Accepts fingerprint when the file pins it for server, or pins it when the file has no entry
  // for server (logged at info). A different pinned fingerprint, a damaged or unreadable file and
  // a failed write all refuse the key; a refusal of a changed key is logged at error. Safe from
  // any thread.
  kv::Error Check(const std::string& server, const std::string& fingerprint, const Logger& logger);

 private:
  const std::string path_;
  // Guards the file: its read, the decision and its rewrite happen as one step, so that two
  // handshakes pinning different servers at once (main loop and switch-back probe) keep both
  // entries. Held across file I/O on purpose; nothing else is ever taken under it.
  std::mutex mu_;
};

// The host-key check of the handshake with server (its URL as dialled). A configured
// fingerprint decides alone (VerifyServer) and the pin file is not touched; an empty one leaves
// the decision to pins. Logs the server's full fingerprint when the key is accepted.
kv::Error VerifyServerKey(const std::string& configured, HostKeyPinStore& pins, const std::string& server,
                          const std::vector<uint8_t>& keyBlob, const Logger& logger);

}  // namespace kivet
