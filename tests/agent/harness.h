// The kivet binary and the Go test server as child processes, for end-to-end tests: the agent runs with the test-only
// fast timing and logs to a file the tests search.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/go_peer.h"
#include "tests/support/process.h"

namespace kv::agenttest {

using namespace std::chrono_literals;

std::string Hex(std::string_view text);
std::string Unhex(const std::string& hex);
std::vector<std::string> Fields(const std::string& line);

// A fresh directory under the system's temporary folder, removed with the object.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  std::string file(const std::string& name) const { return (path_ / name).string(); }

 private:
  std::filesystem::path path_;
};

// One global request's answer as the server saw it.
struct Reply {
  bool sent = false;  // false: the command failed (text in payload)
  bool ok = false;
  std::string payload;
};

class Server {
 public:
  // args: flags of kivetd-test; "-ws" is added unless "-tcp" is given.
  static std::unique_ptr<Server> Start(std::vector<std::string> args = {});
  std::string url() const { return scheme_ + "://" + host_ + ":" + std::to_string(peer_->port()); }
  uint16_t port() const { return peer_->port(); }
  const std::string& fingerprint() const { return peer_->fingerprint(); }
  std::string cmd(const std::string& line) { return peer_->command(line); }
  // The number after "key=" in the answer of "stats".
  int stat(const std::string& key);
  Reply request(const std::string& name, bool want, std::string_view payload = {}, int limitMs = 10000);
  // The payload of the i-th recorded request of that name, as text.
  std::optional<std::string> recorded(const std::string& name, int i);
  // Opens a tunnel channel to the text ("host:port[/proto]"); its id, or the error line.
  std::string tunnel(const std::string& text);
  // A new TCP or UDP target of the server ("echo", "sink", "source:N", "close"); its port.
  uint16_t target(const std::string& mode);
  uint16_t udpTarget();

 private:
  std::unique_ptr<kv::testing::GoPeer> peer_;
  std::string scheme_ = "ws", host_ = "127.0.0.1";
};

struct AgentOptions {
  std::vector<std::string> args;  // after the defaults below
  std::vector<std::string> env;   // "NAME=value"
  std::string config;             // TOML text of a configuration file, when not empty
  bool fingerprint = true;        // pass the server's fingerprint
  bool debug = true;              // --log-level debug
  std::string auth = "kivet:secret";

  AgentOptions& Args(std::vector<std::string> v) { return args = std::move(v), *this; }
  AgentOptions& Env(std::vector<std::string> v) { return env = std::move(v), *this; }
  AgentOptions& Config(std::string v) { return config = std::move(v), *this; }
  AgentOptions& NoFingerprint() { return fingerprint = false, *this; }
  AgentOptions& Auth(std::string v) { return auth = std::move(v), *this; }
};

class Agent {
 public:
  using Options = AgentOptions;

  // Runs kivet <server url> --auth kivet:secret [--fingerprint fp] --log-level debug --data-dir <dir>/data ... with
  // KIVET_TEST_FAST=1; the log goes to <dir>/agent.log.
  static std::unique_ptr<Agent> Start(const Server& server, const TempDir& dir, Options opts = Options());
  static std::unique_ptr<Agent> Start(const std::string& url, const std::string& fingerprint, const TempDir& dir,
                                      Options opts);

  std::string log() const;
  // Until the log holds text (count times), or the limit passed.
  bool waitLog(const std::string& text, std::chrono::milliseconds limit = 15s, size_t count = 1) const;
  size_t count(const std::string& text) const;
  std::optional<int> waitExit(std::chrono::milliseconds limit = 15s) { return proc_->waitFor(limit); }
  // SIGTERM, then the exit status.
  std::optional<int> terminate();
  pid_t pid() const { return proc_->pid(); }
  const std::string& dataDir() const { return dataDir_; }

 private:
  std::unique_ptr<kv::testing::Process> proc_;
  std::string logPath_, dataDir_;
};

// A loopback TCP port nobody listens on (bound, read, released).
uint16_t ClosedPort();

// A self-signed certificate for "localhost" as dir/localhost.pem with its key dir/localhost.key.
bool MakeLocalhostCert(const TempDir& dir);

}  // namespace kv::agenttest
