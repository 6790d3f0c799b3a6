/*
 * Drives HandleTCPStream directly over a channel pair, and connectStreams through a queue of fake
 * channel offers, with small TCP servers as targets. The code under test blocks until its stream
 * or queue ends, so most tests run it on a second thread and end it by closing a channel, the
 * target or the queue. Results are read from three places: the bytes that come back, the captured
 * log and the ConnStats counters. Logs and counters are mostly checked after the join, when
 * nothing changes them any more.
 */
#include "client/streams.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/net/hostport.h"
#include "share/units.h"
#include "tests/fakes/fake_channel.h"

namespace kivet {
namespace {

using testing::FakeChannel;
using testing::FakeNewChannel;
using testing::LogCapture;
using testing::TCPServer;

// A port nothing listens on.
std::string closedAddress() {
  // Port 0 lets the system pick a free port. The acceptor closes on return, so a later connect to
  // that port is refused.
  boost::asio::io_context io;
  boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  return "127.0.0.1:" + std::to_string(a.local_endpoint().port());
}

// Writes n pseudo-random bytes into ch while reading n bytes back; false on a short or
// different echo.
bool echoThrough(FakeChannel& ch, size_t n) {
  // One step of a linear congruential generator, where unsigned overflow is the intended modulus.
  // Callers use the top byte, because the low bits of such a generator repeat after short periods.
  auto stream = [](uint64_t& s) { return s = s * 6364136223846793005ull + 1442695040888963407ull; };
  uint64_t sentSum = 0;
  // Writing needs its own thread: with 64 MiB, sending everything before reading would fill the
  // buffers on the way back and block both directions.
  std::jthread writer([&] {
    uint64_t seed = n, sum = 1469598103934665603ull;
    std::vector<uint8_t> buf(50000);
    for (size_t done = 0; done < n;) {
      size_t k = std::min(buf.size(), n - done);
      // The running hash depends on byte order, so lost, changed or swapped bytes show up without
      // keeping a copy of what was sent. Chunks of 50000 against reads of up to 65536 keep the two
      // sides' boundaries from lining up.
      for (size_t i = 0; i < k; ++i) buf[i] = static_cast<uint8_t>(stream(seed) >> 56), sum = (sum ^ buf[i]) * 1099511628211ull;
      if (!ch.write(buf.data(), k).ok()) break;
      done += k;
    }
    sentSum = sum;
  });
  uint64_t sum = 1469598103934665603ull;
  size_t got = 0;
  std::vector<uint8_t> buf(64 * 1024);
  while (got < n) {
    auto r = ch.read(buf.data(), std::min(buf.size(), n - got));
    if (!r.ok()) break;
    for (size_t i = 0; i < *r; ++i) sum = (sum ^ buf[i]) * 1099511628211ull;
    got += *r;
  }
  // The join makes sentSum readable here without a lock. The writer stores it once, as its last
  // step.
  writer.join();
  return got == n && sum == sentSum;
}

// Returns only once a read fails, which is how the end of the channel shows. A test that gets ""
// has therefore also proved that the channel ended; one left open would hang here.
std::string readAll(FakeChannel& ch) {
  std::string out;
  uint8_t buf[256];
  for (;;) {
    auto r = ch.read(buf, sizeof buf);
    if (!r.ok()) return out;
    out.append(reinterpret_cast<char*>(buf), *r);
  }
}

TEST(HandleTCPStream, CarriesDataBothWays) {
  TCPServer echo(TCPServer::Echo);
  // One byte, 64 KiB and 64 MiB: a minimal transfer, one the size of the read buffer, and one far
  // larger than any single chunk.
  for (size_t n : {size_t{1}, size_t{64 * 1024}, size_t{64} << 20}) {
    SCOPED_TRACE(n);
    LogCapture logs;
    ConnStats stats;
    auto pair = testing::MakeChannelPair();
    // Declared after logs, stats and pair, so that on an early exit the thread is joined before
    // the objects it refers to are destroyed.
    std::jthread stream([&] { HandleTCPStream(logs.logger("tcp conn#1"), stats, pair.agent, echo.address()); });
    EXPECT_TRUE(echoThrough(*pair.server, n));
    (void)pair.server->close();
    stream.join();
    // The numbers are streams open now and streams counted in total. A direct call raises only the
    // first, hence 1/0; under connectStreams the total rises too.
    EXPECT_TRUE(logs.contains("debug: tcp conn#1: [1/0]: Open"));
    EXPECT_TRUE(logs.contains(kv::Sprintf("[0/0]: Close (sent %s received %s)", HumanSize(n), HumanSize(n))));
    EXPECT_EQ(stats.open.load(), 0);
  }
}

TEST(HandleTCPStream, TargetClosingFirstClosesChannel) {
  TCPServer target([](TCPServer::Socket& s) {
    char buf[3];
    boost::system::error_code ec;
    // Blocks until all 3 bytes have arrived, so the reply cannot overtake the request and the byte
    // counts in the log are exact.
    boost::asio::read(s, boost::asio::buffer(buf), ec);
    boost::asio::write(s, boost::asio::buffer(std::string("hello")), ec);
  });
  LogCapture logs;
  ConnStats stats;
  auto pair = testing::MakeChannelPair();
  std::jthread stream([&] { HandleTCPStream(logs.logger(), stats, pair.agent, target.address()); });
  ASSERT_TRUE(pair.server->write(reinterpret_cast<const uint8_t*>("abc"), 3).ok());
  EXPECT_EQ(readAll(*pair.server), "hello");
  stream.join();
  EXPECT_TRUE(pair.agent->closed());
  // Sent counts channel to target ("abc", 3 bytes), received counts target to channel ("hello", 5
  // bytes).
  EXPECT_TRUE(logs.contains("Close (sent 3B received 5B)")) << logs.all();
}

TEST(HandleTCPStream, ChannelClosingFirstClosesTarget) {
  std::atomic<bool> targetEnded{false};
  TCPServer target([&](TCPServer::Socket& s) {
    TCPServer::Echo(s);
    targetEnded.store(true);
  });
  LogCapture logs;
  ConnStats stats;
  auto pair = testing::MakeChannelPair();
  std::jthread stream([&] { HandleTCPStream(logs.logger(), stats, pair.agent, target.address()); });
  EXPECT_TRUE(echoThrough(*pair.server, 4));
  (void)pair.server->close();
  stream.join();
  // The server's thread is not joined by stream.join(), so its flag may be set a little later. The
  // wait is at most 500 times 10 ms, about 5 seconds.
  for (int i = 0; i < 500 && !targetEnded.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(targetEnded.load());
  EXPECT_TRUE(logs.contains("Close (sent 4B received 4B)"));
}

TEST(HandleTCPStream, UnreachableTargetClosesChannel) {
  LogCapture logs;
  ConnStats stats;
  auto pair = testing::MakeChannelPair();
  std::string addr = closedAddress();
  // No second thread is needed: the connection attempt fails, and the call returns by itself.
  HandleTCPStream(logs.logger(), stats, pair.agent, addr);
  EXPECT_TRUE(pair.agent->closed());
  EXPECT_TRUE(logs.contains("Remote failed (dial tcp " + addr + ": connect: connection refused)"));
  EXPECT_EQ(stats.open.load(), 0);
}

// Runs connectStreams on its own task for the duration of a test.
struct Handler {
  explicit Handler(TunnelPolicy policy = {}) : policy(std::move(policy)) {
    // The parameter hides the member and has been moved from, so the lambda must name
    // this->policy. The task starts in the constructor body because it uses members that are
    // declared, and so initialised, before it.
    task = std::jthread([this] { connectStreams(channels, this->policy, logs.logger(), stats, udp); });
  }
  ~Handler() { finish(); }
  // Closing the queue is what lets connectStreams return. Tests call this before final checks and
  // the destructor calls it again, so a second call must be harmless.
  void finish() {
    channels.close();
    if (task.joinable()) task.join();
  }
  std::shared_ptr<FakeNewChannel> open(std::string extra) {
    auto nc = std::make_shared<FakeNewChannel>(std::move(extra));
    EXPECT_TRUE(channels.send(nc));
    return nc;
  }

  TunnelPolicy policy;
  UDPOptions udp;
  LogCapture logs;
  ConnStats stats;
  kv::Chan<std::shared_ptr<kv::ssh::NewChannel>> channels{4};
  std::jthread task;
};

TEST(ConnectStreams, AnswersEachChannel) {
  TCPServer echo(TCPServer::Echo);
  std::string closed = closedAddress();
  // Gives the three possible outcomes: an error for a target that cannot be split or looked up,
  // false for a foreign host, true for 127.0.0.1. The second member is the text the refusal log
  // shows after "config: ".
  TunnelPolicy onlyLoopback{[](const std::string& target) -> kv::Result<bool> {
                              auto hp = kv::SplitHostPort(target);
                              if (!hp.ok()) return hp.error();
                              if (hp->first == "nosuch.invalid") return kv::Error("lookup nosuch.invalid: no such host");
                              return hp->first == "127.0.0.1";
                            },
                            "[127.0.0.1]"};
  // A refusal and a failed check send the same message to the other side; only the log tells them
  // apart.
  const std::string notAllowed = "not allowed with \"tunnel_allowed\" config";
  // A target that cannot be reached or served still counts as accepted, since that is found out
  // after the answer. The oversized target, 4 << 20 = 4194304 bytes, is refused outright.
  struct Case {
    const char* name;
    std::string extra;
    bool withPolicy;
    bool accepted;
    kv::ssh::RejectReason reason;
    std::string message;
    std::string log;
  } cases[] = {
      {"refused by the policy", "10.0.0.1:22", true, false, kv::ssh::RejectReason::kProhibited, notAllowed,
       "error: client: Rejecting stream to \"10.0.0.1:22\" based on \"tunnel_allowed\" config: [127.0.0.1]"},
      {"policy error refuses", "nosuch.invalid:22/udp", true, false, kv::ssh::RejectReason::kProhibited, notAllowed,
       "Could not check if remote is allowed: lookup nosuch.invalid: no such host"},
      {"no port under a policy", "127.0.0.1", true, false, kv::ssh::RejectReason::kProhibited, notAllowed,
       "Could not check if remote is allowed: address 127.0.0.1: missing port in address"},
      {"empty target", "", false, true, {}, "", "Remote failed (dial tcp: address : missing port in address)"},
      {"unreachable target", closed, false, true, {}, "", "Remote failed (dial tcp " + closed + ": connect: connection refused)"},
      {"unsupported protocol", "127.0.0.1:53/sctp", true, true, {}, "",
       "error: client: Unsupported protocol sctp for tunnel 127.0.0.1:53"},
      {"megabytes of target", std::string(4 << 20, 'a'), false, false, kv::ssh::RejectReason::kConnectFailed,
       "target too long", "Rejecting stream: target of 4194304 bytes is longer than 1024"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h(c.withPolicy ? onlyLoopback : TunnelPolicy{});
    auto nc = h.open(c.extra);
    auto answer = nc->wait();
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->accepted, c.accepted);
    if (c.accepted) {
      // Every accepted channel that cannot be served is closed.
      EXPECT_EQ(readAll(nc->server()), "");
    } else {
      EXPECT_EQ(answer->reason, c.reason);
      EXPECT_EQ(answer->message, c.message);
    }
    // The log line may be written after the channel was answered, so the handler is ended before
    // the log is searched.
    h.finish();
    EXPECT_TRUE(h.logs.contains(c.log)) << c.log;
    EXPECT_TRUE(h.logs.contains("connectStreams finished"));
  }
}

TEST(ConnectStreams, CountsStreamsAndEndsThemWithTheConnection) {
  TCPServer echo(TCPServer::Echo);
  Handler h;
  auto s1 = h.open(echo.address());
  auto s2 = h.open(echo.address() + "/tcp");
  EXPECT_TRUE(echoThrough(s1->server(), 10));
  EXPECT_TRUE(echoThrough(s2->server(), 10));
  (void)s1->server().close();
  // Two streams were counted and one has closed, hence 1/2. Without this wait the third stream
  // could open before the first is counted out and log 3/3 instead of 2/3.
  ASSERT_TRUE(h.logs.waitFor("tcp conn#1: [1/2]: Close (sent 10B received 10B)"));
  auto s3 = h.open(echo.address());
  EXPECT_TRUE(echoThrough(s3->server(), 1));
  EXPECT_TRUE(h.logs.contains("debug: client: tcp conn#3: [2/3]: Open"));
  EXPECT_TRUE(h.logs.contains("handling connect stream: remote=" + echo.address() + "/tcp, protocol=tcp"));
  // The queue closes with the connection: the streams still open end.
  h.finish();
  EXPECT_EQ(readAll(s2->server()), "");
  EXPECT_EQ(readAll(s3->server()), "");
  EXPECT_EQ(h.stats.open.load(), 0);
  EXPECT_EQ(h.stats.count.load(), 3);
}

TEST(ConnectStreams, HundredConcurrentStreams) {
  TCPServer echo(TCPServer::Echo);
  Handler h;
  constexpr int kStreams = 100;
  std::vector<std::shared_ptr<FakeNewChannel>> streams;
  // All channels are offered before any client writes, and none is closed until its own echo is
  // done.
  for (int i = 0; i < kStreams; ++i) streams.push_back(h.open(echo.address()));
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> clients;
    for (auto& s : streams)
      clients.emplace_back([&, s] {
        if (echoThrough(s->server(), 64 * 1024)) good.fetch_add(1);
        (void)s->server().close();
      });
  }
  // The inner scope has joined every client by now, so good is final.
  EXPECT_EQ(good.load(), kStreams);
  h.finish();
  EXPECT_EQ(h.stats.count.load(), kStreams);
  EXPECT_EQ(h.stats.open.load(), 0);
}

// A target that stopped reading leaves the copy toward it blocked in a write; the end of the
// connection must still end the stream, or the next connection never starts.
TEST(ConnectStreams, EndsWithTheConnectionWhileTheTargetDoesNotRead) {
  std::atomic<bool> release{false};
  TCPServer target([&](TCPServer::Socket&) {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  });
  auto h = std::make_unique<Handler>();
  auto s = h->open(target.address());
  // Offers 256 times 1 MiB, more than the socket buffers are expected to hold, so it gets stuck
  // until a write fails.
  std::jthread writer([&] {
    std::vector<uint8_t> buf(1 << 20, 'x');
    for (int i = 0; i < 256; ++i)
      if (!s->server().write(buf.data(), buf.size()).ok()) break;
  });
  // Long enough for the socket buffers to fill; a hang below is the failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Must return while release is still false; otherwise the target's own end could be what
  // finished the stream.
  h->finish();
  EXPECT_EQ(h->stats.open.load(), 0);
  release.store(true);
  (void)s->server().close();
}

}  // namespace
}  // namespace kivet
