// Peer programs started by the tests: spawned with their own arguments, stopped by PID.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace kivet::testpeer {

// Finds programs on PATH, picks loopback ports and runs peer programs as children tied to the life
// of a C++ object. The usual order is to check that the program exists, take a port, start the
// peer with that port among its arguments, and poll until a connection succeeds, because the
// constructor returns before the peer listens. Peer output goes to a log file, usually in a
// temporary directory that should outlive the peer.
inline bool onPath(const std::string& prog) {
  const char* path = std::getenv("PATH");
  std::string p = path ? path : "/usr/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    std::string dir = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && access((dir + "/" + prog).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// Port 0 lets the kernel choose. The acceptor closes on return so that the peer can bind the
// number itself.
inline uint16_t freePort() {
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Each probe is a real connection that is dropped at once, so the peer sees a client that sends
// nothing.
inline bool waitForPort(uint16_t port, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    boost::asio::io_context ioc;
    boost::asio::ip::tcp::socket s(ioc);
    boost::system::error_code ec;
    s.connect({boost::asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// A child process with its output in logPath; terminated and reaped on destruction.
class PeerProcess {
 public:
  PeerProcess(const std::vector<std::string>& argv, const std::string& logPath) {
    pid_ = fork();
    if (pid_ == 0) {
      // A group of its own lets the destructor signal the peer's workers without hitting the test
      // process.
      setpgid(0, 0);
      int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
      }
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execvp(args[0], args.data());
      // Reached only when exec fails; _exit keeps the forked copy from running the test program's
      // exit handlers.
      _exit(127);
    }
  }
  ~PeerProcess() {
    if (pid_ <= 0) return;
    // The group holds the program and the workers it forked for our connections.
    kill(-pid_, SIGTERM);
    // Signalled by PID as well, since the group does not exist until the child has run setpgid.
    kill(pid_, SIGTERM);
    int status = 0;
    // Up to 40 polls 50 ms apart give the peer about 2 seconds to leave by itself.
    for (int i = 0; i < 40; i++) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Some peers wait for their workers on TERM; ours must not outlive the test.
    kill(-pid_, SIGKILL);
    kill(pid_, SIGKILL);
    waitpid(pid_, &status, 0);
  }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

 private:
  pid_t pid_ = -1;
};

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kivet-net-XXXXXX").string();
    // mkdtemp replaces the X's in tmpl in place. On failure path_ stays empty and the destructor
    // removes nothing.
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace kivet::testpeer
