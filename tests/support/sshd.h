// An OpenSSH sshd on a loopback port with its own config, host keys and the throwaway user
// "kivettest", started by a test and stopped when the object dies.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "tests/support/process.h"

namespace kv::testing {

class Sshd {
 public:
  static constexpr const char* kUser = "kivettest";
  static constexpr const char* kPassword = "kivettest-pw";

  // extraConfig: more sshd_config lines (for example "RekeyLimit 1M").
  static Result<std::unique_ptr<Sshd>> Start(const std::vector<std::string>& extraConfig = {});
  ~Sshd();

  uint16_t port() const { return port_; }
  // A folder the test user may read, for SFTP test files.
  const std::string& dir() const { return dir_; }
  // Private key (ed25519) that the user's authorized_keys accepts.
  std::string clientKey() const;
  static bool Available();

 private:
  Sshd() = default;
  std::unique_ptr<Process> proc_;
  uint16_t port_ = 0;
  std::string dir_;
};

}  // namespace kv::testing
