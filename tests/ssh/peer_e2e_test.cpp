// The client against the Go test server (x/crypto/ssh): raw payloads both ways, channels
// both ways, refusals, flow control, closing with waiters, SFTP through pkg/sftp.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <sstream>
#include <thread>

#include "lib/ssh/sftp.h"
#include "tests/ssh/e2e_helpers.h"
#include "tests/support/go_peer.h"

namespace kv::ssh {
namespace {

using kv::testing::GoPeer;
using namespace testing;

// Splits an answer from the peer on whitespace: "ok 7" gives {"ok", "7"}. A run of blanks yields
// no empty field and an empty line yields an empty vector, so callers check the size or go through
// at() before they use a field.
std::vector<std::string> Fields(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> f;
  for (std::string w; in >> w;) f.push_back(w);
  return f;
}

// SetUp() gives each test its own peer and one connection to it. Tests work from both ends: cmd()
// tells the server what to do or asks what it saw, conn_ is the client under test.
class PeerTest : public ::testing::Test {
 protected:
  // The order matters: peer_ must be set before Dial(), because the host key callback reads it
  // during the handshake, and the test body starts only after the peer has answered "wait-conn". A
  // failed ASSERT leaves only this function; since SetUp() calls it, the failure is fatal there
  // and the test body does not run.
  void start(const std::vector<std::string>& args = {}) {
    auto p = GoPeer::Start(KIVET_PEER_BINARY, args);
    ASSERT_TRUE(p.ok()) << p.error().text();
    peer_ = std::move(p).value();
    ClientConfig cfg;
    cfg.user = GoPeer::kUser;
    cfg.password = [] { return std::string(GoPeer::kPassword); };
    cfg.clientVersion = "SSH-kivet-v1-client";
    // An empty Error accepts the key. Only the key this very peer reports is accepted, so any
    // other ends the handshake.
    cfg.hostKeyCallback = [this](const std::string&, const std::string&, const Bytes& key) {
      return key == peer_->hostKey() ? Error() : Error("unexpected host key");
    };
    auto c = Dial(peer_->port(), cfg);
    ASSERT_TRUE(c.ok()) << c.error().text();
    conn_ = *c;
    ASSERT_EQ(peer_->command("wait-conn"), "ok");
  }
  void SetUp() override { start(); }
  std::string cmd(const std::string& line) { return peer_->command(line); }

