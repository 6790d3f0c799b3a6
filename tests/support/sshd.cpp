/*
 * Runs a private sshd for a test. Start makes a temporary folder, has a setup script prepare it
 * for a chosen port, launches the server in the foreground and returns once a TCP connection
 * succeeds.
 */
#include "tests/support/sshd.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "tests/support/tcp_stream.h"

#ifndef KIVET_TEST_SUPPORT_DIR
#error "KIVET_TEST_SUPPORT_DIR must name tests/support"
#endif
#ifndef KIVET_TEST_KEY_DIR
#error "KIVET_TEST_KEY_DIR must name a folder for the generated host keys"
#endif

namespace kv::testing {

bool Sshd::Available() { return ::access("/usr/sbin/sshd", X_OK) == 0 && ::geteuid() == 0; }

std::string Sshd::clientKey() const { return std::string(KIVET_TEST_KEY_DIR) + "/client_key"; }

Result<std::unique_ptr<Sshd>> Sshd::Start(const std::vector<std::string>& extraConfig) {
  if (!Available()) return Error("sshd needs /usr/sbin/sshd and root");
  char tmpl[] = "/tmp/kivet-sshd-XXXXXX";
  if (!::mkdtemp(tmpl)) return Error("mkdtemp failed");
  std::unique_ptr<Sshd> s(new Sshd());
  // From here the destructor owns the folder, so the error returns below remove it too.
  s->dir_ = tmpl;
  // FreePort gives the port up before sshd binds it, so each attempt picks a new one and runs the
  // setup again.
  for (int attempt = 0; attempt < 5; attempt++) {
    s->port_ = FreePort();
    std::vector<std::string> argv = {"/bin/bash", std::string(KIVET_TEST_SUPPORT_DIR) + "/sshd-setup.sh", s->dir_,
                                     KIVET_TEST_KEY_DIR, std::to_string(s->port_)};
    argv.insert(argv.end(), extraConfig.begin(), extraConfig.end());
    if (Run(argv) != 0) return Error("sshd-setup.sh failed");
    auto p = Process::Start({"/usr/sbin/sshd", "-D", "-e", "-f", s->dir_ + "/sshd_config"}, false,
                            s->dir_ + "/sshd.log");
    if (!p) return p.error();
    s->proc_ = std::move(p).value();
    // Up to 500 tries 10 ms apart, about 5 seconds, cut short when sshd exits.
    for (int i = 0; i < 500 && !s->proc_->exited(); i++) {
      if (auto c = DialTcp("127.0.0.1", s->port_)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    s->proc_.reset();  // the port was taken meanwhile, or sshd refused the config
  }
  return Error("sshd did not start");
}

Sshd::~Sshd() {
  // Stops sshd before its folder goes; the error_code overload keeps a failed removal from
  // throwing.
  proc_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

}  // namespace kv::testing
