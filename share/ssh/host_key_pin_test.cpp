/*
 * Exercises the host key pin store against real files in a temporary directory of each test's own.
 * A test seeds the file or leaves it absent, calls Check or VerifyServerKey, then compares the
 * returned error, the captured log and the text left on disk. Errors are tested as booleans: false
 * means the key was accepted. Several tests edit the file or open a second store between calls, so
 * they hold only if the store goes by the file's present text and not by what it remembers.
 */
#include "share/ssh/host_key_pin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/u8path.h"
#include "share/random/random.h"
#include "share/ssh/fingerprint.h"
#include "tests/fakes/log_capture.h"
#include "tests/fakes/read_file.h"

namespace kivet {
namespace {

namespace fs = std::filesystem;

constexpr const char* kFpA = "00:11:22:33:44:55:66:77:88:99:aa:bb:cc:dd:ee:ff";
constexpr const char* kFpB = "ff:ee:dd:cc:bb:aa:99:88:77:66:55:44:33:22:11:00";
constexpr const char* kMain = "ws://127.0.0.1:8080";
constexpr const char* kFallback = "wss://backup.example:443";

class HostKeyPinTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The random suffix keeps test processes that run at once out of each other's files.
    dir_ = fs::temp_directory_path() / ("kivet-pins-" + std::to_string(RandomInt(int64_t{1} << 40)));
    fs::create_directories(dir_);
    // Only the path is made here. The file stays absent until put() or an accepted first key
    // creates it, which is what the first-use tests start from.
    path_ = HostKeyPinPath(kv::PathToUTF8(dir_));
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code form reports a failed removal through ec instead of throwing out of TearDown.
    fs::remove_all(dir_, ec);
  }
  // Binary mode keeps "\n" and "\r\n" as given on Windows too. The stream is a temporary, so the
  // text is flushed and closed when the statement ends, before a following Check reads it.
  void put(const std::string& text) { std::ofstream(kv::PathFromUTF8(path_), std::ios::binary) << text; }
  std::string content() const { return testing::ReadFile(kv::PathFromUTF8(path_)); }
  std::vector<HostKeyPin> parsed() const {
    auto pins = ParseHostKeyPins(content(), path_);
    EXPECT_TRUE(pins.ok()) << pins.error().text();
    // EXPECT_TRUE records a failure but goes on, so a failed parse has to yield an empty list here
    // rather than reach value().
    return pins.ok() ? pins.value() : std::vector<HostKeyPin>{};
  }

  fs::path dir_;
  std::string path_;
  testing::LogCapture log_;
};

// Compares position by position, so the order of entries in the file counts as well as their
// content.
bool samePins(const std::vector<HostKeyPin>& got, const std::vector<HostKeyPin>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); i++) {
    if (got[i].server != want[i].server || got[i].fingerprint != want[i].fingerprint) return false;
  }
  return true;
}

TEST_F(HostKeyPinTest, FirstUsePinsEachAddressThenHoldsItToThatKey) {
  HostKeyPinStore pins(path_);
  const Logger logger = log_.logger();
  ASSERT_FALSE(pins.Check(kMain, kFpA, logger));
  EXPECT_TRUE(log_.contains(std::string("info: client: Pinned the host key of ") + kMain)) << log_.all();
  EXPECT_TRUE(log_.contains(kFpA));
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(content().rfind("# ", 0), 0u) << "a header says what the file is";
#ifndef _WIN32
  EXPECT_EQ(fs::status(kv::PathFromUTF8(path_)).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif

  // The same key again is accepted without a second write; the fallback is pinned on its own.
  ASSERT_FALSE(pins.Check(kMain, kFpA, logger));
  ASSERT_FALSE(pins.Check(kFallback, kFpB, logger));
  // Three accepted checks but two pins: the repeated kMain check logged none.
  EXPECT_EQ(log_.count("Pinned the host key of "), 2u);
  EXPECT_TRUE(samePins(parsed(), {{kMain, kFpA}, {kFallback, kFpB}})) << content();

  // A store of another process (a restarted agent) trusts what the file holds.
  HostKeyPinStore later(path_);
  const std::string before = content();
  // The file pins kMain to kFpA, so kFpB has to be refused by a store that never saw the first
  // use.
  auto err = later.Check(kMain, kFpB, logger);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), std::string("host key of ") + kMain + " does not match its pin: the server presents fingerprint " +
                            kFpB + ", " + path_ + " pins " + kFpA +
                            "; if the server's key was changed on purpose, delete the line of " + kMain +
                            " from that file, or set client.fingerprint to the new fingerprint");
  EXPECT_TRUE(log_.contains(std::string("error: client: Refused the host key of ") + kMain)) << log_.all();
  EXPECT_EQ(content(), before) << "a refused key must not replace the pin";
  // The refusal concerns one address: the same store still accepts the fallback with its own
  // pinned key.
  EXPECT_FALSE(later.Check(kFallback, kFpB, logger));
}