  // Declared before conn_, so the fixture lets go of its connection first and destroys the peer
  // after it.
  std::unique_ptr<GoPeer> peer_;
  std::shared_ptr<Connection> conn_;
};

TEST_F(PeerTest, GlobalRequestsToServerCarryRawPayloads) {
  Bytes binary;
  // Each byte value once, so a payload cut at a zero byte or treated as text would not compare
  // equal.
  for (int i = 0; i < 256; i++) binary.push_back(static_cast<uint8_t>(i));
  struct Case {
    std::string name, mode;
    Bytes payload;
    bool wantOk;
    Bytes wantReply;
  } cases[] = {
      {"empty echoed", "echo", {}, true, {}},
      {"binary echoed", "echo", binary, true, binary},
      {"200 KiB echoed", "echo", Pattern(200 * 1024), true, Pattern(200 * 1024)},
      {"failure keeps its payload", "fail " + GoPeer::Hex(B("no way")), binary, false, B("no way")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(cmd("reply " + c.mode), "ok");
    auto r = conn_->sendRequest("kivet-test", true, c.payload);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->ok, c.wantOk);
    EXPECT_TRUE(r->payload == c.wantReply);
    // The peer reports type, want-reply, payload in hex and how many requests it has counted. &c -
    // cases is the row's index, so the count must be 1 for the first row and 4 for the last; this
    // needs c to be a reference into the array.
    EXPECT_EQ(cmd("last-greq"), "ok kivet-test 1 " + GoPeer::Hex(c.payload) + " " + std::to_string(&c - cases + 1));
  }
  // Without want-reply nothing comes back.
  auto r = conn_->sendRequest("fire-and-forget", false, binary);
  ASSERT_TRUE(r.ok());
  // Two levels: r.ok() says the request went out, r->ok is the server's verdict, which stays false
  // when none was asked for.
  EXPECT_FALSE(r->ok);
}

TEST_F(PeerTest, OversizedGlobalRequestFailsAndConnectionLives) {
  // 1 MiB does not fit the 256 KiB packets both this client and x/crypto/ssh accept.
  auto r = conn_->sendRequest("too-big", true, Pattern(1 << 20));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text(), "ssh: packet too large");
  // The size error belongs to that one request, so the same connection must still carry a small
  // one and its reply.
  ASSERT_EQ(cmd("reply echo"), "ok");
  auto again = conn_->sendRequest("small", true, B("x"));
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_TRUE(again->ok);
}

// Replies to SSH global requests carry no identifier, so the client can match them only by the
// order of sending. Twenty threads send in no fixed order, each with its own number; if two
// waiters were swapped, one would get the other's number back.
TEST_F(PeerTest, RepliesToPipelinedRequestsMatchInOrder) {
  ASSERT_EQ(cmd("reply echo"), "ok");
  // If an assertion below returns early, the futures' destructors still wait for the remaining
  // sends, so no thread outlives the test body.
  std::vector<std::future<Result<GlobalReply>>> replies;
  for (int i = 0; i < 20; i++)
    replies.push_back(std::async(std::launch::async, [this, i] {
      // i is captured by value, as the loop goes on while this runs.
      return conn_->sendRequest("n", true, B(std::to_string(i)));
    }));
  for (int i = 0; i < 20; i++) {
    auto r = replies[i].get();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(S(r->payload), std::to_string(i));
  }
}

TEST_F(PeerTest, GlobalRequestsFromServerAreAnsweredWithPayloads) {
  // The "greq" command answers only once the client has replied, so the replies must come from a
  // second thread while the test sits in cmd().
  std::thread answerer([&] {
    while (auto req = conn_->globalRequests().recv()) {
      // The payload goes back with '!' (0x21) added, which proves the client saw it: {0, 1, 0xff,
      // 0} returns as 0001ff0021, and an empty payload as 21. Only type "yes" is granted.
      Bytes reply = (*req)->payload();
      reply.push_back('!');
      EXPECT_FALSE((*req)->reply((*req)->type() == "yes", reply));
    }
  });
  struct Case {
    std::string name, type;
    Bytes payload;
    std::string want;
  } cases[] = {
      {"empty", "yes", {}, "ok 1 21"},
      {"binary", "yes", {0, 1, 0xff, 0}, "ok 1 0001ff0021"},
      {"refused with payload", "no", B("ab"), "ok 0 616221"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(cmd("greq " + c.type + " 1 " + GoPeer::Hex(c.payload)), c.want);
  }
  Bytes big = Pattern(200 * 1024);
  auto answer = Fields(cmd("greq yes 1 " + GoPeer::Hex(big)));
  ASSERT_EQ(answer.size(), 3u);
  big.push_back('!');
  EXPECT_EQ(answer[2], GoPeer::Hex(big));
  // This ends the loop in answerer, since recv() then gives no value. It must come before join(),
  // which would otherwise wait forever.
  EXPECT_FALSE(conn_->close());
  answerer.join();
}

TEST_F(PeerTest, UnwantedGlobalRequestsAreRefused) {
  // Dropped unanswered: refused.
  std::thread dropper([&] {
    // The request is destroyed unanswered when the lambda returns, and that is what sends the
    // refusal. In the peer's answer "-" stands for an empty payload.
    auto req = conn_->globalRequests().recv();
    ASSERT_TRUE(req.has_value());
  });
  EXPECT_EQ(cmd("greq keepalive@openssh.com 1 -"), "ok 0 -");
  dropper.join();
  // Nobody takes them: the queue is closed and every request is refused at once.
  conn_->globalRequests().close();
  EXPECT_EQ(cmd("greq keepalive@openssh.com 1 -"), "ok 0 -");
  EXPECT_EQ(cmd("greq anything 1 00"), "ok 0 -");
}

TEST_F(PeerTest, ServerOpenedChannelsCarryExtraDataAndData) {
  // Looks like a length-prefixed "hello" with one byte too many. The client must hand the bytes
  // over as they are, without parsing them.
  Bytes extra{0, 0, 0, 5, 'h', 'e', 'l', 'l', 'o', 0xff};
  // The peer answers "open" only after the client has accepted or refused, so the command runs
  // beside the code that does so. On success the answer is "ok" and the id that later commands use
  // to name the channel.
  auto opener = std::async(std::launch::async, [&] { return cmd("open tunnel " + GoPeer::Hex(extra)); });
  auto nc = conn_->newChannels().recv();
  ASSERT_TRUE(nc.has_value());
  EXPECT_EQ((*nc)->channelType(), "tunnel");
  EXPECT_TRUE((*nc)->extraData() == extra);
  auto ch = (*nc)->accept();
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  auto opened = Fields(opener.get());
  ASSERT_EQ(opened.size(), 2u);
  ASSERT_EQ(opened[0], "ok");
  const std::string id = opened[1];

  EXPECT_EQ(cmd("write " + id + " " + GoPeer::Hex(B("from server"))), "ok");
  uint8_t buf[64];
  auto n = (*ch)->read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), *n), "from server");
  ASSERT_TRUE((*ch)->write(reinterpret_cast<const uint8_t*>("from client"), 11).ok());
  EXPECT_EQ(cmd("read " + id + " 11"), "ok " + GoPeer::Hex(B("from client")));
  EXPECT_EQ(cmd("eof " + id), "ok");
  // After the peer's EOF the read ends with nothing left over, so the earlier read took all that
  // was sent.
  EXPECT_EQ(ReadAll(**ch), "");
  EXPECT_FALSE((*ch)->close());
}

