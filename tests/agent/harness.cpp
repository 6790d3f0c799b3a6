/*
 * Starts the agent and the test server as child processes and lets tests drive and observe them.
 * Server methods send one text line through cmd and split the answer with Fields; payloads travel
 * as hex. The agent is observed from outside, by searching the log file that takes both its output
 * streams. A failed start returns null, and a failed command gives a value such as 0, -1 or the
 * answer's own text.
 */
#include "tests/agent/harness.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace kv::agenttest {

std::string Hex(std::string_view text) {
  return kv::testing::GoPeer::Hex(std::vector<uint8_t>(text.begin(), text.end()));
}

std::string Unhex(const std::string& hex) {
  auto b = kv::testing::GoPeer::Unhex(hex);
  return std::string(b.begin(), b.end());
}

// Splits at any run of whitespace; an empty line gives no fields, which callers that check the
// size treat as a failure.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kivet-e2e-XXXXXX").string();
  // mkdtemp writes the name it created over the X's in tmpl. A constructor has no result to report
  // a failure with, so the test process stops.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::unique_ptr<Server> Server::Start(std::vector<std::string> args) {
  auto s = std::make_unique<Server>();
  bool tcp = false;
  for (auto it = args.begin(); it != args.end();) {
    // "-tcp" is taken out of the flags here and only suppresses the "-ws" added below.
    if (*it == "-tcp") {
      tcp = true;
      it = args.erase(it);
      continue;
    }
    if (it->rfind("-tls-cert", 0) == 0) s->scheme_ = "wss", s->host_ = "localhost";
    ++it;
  }
  if (!tcp) args.push_back("-ws");
  auto p = kv::testing::GoPeer::Start(KIVET_PEER_BINARY, args);
  if (!p.ok()) return nullptr;
  s->peer_ = std::move(p).value();
  return s;
}

int Server::stat(const std::string& key) {
  for (const auto& f : Fields(cmd("stats"))) {
    // The "=" is part of the match, so a key that begins another key's name does not pick up that
    // one's number.
    if (f.rfind(key + "=", 0) == 0) return std::stoi(f.substr(key.size() + 1));
  }
  return -1;
}

Reply Server::request(const std::string& name, bool want, std::string_view payload, int limitMs) {
  auto f = Fields(cmd("greq " + name + (want ? " 1 " : " 0 ") + Hex(payload) + " " + std::to_string(limitMs)));
  if (f.size() != 3 || f[0] != "ok") {
    std::string text;
    for (const auto& w : f) text += w + " ";
    return {false, false, text};
  }
  return {true, f[1] == "1", Unhex(f[2])};
}

std::optional<std::string> Server::recorded(const std::string& name, int i) {
  auto f = Fields(cmd("greq-get " + name + " " + std::to_string(i)));
  if (f.size() != 4 || f[0] != "ok") return std::nullopt;
  return Unhex(f[2]);
}

std::string Server::tunnel(const std::string& text) {
  auto line = cmd("open tunnel " + Hex(text));
  auto f = Fields(line);
  // An unexpected answer is returned in place of the id, so a test can print the reason.
  return f.size() == 2 && f[0] == "ok" ? f[1] : line;
}

uint16_t Server::target(const std::string& mode) {
  auto f = Fields(cmd("target " + mode));
  return f.size() == 2 && f[0] == "ok" ? static_cast<uint16_t>(std::stoi(f[1])) : 0;
}

uint16_t Server::udpTarget() {
  auto f = Fields(cmd("udp-target"));
  return f.size() == 2 && f[0] == "ok" ? static_cast<uint16_t>(std::stoi(f[1])) : 0;
}

std::unique_ptr<Agent> Agent::Start(const Server& server, const TempDir& dir, Options opts) {
  return Start(server.url(), server.fingerprint(), dir, std::move(opts));
}

std::unique_ptr<Agent> Agent::Start(const std::string& url, const std::string& fingerprint, const TempDir& dir,
                                    Options opts) {
  auto a = std::make_unique<Agent>();
  a->logPath_ = dir.file("agent.log");
  a->dataDir_ = dir.file("data");
  std::filesystem::create_directories(a->dataDir_);
  std::vector<std::string> argv{KIVET_BINARY, url, "--auth", opts.auth, "--data-dir", a->dataDir_};
  if (opts.fingerprint) argv.insert(argv.end(), {"--fingerprint", fingerprint});
  if (opts.debug) argv.insert(argv.end(), {"--log-level", "debug"});
  if (!opts.config.empty()) {
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the agent starts.
    std::ofstream(dir.file("kivet.conf")) << opts.config;
    argv.insert(argv.end(), {"--config", dir.file("kivet.conf")});
  }
  argv.insert(argv.end(), opts.args.begin(), opts.args.end());
  kv::testing::Process::Options po;
  po.stdoutPath = a->logPath_;
  po.stderrPath = a->logPath_;
  // The update reporter runs apt-get at every start: the double answers "nothing pending" at
  // once instead of the host's apt taking seconds of CPU per agent. A test's own PATH and
  // APT_DOUBLE come later and win.
  const char* path = std::getenv("PATH");
  // Located through this source file's path, so the source tree must be present when the tests
  // run.
  std::string doubles = std::filesystem::path(__FILE__).parent_path() / "doubles" / "apt";
  po.env = {"PATH=" + doubles + ":" + (path ? path : "/usr/bin:/bin"), "APT_DOUBLE=none"};
  po.env.insert(po.env.end(), opts.env.begin(), opts.env.end());
  po.env.push_back("KIVET_TEST_FAST=1");
  auto p = kv::testing::Process::Start(argv, po);
  if (!p.ok()) return nullptr;
  a->proc_ = std::move(p).value();
  return a;
}

std::string Agent::log() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Agent::count(const std::string& text) const {
  std::string l = log();
  size_t n = 0;
  // Matches do not overlap, as the search resumes after the whole match; text must therefore not
  // be empty. "aa" is counted twice in "aaaa".
  for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + text.size())) n++;
  return n;
}

bool Agent::waitLog(const std::string& text, std::chrono::milliseconds limit, size_t count) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Counts from the start of the log, so text already there returns at once, and waiting for a
  // second occurrence takes count 2. The parameter hides the method, hence this->.
  while (this->count(text) < count) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

std::optional<int> Agent::terminate() {
  proc_->signal(SIGTERM);
  return proc_->waitFor(15s);
}

uint16_t ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // sin_port stays 0, so bind picks a free port and getsockname reads it back. Once released, the
  // port can be taken by another process.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

bool MakeLocalhostCert(const TempDir& dir) {
  // -nodes leaves the key without a passphrase, so nothing prompts. A shell that cannot find
  // openssl returns a non-zero status, which gives false as well.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -keyout " +
                    dir.file("localhost.key") + " -out " + dir.file("localhost.pem") +
                    " -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace kv::agenttest
