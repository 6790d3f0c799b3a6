/*
 * Runs a test server as a child process and talks to it in lines of text. Start takes the port,
 * key and fingerprint from one greeting line; after that, command writes a line and reads one
 * answer under a lock, so answers cannot be mixed up between threads.
 */
#include "tests/support/go_peer.h"

#include <sstream>

namespace kv::testing {

Result<std::unique_ptr<GoPeer>> GoPeer::Start(const std::string& binary, const std::vector<std::string>& args) {
  std::vector<std::string> argv{binary};
  argv.insert(argv.end(), args.begin(), args.end());
  auto p = Process::Start(argv, true);
  if (!p) return p.error();
  std::unique_ptr<GoPeer> g(new GoPeer());
  g->proc_ = std::move(p).value();
  auto line = g->proc_->readLine(std::chrono::seconds(20));
  if (!line) return Error("test server did not start");
  std::istringstream in(*line);
  std::string ready, key;
  in >> ready >> g->port_ >> key >> g->fingerprint_;
  // A missing or non-numeric port leaves port_ at 0, so a cut-off greeting that begins with READY
  // is refused too.
  if (ready != "READY" || g->port_ == 0) return Error("test server said: " + *line);
  g->hostKey_ = Unhex(key);
  return g;
}

std::string GoPeer::command(const std::string& line) {
  std::lock_guard lk(mu_);
  if (auto err = proc_->writeLine(line)) return "err " + err.text();
  auto answer = proc_->readLine(std::chrono::seconds(60));
  return answer ? *answer : "err no answer";
}

std::string GoPeer::Hex(const std::vector<uint8_t>& b) {
  // Keeps an empty array visible as a field of its own in a space-separated line; Unhex maps it
  // back to no bytes.
  if (b.empty()) return "-";
  static const char* d = "0123456789abcdef";
  std::string s;
  s.reserve(b.size() * 2);
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

std::vector<uint8_t> GoPeer::Unhex(const std::string& s) {
  std::vector<uint8_t> out;
  if (s == "-") return out;
  // Setting bit 0x20 folds upper case to lower: 'F' becomes 'f', 102 - 97 + 10 = 15, so "4F" gives
  // 4 << 4 | 15 = 79.
  auto v = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<uint8_t>(v(s[i]) << 4 | v(s[i + 1])));
  return out;
}

}  // namespace kv::testing