// The server closes channels while the client writes on them: packets that were on their way
// when the client answered with CLOSE must not reach the server after it, or the server takes
// them for an unknown channel and ends the connection.
TEST_F(PeerTest, ServerClosingBusyChannelsKeepsTheConnection) {
  conn_->globalRequests().close();  // the probe below is refused at once while the connection lives
  // Whether a write crosses the server's CLOSE is a matter of timing, so it gets many chances: 20
  // rounds of 8 channels, 160 closes in all.
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    constexpr int kChannels = 8;
    std::vector<std::string> ids;
    std::vector<std::shared_ptr<Channel>> chans;
    for (int i = 0; i < kChannels; ++i) {
      auto opener = std::async(std::launch::async, [&] { return cmd("tunnel x"); });
      auto nc = conn_->newChannels().recv();
      ASSERT_TRUE(nc.has_value());
      auto ch = (*nc)->accept();
      ASSERT_TRUE(ch.ok());
      auto f = Fields(opener.get());
      ASSERT_EQ(f.size(), 2u) << f[0];
      ids.push_back(f[1]);
      chans.push_back(*ch);
    }
    std::vector<std::jthread> writers;
    // Each writer copies the shared_ptr and so keeps its channel alive. It runs until write()
    // fails, which the server's close brings about; a write that stayed blocked would hang the
    // join below.
    for (auto& ch : chans)
      writers.emplace_back([ch] {
        std::vector<uint8_t> buf(4096, 'x');
        while (ch->write(buf.data(), buf.size()).ok()) {
        }
      });
    for (auto& id : ids) cmd("drain " + id + " 1");  // the server keeps reading after it answers
    // Closing starts only after each channel has been set to drain, so the writers are still
    // sending, not stuck on a used-up window, when the CLOSE comes.
    for (auto& id : ids) cmd("close " + id);
    for (auto& w : writers) w.join();
    // Asked after the writers have ended, so their last packets are ahead of the reply on the
    // wire. Had one of them ended the connection, this answer could not come; the ASSERT then
    // stops the remaining rounds.
    ASSERT_EQ(cmd("greq probe 1 -"), "ok 0 -");
    for (auto& ch : chans) (void)ch->close();
  }
}

