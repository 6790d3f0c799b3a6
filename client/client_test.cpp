/*
 * Drives a real client over fake SSH connections and checks what it sends, what it logs and how
 * its loops end. The fixture fills a configuration, maps addresses to fake servers and hands the
 * client a connector that looks them up. A test then plays the server: it accepts or refuses the
 * registration, puts requests on the connection's queue, or ends the connection. Client and test
 * run in different tasks, so the tests wait for a log line, a connection or a reply before they
 * look at state. Addresses, configuration and request handlers have to be in place before the
 * client starts.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#include <random>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/connection_request.h"
#include "tests/fakes/fake_ssh.h"

namespace kivet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::B;
using testing::FakeConnection;
using testing::LogCapture;
using testing::Reply;
using testing::S;
using testing::SentRequest;

// Timings short enough for tests that go through many reconnects. A random part with a bound of 1
// ms is drawn from [0, 1) in whole milliseconds and is therefore 0, which makes the pauses
// predictable. The request timeout is the longest value here, because a test that leaves requests
// unanswered has to wait it out.
ClientTiming testTiming() {
  ClientTiming t;
  t.registrationDelay = 1ms;
  t.requestTimeout = 30ms;
  t.retryBase = 1ms;
  t.retryJitter = 1ms;
  t.reconnectWait = 1ms;
  t.reconnectJitter = 1ms;
  t.backoffMin = 1ms;
  t.backoffMax = 4ms;
  t.timeoutWait = 1ms;
  t.keepAliveJitter = 1ms;
  return t;
}

// A server address the fake connector can reach while it is up.
struct FakeServer {
  // Atomic because a test flips it while the client's tasks read it in the connector. It decides
  // new dials only; connections that are already open stay open.
  std::atomic<bool> up{true};
  FakeConnection::Responder respond;  // none: registration accepted with no tunnels
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FakeConnection>> conns;  // guarded by mu

  // Waits for the connection with index n, counted from 0 in dial order, and returns null if it
  // does not appear within 10 s. Entries are not removed, so an index keeps naming the same
  // connection. A connection is listed before the client registers on it, so its sent requests may
  // still be empty; wait for the "Connected to" line before reading them.
  std::shared_ptr<FakeConnection> waitConn(size_t n) {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 10s, [&] { return conns.size() > n; });
    return conns.size() > n ? conns[n] : nullptr;
  }
};

// The success payload must be a JSON list of tunnels. An empty list passes, whereas "{}" makes the
// client drop the connection with a decode error.
kv::Result<kv::ssh::GlobalReply> acceptRegistration(FakeConnection&, const SentRequest&) {
  return kv::ssh::GlobalReply{true, B("[]")};
}

// Polls a condition that another task makes true soon.
bool eventually(const std::function<bool()>& pred) {
  // Up to 10000 polls with 1 ms pauses, so a condition that stays false fails after roughly 10 s
  // instead of hanging the test.
  for (int i = 0; i < 10000; ++i) {
    if (pred()) return true;
    (void)kv::Context::Background()->sleep(1ms);
  }
  return false;
}

// Host facts with fixed values that mix the possible outcomes: full answers, one outright failure
// and one partial answer. The registration test can then show that missing facts do not stop a
// registration.
class FakeFacts : public HostFacts {
 public:
  kv::Result<HostInfo> Info(const kv::ContextPtr&) override { return HostInfo{"linux", "debian", "debian", "12.5"}; }
  kv::Result<std::string> Uname(const kv::ContextPtr&) override { return std::string("Linux h 6.1.0 x86_64"); }
  // The failure must end up as "unknown" in the request and as one log line, not as a failed
  // registration.
  kv::Result<VirtualizationInfo> Virtualization(const kv::ContextPtr&) override {
    return kv::Error("no virtualisation facts");
  }
  kv::Result<std::string> Hostname() override { return std::string("host-1"); }
  // Returns values together with an error: the client is expected to send the values it got and
  // only log the error.
  CPUFacts CPUInfo(const kv::ContextPtr&) override {
    return {{{"6", "85", "Xeon", "GenuineIntel"}}, 4, kv::Error("partly read")};
  }
  // 8 GiB, that is 8589934592. The value needs more than 32 bits, hence the 64-bit operand of the
  // shift.
  kv::Result<uint64_t> MemoryTotal() override { return uint64_t{8} << 30; }
  kv::Result<std::string> SystemID() override { return std::string("machine-id-1"); }
  // One IPv4 address and a present but empty IPv6 list. The request must show the latter as [],
  // which differs from the null sent when there are no host facts at all.
  LocalIPs LocalIPAddresses() override { return {std::vector<std::string>{"192.0.2.7"}, std::vector<std::string>{}, {}}; }
  std::string OSFullName(const HostInfo* info) override { return info ? "Debian 12.5" : "unknown"; }
  std::string Timezone() override { return "UTC (UTC+00:00)"; }
};

// Holds everything a client needs and at most one client at a time. Tests change the configuration
// through cfg() first and then call start().
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    auto& c = holder_->config();
    c.Client.Server = "ws://main:80";
    // A negative limit means unlimited retries, so a client under this default keeps reconnecting
    // until it is closed. Tests that expect the loop to give up set a limit of 0 or more.
    c.Connection.MaxRetryCount = -1;
    c.Client.ServerSwitchbackInterval = 10ms;
    c.Logging.Level = LogLevel::kDebug;
    auto logs = logs_;
    // The sink holds its own reference to the capture, not the fixture's member. A test can
    // therefore replace logs_ between clients while an older sink still writes to the capture it
    // was made with.
    c.Logging.Output.file = std::make_shared<LineSink>([logs](std::string_view s) { logs->add(s); });
    server("ws://main:80");
  }
  // The client goes first: its destructor joins its tasks, which use the connector, the server map
  // and files in the temporary directory. Removing the directory earlier could race with a task
  // still writing there.
  ~ClientTest() override {
    client_.reset();
    std::error_code ec;
    if (!tmp_.empty()) fs::remove_all(tmp_, ec);
  }

  Config& cfg() { return holder_->config(); }
  // Finds or creates the server of an address. The connector searches the same map from the
  // client's tasks without a lock, so a new address must be added before start(); later calls for
  // a known address leave the map unchanged.
  std::shared_ptr<FakeServer> server(const std::string& url) {
    auto& s = servers_[url];
    if (!s) s = std::make_shared<FakeServer>();
    return s;
  }
  const fs::path& tmp() {
    if (tmp_.empty()) {
      // Unique across the test processes ctest runs at once (fixture addresses repeat there).
      tmp_ = fs::temp_directory_path() / ("kivet-client-" + std::to_string(std::random_device{}()) + "-" +
                                          ::testing::UnitTest::GetInstance()->current_test_info()->name());
      fs::create_directories(tmp_);
    }
    return tmp_;
  }

  // The returned function captures the fixture, so the fixture must outlive the client. An unknown
  // address and a server that is down give the same refusal, with the address in its text.
  Connector connector() {
    return [this](const kv::ContextPtr&, const std::string& url,
                  const kv::ssh::ClientConfig&) -> kv::Result<sshClientConnection> {
      auto it = servers_.find(url);
      if (it == servers_.end() || !it->second->up) return kv::Errorf("dial tcp %s: connection refused", url);
      auto s = it->second;
      // The responder is copied for each connection, so replacing it on the server affects later
      // dials only and a connection does not depend on the server object.
      auto respond = s->respond;
      auto conn = std::make_shared<FakeConnection>([respond](FakeConnection& c, const SentRequest& r) {
        if (respond) return respond(c, r);
        return acceptRegistration(c, r);
      });
      {
        // Publishes the connection and wakes waitConn under the same lock that its wait uses, so a
        // waiting test cannot miss it.
        std::lock_guard lk(s->mu);
        s->conns.push_back(conn);
        s->cv.notify_all();
      }
      return sshClientConnection{conn, url};
    };
  }

  // Creates and starts a client with the test timings. Without facts the client reports unknown
  // host data. Tests that need a step between creation and start, or other timings, build the
  // client themselves.
  Client& start(std::shared_ptr<HostFacts> facts = nullptr) {
    auto c = Client::NewClient(holder_, ClientOptions{connector(), std::move(facts), nullptr, nullptr, testTiming()});
    EXPECT_TRUE(c) << c.error().text();
    client_ = std::move(c.value());
    // A kv::Error tests true when it holds an error, so EXPECT_FALSE means success here and in the
    // tests below.
    EXPECT_FALSE(client_->Start(ctx_));
    return *client_;
  }

  // Sends a request as the server and returns the replies collector.
  std::shared_ptr<kv::Chan<Reply>> replies_ = std::make_shared<kv::Chan<Reply>>(64);
  // Queues a request as if the server had sent it. The replies of all requests share one channel,
  // so a test matches them to its requests by order. The ASSERT leaves only this helper; the
  // calling test carries on after a failure.
  void request(FakeConnection& conn, const std::string& type, bool wantReply, const std::string& payload) {
    ASSERT_TRUE(conn.globalRequests().trySend(
        std::make_shared<testing::FakeGlobalRequest>(type, wantReply, payload, replies_)));
  }
  // Empty when no reply arrives within 10 s.
  std::optional<Reply> nextReply() { return replies_->recvFor(10s); }

  std::shared_ptr<ClientConfigHolder> holder_ = std::make_shared<ClientConfigHolder>();
  std::shared_ptr<LogCapture> logs_ = std::make_shared<LogCapture>();
  std::map<std::string, std::shared_ptr<FakeServer>> servers_;
  kv::ContextPtr ctx_ = kv::Context::WithCancel(kv::Context::Background());
  std::unique_ptr<Client> client_;
  fs::path tmp_;
};

TEST_F(ClientTest, RegistersThenCloseEndsTheLoop) {
  cfg().Connection.WatchdogIntegration = true;
  cfg().Client.DataDir = tmp().string();
  cfg().Client.UseSystemID = true;
  cfg().Client.UseHostname = true;
  cfg().Client.Tags = std::vector<std::string>{"t1"};
  Client& c = start(std::make_shared<FakeFacts>());
  ASSERT_TRUE(logs_->waitFor("Connected to ws://main:80 within"));
  auto conn = server("ws://main:80")->waitConn(0);
  ASSERT_TRUE(conn);
  EXPECT_TRUE(eventually([&] { return c.monitor().Conn() == conn; }));
  // The monitor knows the connection before the registration; the client once it is registered.
  EXPECT_TRUE(eventually([&] { return c.getConn().has_value(); }));

  ASSERT_EQ(conn->countSent("new_connection"), 1u);
  // The first thing sent on a connection is its registration, so index 0 is the request to
  // inspect.
  Json req = Json::parse(conn->sent()[0].payload);
  std::vector<std::string> keys;
  for (auto it = req.begin(); it != req.end(); ++it) keys.push_back(it.key());
  // The names are not in alphabetical order, so this comparison fixes the order of the fields in
  // the request as well as their set.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "ID", "Name", "SessionID", "OS", "OSFullName", "OSVersion", "OSVirtualizationSystem",
                      "OSVirtualizationRole", "OSArch", "OSFamily", "OSKernel", "Version", "Hostname", "CPUFamily",
                      "CPUModel", "CPUModelName", "CPUVendor", "NumCPUs", "MemoryTotal", "Timezone", "IPv4", "IPv6",
                      "Tags", "Labels", "Remotes", "ClientConfiguration"}));
  EXPECT_EQ(req["ID"], "machine-id-1");
  EXPECT_EQ(req["Name"], "host-1");
  EXPECT_EQ(req["SessionID"], c.SessionID);
  EXPECT_EQ(req["OS"], "Linux h 6.1.0 x86_64");
  EXPECT_EQ(req["OSFullName"], "Debian 12.5");
  EXPECT_EQ(req["OSVersion"], "12.5");
  EXPECT_EQ(req["OSVirtualizationSystem"], "unknown");
  EXPECT_EQ(req["OSKernel"], "linux");
  EXPECT_EQ(req["Version"], "0.9.14");
  EXPECT_EQ(req["CPUVendor"], "GenuineIntel");
  EXPECT_TRUE(req["NumCPUs"].is_number_integer());
  EXPECT_EQ(req["NumCPUs"], 4);
  EXPECT_TRUE(req["MemoryTotal"].is_number_unsigned());
  EXPECT_EQ(req["IPv4"], Json::parse(R"(["192.0.2.7"])"));
  EXPECT_EQ(req["IPv6"], Json::array());
  EXPECT_EQ(req["Tags"], Json::parse(R"(["t1"])"));
  // Labels were not configured. Unset values go out as null, while a list that is set but empty
  // goes out as [].
  EXPECT_TRUE(req["Labels"].is_null());
  EXPECT_TRUE(req["Remotes"].is_null());
  EXPECT_TRUE(req["ClientConfiguration"].is_object());
  EXPECT_TRUE(logs_->waitFor("Could not get OS Virtualization Info: no virtualisation facts"));
  EXPECT_TRUE(logs_->waitFor("Could not get cpu information: partly read"));

  std::ifstream state(tmp() / "state.json");
  std::stringstream ss;
  ss << state.rdbuf();
  EXPECT_EQ(Json::parse(ss.str())["last_state"], "connected");

  // Close only asks the loop to stop; Wait returns once it has ended. The checks on the connection
  // and on the client's state rely on that order.
  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(c.Wait(ctx_));
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(logs_->waitFor("connectionLoop finished"));
  // Each line must appear exactly once, so a shutdown path that runs twice is caught. The newline
  // after "Disconnected" keeps longer lines with the same start out of the count.
  for (const char* line : {"connection wait stopped", "Disconnected\n", "connectionLoop finished"}) {
    EXPECT_EQ(logs_->count(line), 1u) << line;
  }
  EXPECT_FALSE(c.getConn());
  EXPECT_FALSE(c.monitor().Conn());
  // A requested close must not be reported as a connection error.
  EXPECT_EQ(logs_->count("connection error"), 0u);
}

TEST_F(ClientTest, HostFactsUnavailable) {
  start();
  auto conn = server("ws://main:80")->waitConn(0);
  ASSERT_TRUE(logs_->waitFor("Connected to"));
  Json req = Json::parse(conn->sent()[0].payload);
  for (const char* k : {"OS", "OSFullName", "OSVersion", "OSKernel", "OSFamily", "Hostname", "CPUModel"}) {
    EXPECT_EQ(req[k], "unknown") << k;
  }
  EXPECT_EQ(req["ID"], "");
  EXPECT_TRUE(req["IPv4"].is_null());
  EXPECT_EQ(req["NumCPUs"], 0);
}

TEST_F(ClientTest, UnusableSystemIDFailsRegistration) {
  cfg().Client.UseSystemID = true;
  // With a limit of 0 the first failure ends the loop, so Wait returns without a Close.
  cfg().Connection.MaxRetryCount = 0;
  Client& c = start();
  EXPECT_FALSE(c.Wait(ctx_));
  EXPECT_TRUE(logs_->waitFor(
      "connection error: could not use system id as client id: try to set client.id manually or disable "
      "client.use_system_id. Error: host facts are not available in this build"));
  EXPECT_TRUE(server("ws://main:80")->waitConn(0)->closed());
}

TEST_F(ClientTest, RegistrationAnswers) {
  struct Case {
    const char* name;
    bool ok;
    std::string payload;
    std::vector<std::string> wantLogs;
  };
  // A refusal, or a payload that cannot be decoded, ends the connection with the matching log
  // lines. For "reconnect later" the wait is 1 ms plus a random part of 0, which the message shows
  // as 0 whole seconds. The tunnels case is the only one that stays connected.
  const Case cases[] = {
      {"already connected",
       false,
       "client is already connected: 1234",
       {"connection error: client is already connected or previous session was not properly closed",
        "Server will clean up orphaned sessions within its {check_clients_connection_interval} automatically."}},
      {"reconnect later", false, "too many clients, reconnect later",
       {"reconnect requested. waiting 0 seconds before retrying.", "connection error: too many clients, reconnect later"}},
      {"other refusal", false, "no such client", {"connection error: no such client"}},
      {"payload not a list", true, "{}", {"connection error: can't decode reply payload: "}},
      {"tunnels", true, R"([{"lhost":"0.0.0.0","lport":"2222","rhost":"127.0.0.1","kivet":"22","protocol":"tcp"}])",
       {"New tunnel: 0.0.0.0:2222:127.0.0.1:22", "Local port 127.0.0.1:22 has become available on 0.0.0.0:2222"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    // A fresh capture for each case, so that lines of an earlier client cannot satisfy the checks
    // of the next one.
    logs_ = std::make_shared<LogCapture>();
    auto logs = logs_;
    cfg().Logging.Output.file = std::make_shared<LineSink>([logs](std::string_view s) { logs->add(s); });
    cfg().Connection.MaxRetryCount = 0;
    auto srv = std::make_shared<FakeServer>();
    servers_["ws://main:80"] = srv;
    srv->respond = [&cs](FakeConnection&, const SentRequest&) {
      return kv::Result<kv::ssh::GlobalReply>(kv::ssh::GlobalReply{cs.ok, B(cs.payload)});
    };
    Client& c = start();
    // Only an accepted registration keeps the loop running, so this case has to be closed by hand;
    // the others stop by themselves at the retry limit of 0.
    if (cs.ok && cs.payload != "{}") {
      ASSERT_TRUE(logs_->waitFor("Connected to"));
      (void)c.Close();
    }
    EXPECT_FALSE(c.Wait(ctx_));
    // The loop has ended by now, so the lines must already be there and a timeout of 0 is enough.
    for (const auto& l : cs.wantLogs) EXPECT_TRUE(logs_->waitFor(l, 0ms)) << l << "\n" << logs_->all();
    EXPECT_TRUE(srv->waitConn(0)->closed());
    client_.reset();
  }
}

TEST_F(ClientTest, CleanEndReconnectsAtOnceErrorEndBacksOff) {
  Client& c = start();
  auto srv = server("ws://main:80");
  ASSERT_TRUE(logs_->waitForCount("Connected to", 1));
  // An end of stream counts as a clean end: the client reconnects without an error line and
  // without a back-off pause.
  srv->waitConn(0)->end(kv::Error::Eof());
  ASSERT_TRUE(logs_->waitForCount("Connected to", 2));
  EXPECT_EQ(logs_->count("connection error"), 0u);
  EXPECT_EQ(logs_->count("Retrying in"), 0u);

  auto second = srv->waitConn(1);
  // Any other error is logged and followed by a back-off pause. This is the first failure since
  // the last registration, so the pause is the minimum of 1 ms.
  srv->waitConn(1)->end(kv::Error("ssh: unexpected packet"));
  ASSERT_TRUE(logs_->waitForCount("Connected to", 3));
  EXPECT_EQ(logs_->count("connection error: ssh: unexpected packet"), 1u);
  EXPECT_EQ(logs_->count("Retrying in 1ms..."), 1u);  // registration reset the count

  // One session id for every registration of the process.
  Json a = Json::parse(srv->waitConn(0)->sent()[0].payload), b = Json::parse(second->sent()[0].payload);
  EXPECT_EQ(a["SessionID"], b["SessionID"]);
  (void)c.Close();
}

// The limit counts retries, not attempts. With a limit of 2 there are three failures: the first
// has no suffix, the next two read "1 of 2" and "2 of 2", and then the loop gives up after two
// "Retrying in" lines. With a limit of 0 there is one failure and no retry.
TEST_F(ClientTest, RetryLimit) {
  struct Case {
    int64_t limit;
    std::vector<std::string> want;
  };
  const std::string err = "connection error: dial tcp ws://main:80: connection refused";
  const Case cases[] = {
      {0, {err + "\n"}},
      {2, {err + "\n", err + " (attempt: 1 of 2)", err + " (attempt: 2 of 2)"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.limit);
    logs_ = std::make_shared<LogCapture>();
    auto logs = logs_;
    cfg().Logging.Output.file = std::make_shared<LineSink>([logs](std::string_view s) { logs->add(s); });
    cfg().Connection.MaxRetryCount = cs.limit;
    server("ws://main:80")->up = false;
    Client& c = start();
    EXPECT_FALSE(c.Wait(ctx_));
    // Counting with "dial" in the text leaves out the final "max retries exceeded" line, which
    // starts with the same words.
    EXPECT_EQ(logs_->count("connection error: dial"), cs.want.size());
    for (const auto& l : cs.want) EXPECT_EQ(logs_->count(l), 1u) << l;
    EXPECT_EQ(logs_->count("connection error: max retries exceeded"), 1u);
    EXPECT_EQ(logs_->count("Retrying in"), cs.want.size() - 1);
    client_.reset();
  }
}

TEST_F(ClientTest, UnlimitedRetriesSayInfinite) {
  server("ws://main:80")->up = false;
  Client& c = start();
  EXPECT_TRUE(logs_->waitFor(" (attempt: 1 of infinite)"));
  EXPECT_FALSE(c.Close());
  EXPECT_FALSE(c.Wait(ctx_));
}

TEST_F(ClientTest, FallbackThenSwitchBack) {
  // The first fallback is down, so the client has to go on to the next one in the list.
  cfg().Client.FallbackServers = std::vector<std::string>{"ws://down:80", "ws://fallback:80"};
  auto main = server("ws://main:80");
  main->up = false;
  server("ws://down:80")->up = false;
  server("ws://fallback:80");
  Client& c = start();
  ASSERT_TRUE(logs_->waitFor("Connected to ws://fallback:80 within"));
  ASSERT_TRUE(logs_->waitFor("Switchback failed: dial tcp ws://main:80: connection refused"));
  // Failed dials to the main server and the first fallback are no connection error as long as one
  // server in the list accepts.
  EXPECT_EQ(logs_->count("connection error"), 0u);

  // From now on a switchback probe, due every 10 ms, succeeds and its connection replaces the one
  // to the fallback.
  main->up = true;
  ASSERT_TRUE(logs_->waitFor("Connected to ws://main:80 within"));
  EXPECT_TRUE(logs_->waitFor("Connected to main server, switching back.", 0ms));
  EXPECT_TRUE(server("ws://fallback:80")->waitConn(0)->closed());
  auto onMain = main->waitConn(0);
  // The connection opened by the probe is itself registered and becomes the current one. A second
  // dial to the main server would show up in the count at the end of the test.
  EXPECT_EQ(onMain->countSent("new_connection"), 1u);
  EXPECT_TRUE(eventually([&] {
    auto now = c.getConn();
    return now && now->Connection == onMain;
  }));
  EXPECT_EQ(server("ws://down:80")->conns.size(), 0u);
  (void)c.Close();
  EXPECT_FALSE(c.Wait(ctx_));
  // No further probing from a main-server connection.
  EXPECT_EQ(main->conns.size(), 1u);
}

TEST_F(ClientTest, KeepAliveClosesAnUnansweredConnection) {
  // Pings start every 2 ms and each may take 20 ms. A dead connection is therefore noticed quickly
  // even though a ping is retried before the client gives up.
  cfg().Connection.KeepAlive = 2ms;
  cfg().Connection.KeepAliveTimeout = 20ms;
  auto srv = server("ws://main:80");
  std::atomic<int> conns{0};
  srv->respond = [&conns](FakeConnection& c, const SentRequest& r) -> kv::Result<kv::ssh::GlobalReply> {
    if (r.type == "new_connection") {
      conns++;
      return kv::ssh::GlobalReply{true, B("[]")};
    }
    // The counter goes up with each registration, so this holds only until the second connection
    // registers; from then on pings are answered.
    if (conns == 1) {  // the first connection is dead: pings go unanswered
      // Blocks until the client closes the connection, so that the client's own timeout ends the
      // ping and not an error from the fake.
      c.ended()->wait();
      return kv::Error("closed");
    }
    return kv::ssh::GlobalReply{true, {}};
  };
  Client& c = start();
  ASSERT_TRUE(logs_->waitFor("Failed to send keepalive (client to server ping): conn.SendRequest(ping), timeout 20ms exceeded"));
  // One missed ping is not enough to close the connection; at least three must have been sent.
  EXPECT_GE(srv->waitConn(0)->countSent("ping"), 3u);
  EXPECT_TRUE(srv->waitConn(0)->ended()->waitFor(10s));
  ASSERT_TRUE(logs_->waitFor("ping to ws://main:80 succeeded within"));
  EXPECT_TRUE(logs_->waitFor("Keepalive job (client to server ping) started with interval 2ms", 0ms));
  (void)c.Close();
  EXPECT_FALSE(c.Wait(ctx_));
  // Wait covers the connection loop only, so the end of the keep-alive loop is checked through its
  // log line.
  EXPECT_TRUE(logs_->waitFor("keepAliveLoop finished"));
}

TEST_F(ClientTest, UnansweredRegistrationResetsBackoff) {
  server("ws://main:80")->respond = [](FakeConnection& c, const SentRequest&) -> kv::Result<kv::ssh::GlobalReply> {
    c.ended()->wait();
    return kv::Error("closed");
  };
  Client& c = start();
  ASSERT_TRUE(logs_->waitFor("reseting backoff timer"));
  auto first = server("ws://main:80")->waitConn(0);
  // The registration is sent three times on the same connection, each waiting 30 ms, so giving up
  // takes at least 90 ms. Only then is the connection closed and the back-off reset.
  EXPECT_EQ(first->countSent("new_connection"), 3u);
  EXPECT_TRUE(first->closed());
  EXPECT_TRUE(logs_->waitFor(
      "connection error: conn.SendRequest(new_connection), timeout 30ms exceeded\n", 0ms));
  // The count was reset: the next error carries no attempt suffix either.
  ASSERT_TRUE(logs_->waitForCount("reseting backoff timer", 2));
  EXPECT_EQ(logs_->count("(attempt:"), 0u);
  (void)c.Close();
}

TEST_F(ClientTest, Dispatch) {
  holder_->config().Monitoring.Enabled = true;
  // An hour keeps periodic measurements out of the test, which only checks whether the monitor
  // runs.
  holder_->config().Monitoring.Interval = std::chrono::hours(1);
  cfg().Client.IPRefreshMin = 30;  // with 0 no address loop is ever started
  Client& c = start();
  c.monitor();  // exists from the start
  ASSERT_TRUE(logs_->waitFor("Connected to"));
  auto conn = server("ws://main:80")->waitConn(0);
  struct Case {
    const char* type;
    bool wantReply;
    const char* payload;
    std::optional<Reply> want;  // none: no reply at all
  };
  // Request names match exactly, so "PING" is unknown, while JSON keys match in any case, as
  // "monitoringversion" shows. Capabilities that cannot be decoded still get a success reply and
  // leave the earlier ones in place. A request that wants no reply gets none, even when its name
  // is unknown.
  const Case cases[] = {
      {"ping", true, "", Reply{true, ""}},
      {"ping", false, "", std::nullopt},
      {"PING", true, "", Reply{false, "unknown request"}},
      {"put_capabilities", true, R"({"monitoringversion":1,"ServerVersion":"1.2"})", Reply{true, "null"}},
      {"put_capabilities", true, "not json", Reply{true, "null"}},
      {"refresh_updates_status", true, "", Reply{true, "null"}},
      {"run_cmd", true, "{}", Reply{false, "remote commands are not available in this build"}},
      {"update_client_metadata", true, R"({"tags":["a"]})", Reply{false, "attributes file path not set"}},
      {"no_such", false, "", std::nullopt},
      {"ping", true, "", Reply{true, ""}},
  };
  // All requests are queued before any reply is read. The replies must come back in the same
  // order, so a stray answer to a request that wants none would shift the later ones and fail the
  // comparison.
  for (const auto& cs : cases) request(*conn, cs.type, cs.wantReply, cs.payload);
  for (const auto& cs : cases) {
    if (!cs.want) continue;
    SCOPED_TRACE(cs.type);
    auto r = nextReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, cs.want->ok);
    EXPECT_EQ(r->payload, cs.want->payload);
  }
  EXPECT_FALSE(replies_->tryRecv());
  auto caps = c.serverCapabilities();
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->MonitoringVersion, 1);
  EXPECT_EQ(caps->ServerVersion, "1.2");
  EXPECT_TRUE(c.monitor().Running());
  // The accepted capabilities gave no address version, so it stayed 0 and the fetcher must not
  // start, although a refresh interval is configured.
  EXPECT_FALSE(c.ipAddressesFetcher().Started());
  EXPECT_TRUE(logs_->waitFor("Server has no Fetcher capability, fetching not started", 0ms));
  EXPECT_TRUE(logs_->waitFor("failed to decode Capabilities: ", 0ms));
  EXPECT_TRUE(logs_->waitFor("Unknown request: \"PING\"", 0ms));
  EXPECT_TRUE(logs_->waitFor("Failed to handle \"run_cmd\" request: remote commands are not available", 0ms));

  // The reverse of the first case: monitoring version 0 starts no measurement, while a non-zero
  // address version starts the fetcher. The capabilities are evaluated anew with every such
  // request.
  request(*conn, "put_capabilities", true, R"({"MonitoringVersion":0,"IPAddressesVersion":2})");
  ASSERT_TRUE(nextReply());
  EXPECT_TRUE(logs_->waitFor("Server has no monitoring capability, measurement not started", 0ms));
  EXPECT_TRUE(c.ipAddressesFetcher().Started());

  // The monitor stops with its connection.
  conn->end(kv::Error::Eof());
  ASSERT_TRUE(logs_->waitForCount("Connected to", 2));
  EXPECT_FALSE(c.monitor().Running());
  (void)c.Close();
}

TEST_F(ClientTest, RegisteredHandlersReplaceTheDefaults) {
  auto cl = Client::NewClient(holder_, ClientOptions{connector(), nullptr, nullptr, nullptr, testTiming()});
  ASSERT_TRUE(cl);
  client_ = std::move(cl.value());
  // Handlers can only be added before Start, because the map is read without a lock afterwards;
  // that is why this test does not use start(). The name already has a default handler, which this
  // one replaces.
  client_->RegisterRequestHandler("check_port", [](const kv::ContextPtr&, const sshClientConnection&,
                                                   const Bytes& p) -> kv::Result<Json> {
    // The error text becomes the payload of the failure reply as it is, and a returned value
    // becomes the JSON of the success reply.
    if (S(p) == "bad") return kv::Error("invalid payload");
    return Json::parse(R"({"Open":true})");
  });
  ASSERT_FALSE(client_->Start(ctx_));
  ASSERT_TRUE(logs_->waitFor("Connected to"));
  auto conn = server("ws://main:80")->waitConn(0);
  request(*conn, "check_port", true, "{}");
  request(*conn, "check_port", true, "bad");
  auto a = nextReply(), b = nextReply();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->payload, R"({"Open":true})");
  EXPECT_FALSE(b->ok);
  EXPECT_EQ(b->payload, "invalid payload");
}

TEST_F(ClientTest, UpdateClientMetadata) {
  const std::string path = (tmp() / "attributes.json").string();
  cfg().Client.AttributesFilePath = path;
  cfg().Client.Labels = std::map<std::string, std::string>{{"k", "v"}};
  Client& c = start();
  ASSERT_TRUE(logs_->waitFor("Connected to"));
  auto conn = server("ws://main:80")->waitConn(0);

  struct Case {
    const char* name;
    const char* payload;
    bool ok;
    const char* replyPrefix;
    const char* wantFile;  // after the request
  };
  // The order matters: the malformed payloads come first because their checks expect that no file
  // exists yet and that the configured label is intact. An update replaces both values, so sending
  // only tags sets the labels to null.
  const Case cases[] = {
      {"malformed", "{", false, "payload unreadable: ", nullptr},
      {"tags of the wrong type", R"({"tags":"a"})", false, "payload unreadable: ", nullptr},
      {"tags only", R"({"tags":["a"]})", true, R"({"status":"OK"})", R"({"tags":["a"],"labels":null})"},
      {"both, keys in other case", R"({"Labels":{"x":"<y>"},"TAGS":[]})", true, R"({"status":"OK"})",
       R"({"tags":[],"labels":{"x":"\u003cy\u003e"}})"},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    request(*conn, "update_client_metadata", true, cs.payload);
    auto r = nextReply();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->ok, cs.ok);
    EXPECT_EQ(r->payload.rfind(cs.replyPrefix, 0), 0u) << r->payload;
    if (!cs.wantFile) {
      EXPECT_FALSE(fs::exists(path));
      EXPECT_EQ(c.attributes().second->at("k"), "v");
      continue;
    }
    std::ifstream in(path);
    std::stringstream ss;
    ss << in.rdbuf();
    // Compared as text and not as parsed JSON, which also fixes the key order, the explicit null
    // and the escaping of angle brackets in the file.
    EXPECT_EQ(ss.str(), cs.wantFile);
#ifndef _WIN32
    // The file must be readable and writable by its owner and nobody else. The check is left out
    // on Windows, which has no such permission bits.
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
  }
  auto [tags, labels] = c.attributes();
  EXPECT_EQ(tags, std::vector<std::string>{});
  EXPECT_EQ(labels->at("x"), "<y>");

  // A file that cannot be written leaves the configuration as it was.
  cfg().Client.AttributesFilePath = (tmp() / "missing" / "attributes.json").string();  // no handler runs now
  request(*conn, "update_client_metadata", true, R"({"tags":["z"]})");
  auto r = nextReply();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->payload.rfind("can't write attributes to file: ", 0), 0u) << r->payload;
  // The file is written before the values in memory change, so a failed write must leave the tags
  // of the last good update.
  EXPECT_EQ(c.attributes().first, std::vector<std::string>{});

  // The next registration carries the new values.
  conn->end(kv::Error::Eof());
  auto next = server("ws://main:80")->waitConn(1);
  ASSERT_TRUE(logs_->waitForCount("Connected to", 2));
  EXPECT_EQ(Json::parse(next->sent()[0].payload)["Labels"], Json::parse(R"({"x":"<y>"})"));
  (void)c.Close();
}

// The metadata update replaces tags and labels while a new connection's registration reads
// them for the request and for the masked configuration copy; both must see one snapshot.
TEST_F(ClientTest, MetadataUpdatesRaceRegistrations) {
  cfg().Client.AttributesFilePath = (tmp() / "attributes.json").string();
  start();
  auto srv = server("ws://main:80");
  ASSERT_TRUE(logs_->waitFor("Connected to"));
  std::atomic<bool> done{false};
  std::jthread updates([&] {
    // Tags and labels of one update carry the same number i, and i grows with every pass, so
    // values from two different updates can be told apart.
    for (int i = 0; !done; ++i) {
      // There is no current connection between two registrations; the pass is then skipped.
      if (auto conn = client_->getConn()) {
        (void)conn->Connection->globalRequests().trySend(std::make_shared<testing::FakeGlobalRequest>(
            "update_client_metadata", false, R"({"tags":["t)" + std::to_string(i) + R"("],"labels":{"n":")" +
                                                 std::to_string(i) + R"("}})",
            nullptr));
      }
      std::this_thread::yield();
    }
  });
  constexpr size_t kReconnects = 15;
  for (size_t n = 0; n < kReconnects; ++n) {
    // Ending connection n makes the client dial n + 1. Waiting for the matching count of
    // "Connected to" lines ensures that registration n is complete before its connection is ended.
    auto conn = srv->waitConn(n);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(logs_->waitForCount("Connected to", n + 1));
    conn->end(kv::Error::Eof());
  }
  done = true;
  updates.join();
  for (size_t n = 0; n < kReconnects; ++n) {
    Json req = Json::parse(srv->waitConn(n)->sent()[0].payload);
    // The request carries the tags twice, as its own field and inside the configuration copy. If
    // one came from update 7 and the other from update 8, they would differ here.
    EXPECT_EQ(req["ClientConfiguration"]["client"]["tags"], req["Tags"]);
    EXPECT_EQ(req["ClientConfiguration"]["client"]["labels"], req["Labels"]);
  }
  (void)client_->Close();
}

TEST_F(ClientTest, WaitAndCancellation) {
  Client& c = start();
  ASSERT_TRUE(logs_->waitFor("Connected to"));
  auto conn = server("ws://main:80")->waitConn(0);
  // Stop the next connections at the door so the loop keeps failing after the cancel.
  server("ws://main:80")->up = false;
  ctx_->cancel();
  // Wait returns the context's error here, in contrast to a Close, after which it succeeds. The
  // loop itself goes on failing and is stopped by the client's destructor at the end of the test.
  EXPECT_EQ(c.Wait(ctx_).text(), "context canceled");
  EXPECT_TRUE(logs_->waitFor("context canceled during client wait", 0ms));
  EXPECT_TRUE(logs_->waitFor("connection closed by ctx.Done"));
  EXPECT_TRUE(conn->closed());
  EXPECT_TRUE(logs_->waitFor("connection error: context canceled"));
}

TEST_F(ClientTest, CloseEndsABackoffWait) {
  auto timing = testTiming();
  // With a pause of one hour the test can only finish in time if Close ends the pause itself.
  timing.backoffMin = timing.backoffMax = 1h;
  server("ws://main:80")->up = false;
  auto cl = Client::NewClient(holder_, ClientOptions{connector(), nullptr, nullptr, nullptr, timing});
  ASSERT_TRUE(cl);
  client_ = std::move(cl.value());
  ASSERT_FALSE(client_->Start(ctx_));
  ASSERT_TRUE(logs_->waitFor("Retrying in 1h0m0s..."));
  EXPECT_FALSE(client_->CloseConnection());  // nothing to close
  EXPECT_FALSE(client_->Close());
  EXPECT_FALSE(client_->Wait(ctx_));
  EXPECT_TRUE(logs_->waitFor("connectionLoop finished"));
}

// The clients are never started, so the connector is not called; creation alone must produce the
// session id and the SSH settings.
TEST(ClientSetupTest, SessionIDAndSSHSettings) {
  auto holder = std::make_shared<ClientConfigHolder>();
  holder->config().Client.AuthUser = "client-1";
  holder->config().Client.AuthPass = "secret";
  Connector none = [](const kv::ContextPtr&, const std::string&,
                      const kv::ssh::ClientConfig&) -> kv::Result<sshClientConnection> {
    return kv::Error("unused");
  };
  auto a = Client::NewClient(holder, ClientOptions{none, nullptr, nullptr, nullptr, testTiming()});
  auto b = Client::NewClient(holder, ClientOptions{none, nullptr, nullptr, nullptr, testTiming()});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a.value()->SessionID.size(), 36u);
  // Both clients share one configuration, so the id has to come from the client's creation and not
  // from the configuration.
  EXPECT_NE(a.value()->SessionID, b.value()->SessionID);
  const auto& ssh = a.value()->sshConfig();
  EXPECT_EQ(ssh.user, "client-1");
  EXPECT_EQ(ssh.password(), "secret");
  EXPECT_EQ(ssh.clientVersion, "SSH-kivet-v1-client");
}

TEST(ClientTimingTest, ProductValues) {
  auto p = ClientTiming::Product();
  EXPECT_EQ(p.backoffMin, 5s);
  EXPECT_EQ(p.backoffMax, 10min);
  EXPECT_EQ(p.requestTimeout, 30s);
  EXPECT_EQ(p.registrationDelay, 10s);
  auto f = ClientTiming::Fast();
  // The fast values are the product values divided by 1000: 5 s becomes 5 ms and 10 s becomes 10
  // ms.
  EXPECT_EQ(f.backoffMin, 5ms);
  EXPECT_EQ(f.registrationDelay, 10ms);
}

TEST(RandomWholeTest, Bounds) {
  // The results are random, so the bounds are checked over many draws.
  for (int i = 0; i < 200; ++i) {
    auto s = RandomWhole(30s, 1s);
    EXPECT_EQ(s % 1s, 0s);
    EXPECT_LT(s, 30s);
    // The bound is shorter than the unit, so the draw is made in whole milliseconds and gives 0 to
    // 4 ms.
    EXPECT_LT(RandomWhole(5ms, 1s), 5ms);
  }
  // The range [0, 0) holds no number to draw, so a zero bound must give 0.
  EXPECT_EQ(RandomWhole(0s, 1s), 0s);
}

}  // namespace
}  // namespace kivet
