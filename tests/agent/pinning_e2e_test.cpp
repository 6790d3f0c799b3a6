// Trust on first use of the real agent against the Go test server: without a configured fingerprint the first key of
// each server address is pinned in the data directory, a changed key is refused until its entry is deleted, and a
// configured fingerprint leaves the pin file alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

namespace fs = std::filesystem;

// A missing file reads as an empty string, so a test that compares contents fails with a plain
// mismatch.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Replaces the file in one step, as an editor would, so the agent never reads half of it.
void WriteText(const std::string& path, const std::string& text) {
  // The temporary stream is closed at the end of this statement, so the text is completely written
  // before the rename puts it in place.
  std::ofstream(path + ".new", std::ios::binary) << text;
  fs::rename(path + ".new", path);
}

std::string PinFile(const TempDir& dir) { return dir.file("data") + "/host_key_pins"; }
std::string Entry(const Server& s) { return s.url() + " " + s.fingerprint() + "\n"; }
// The leading newline makes the match start at the beginning of a line. An entry on the very first
// line would not be found, which suits a pin file that opens with a "# " comment.
bool HasEntry(const std::string& text, const Server& s) {
  return text.find("\n" + Entry(s)) != std::string::npos;
}

TEST(AgentPinning, FirstConnectionPinsAndARestartedAgentTrustsThePin) {
  auto server = Server::Start({"-key-seed=first"});
  ASSERT_TRUE(server);
  // Outlives both runs of the agent, so the second finds the pin file of the first.
  TempDir dir;
  auto agent = Agent::Start(*server, dir, Agent::Options().NoFingerprint());
  ASSERT_EQ(server->cmd("wait-regs 1 15000"), "ok") << agent->log();
  EXPECT_TRUE(agent->waitLog("info: client: Pinned the host key of " + server->url() + " on first use: fingerprint " +
                             server->fingerprint() + ", in " + PinFile(dir)))
      << agent->log();
  const std::string pins = ReadText(PinFile(dir));
  EXPECT_EQ(pins.rfind("# ", 0), 0u) << pins;
  EXPECT_TRUE(HasEntry(pins, *server)) << pins;
  struct stat st {};
  ASSERT_EQ(::stat(PinFile(dir).c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so those must be
  // clear as well.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // The first agent has to end here: the assignment below starts the new one before it destroys
  // the old, and both would use the same data directory at once.
  ASSERT_TRUE(agent->terminate());
  agent = Agent::Start(*server, dir, Agent::Options().NoFingerprint());
  ASSERT_EQ(server->cmd("wait-regs 2 15000"), "ok") << agent->log();
  // The log holds the lines of both runs, so the second occurrence is awaited; the first would be
  // satisfied by the run before.
  EXPECT_TRUE(agent->waitLog("Server's full fingerprint " + server->fingerprint(), 15s, 2));
  EXPECT_EQ(agent->count("Pinned the host key of "), 1u) << "both runs share the log";
  EXPECT_EQ(ReadText(PinFile(dir)), pins);
}

TEST(AgentPinning, ReplacedServerKeyIsRefusedWithBackOffUntilItsEntryIsDeleted) {
  auto server = Server::Start({"-key-seed=old"});
  ASSERT_TRUE(server);
  // Copies, because the server they come from is destroyed before they are used again.
  const std::string url = server->url(), oldFp = server->fingerprint();
  TempDir dir;
  auto agent = Agent::Start(*server, dir, Agent::Options().NoFingerprint());
  ASSERT_EQ(server->cmd("wait-regs 1 15000"), "ok") << agent->log();
  const std::string pinned = ReadText(PinFile(dir));

  // Someone else answers on the same address with another key.
  const uint16_t port = server->port();
  // The old server must be gone before the new one can listen on the same port. The address has to
  // stay the same, as pins are looked up by it.
  server.reset();
  server = Server::Start({"-key-seed=new", "-listen=127.0.0.1:" + std::to_string(port)});
  ASSERT_TRUE(server);
  ASSERT_EQ(server->url(), url);
  const std::string newFp = server->fingerprint();
  ASSERT_NE(newFp, oldFp);
  const std::string refusal = "host key of " + url + " does not match its pin: the server presents fingerprint " +
                              newFp + ", " + PinFile(dir) + " pins " + oldFp + "; if the server's key was changed on " +
                              "purpose, delete the line of " + url +
                              " from that file, or set client.fingerprint to the new fingerprint";
  // Waiting for the second error shows that a refusal does not end the agent: it backs off and
  // tries again.
  ASSERT_TRUE(agent->waitLog("error: client: connection error: ssh: handshake failed: " + refusal, 15s, 2))
      << agent->log();
  EXPECT_GE(agent->count("error: client: Refused the host key of " + url), 2u);
  EXPECT_GE(agent->count("info: client: Retrying in "), 2u);
  EXPECT_EQ(server->stat("regs"), 0);
  EXPECT_EQ(ReadText(PinFile(dir)), pinned);

  std::string without = pinned;
  // The two added ones are the space between address and fingerprint and the newline. If the entry
  // were absent, find would return npos and erase would throw.
  without.erase(without.find(url + " " + oldFp + "\n"), url.size() + 1 + oldFp.size() + 1);
  WriteText(PinFile(dir), without);
  // The agent was not restarted, so a registration here means a retry read the edited file. The
  // new server counts registrations from 0.
  ASSERT_EQ(server->cmd("wait-regs 1 15000"), "ok") << agent->log();
  EXPECT_TRUE(agent->waitLog("Pinned the host key of " + url + " on first use: fingerprint " + newFp));
  EXPECT_EQ(ReadText(PinFile(dir)), without + url + " " + newFp + "\n");
}

TEST(AgentPinning, MainAndFallbackArePinnedEachWithItsOwnKey) {
  auto main = Server::Start({"-key-seed=main"});
  auto fallback = Server::Start({"-key-seed=fallback"});
  ASSERT_TRUE(main && fallback);
  // With equal keys the test could not tell pins kept per address from one pin shared by both.
  ASSERT_NE(main->fingerprint(), fallback->fingerprint());
  // Only the listener goes down; the server process keeps its address and key, so the agent has to
  // begin with the fallback and can switch back later.
  ASSERT_EQ(main->cmd("listener down"), "ok");
  TempDir dir;
  auto agent = Agent::Start(*main, dir,
                            Agent::Options().NoFingerprint().Args(
                                {"--fallback-server", fallback->url(), "--server-switchback-interval", "300ms"}));
  ASSERT_EQ(fallback->cmd("wait-regs 1 15000"), "ok") << agent->log();
  EXPECT_TRUE(HasEntry(ReadText(PinFile(dir)), *fallback));
  ASSERT_EQ(main->cmd("listener up"), "ok");
  ASSERT_EQ(main->cmd("wait-regs 1 15000"), "ok") << agent->log();
  const std::string pins = ReadText(PinFile(dir));
  EXPECT_TRUE(HasEntry(pins, *main)) << pins;
  EXPECT_TRUE(HasEntry(pins, *fallback)) << pins;
  // Meeting the main server's different key after the fallback was pinned must not count as a
  // changed key.
  EXPECT_EQ(agent->count("Refused the host key"), 0u) << agent->log();
}

TEST(AgentPinning, ConfiguredFingerprintIgnoresEvenACorruptPinFile) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  TempDir dir;
  // The agent has not run yet, so the directory for the prepared pin file has to be made here.
  fs::create_directories(dir.file("data"));
  // One line that does not parse and one that pins a wrong fingerprint for this very address: if
  // the agent used the file, either would stand in the way of the connection.
  const std::string corrupt = "this is no pin file\n" + server->url() + " 00:00\n";
  WriteText(PinFile(dir), corrupt);
  auto agent = Agent::Start(*server, dir, Agent::Options().Args({"--max-retry-count", "0"}));
  ASSERT_EQ(server->cmd("wait-regs 1 15000"), "ok") << agent->log();
  EXPECT_TRUE(agent->waitLog("Server's full fingerprint " + server->fingerprint()));
  EXPECT_EQ(ReadText(PinFile(dir)), corrupt);
  EXPECT_EQ(agent->count("host key pin"), 0u) << agent->log();
}

// Tests run as root, whom mode bits do not stop: the data directory is made immutable instead (where the file system
// allows it), and a directory in the pin file's place shows an unusable file.
class Immutable {
 public:
  explicit Immutable(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    // On failure set_ stays false, so the destructor does not write flags that were never read.
    if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags_) != 0) return;
    int on = flags_ | FS_IMMUTABLE_FL;
    set_ = ::ioctl(fd_, FS_IOC_SETFLAGS, &on) == 0;
  }
  ~Immutable() {
    // Puts back the flags found at the start. This has to happen before the directory is removed,
    // since entries of an immutable directory cannot be deleted.
    if (set_) ::ioctl(fd_, FS_IOC_SETFLAGS, &flags_);
    if (fd_ >= 0) ::close(fd_);
  }
  bool set() const { return set_; }

 private:
  int fd_;
  int flags_ = 0;
  bool set_ = false;
};

