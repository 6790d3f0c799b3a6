/*
 * Runs Watchdog against a real directory and real Unix datagram sockets, then reads back the state
 * file, the captured log lines and the datagrams. Each test works in its own directory and starts
 * with NOTIFY_SOCKET unset, so a socket of the environment the tests run in cannot leak into them.
 */
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/watchdog.h"
#include "share/json.h"
#include "tests/fakes/fake_ssh.h"
#include "tests/fakes/read_file.h"

namespace kivet {
namespace {

namespace fs = std::filesystem;

using kivet::testing::ReadFile;

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name together keep parallel runs from sharing a state file.
    dir_ = fs::temp_directory_path() / ("kivet-watchdog-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    ::unsetenv("NOTIFY_SOCKET");
  }
  void TearDown() override {
    ::unsetenv("NOTIFY_SOCKET");
    // One test takes write permission away from the directory, and without it the files inside
    // could not be removed.
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  Logger logger() {
    LogOutput out;
    // The sink holds its own reference to the capture, so it stays valid for as long as a watchdog
    // keeps the logger.
    auto l = logs_;
    out.file = std::make_shared<LineSink>([l](std::string_view s) { l->add(s); });
    return Logger("client", out, LogLevel::kDebug);
  }
  Json state() { return Json::parse(ReadFile(dir_ / "state.json")); }

  fs::path dir_;
  std::shared_ptr<testing::LogCapture> logs_ = std::make_shared<testing::LogCapture>();
};

TEST_F(WatchdogTest, DisabledWritesNothing) {
  auto w = Watchdog::New(false, dir_.string(), logger());
  ASSERT_TRUE(w);
  w.value()->Ping("connected", "x");
  EXPECT_FALSE(w.value()->Close());
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
  EXPECT_TRUE(logs_->waitFor("Watchdog integration disabled", std::chrono::milliseconds(0)));
}

TEST_F(WatchdogTest, StateFileFollowsEvents) {
  auto w = Watchdog::New(true, dir_.string(), logger());
  ASSERT_TRUE(w) << w.error().text();
  EXPECT_EQ(state()["last_state"], "initialized");
  EXPECT_EQ(state()["last_message"], "");
  // Exactly 0644, so a supervisor running under another account can read the file.
  EXPECT_EQ(fs::status(dir_ / "state.json").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(logs_->count("Not using NOTIFY_SOCKET."), 1u);

  w.value()->Ping("connected", "Connected to 127.0.0.1:80 within 5ms");
  Json s = state();
  EXPECT_EQ(s["last_state"], "connected");
  EXPECT_EQ(s["last_message"], "Connected to 127.0.0.1:80 within 5ms");
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // The 5 seconds allow for a slow machine between the write and this reading of the clock.
  EXPECT_NEAR(s["last_update_ts"].get<double>(), static_cast<double>(now.count()), 5);
  EXPECT_TRUE(s["last_update"].is_string());
}

TEST_F(WatchdogTest, StateJSONForm) {
  kv::SystemTime t{std::chrono::seconds(1700000000) + std::chrono::milliseconds(250)};
  std::string text = Watchdog::StateJSON(t, "reconnecting", "Retrying in 5s...");
  EXPECT_EQ(text.back(), '}');
  Json j = Json::parse(text);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The keys must come out in the order they were inserted; a sorting JSON type would put
  // "last_message" first.
  EXPECT_EQ(keys, (std::vector<std::string>{"last_update", "last_update_ts", "last_state", "last_message"}));
  EXPECT_EQ(j["last_update_ts"], 1700000000);
  EXPECT_NE(text.find("\n  \"last_state\": \"reconnecting\""), std::string::npos);
  // Date and time down to the second take 19 characters, so the fraction of the 250 ms starts at
  // index 19.
  EXPECT_EQ(j["last_update"].get<std::string>().find(".25"), 19u);
}

TEST_F(WatchdogTest, UnwritableDataDirFails) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  auto w = Watchdog::New(true, dir_.string(), logger());
  ASSERT_FALSE(w);
  // rfind from position 0 tests for a prefix, leaving the system's own error text after it open.
  EXPECT_EQ(w.error().text().rfind("failed to write watchdog state file " + (dir_ / "state.json").string() + ": ", 0),
            0u)
      << w.error().text();
}

TEST_F(WatchdogTest, NotifySocketGetsKeepAlives) {
  fs::path sockPath = dir_ / "notify.sock";
  int rx = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(rx, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, sockPath.c_str(), sizeof addr.sun_path - 1);
  // The receiver must be bound before New runs, because New connects to this path and fails if
  // nobody listens there.
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // A missing datagram makes recv fail after 5 seconds instead of blocking the test forever.
  timeval tv{5, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setenv("NOTIFY_SOCKET", sockPath.c_str(), 1);

  auto w = Watchdog::New(true, dir_.string(), logger());
  ASSERT_TRUE(w) << w.error().text();
  w.value()->Ping("connected", "ping to x succeeded within 1ms");
  // Two are expected: one from the "initialized" update inside New and one from Ping.
  for (int i = 0; i < 2; ++i) {
    char buf[64];
    ssize_t n = ::recv(rx, buf, sizeof buf, 0);
    ASSERT_EQ(n, 10);
    EXPECT_EQ(std::string(buf, 10), "WATCHDOG=1");
  }
  EXPECT_TRUE(logs_->waitFor("Using NOTIFY_SOCKET " + sockPath.string(), std::chrono::milliseconds(0)));

  // After Close only the file is updated; a gone receiver is logged, not fatal.
  EXPECT_FALSE(w.value()->Close());
  w.value()->Ping("reconnecting", "Retrying in 5s...");
  EXPECT_EQ(state()["last_state"], "reconnecting");
  ::close(rx);
}

// The connect failure ends New before its first update, so no state file appears.
TEST_F(WatchdogTest, UnreachableNotifySocketFails) {
  ::setenv("NOTIFY_SOCKET", (dir_ / "nobody-listens").c_str(), 1);
  auto w = Watchdog::New(true, dir_.string(), logger());
  EXPECT_FALSE(w);
  EXPECT_FALSE(fs::exists(dir_ / "state.json"));
}

}  // namespace
}  // namespace kivet