TEST_F(HostKeyPinTest, DeletedEntryPinsTheNextKeyAndKeepsTheRest) {
  // Packs the tolerated forms into one file: a comment, a blank line, tab and space as separator,
  // a "\r\n" ending and a last line with no ending.
  const std::string kept = std::string("# mine\n\n") + kFallback + "\t " + kFpB + "\r\n" + kMain + " " + kFpA;
  put(kept);
  HostKeyPinStore pins(path_);
  // Refused, since kMain is still pinned to kFpA. This also shows that the mixed formatting
  // parsed, as the same store must now notice the edit below.
  ASSERT_TRUE(pins.Check(kMain, kFpB, log_.logger()));
  // The operator removes the main server's line while the store lives.
  put(std::string("# mine\n\n") + kFallback + "\t " + kFpB + "\r\n");
  ASSERT_FALSE(pins.Check(kMain, kFpB, log_.logger()));
  // The new entry is appended with a plain "\n", while the older lines keep their bytes, the tab
  // and "\r\n" included.
  EXPECT_EQ(content(), std::string("# mine\n\n") + kFallback + "\t " + kFpB + "\r\n" + kMain + " " + kFpB + "\n");
  // An unterminated last line gets its newline before the new entry.
  put(std::string(kFallback) + " " + kFpB);
  ASSERT_FALSE(pins.Check(kMain, kFpA, log_.logger()));
  EXPECT_EQ(content(), std::string(kFallback) + " " + kFpB + "\n" + kMain + " " + kFpA + "\n");
}