TEST_F(PeerTest, RefusedServerChannelCarriesReasonAndMessage) {
  auto opener = std::async(std::launch::async, [&] { return cmd("open tunnel -"); });
  auto nc = conn_->newChannels().recv();
  ASSERT_TRUE(nc.has_value());
  // The quotes in the message check that the text travels unchanged. kProhibited shows up as
  // reason 1 on the server.
  EXPECT_FALSE((*nc)->reject(RejectReason::kProhibited, "not allowed with \"tunnel_allowed\" config"));
  EXPECT_EQ(opener.get(), "err reject 1 " + GoPeer::Hex(B("not allowed with \"tunnel_allowed\" config")));
  // Unanswered opens are refused too, and with nobody taking channels they are refused at once.
  auto dropped = std::async(std::launch::async, [&] { return cmd("open tunnel -"); });
  { auto nc2 = conn_->newChannels().recv(); }
  // nc2 dies at the end of its block without an answer, which refuses the channel with reason 2
  // and no message.
  EXPECT_EQ(dropped.get(), "err reject 2 -");
  // Has to be the last step: from here on opens no longer reach recv() and get reason 3 with a
  // fixed text.
  conn_->newChannels().close();
  EXPECT_EQ(cmd("open tunnel -"), "err reject 3 " + GoPeer::Hex(B("unknown channel type")));
}

TEST_F(PeerTest, ClientOpenedChannelsCarryExtraData) {
  Bytes extra{'{', '"', 'j', '"', '}', 0, 1};
  auto ch = conn_->openChannel("echo", extra);
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  EXPECT_EQ(cmd("last-chan"), "ok echo " + GoPeer::Hex(extra));
  Bytes data = Pattern(1 << 20);
  // Writing runs beside reading, as the echo comes back while data is still going out.
  // closeWrite() is what lets ReadAll() return: the echo ends when its input has ended.
  std::thread w([&] {
    EXPECT_TRUE((*ch)->write(data.data(), data.size()).ok());
    EXPECT_FALSE((*ch)->closeWrite());
  });
  EXPECT_EQ(ReadAll(**ch), S(data));
  w.join();

  auto stdoutCh = conn_->openChannel("stdout", B("payload"));
  ASSERT_TRUE(stdoutCh.ok());
  EXPECT_EQ(cmd("last-chan"), "ok stdout " + GoPeer::Hex(B("payload")));

  ASSERT_EQ(cmd("chan-reject 1 " + GoPeer::Hex(B("go away"))), "ok");
  auto refused = conn_->openChannel("nope", {});
  ASSERT_FALSE(refused.ok());
  // The text is built from both parts of the refusal: the name of reason 1 and, in brackets, the
  // message set on the peer.
  EXPECT_EQ(refused.error().text(), "ssh: rejected: administratively prohibited (go away)");
}

