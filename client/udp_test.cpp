/*
 * Drives the UDP handler end to end over real loopback sockets. A test encodes messages into the
 * server end of a channel pair, the handler on its own thread passes the data to UDPTarget, and
 * the answers return through the same channel to be decoded. The last test takes the same route
 * through connectStreams, with one good and one broken channel side by side. Both helpers run a
 * thread of their own, so the order of their members and of shutdown matters.
 */
#include "client/udp.h"

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>
#include <set>
#include <thread>

#include "client/streams.h"
#include "tests/fakes/fake_channel.h"

namespace kivet {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;
using testing::LogCapture;

// A loopback UDP target: answers "reply:" and the datagram; "big" gets a datagram one byte
// over the agent's buffer, then one that fits exactly. Remembers the source ports it saw.
class UDPTarget {
 public:
  // Port 0 lets the system pick a free port. It is read back before the thread starts, so
  // address() holds as soon as the constructor returns.
  UDPTarget() {
    sock_.open(udp::v4());
    sock_.bind({asio::ip::make_address("127.0.0.1"), 0});
    port_ = sock_.local_endpoint().port();
    task_ = std::jthread([this] {
      std::vector<char> buf(65536);
      for (;;) {
        udp::endpoint from;
        boost::system::error_code ec;
        size_t n = sock_.receive_from(asio::buffer(buf), from, 0, ec);
        // A failed receive is skipped and the loop goes on; "quit" is what ends it.
        if (ec) continue;
        std::string d(buf.data(), n);
        if (d == "quit") return;
        {
          std::lock_guard lk(mu_);
          // The port is recorded before the answer is sent, so a test that has decoded a reply
          // finds its port already counted.
          ports_.insert(from.port());
        }
        if (d == "big") {
          sock_.send_to(asio::buffer(std::string(kUDPBuffer + 1, 'x')), from, 0, ec);
          sock_.send_to(asio::buffer(std::string(kUDPBuffer, 'y')), from, 0, ec);
        } else {
          sock_.send_to(asio::buffer("reply:" + d), from, 0, ec);
        }
      }
    });
  }
  // The thread sits in a blocking receive, so a datagram has to wake it before task_ can be
  // joined.
  ~UDPTarget() {
    asio::io_context io;
    udp::socket s(io, udp::v4());
    s.send_to(asio::buffer(std::string("quit")), {asio::ip::make_address("127.0.0.1"), port_});
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  size_t sourcePorts() {
    std::lock_guard lk(mu_);
    return ports_.size();
  }

 private:
  asio::io_context io_;
  udp::socket sock_{io_};
  uint16_t port_ = 0;
  std::mutex mu_;
  std::set<uint16_t> ports_;  // guarded by mu_
  // Declared last, so it is destroyed and joined first, while the socket, the mutex and the set
  // the thread uses still exist.
  std::jthread task_;
};

UDPMessage msg(uint8_t host, int64_t port, std::string_view data) {
  return {{{10, 0, 0, host}, port, ""}, {data.begin(), data.end()}};
}
std::string text(const std::vector<uint8_t>& d) { return {d.begin(), d.end()}; }

// The server side of one UDP channel with the agent's handler serving it.
struct Served {
  // The lambda copies target and opts because the constructor's parameters are gone while the
  // thread still runs.
  explicit Served(const std::string& target, UDPOptions opts = {}) {
    task = std::jthread([this, target, opts] {
      UDPHandler h(logs.logger("udp#" + target), target, opts);
      result = h.Handle(pair.agent);
    });
  }
  // The join of task follows this body and needs Handle to return, so the channel is closed first.
  // Being the last member, task is joined before result, pair and logs go away.
  ~Served() {
    (void)pair.server->close();
  }
  LogCapture logs;
  testing::ChannelPair pair = testing::MakeChannelPair();
  UDPChannel server{pair.server};
  // Written by the task's thread; read it only after task.join().
  kv::Error result;
  std::jthread task;
};

TEST(UDPHandler, EachPeerGetsItsOwnSocketAndReplies) {
  UDPTarget target;
  Served s(target.address());
  ASSERT_TRUE(s.server.Encode(msg(1, 1000, "a")).ok());
  ASSERT_TRUE(s.server.Encode(msg(2, 2000, "b")).ok());
  // The two peers are answered over separate sockets, so the replies may come in either order and
  // are compared by peer address.
  std::map<std::string, std::string> replies;
  for (int i = 0; i < 2; ++i) {
    auto m = s.server.Decode();
    ASSERT_TRUE(m.ok()) << m.error().text();
    replies[m->Addr.String()] = text(m->Data);
  }
  EXPECT_EQ(replies, (std::map<std::string, std::string>{{"10.0.0.1:1000", "reply:a"}, {"10.0.0.2:2000", "reply:b"}}));
  EXPECT_EQ(target.sourcePorts(), 2u);
  // The same peer again uses its socket.
  ASSERT_TRUE(s.server.Encode(msg(1, 1000, "c")).ok());
  EXPECT_EQ(text(s.server.Decode()->Data), "reply:c");
  EXPECT_EQ(target.sourcePorts(), 2u);
  // A clean end of the channel is no error.
  (void)s.pair.server->closeWrite();
  s.task.join();
  EXPECT_TRUE(s.result.ok()) << s.result.text();
  EXPECT_TRUE(s.pair.agent->closed());
}

TEST(UDPHandler, SilentPeerLosesItsSocket) {
  UDPTarget target;
  // Short durations in place of the defaults, so the idle socket is closed while the test waits.
  Served s(target.address(), UDPOptions{std::chrono::milliseconds(300), std::chrono::milliseconds(50)});
  ASSERT_TRUE(s.server.Encode(msg(1, 1000, "a")).ok());
  EXPECT_EQ(text(s.server.Decode()->Data), "reply:a");
  // Without this wait the second datagram could still travel through the old socket, and the
  // target would see one source port instead of two.
  EXPECT_TRUE(s.logs.waitFor("debug: udp#" + target.address() + ": Closing connection for client: 10.0.0.1:1000"));
  // Its next datagram opens a new socket.
  ASSERT_TRUE(s.server.Encode(msg(1, 1000, "b")).ok());
  EXPECT_EQ(text(s.server.Decode()->Data), "reply:b");
  EXPECT_EQ(target.sourcePorts(), 2u);
}

TEST(UDPHandler, OversizedDatagramIsDropped) {
  UDPTarget target;
  Served s(target.address());
  ASSERT_TRUE(s.server.Encode(msg(1, 1000, "big")).ok());
  auto m = s.server.Decode();
  ASSERT_TRUE(m.ok());
  // The oversized datagram was sent first, so getting the 'y' text from the first Decode shows
  // that nothing of it was passed on, not even a cut piece.
  EXPECT_EQ(text(m->Data), std::string(kUDPBuffer, 'y'));
  EXPECT_TRUE(s.logs.waitFor("Dropping datagram for client 10.0.0.1:1000: larger than 9012 bytes"));
}

TEST(UDPHandler, BadFrameEndsChannelWithError) {
  UDPTarget target;
  Served s(target.address());
  // Written straight to the channel, bypassing Encode, so the handler's decoder meets it as it is.
  const uint8_t junk[] = {0x03, 0xff, 0x8c, 0x00};
  ASSERT_TRUE(s.pair.server->write(junk, sizeof junk).ok());
  s.task.join();
  EXPECT_EQ(s.result.text(), "gob: unknown type id 70");
  EXPECT_TRUE(s.pair.agent->closed());
}

TEST(UDPHandler, ServedThroughConnectStreams) {
  UDPTarget target;
  LogCapture logs;
  ConnStats stats;
  kv::Chan<std::shared_ptr<kv::ssh::NewChannel>> channels(2);
  std::jthread handler([&] { connectStreams(channels, {}, logs.logger(), stats); });
  auto good = std::make_shared<testing::FakeNewChannel>(target.address() + "/udp");
  auto bad = std::make_shared<testing::FakeNewChannel>(target.address() + "/udp");
  ASSERT_TRUE(channels.send(good));
  ASSERT_TRUE(channels.send(bad));
  // The stream belongs to the fake channel, so the shared_ptr gets a deleter that does nothing;
  // good must outlive server.
  UDPChannel server(std::shared_ptr<kv::Stream>(&good->server(), [](kv::Stream*) {}));
  ASSERT_TRUE(server.Encode(msg(1, 1000, "a")).ok());
  EXPECT_EQ(text(server.Decode()->Data), "reply:a");
  const uint8_t junk[] = {0xff};
  ASSERT_TRUE(bad->wait().has_value());
  // One byte followed by the end of the stream breaks off inside a frame, which is an error,
  // unlike the end between frames in the first test.
  ASSERT_TRUE(bad->server().write(junk, 1).ok());
  (void)bad->server().closeWrite();
  EXPECT_TRUE(logs.waitFor("error: client: udp#" + target.address() + ": Error with UDP: unexpected EOF"));
  channels.close();
  handler.join();
  EXPECT_TRUE(good->agent().closed());
  // Read after the join, when connectStreams has returned and no stream may still be counted.
  EXPECT_EQ(stats.count.load(), 0);
}

}  // namespace
}  // namespace kivet
