// Bulk receive of 1 GiB over an exec channel from sshd ("head -c 1G /dev/zero") with this
// client and with OpenSSH's ssh, side by side in the same run, per cipher. Prints MB/s and
// client CPU seconds per GiB. An argument "kivet" or "openssh" runs only that client (for
// profiling one side).
#include <sys/resource.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "lib/ssh/ssh.h"
#include "lib/ssh/wire.h"
#include "tests/support/process.h"
#include "tests/support/sshd.h"
#include "tests/support/tcp_stream.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr uint64_t kBytes = 1ull << 30;
// The remote side sends exactly kBytes and then ends, which lets ours() check the total it read.
const std::string kCommand = "head -c " + std::to_string(kBytes) + " /dev/zero";

// User plus system time. RUSAGE_CHILDREN covers just those children that have ended and been
// waited for.
double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Rates use decimal megabytes but CPU cost uses binary GiB: 1 GiB in 2 s with 1 s of CPU prints
// 536.9 MB/s and 1.000 CPU s/GiB.
void report(const char* who, const std::string& cipher, uint64_t bytes, double wall, double cpu) {
  const double gib = static_cast<double>(bytes) / static_cast<double>(1ull << 30);
  std::printf("%-8s %-30s %8.1f MB/s  %6.3f CPU s/GiB  (%llu bytes)\n", who, cipher.c_str(),
              static_cast<double>(bytes) / wall / 1e6, cpu / gib, static_cast<unsigned long long>(bytes));
  std::fflush(stdout);
}

bool ours(uint16_t port, const std::string& cipher) {
  kv::ssh::ClientConfig cfg;
  cfg.user = kv::testing::Sshd::kUser;
  cfg.password = [] { return std::string(kv::testing::Sshd::kPassword); };
  cfg.clientVersion = "SSH-2.0-kivet_bench";
  // With a single cipher on offer the negotiation can't settle on another one, so the printed name
  // is the one measured.
  cfg.ciphers = {cipher};
  auto tcp = kv::testing::DialTcp("127.0.0.1", port);
  if (!tcp) return false;
  auto conn = kv::ssh::Connect(*tcp, cfg, nullptr);
  if (!conn) {
    std::fprintf(stderr, "connect: %s\n", conn.error().text().c_str());
    return false;
  }
  auto ch = (*conn)->openChannel("session", {});
  if (!ch) return false;
  kv::ssh::Bytes cmd;
  // The payload of an exec request is the command as a length-prefixed SSH string.
  kv::ssh::wire::Writer(cmd).string(kCommand);
  // Both clocks start after connecting, login and opening the channel, so this row covers the
  // command and its data.
  const double cpu0 = cpuSeconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  auto ok = (*ch)->sendRequest("exec", true, cmd);
  // The outer result fails when the request could not be carried out; the inner one is the
  // server's yes or no.
  if (!ok || !*ok) return false;
  std::vector<uint8_t> buf(256 * 1024);
  uint64_t total = 0;
  while (true) {
    auto n = (*ch)->read(buf.data(), buf.size());
    // End of stream and a broken connection both leave the loop here; the comparison with kBytes
    // at the end tells a full transfer from a short one.
    if (!n) break;
    total += *n;
  }
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  report("kivet", cipher, total, wall, cpuSeconds(RUSAGE_SELF) - cpu0);
  return total == kBytes;
}

bool openssh(uint16_t port, const std::string& cipher, const std::string& key) {
  // Taken as a difference so that children reaped earlier don't count. The second sample has to
  // follow wait(), and the span includes process start, connection and login.
  const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  // BatchMode makes ssh fail instead of prompting, and the null known-hosts file keeps this run's
  // host key out of the user's own list.
  auto p = kv::testing::Process::Start({"/usr/bin/ssh", "-q", "-i", key, "-o", "BatchMode=yes", "-o",
                                        "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-c", cipher,
                                        "-p", std::to_string(port), std::string(kv::testing::Sshd::kUser) + "@127.0.0.1",
                                        kCommand},
                                       false);
  if (!p) return false;
  int status = (*p)->wait();
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  // The byte figure is the amount asked for; success rests on ssh's exit status.
  report("openssh", cipher, kBytes, wall, cpuSeconds(RUSAGE_CHILDREN) - cpu0);
  return status == 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Any value other than the two client names runs both.
  const std::string only = argc > 1 ? argv[1] : "";
  auto sshd = kv::testing::Sshd::Start();
  if (!sshd) {
    std::fprintf(stderr, "%s\n", sshd.error().text().c_str());
    return 1;
  }
  bool ok = true;
  for (std::string cipher : {"aes128-gcm@openssh.com", "chacha20-poly1305@openssh.com"}) {
    // &= still makes the call when ok is already false, so one failed run doesn't suppress the
    // rows after it.
    if (only != "openssh") ok &= ours((*sshd)->port(), cipher);
    if (only != "kivet") ok &= openssh((*sshd)->port(), cipher, (*sshd)->clientKey());
  }
  return ok ? 0 : 1;
}