TEST_F(PeerTest, SlowReaderHoldsTheSenderBack) {
  auto opener = std::async(std::launch::async, [&] { return cmd("open bulk -"); });
  auto nc = conn_->newChannels().recv();
  ASSERT_TRUE(nc.has_value());
  auto ch = (*nc)->accept();
  ASSERT_TRUE(ch.ok());
  auto id = Fields(opener.get()).at(1);
  // 64 MiB is 16 times the window, so the transfer can finish only if the client keeps giving
  // window back as it reads.
  const int64_t total = 64 << 20;
  ASSERT_EQ(cmd("source " + id + " " + std::to_string(total)), "ok");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // The peer answers "ok" and a byte count. at(1) throws on an answer without a count, which fails
  // the test.
  auto written = [&] { return std::stoll(Fields(cmd("written " + id)).at(1)); };
  // Nothing read yet: the sender stops at the window we granted.
  const int64_t window = 4 << 20;
  EXPECT_LE(written(), window);
  // A second look after a pause: a sender that was merely slow, not held back, would have moved
  // past the window by now.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_LE(written(), window);
  int64_t read = 0;
  std::vector<uint8_t> buf(100000);
  bool patternOk = true;
  while (true) {
    auto n = (*ch)->read(buf.data(), buf.size());
    // A channel reports its end as an error of kind kEOF, not as a read of 0 bytes.
    if (!n) {
      EXPECT_TRUE(n.error().is(ErrorKind::kEOF)) << n.error().text();
      break;
    }
    // The source repeats a 16 KiB block whose bytes count up and wrap at 256. read is the stream
    // offset of buf[0], so the check holds wherever a read happens to split a block: offset 20000
    // is 3616 in its block, and 3616 % 256 is 32.
    for (size_t i = 0; i < *n; i++) patternOk &= buf[i] == static_cast<uint8_t>((read + i) % (16 * 1024));
    read += *n;
    // True for the first read that reaches or crosses a multiple of 8 MiB, so the peer is not
    // asked after every read. With n = 20000 and read going from 8380000 to 8400000, the remainder
    // is 11392, less than n, and the check runs.
    if (read % (8 << 20) < static_cast<int64_t>(*n)) {
      // What the sender got through never runs ahead of what we read by more than a window.
      EXPECT_LE(written() - read, window);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(read, total);
  EXPECT_TRUE(patternOk);
}

// A channel accepted with a handler: data, window growth and the end come to the handler on the
// reader; the server is held back until the handler returns window; writeSome takes what the
// server's window allows and answers 0 instead of waiting.
TEST_F(PeerTest, HandlerChannelIsFedOnTheReaderAndWrittenWithoutBlocking) {
  // The callbacks come from the connection's reader while the test waits on its own thread, so
  // they change the fields under mu and wake cv each time.
  struct Handler : ChannelHandler {
    std::mutex mu;
    std::condition_variable cv;
    Bytes data;
    int windows = 0, ends = 0;
    Error endErr;
    void onChannelData(std::span<const uint8_t> d) override {
      std::lock_guard lk(mu);
      data.insert(data.end(), d.begin(), d.end());
      cv.notify_all();
    }
    void onChannelWindow() override {
      std::lock_guard lk(mu);
      windows++;
      cv.notify_all();
    }
    void onChannelEnd(const Error& err) override {
      std::lock_guard lk(mu);
      ends++;
      endErr = err;
      cv.notify_all();
    }
    // p runs with mu held: it may read the fields but must not lock mu itself. After 10 seconds
    // the result is false, so a missing callback fails an assertion instead of hanging the test.
    bool waitFor(const std::function<bool()>& p) {
      std::unique_lock lk(mu);
      return cv.wait_for(lk, std::chrono::seconds(10), p);
    }
  };
  auto h = std::make_shared<Handler>();
  auto opener = std::async(std::launch::async, [&] { return cmd("open bulk -"); });
  auto nc = conn_->newChannels().recv();
  ASSERT_TRUE(nc.has_value());
  ASSERT_TRUE((*nc)->takesHandlers());
  auto ch = (*nc)->acceptWith(h);
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  auto id = Fields(opener.get()).at(1);
  // Nobody takes requests on such a channel: the reader refuses them.
  EXPECT_EQ(cmd("chan-req " + id + " exec 1"), "ok 0");

  // Server to client: the window we granted, then nothing until the handler gives it back.
  const int64_t total = 6 << 20, window = 4 << 20;
  ASSERT_EQ(cmd("source " + id + " " + std::to_string(total)), "ok");
  ASSERT_TRUE(h->waitFor([&] { return static_cast<int64_t>(h->data.size()) == window; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Exactly the window, even after the pause: onChannelData() having returned does not by itself
  // give window back.
  EXPECT_EQ(std::stoll(Fields(cmd("written " + id)).at(1)), window);
  (*ch)->consumed(window);
  ASSERT_TRUE(h->waitFor([&] { return h->ends > 0; }));
  EXPECT_EQ(static_cast<int64_t>(h->data.size()), total);
  bool patternOk = true;
  for (size_t i = 0; i < h->data.size(); i++) patternOk &= h->data[i] == static_cast<uint8_t>(i % (16 * 1024));
  EXPECT_TRUE(patternOk);
  EXPECT_FALSE(h->endErr) << "the server's EOF is a clean end";

  // Client to server: as much as the server's window takes, then 0 until it reads.
  Bytes big(8 << 20, 'x');
  // 8 MiB is more than the server's window, so a part is taken and the count tells how much. The
  // caller keeps the rest.
  auto n = (*ch)->writeSome(big.data(), big.size());
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_GT(*n, 0u);
  EXPECT_LT(*n, big.size());
  EXPECT_EQ((*ch)->writeRoom(), 0u);
  auto blocked = (*ch)->writeSome(big.data(), big.size());
  ASSERT_TRUE(blocked.ok());
  EXPECT_EQ(*blocked, 0u) << "would block until the window grows";
  // "ok " is 3 characters and each byte is 2 hex digits, hence 3 + 2 * n. Reading this much also
  // makes the server grow the window, which onChannelWindow() reports next.
  EXPECT_EQ(cmd("read " + id + " " + std::to_string(*n)).size(), 3 + 2 * *n);
  EXPECT_TRUE(h->waitFor([&] { return h->windows > 0; }));
  EXPECT_GT((*ch)->writeRoom(), 0u);
  // Still one: neither the writes after the server's EOF nor the window growth reported the end
  // again.
  EXPECT_EQ(h->ends, 1);
  EXPECT_FALSE((*ch)->close());
}

TEST_F(PeerTest, CloseFailsEveryWaiter) {
  // The peer keeps the request unanswered, so it is still pending when the connection closes.
  ASSERT_EQ(cmd("reply hold"), "ok");
  auto pending = std::async(std::launch::async, [&] { return conn_->sendRequest("held", true, B("x")); });
  auto ch = conn_->openChannel("sink", {});
  ASSERT_TRUE(ch.ok());
  auto reading = std::async(std::launch::async, [&] {
    uint8_t b[8];
    return (*ch)->read(b, sizeof b);
  });
  auto waiting = std::async(std::launch::async, [&] { return conn_->wait(); });
  auto queue = std::async(std::launch::async, [&] { return conn_->newChannels().recv().has_value(); });
  // Gives the four threads time to block in their calls. The check that follows waits zero seconds
  // and only confirms that the request has no result yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  std::thread([&] { EXPECT_FALSE(conn_->close()); }).join();
  auto r = pending.get();
  ASSERT_FALSE(r.ok());
  // Compared by its ending, which leaves room for a prefix naming the step that failed.
  EXPECT_TRUE(r.error().text().ends_with("use of closed network connection")) << r.error().text();
  auto rd = reading.get();
  ASSERT_FALSE(rd.ok());
  EXPECT_TRUE(rd.error().text().ends_with("use of closed network connection")) << rd.error().text();
  EXPECT_TRUE(waiting.get().is(ErrorKind::kClosed));
  EXPECT_FALSE(queue.get());
  // A request made after the close must fail with the same error at once, not wait for a reply
  // that cannot come.
  auto after = conn_->sendRequest("late", true, {});
  ASSERT_FALSE(after.ok());
  EXPECT_TRUE(after.error().text().ends_with("use of closed network connection")) << after.error().text();
}

TEST_F(PeerTest, ServerClosingEndsTheConnection) {
  EXPECT_EQ(cmd("close-conn"), "ok");
  // When the server ends the connection, wait() gives kEOF; after our own close, as in
  // CloseFailsEveryWaiter, it gives kClosed.
  Error why = conn_->wait();
  EXPECT_TRUE(why.is(ErrorKind::kEOF)) << why.text();
  EXPECT_FALSE(conn_->globalRequests().recv().has_value());
}

TEST_F(PeerTest, SftpReadsThroughPkgSftp) {
  char tmpl[] = "/tmp/kivet-sftp-XXXXXX";
  // mkstemp() writes the real name over the X's, so tmpl must be a writable array. From here on it
  // is the path the peer opens, on the same machine.
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  Bytes content = Pattern(3 << 20, 11);
  ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
  ::close(fd);
  auto sftp = NewSftpClient(*conn_);
  ASSERT_TRUE(sftp.ok()) << sftp.error().text();
  auto f = (*sftp)->openRead(tmpl);
  ASSERT_TRUE(f.ok()) << f.error().text();
  Bytes got;
  // Chunks are appended as they come, so the comparison with content also checks their order.
  // Returning an empty Error asks for more.
  auto n = (*f)->readAll([&](const uint8_t* p, size_t len) {
    got.insert(got.end(), p, p + len);
    return Error();
  });
  ASSERT_TRUE(n.ok()) << n.error().text();
  EXPECT_TRUE(got == content);
  EXPECT_FALSE((*f)->close());
  // One request at a time, as a plain reader: short of the file's end, then nothing.
  auto again = (*sftp)->openRead(tmpl);
  ASSERT_TRUE(again.ok()) << again.error().text();
  Bytes head(100000);
  auto first = (*again)->read(head.data(), head.size());
  ASSERT_TRUE(first.ok()) << first.error().text();
  ASSERT_GT(*first, 0u);
  EXPECT_TRUE(std::equal(head.begin(), head.begin() + *first, content.begin()));
  Bytes rest;
  // Carries on where read() stopped, so the two counts together must make exactly the 3 MiB of the
  // file.
  auto tail = (*again)->readAll([&](const uint8_t* p, size_t len) {
    rest.insert(rest.end(), p, p + len);
    return Error();
  });
  ASSERT_TRUE(tail.ok());
  EXPECT_EQ(*first + rest.size(), content.size());
  // At the end of a file read() succeeds with 0 bytes, unlike a channel, which reports kEOF.
  EXPECT_EQ((*again)->read(head.data(), head.size()).value(), 0u);
  EXPECT_FALSE((*again)->close());
  auto missing = (*sftp)->openRead(std::string(tmpl) + ".missing");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().text().find("SSH_FX_NO_SUCH_FILE"), std::string::npos) << missing.error().text();
  ::unlink(tmpl);
}

// Replaces the base SetUp() rather than adding to it, so there is one peer, started with a re-key
// threshold of 64 KiB.
class RekeyingPeerTest : public PeerTest {
 protected:
  void SetUp() override { start({"-rekey-bytes=65536"}); }
};

TEST_F(RekeyingPeerTest, TransfersSurviveReKeysByBothSides) {
  auto ch = conn_->openChannel("source", B(std::to_string(16 << 20)));
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  // The server's threshold fits 256 times into the 16 MiB, and five re-keys from this thread fall
  // in between, so exchanges begin on both sides while data flows.
  std::thread rekeyer([&] {
    for (int i = 0; i < 5; i++) {
      EXPECT_FALSE(conn_->rekey());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  std::string got = ReadAll(**ch);
  rekeyer.join();
  ASSERT_EQ(got.size(), size_t{16} << 20);
  // Samples about 4,100 bytes instead of comparing 16 million. 4099 is odd, so the samples land on
  // shifting places within the 32768-byte blocks: i = 32792 is 24 into the second block and must
  // hold 24.
  for (size_t i = 0; i < got.size(); i += 4099) ASSERT_EQ(static_cast<uint8_t>(got[i]), static_cast<uint8_t>(i % 32768 % 256));
  EXPECT_GE(conn_->keyExchanges(), 3u);
}

}  // namespace
}  // namespace kv::ssh
