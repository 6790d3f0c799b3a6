// The Go test server (tests/peer) as a child process driven over its stdin and stdout.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "tests/support/process.h"

namespace kv::testing {

class GoPeer {
 public:
  static constexpr const char* kUser = "kivet";
  static constexpr const char* kPassword = "secret";

  // binary: the built kivetd-test; args: extra flags such as "-rekey-bytes=65536".
  static Result<std::unique_ptr<GoPeer>> Start(const std::string& binary, const std::vector<std::string>& args = {});

  uint16_t port() const { return port_; }
  const std::vector<uint8_t>& hostKey() const { return hostKey_; }
  // The host key's MD5 fingerprint as the agent writes it ("aa:bb:...").
  const std::string& fingerprint() const { return fingerprint_; }
  // One control command and its answer line ("ok ..." or "err ..."); safe from any thread,
  // one command at a time.
  std::string command(const std::string& line);

  static std::string Hex(const std::vector<uint8_t>& b);
  static std::vector<uint8_t> Unhex(const std::string& s);

 private:
  GoPeer() = default;
  std::unique_ptr<Process> proc_;
  std::mutex mu_;  // one command at a time
  uint16_t port_ = 0;
  std::vector<uint8_t> hostKey_;
  std::string fingerprint_;
};

}  // namespace kv::testing