TEST(AgentPinning, PinsThatCannotBeWrittenOrReadRefuseTheConnection) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  const std::string url = server->url(), fp = server->fingerprint();
  struct Case {
    std::string name;
    bool immutableDir;
    std::string want;  // after the file's path
  } cases[] = {
      {"data directory immutable", true,
       "cannot pin the host key of " + url + " (fingerprint " + fp + "): open "},
      {"a directory where the pin file belongs", false, "cannot check the host key of " + url + ": read "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // What the agent makes in its data directory at start exists already.
    fs::create_directories(dir.file("data") + "/scripts");
    // A directory can be opened for reading, but reading from it fails, hence the "read" in the
    // expected message where the other case has "open".
    if (!c.immutableDir) fs::create_directory(PinFile(dir));
    // Declared between dir and agent, so on leaving the loop body the agent goes first, then the
    // flag is lifted, and then the directory can be deleted.
    std::optional<Immutable> immutable;
    if (c.immutableDir) {
      // Built in place, because the destructor of a temporary copy would lift the flag and close
      // the descriptor.
      immutable.emplace(dir.file("data"));
      if (!immutable->set()) {
        std::cerr << "skipped: the file system of " << dir.path() << " has no immutable flag\n";
        continue;
      }
    }
    // Without retries the first refusal ends the agent, which lets waitExit return and makes the
    // count of exactly one error below meaningful.
    auto agent = Agent::Start(*server, dir, Agent::Options().NoFingerprint().Args({"--max-retry-count", "0"}));
    EXPECT_EQ(agent->waitExit(), 0) << agent->log();
    EXPECT_EQ(agent->count("error: client: connection error: ssh: handshake failed: " + c.want + PinFile(dir) + ": "),
              1u)
        << agent->log();
    EXPECT_EQ(agent->count("Server's full fingerprint"), 0u);
    EXPECT_EQ(agent->count("Pinned the host key"), 0u);
  }
  // Both cases share one server, so this covers them together: neither agent got as far as
  // registering.
  EXPECT_EQ(server->stat("regs"), 0);
}

}  // namespace
}  // namespace kv::agenttest
