// The session of the real agent with the Go test server: registration, the request table, reconnection and back-off,
// the retry limit, signals, fallback and switch-back, keep-alive and the watchdog.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "tests/agent/harness.h"

namespace kv::agenttest {
namespace {

using nlohmann::json;

// A path that cannot be opened gives an empty string, not an error, so a missing file shows up in
// a caller as a failed comparison or as text that is no JSON object.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A server and an agent registered with it.
struct Session {
  // Members are destroyed in reverse order of declaration: the agent first, then the server, then
  // the directory. Keep this order, so that the directory outlives the agent that was started in
  // it.
  TempDir dir;
  std::unique_ptr<Server> server;
  std::unique_ptr<Agent> agent;

  // If the server does not start, the constructor returns early and both pointers stay null;
  // registered() then gives false without touching the server.
  explicit Session(Agent::Options opts = Agent::Options(), std::vector<std::string> serverArgs = {}) {
    server = Server::Start(serverArgs);
    if (!server) return;
    agent = Agent::Start(*server, dir, std::move(opts));
  }
  // n is the server's running total of registrations, not the number of clients connected now.
  // After one reconnection the tests wait for 2, after two for 3.
  bool registered(int n = 1) { return server && server->cmd("wait-regs " + std::to_string(n) + " 15000") == "ok"; }
};

TEST(AgentRegistration, CarriesEveryMemberWithItsJsonType) {
  Session s(Agent::Options()
                .Args({"--tag", "office", "--tag", "berlin", "--id", "client-7", "--name", "desk", "--header",
                       "X-Token: hdrsecret"})
                .Config("[client]\nlabels = { room = \"4.2\" }\n"));
  ASSERT_TRUE(s.registered()) << s.agent->log();
  auto payload = s.server->recorded("new_connection", 0);
  ASSERT_TRUE(payload);
  // With exceptions turned off, malformed text becomes a discarded value, which is not an object.
  // The next assertion then fails and prints the payload, where a throwing parse would hide it.
  auto j = json::parse(*payload, nullptr, false);
  ASSERT_TRUE(j.is_object()) << *payload;
  using T = json::value_t;
  // The JSON reader stores a non-negative integer as unsigned and a negative one as a signed
  // integer. MemoryTotal therefore fails if it is negative or has a fraction, while NumCPUs is
  // accepted in either integer form. Remotes may be null as well as a list.
  const std::vector<std::pair<std::string, std::set<T>>> members = {
      {"ID", {T::string}},
      {"Name", {T::string}},
      {"SessionID", {T::string}},
      {"OS", {T::string}},
      {"OSFullName", {T::string}},
      {"OSVersion", {T::string}},
      {"OSVirtualizationSystem", {T::string}},
      {"OSVirtualizationRole", {T::string}},
      {"OSArch", {T::string}},
      {"OSFamily", {T::string}},
      {"OSKernel", {T::string}},
      {"Version", {T::string}},
      {"Hostname", {T::string}},
      {"CPUFamily", {T::string}},
      {"CPUModel", {T::string}},
      {"CPUModelName", {T::string}},
      {"CPUVendor", {T::string}},
      {"NumCPUs", {T::number_unsigned, T::number_integer}},
      {"MemoryTotal", {T::number_unsigned}},
      {"Timezone", {T::string}},
      {"IPv4", {T::array}},
      {"IPv6", {T::array}},
      {"Tags", {T::array}},
      {"Labels", {T::object}},
      {"Remotes", {T::array, T::null}},
      {"ClientConfiguration", {T::object}},
  };
  // The keys in this order and no others (the reader keeps the order of the text).
  std::vector<std::string> keys;
  size_t at = 0;
  for (const auto& [k, types] : members) {
    SCOPED_TRACE(k);
    ASSERT_TRUE(j.contains(k));
    EXPECT_TRUE(types.count(j[k].type())) << j[k].type_name();
    // Each search starts at the position of the previous key, so a key written before its
    // predecessor is not found. Both quotes are part of the pattern: the opening one keeps "ID"
    // from matching the end of "SessionID", the closing one keeps "OS" from matching the start of
    // "OSFullName".
    size_t pos = payload->find("\"" + k + "\":", at);
    EXPECT_NE(pos, std::string::npos) << "out of order";
    if (pos != std::string::npos) at = pos;
  }
  // Each listed key was found above, so equal sizes mean that the payload has no further top-level
  // key.
  EXPECT_EQ(j.size(), members.size());
  EXPECT_EQ(j["ID"], "client-7");
  EXPECT_EQ(j["Name"], "desk");
  EXPECT_EQ(j["Version"], "0.9.14");
  EXPECT_EQ(j["OSArch"], "amd64");
  EXPECT_EQ(j["OSKernel"], "linux");
  // 36 is the length of a UUID in text form, 32 hex digits and 4 hyphens. The content is not
  // checked here.
  EXPECT_EQ(j["SessionID"].get<std::string>().size(), 36u);
  EXPECT_EQ(j["Tags"], json({"office", "berlin"}));
  // A nested list whose inner lists are pairs starting with a string becomes an object, here
  // {"room":"4.2"}. The list of two plain strings on the line before becomes an array.
  EXPECT_EQ(j["Labels"], json({{"room", "4.2"}}));
  EXPECT_TRUE(j["ClientConfiguration"].contains("client"));

  // Secrets: neither in the log nor in the clear on the wire.
  for (const std::string secret : {"secret", "hdrsecret"}) {
    SCOPED_TRACE(secret);
    EXPECT_EQ(s.agent->count(secret), 0u);
    EXPECT_EQ(payload->find(secret), std::string::npos);
  }
  // Proves that the client details did reach the log. Without this, the zero counts above would
  // also hold for an agent that had logged no details at all.
  EXPECT_NE(s.agent->count("debug: client: Sending connection request with client details {"), 0u);
}

TEST(AgentRegistration, SessionIDStaysWithTheProcessAndTagsFollowTheServer) {
  TempDir dir;
  auto server = Server::Start();
  ASSERT_TRUE(server);
  const std::string attrs = dir.file("attributes.json");
  auto agent = Agent::Start(
      *server, dir,
      Agent::Options().Args({"--tag", "first"}).Config("[client]\nattributes_file_path = \"" + attrs + "\"\n"));
  ASSERT_EQ(server->cmd("wait-regs 1 15000"), "ok") << agent->log();
  // The agent now holds tags that differ from its command line. The first registration has already
  // gone out with "first", so the change can be seen in the next one, which the forced close below
  // brings about.
  auto r = server->request("update_client_metadata", true, R"({"tags":["second"],"labels":{"k":"v"}})");
  EXPECT_TRUE(r.ok) << r.payload;
  EXPECT_EQ(r.payload, R"({"status":"OK"})");
  EXPECT_EQ(server->cmd("close-conn"), "ok");
  ASSERT_EQ(server->cmd("wait-regs 2 15000"), "ok") << agent->log();

  // Recorded payloads are counted from 0 while wait-regs counts from 1: registration 2 is the
  // payload at index 1.
  auto first = json::parse(*server->recorded("new_connection", 0));
  auto second = json::parse(*server->recorded("new_connection", 1));
  EXPECT_EQ(first["SessionID"], second["SessionID"]);
  EXPECT_EQ(first["Tags"], json({"first"}));
  EXPECT_EQ(second["Tags"], json({"second"}));
  EXPECT_EQ(second["Labels"], json({{"k", "v"}}));
  // The first process has to be gone before the next agent starts, so that the third registration
  // can come from no other process than the new one.
  EXPECT_EQ(agent->terminate(), 1);

  // The same server but a new directory and no attributes file, so the new agent is given nothing
  // of the old one's data. Its session ID must therefore differ.
  TempDir dir2;
  auto again = Agent::Start(*server, dir2);
  ASSERT_EQ(server->cmd("wait-regs 3 15000"), "ok") << again->log();
  auto third = json::parse(*server->recorded("new_connection", 2));
  EXPECT_NE(third["SessionID"], first["SessionID"]);
}

TEST(AgentRegistration, RefusalsEndTheConnectionAndAreRetried) {
  struct Case {
    std::string name, reason;
    // Each text must occur exactly once. The first ends in a newline, so nothing may follow the
    // reason on that line. In the second case the address from the server's reason gives way to a
    // fixed wording, and the braces are literal text of the log, not a placeholder to fill in
    // here.
    std::vector<std::string> logged;
  } cases[] = {
      {"plain reason", "no such client", {"error: client: connection error: no such client\n"}},
      {"already connected",
       "client is already connected: 10.0.0.1",
       {"error: client: connection error: client is already connected or "
        "previous session was not properly closed",
        "info: client: Server will clean up orphaned sessions within its "
        "{check_clients_connection_interval} "
        "automatically."}},
      {"reconnect",
       "server busy, reconnect later",
       {"debug: client: reconnect requested. waiting ",
        "error: client: connection error: server busy, reconnect later"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = Server::Start();
    ASSERT_TRUE(server);
    // The reason travels as hex, because it contains spaces and the command is split at them. The
    // last number limits the refusal to one registration, so the retry succeeds.
    ASSERT_EQ(server->cmd("reg fail " + Hex(c.reason) + " 1"), "ok");
    TempDir dir;
    auto agent = Agent::Start(*server, dir);
    ASSERT_EQ(server->cmd("wait-regs 1 15000"), "ok") << agent->log();
    for (const auto& line : c.logged) EXPECT_EQ(agent->count(line), 1u) << line << "\n" << agent->log();
    // One refusal leads to one back-off; the second attempt is accepted.
    EXPECT_EQ(agent->count("info: client: Retrying in "), 1u);
    EXPECT_EQ(server->stat("conns"), 2) << "the refused connection is not reused";
    // Two connections were made, yet one may remain: the agent has to close the refused
    // connection, not leave it open beside the new one.
    EXPECT_EQ(server->cmd("wait-live 1 5000"), "ok");
  }
}

TEST(AgentRegistration, ThreeUnansweredSendsResetTheBackoff) {
  Session s;
  ASSERT_TRUE(s.server);
  s.agent.reset();
  ASSERT_EQ(s.server->cmd("reg never 3"), "ok");
  s.agent = Agent::Start(*s.server, s.dir);
  ASSERT_TRUE(s.registered()) << s.agent->log();
  const std::string timeout = "conn.SendRequest(new_connection), timeout 3s exceeded";
  // The connection-error line checked below repeats this text, so the count may exceed the number
  // of sends. That is why it is a lower bound and not an exact 3.
  EXPECT_GE(s.agent->count(timeout), 3u) << s.agent->log();
  EXPECT_EQ(s.agent->count("debug: client: reseting backoff timer"), 1u);
  EXPECT_EQ(s.agent->count("error: client: connection error: " + timeout + "\n"), 1u) << "no attempt suffix";
  // All three sends went over the first connection.
  for (int i = 0; i < 3; i++) {
    auto f = Fields(s.server->cmd("greq-get new_connection " + std::to_string(i)));
    ASSERT_EQ(f.size(), 4u);
    EXPECT_EQ(f[3], "1");
  }
}

TEST(AgentRegistration, LateAnswerIsDroppedAndTheSendRepeated) {
  auto server = Server::Start();
  ASSERT_TRUE(server);
  // The answer is held back for 4000 ms, longer than the 3s after which the agent gives up on
  // new_connection. The first send thus times out and a second must follow on the same connection:
  // two requests, one connection.
  ASSERT_EQ(server->cmd("reg late 4000 1"), "ok");
  TempDir dir;
  auto agent = Agent::Start(*server, dir);
  // Waits for the agent's own line, because a registration counted by the server does not show
  // that the agent took the answer. 20s leaves room for the first timeout and the repeated send.
  EXPECT_TRUE(agent->waitLog("info: client: Connected to ", 20s)) << agent->log();
  EXPECT_EQ(server->cmd("greqs new_connection"), "ok 2");
  EXPECT_EQ(server->stat("conns"), 1);
  EXPECT_TRUE(agent->waitLog("debug: client: send canceled")) << agent->log();
}

TEST(AgentRequests, AnswersTheRequestTableOverTheWire) {
  TempDir dir;
  auto server = Server::Start();
  ASSERT_TRUE(server);
  const std::string attrs = dir.file("attributes.json");
  // One port has a listener behind it and the other has none, which gives check_port both of its
  // outcomes without leaving the loopback address.
  const uint16_t open = server->target("echo"), closed = ClosedPort();
  auto agent = Agent::Start(*server, dir,
                            Agent::Options().Config("[client]\nattributes_file_path = \"" + attrs +
                                                    "\"\ntunnel_allowed = [\"10.0.0.0/8\", \"127.0.0.1:22\"]\n"));
  ASSERT_EQ(server->cmd("wait-regs 1 15000"), "ok") << agent->log();
  const std::string openHP = "127.0.0.1:" + std::to_string(open), closedHP = "127.0.0.1:" + std::to_string(closed);
  struct Case {
    std::string name, request;
    // Whether the server asks for a reply. Without one there is nothing to report success, so the
    // ping row with want = false expects ok to be false and the payload to be empty, though
    // nothing was refused.
    bool want;
    std::string payload;
    bool wantOk;
    std::string wantReply;  // "*" : any
  } cases[] = {
      {"ping", "ping", true, "", true, ""},
      {"ping without reply", "ping", false, "", false, ""},
      {"other case is unknown", "PING", true, "", false, "unknown request"},
      {"unknown name", "run_kivet", true, "{}", false, "unknown request"},
      {"capabilities in lower case", "put_capabilities", true, R"({"monitoringversion":0,"serverversion":"x"})", true,
       "null"},
      {"capabilities unreadable", "put_capabilities", true, "{", true, "null"},
      {"refresh updates", "refresh_updates_status", true, "", true, "null"},
      {"metadata", "update_client_metadata", true, R"({"tags":["a"]})", true, R"({"status":"OK"})"},
      {"metadata unreadable", "update_client_metadata", true, "[", false, "*"},
      {"port open", "check_port", true, R"({"HostPort":")" + openHP + R"(","Timeout":2000000000})", true,
       R"({"Open":true,"ErrMsg":""})"},
      {"port closed", "check_port", true, R"({"hostport":")" + closedHP + R"(","timeout":2000000000})", true, "*"},
      {"port payload unreadable", "check_port", true, "nope", false, "*"},
      {"allowed by network", "check_tunnel_allowed", true, R"({"Remote":"10.1.2.3:22"})", true,
       R"({"IsAllowed":true})"},
      {"outside the network", "check_tunnel_allowed", true, R"({"Remote":"192.168.1.1:22"})", true,
       R"({"IsAllowed":false})"},
      {"allowed port", "check_tunnel_allowed", true, R"({"Remote":"127.0.0.1:22"})", true, R"({"IsAllowed":true})"},
      {"other port", "check_tunnel_allowed", true, R"({"remote":"127.0.0.1:23"})", true, R"({"IsAllowed":false})"},
      {"port as text", "check_tunnel_allowed", true, R"({"Remote":"127.0.0.1:022"})", true, R"({"IsAllowed":false})"},
      {"target without port", "check_tunnel_allowed", true, R"({"Remote":"127.0.0.1"})", false, "*"},
      {"tunnel payload unreadable", "check_tunnel_allowed", true, "\x01", false, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = server->request(c.request, c.want, c.payload);
    ASSERT_TRUE(r.sent) << r.payload;
    EXPECT_EQ(r.ok, c.wantOk) << r.payload;
    if (c.wantReply != "*") {
      EXPECT_EQ(r.payload, c.wantReply);
    }
    // A refusal must carry some error text, also in the "*" rows, where the wording is left open.
    if (!c.wantOk && c.want) {
      EXPECT_FALSE(r.payload.empty());
    }
    // Whatever came before, the agent still answers.
    EXPECT_TRUE(server->request("ping", true).ok);
  }
  // The table leaves the reply for the closed port open, so its members are checked here. This
  // request also leaves out the timeout, and must still be answered.
  auto closedReply = json::parse(server->request("check_port", true, R"({"HostPort":")" + closedHP + "\"}").payload);
  EXPECT_EQ(closedReply["Open"], false);
  EXPECT_FALSE(closedReply["ErrMsg"].get<std::string>().empty());
  // The readable update had tags but no labels, hence the null. The unreadable update that came
  // after it must not have altered the file.
  EXPECT_EQ(ReadFile(attrs), R"({"tags":["a"],"labels":null})");
  struct stat st {};
  ASSERT_EQ(::stat(attrs.c_str(), &st), 0);
  // The mask drops the file type and the special bits. What remains must be read and write for the
  // owner and nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(agent->count("debug: client: Unknown request: \"PING\""), 1u);
  EXPECT_EQ(agent->count("error: client: Tunnel to \"192.168.1.1:22\" not "
                         "allowed based on \"tunnel_allowed\" config"),
            1u);
  // Still the first connection: none of the unreadable payloads above may cost the agent its
  // session.
  EXPECT_EQ(server->stat("conns"), 1);
}

TEST(AgentRequests, MetadataWithoutAttributesFileFails) {
  Session s;
  ASSERT_TRUE(s.registered()) << s.agent->log();
  // The payload itself is good; it fails because this agent's configuration names no attributes
  // file in which to keep the tags.
  auto r = s.server->request("update_client_metadata", true, R"({"tags":["a"]})");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.payload, "attributes file path not set");
}

TEST(AgentReconnect, ServerCloseReconnectsAtOnce) {
  Session s;
  ASSERT_TRUE(s.registered()) << s.agent->log();
  // n is the total to wait for after the close: the first pass closes connection 1 and waits for
  // registration 2. The passes for 2, 3 and 4 make three closes, which is the count of
  // "Disconnected" lines expected at the end.
  for (int n = 2; n <= 4; n++) {
    // Close only once the agent has answered put_capabilities: a close while its answer is on the
    // way is a reset, an error end, not the clean end this test is about.
    for (int i = 0; i < 1000 && s.server->cmd("caps-replies").rfind("ok " + std::to_string(n - 1), 0) != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(s.server->cmd("close-conn"), "ok");
    ASSERT_TRUE(s.registered(n)) << s.agent->log();
  }
  // A clean end is no error and needs no wait, so neither line may appear in the log, over all
  // three closes.
  EXPECT_EQ(s.agent->count("connection error"), 0u) << s.agent->log();
  EXPECT_EQ(s.agent->count("Retrying in"), 0u);
  EXPECT_EQ(s.agent->count("info: client: Disconnected\n"), 3u);
}

TEST(AgentReconnect, SSHErrorBacksOff) {
  Session s;
  ASSERT_TRUE(s.registered()) << s.agent->log();
  // In contrast to close-conn, this ends the connection with an error: the agent logs it and waits
  // once before it registers again.
  ASSERT_EQ(s.server->cmd("corrupt"), "ok");
  ASSERT_TRUE(s.registered(2)) << s.agent->log();
  EXPECT_EQ(s.agent->count("error: client: connection error: "), 1u) << s.agent->log();
  EXPECT_EQ(s.agent->count("info: client: Retrying in 5ms..."), 1u) << "the first wait is the minimum";
}

TEST(AgentReconnect, RetryLimitStopsTheAgent) {
  struct Case {
    std::string limit;
    // One entry for each failed attempt. The first attempt is not a retry and has no suffix, so
    // limit 0 gives one entry and limit 2 gives three: the first attempt and two retries.
    std::vector<std::string> suffixes;  // of the connection-error lines, in order
  } cases[] = {
      {"0", {""}},
      {"2", {"", " (attempt: 1 of 2)", " (attempt: 2 of 2)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    TempDir dir;
    // No server runs in this test. The agent gets the address of a closed port, so each attempt
    // fails at the connect.
    const std::string url = "ws://127.0.0.1:" + std::to_string(ClosedPort());
    auto agent = Agent::Start(url, "", dir, Agent::Options().Args({"--max-retry-count", c.limit}).NoFingerprint());
    // Running out of retries ends the agent with status 0, while SIGTERM ends it with 1.
    EXPECT_EQ(agent->waitExit(), 0) << agent->log();
    std::istringstream in(agent->log());
    std::vector<std::string> suffixes;
    for (std::string line; std::getline(in, line);) {
      auto at = line.find("error: client: connection error: ");
      // The closing "max retries exceeded" line has the same prefix. Without this exclusion it
      // would add an entry and the lists would not match.
      if (at == std::string::npos || line.find("max retries exceeded") != std::string::npos) continue;
      auto open = line.rfind(" (attempt: ");
      // Takes everything from the suffix to the end of the line, so any text after it would make
      // the comparison fail.
      suffixes.push_back(open == std::string::npos ? "" : line.substr(open));
    }
    EXPECT_EQ(suffixes, c.suffixes) << agent->log();
    EXPECT_EQ(agent->count("error: client: connection error: max retries exceeded"), 1u);
    EXPECT_EQ(agent->count("info: client: connectionLoop finished"), 1u);
  }
}

TEST(AgentLifecycle, SigtermEndsWithStatusOne) {
  Session s;
  ASSERT_TRUE(s.registered()) << s.agent->log();
  EXPECT_EQ(s.agent->terminate(), 1);
  EXPECT_NE(s.agent->count("context canceled"), 0u) << s.agent->log();
  // The server must also see the connection go, not just the process end.
  EXPECT_EQ(s.server->cmd("wait-live 0 5000"), "ok");
}

TEST(AgentFallback, RegistersOnFallbackAndSwitchesBackToMain) {
  // One host key for both, so one fingerprint serves.
  auto main = Server::Start({"-key-seed=pair"});
  auto fallback = Server::Start({"-key-seed=pair"});
  ASSERT_TRUE(main && fallback);
  ASSERT_EQ(main->fingerprint(), fallback->fingerprint());
  // Main has to be down before the agent starts, otherwise the agent would register there at once
  // and the fallback would not come into play.
  ASSERT_EQ(main->cmd("listener down"), "ok");
  TempDir dir;
  auto agent = Agent::Start(
      *main, dir, Agent::Options().Args({"--fallback-server", fallback->url(), "--server-switchback-interval", "1s"}));
  ASSERT_EQ(fallback->cmd("wait-regs 1 15000"), "ok") << agent->log();
  // To be checked before the listener comes up again: up to here, no connection may have reached
  // main.
  EXPECT_EQ(main->stat("conns"), 0);
  ASSERT_EQ(main->cmd("listener up"), "ok");
  ASSERT_EQ(main->cmd("wait-regs 1 15000"), "ok") << agent->log();
  EXPECT_EQ(agent->count("info: client: Connected to main server, switching back."), 1u) << agent->log();
  // After the switch the agent must drop the fallback connection. The registration count of 1
  // below shows that it did not register there again in between.
  EXPECT_EQ(fallback->cmd("wait-live 0 5000"), "ok");
  EXPECT_EQ(fallback->stat("regs"), 1);
  EXPECT_TRUE(main->request("ping", true).ok);
}

TEST(AgentKeepAlive, UnansweredPingReconnects) {
  Session s(Agent::Options().Args({"--keepalive", "300ms"}).Config("[connection]\nkeep_alive_timeout = \"500ms\"\n"));
  ASSERT_TRUE(s.registered()) << s.agent->log();
  ASSERT_EQ(s.server->cmd("pings never"), "ok");
  ASSERT_TRUE(s.agent->waitLog("error: client: Failed to send keepalive (client to server ping)")) << s.agent->log();
  // Pings are answered again before the wait for the second registration; otherwise the new
  // connection would run into the same timeouts.
  ASSERT_EQ(s.server->cmd("pings ok"), "ok");
  ASSERT_TRUE(s.registered(2)) << s.agent->log();
  EXPECT_GE(s.server->stat("conns"), 2);
  // The agent does not give up at the first lost ping. At least three have to time out, each after
  // the 500ms set in the configuration.
  EXPECT_GE(s.agent->count("conn.SendRequest(ping), timeout 500ms exceeded"), 3u);
  EXPECT_TRUE(s.agent->waitLog("debug: client: ping to 127.0.0.1:"));
}

TEST(AgentWatchdog, StateFileAndNotifyDatagrams) {
  TempDir sock;
  const std::string path = sock.file("notify");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // sun_path is a short array of fixed size. snprintf cuts a longer path instead of writing past
  // the end, and keeps the closing zero.
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  // Bound before the agent starts, so that the path in NOTIFY_SOCKET exists when the first
  // datagram is sent. Datagrams that arrive before the reads below wait in the socket.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // Limits each recv to 10 seconds. If a datagram is missing, recv gives -1 and the assertion
  // fails, where a blocking read would hang the test.
  timeval tv{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  Session s(Agent::Options()
                .Args({"--keepalive", "200ms"})
                .Env({"NOTIFY_SOCKET=" + path})
                .Config("[connection]\nwatchdog_integration = true\n"));
  ASSERT_TRUE(s.registered()) << s.agent->log();
  // Creation, registration and at least one ping.
  for (int i = 0; i < 3; i++) {
    char buf[64];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // "WATCHDOG=1" has 10 characters, so neither a newline nor a zero byte may follow. The buffer
    // is larger than that, so a longer datagram would show as a larger n.
    ASSERT_EQ(n, 10) << s.agent->log();
    EXPECT_EQ(std::string(buf, 10), "WATCHDOG=1");
  }
  ASSERT_TRUE(s.agent->waitLog("debug: client: ping to 127.0.0.1:"));
  // The file is rewritten in place at every ping: read it until one whole version is seen.
  json state;
  // A half-written or empty file parses to a discarded value, which is not an object, and is read
  // again after 10ms. After 100 tries the loop gives up and the assertion below fails.
  for (int i = 0; i < 100 && !state.is_object(); i++) {
    state = json::parse(ReadFile(s.agent->dataDir() + "/state.json"), nullptr, false);
    if (!state.is_object()) std::this_thread::sleep_for(10ms);
  }
  ::close(fd);
  ASSERT_TRUE(state.is_object());
  EXPECT_EQ(state["last_state"], "connected");
  const std::string msg = state["last_message"];
  // Either message is right: the file may hold the one written at the connect or the one from a
  // ping.
  EXPECT_TRUE(msg.rfind("ping to 127.0.0.1:", 0) == 0 || msg.rfind("Connected to 127.0.0.1:", 0) == 0) << msg;
  EXPECT_TRUE(state["last_update_ts"].is_number_integer());
  EXPECT_TRUE(state["last_update"].is_string());
}

}  // namespace
}  // namespace kv::agenttest