TEST_F(HostKeyPinTest, DamagedFileRefusesEveryKeyAndStaysAsItWas) {
  const std::string good = std::string(kMain) + " " + kFpA + "\n";
  const struct {
    const char* name;
    std::string text;
    std::string want;  // after "host key pin file <path>, "
  } cases[] = {
      {"one field", good + "ws://other:80\n", "line 2: want \"<server url> <fingerprint>\", found \"ws://other:80\""},
      {"three fields", std::string("ws://other:80 ") + kFpB + " extra\n",
       std::string("line 1: want \"<server url> <fingerprint>\", found \"ws://other:80 ") + kFpB + " extra\""},
      {"upper-case fingerprint", "ws://other:80 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\n",
       "line 1: fingerprint \"00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF\" of ws://other:80 is not 16 "
       "lower-case hex pairs joined by ':'"},
      {"short fingerprint", "ws://other:80 00:11:22\n",
       "line 1: fingerprint \"00:11:22\" of ws://other:80 is not 16 lower-case hex pairs joined by ':'"},
      {"other separator", "ws://other:80 00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff\n",
       "line 1: fingerprint \"00-11-22-33-44-55-66-77-88-99-aa-bb-cc-dd-ee-ff\" of ws://other:80 is not 16 "
       "lower-case hex pairs joined by ':'"},
      {"duplicate url", "# c\n" + good + good, std::string("line 3: a second entry for ") + kMain +
                                                    " (the first is on line 2)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(c.text);
    HostKeyPinStore pins(path_);
    // Even a server the file does not name: its entry may be the damaged line.
    for (const char* server : {kMain, "ws://unlisted:80"}) {
      auto err = pins.Check(server, kFpA, log_.logger());
      EXPECT_EQ(err.text(), std::string("cannot check the host key of ") + server + ": host key pin file " + path_ +
                                ", " + c.want);
    }
    EXPECT_EQ(content(), c.text);
  }
}

TEST_F(HostKeyPinTest, UnusableFileOrDirectoryNeverAcceptsUnpinned) {
  HostKeyPinStore inMissingDir(HostKeyPinPath(kv::PathToUTF8(dir_ / "missing")));
  auto err = inMissingDir.Check(kMain, kFpA, log_.logger());
  // Only the start and some later parts are compared, because the text between them comes from the
  // failed write.
  EXPECT_EQ(err.text().rfind(std::string("cannot pin the host key of ") + kMain + " (fingerprint " + kFpA + "): ", 0),
            0u)
      << err.text();
  EXPECT_NE(err.text().find(inMissingDir.path()), std::string::npos) << err.text();
  EXPECT_NE(err.text().find("make client.data_dir writable, or set client.fingerprint"), std::string::npos);

  // A directory at the pin path exists but cannot be read as a file. It must count as an error,
  // not as an absent file that would allow a first use.
  fs::create_directory(kv::PathFromUTF8(path_));
  HostKeyPinStore pathIsDir(path_);
  EXPECT_EQ(pathIsDir.Check(kMain, kFpA, log_.logger()).text(),
            std::string("cannot check the host key of ") + kMain + ": read " + path_ + ": not a regular file");

  HostKeyPinStore pins(HostKeyPinPath(kv::PathToUTF8(dir_ / "other")));
  fs::create_directory(dir_ / "other");
  // None of these could be read back from a line of the file: an empty url leaves one field, a
  // space makes three, and a leading '#' turns the entry into a comment.
  for (const char* server : {"", "ws://a b:80", "#ws://a:80"}) {
    SCOPED_TRACE(server);
    EXPECT_TRUE(pins.Check(server, kFpA, log_.logger()));
  }
  EXPECT_FALSE(fs::exists(kv::PathFromUTF8(pins.path())));
  // The log is shared by the three stores above, so this covers every refusal in the test.
  EXPECT_EQ(log_.count("Pinned"), 0u);
}

TEST_F(HostKeyPinTest, ConcurrentFirstUsesKeepEveryEntry) {
  HostKeyPinStore pins(path_);
  const Logger logger = log_.logger();
  std::vector<std::string> servers;
  for (int i = 0; i < 64; i++) servers.push_back("ws://127.0.0.1:" + std::to_string(10000 + i));
  {
    // The inner block ends by joining the threads, so parsed() below reads the file after the last
    // write.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 8; t++) {
      threads.emplace_back([&, t] {
        // Thread t takes every eighth server: thread 0 has 0, 8, ... 56 and thread 7 has 7, 15,
        // ... 63. Each address is thus a first use by one thread, and a lost update would show as
        // a missing entry.
        for (size_t i = t; i < servers.size(); i += 8) EXPECT_FALSE(pins.Check(servers[i], kFpA, logger));
      });
    }
  }
  std::set<std::string> got;
  for (const auto& p : parsed()) got.insert(p.server);
  // Sets are compared because the order in which the threads add their entries is not fixed.
  EXPECT_EQ(got, std::set<std::string>(servers.begin(), servers.end()));
}

TEST_F(HostKeyPinTest, ConfiguredFingerprintDecidesAloneAndLeavesThePinFileAlone) {
  // Laid out as an SSH string: a four-byte big-endian length of 7, then the seven letters
  // "ssh-rsa".
  std::vector<uint8_t> key = {0, 0, 0, 7, 's', 's', 'h', '-', 'r', 's', 'a'};
  const std::string fp = FingerprintKey(key);
  // Text that does not parse as pins, so a configured fingerprint can be accepted only if the file
  // is not consulted.
  const std::string corrupt = "not a pin file\n";
  put(corrupt);
  HostKeyPinStore pins(path_);
  const struct {
    const char* name;
    std::string configured;
    std::string want;  // error text, empty when accepted
  } cases[] = {
      {"prefix", fp.substr(0, 8), ""},
      {"whole", fp, ""},
      {"other", kFpA == fp ? kFpB : kFpA, "invalid fingerprint (" + fp + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifyServerKey(c.configured, pins, kMain, key, log_.logger()).text(), c.want);
  }
  EXPECT_EQ(content(), corrupt);

  // Without one the same store consults the file, and the fingerprint is still logged.
  fs::remove(kv::PathFromUTF8(path_));
  EXPECT_FALSE(VerifyServerKey("", pins, kMain, key, log_.logger()));
  EXPECT_TRUE(log_.contains("Server's full fingerprint " + fp));
  EXPECT_TRUE(samePins(parsed(), {{kMain, fp}}));
}

}  // namespace
}  // namespace kivet
