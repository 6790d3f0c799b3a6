// Channel data through a whole connection over an in-memory pipe in the clear: what the
// application reads must be the bytes the server sent, in order and on the right stream,
// whatever the packet sizes, the read sizes and how packets share stream reads.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/ssh/connection.h"
#include "lib/ssh/memory_stream.h"
#include "lib/ssh/messages.h"
#include "lib/ssh/packet.h"

namespace kv::ssh {
namespace {

// Reads what the test scripts, swallows what the client writes.
class ServerSide final : public Stream {
 public:
  Result<size_t> read(uint8_t* buf, size_t len) override { return in.read(buf, len); }
  Result<size_t> write(const uint8_t*, size_t len) override { return len; }
  Error close() override { return in.close(); }
  MemoryStream in;
};

// Frames payloads as packets in the clear and hands several to the client's input in one write.
class Script {
 public:
  void message(const std::vector<uint8_t>& payload) { (void)writer_.writePacket(payload); }
  void flushTo(MemoryStream& in) {
    auto bytes = framed_->take();
    std::vector<uint8_t> v(bytes.begin(), bytes.end());
    (void)in.write(v.data(), v.size());
  }

 private:
  std::shared_ptr<MemoryStream> framed_ = std::make_shared<MemoryStream>();
  PacketConn writer_{framed_};
};

std::vector<uint8_t> Payload(std::initializer_list<uint32_t> fields, uint8_t type) {
  std::vector<uint8_t> m;
  wire::Writer w(m);
  w.u8(type);
  for (uint32_t f : fields) w.u32(f);
  return m;
}

struct Chunk {
  bool extended;
  size_t size;
};

struct Case {
  const char* name;
  std::vector<Chunk> chunks;
  size_t readSize;
  size_t packetsPerWrite;
};

std::vector<Chunk> Repeat(std::vector<Chunk> pattern, int times) {
  std::vector<Chunk> v;
  for (int i = 0; i < times; i++) v.insert(v.end(), pattern.begin(), pattern.end());
  return v;
}

// The server opens a session channel with the given window and packet size; the client takes it.
std::shared_ptr<Channel> AcceptChannel(ConnCore& core, Script& s, MemoryStream& in, uint32_t window,
                                       uint32_t maxPacket) {
  std::vector<uint8_t> open;
  wire::Writer(open).u8(kMsgChannelOpen).string("session").u32(7).u32(window).u32(maxPacket);
  s.message(open);
  s.flushTo(in);
  auto nc = core.newChannels().recv();
  if (!nc.has_value()) return nullptr;
  auto accepted = (*nc)->accept();
  if (!accepted.ok()) return nullptr;
  return *accepted;
}

// A client connection over a scripted server, with one channel the server opened.
template <class Server>
struct Session {
  Session(uint32_t window, uint32_t maxPacket) {
    reader = std::thread([this] { core->run(); });
    ch = AcceptChannel(*core, s, server->in, window, maxPacket);
  }
  ~Session() {
    (void)server->close();
    reader.join();
  }
  std::shared_ptr<Server> server = std::make_shared<Server>();
  std::shared_ptr<ConnCore> core =
      std::make_shared<ConnCore>(std::make_unique<Transport>(server, ClientConfig{}, "", ""));
  std::thread reader;
  Script s;
  std::shared_ptr<Channel> ch;
};

TEST(ChannelDataTest, ReadsGiveTheSentBytesInOrderOnTheirStream) {
  const Case cases[] = {
      {"small reads of full packets", Repeat({{false, 32768}}, 40), 1000, 1},
      {"reads as large as many packets", Repeat({{false, 100}}, 500), 256 * 1024, 50},
      {"read size equal to the packet size", Repeat({{false, 4096}}, 100), 4096, 3},
      {"odd sizes across stream writes", Repeat({{false, 1}, {false, 32767}, {false, 777}}, 30), 5000, 4},
      {"stdout and stderr interleaved", Repeat({{false, 3000}, {true, 500}, {true, 9000}, {false, 1}}, 60), 2048, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session<ServerSide> t(1u << 30, 32768);
    auto [server, s, ch] = std::tie(t.server, t.s, t.ch);
    ASSERT_TRUE(ch);

    // Both streams are read at once, so each may be the one a blocked reader waits on.
    std::string got[2];
    auto drain = [&](bool extended) {
      std::vector<uint8_t> buf(c.readSize);
      while (true) {
        auto n = extended ? ch->readExtended(buf.data(), buf.size()) : ch->read(buf.data(), buf.size());
        if (!n) break;
        got[extended].append(buf.begin(), buf.begin() + static_cast<long>(*n));
      }
    };
    std::thread out(drain, false), err(drain, true);

    std::string want[2];
    uint8_t next = 0;
    size_t inWrite = 0;
    for (const auto& chunk : c.chunks) {
      std::string data(chunk.size, '\0');
      for (auto& b : data) b = static_cast<char>(next++ % 251);
      want[chunk.extended] += data;
      std::vector<uint8_t> m;
      wire::Writer w(m);
      w.u8(chunk.extended ? kMsgChannelExtendedData : kMsgChannelData).u32(0);  // our first channel id
      if (chunk.extended) w.u32(1);
      w.string(data);
      s.message(m);
      if (++inWrite == c.packetsPerWrite) {
        s.flushTo(server->in);
        inWrite = 0;
      }
    }
    s.message(Payload({0}, kMsgChannelEof));
    s.flushTo(server->in);
    out.join();
    err.join();
    EXPECT_TRUE(got[0] == want[0]) << "stdout: " << got[0].size() << " bytes, want " << want[0].size();
    EXPECT_TRUE(got[1] == want[1]) << "stderr: " << got[1].size() << " bytes, want " << want[1].size();
  }
}

// A forwarding target that takes a scripted share of each write without blocking.
class Sink final : public Stream {
 public:
  Sink(size_t takes, bool slow) : takes_(takes), slow_(slow) {}
  Result<size_t> read(uint8_t*, size_t) override { return Error::Eof(); }
  Result<size_t> write(const uint8_t* buf, size_t len) override {
    if (slow_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::lock_guard lk(mu_);
    got.append(buf, buf + len);
    return len;
  }
  size_t tryWrite(const uint8_t* buf, size_t len) override {
    std::lock_guard lk(mu_);
    // Every other call takes nothing, as a full socket would.
    const size_t n = (calls_++ % 2) ? 0 : std::min(len, takes_);
    got.append(buf, buf + n);
    return n;
  }
  Error close() override { return {}; }
  size_t size() {
    std::lock_guard lk(mu_);
    return got.size();
  }
  std::string got;

 private:
  std::mutex mu_;
  size_t calls_ = 0;
  const size_t takes_;
  const bool slow_;
};

TEST(ChannelDataTest, ForwardingKeepsTheBytesInOrderWhateverTheTargetTakes) {
  struct ForwardCase {
    const char* name;
    size_t takes;  // the most a non-blocking write takes
    bool slowWrites;
  };
  const ForwardCase cases[] = {
      {"target takes whole packets", SIZE_MAX, false},
      {"target never takes without blocking", 0, false},
      {"target takes odd parts", 777, false},
      {"slow target, data queues behind its writes", 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session<ServerSide> t(1u << 30, 32768);
    auto [server, s, ch] = std::tie(t.server, t.s, t.ch);
    ASSERT_TRUE(ch);
    Sink sink(c.takes, c.slowWrites);
    std::optional<uint64_t> forwarded;
    std::thread forward([&] { forwarded = ch->forwardTo(sink); });

    std::string want;
    uint8_t next = 0;
    for (int i = 0; i < 300; i++) {
      std::string data(1 + (i * 7919) % 12000, '\0');
      for (auto& b : data) b = static_cast<char>(next++ % 251);
      want += data;
      std::vector<uint8_t> m;
      wire::Writer(m).u8(kMsgChannelData).u32(0).string(data);
      s.message(m);
      if (i % 4 == 3) s.flushTo(server->in);
    }
    s.message(Payload({0}, kMsgChannelEof));
    s.flushTo(server->in);
    forward.join();
    ASSERT_TRUE(forwarded.has_value());
    EXPECT_EQ(*forwarded, want.size());
    EXPECT_TRUE(sink.got == want) << sink.got.size() << " bytes, want " << want.size();
  }
}

TEST(ChannelDataTest, ForwardingEndsOnClose) {
  Session<ServerSide> t(1u << 30, 32768);
  auto [server, s, ch] = std::tie(t.server, t.s, t.ch);
  ASSERT_TRUE(ch);
  Sink sink(SIZE_MAX, false);
  std::optional<uint64_t> forwarded;
  std::thread forward([&] { forwarded = ch->forwardTo(sink); });
  std::vector<uint8_t> m;
  wire::Writer(m).u8(kMsgChannelData).u32(0).string("hello");
  s.message(m);
  s.flushTo(server->in);
  while (sink.size() < 5) std::this_thread::yield();
  (void)ch->close();
  forward.join();
  EXPECT_EQ(forwarded, std::optional<uint64_t>(5));
}

// A server that keeps what the client writes, to check the packets one channel write becomes.
class RecordingServer final : public Stream {
 public:
  Result<size_t> read(uint8_t* buf, size_t len) override { return in.read(buf, len); }
  Result<size_t> write(const uint8_t* buf, size_t len) override { return out->write(buf, len); }
  Error close() override {
    (void)out->close();
    return in.close();
  }
  MemoryStream in;
  std::shared_ptr<MemoryStream> out = std::make_shared<MemoryStream>();
};

TEST(ChannelDataTest, WritesKeepToThePeersPacketSizeAndWindow) {
  struct WriteCase {
    const char* name;
    uint32_t window, maxPacket;
    size_t size;
  };
  const WriteCase cases[] = {
      {"packets smaller than a batch", 1u << 30, 32768, 1000000},
      {"tiny packets fill the batch early", 1u << 30, 100, 50000},
      {"window smaller than a packet", 5000, 32768, 100000},
      {"window not a multiple of the packet size", 70000, 32768, 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Session<RecordingServer> t(c.window, c.maxPacket);
    auto [server, s, ch] = std::tie(t.server, t.s, t.ch);
    ASSERT_TRUE(ch);

    std::vector<uint8_t> data(c.size);
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i % 251);
    std::thread writer([&] { EXPECT_TRUE(ch->write(data.data(), data.size()).ok()); });

    // Read the client's packets; grant another window each time the last one is used up.
    PacketConn client(server->out);
    std::vector<uint8_t> got;
    uint64_t granted = c.window;
    bool overrun = false, oversized = false;
    while (got.size() < data.size()) {
      auto p = client.readPacket();
      ASSERT_TRUE(p.ok()) << p.error().text();
      if ((*p)[0] != kMsgChannelData) continue;
      auto d = MsgChannelData::decode(*p);
      ASSERT_TRUE(d.ok());
      oversized |= d->data.size() > c.maxPacket;
      got.insert(got.end(), d->data.begin(), d->data.end());
      overrun |= got.size() > granted;
      if (got.size() == granted) {
        s.message(Payload({0, c.window}, kMsgChannelWindowAdjust));
        s.flushTo(server->in);
        granted += c.window;
      }
    }
    writer.join();
    EXPECT_FALSE(oversized);
    EXPECT_FALSE(overrun);
    EXPECT_TRUE(got == data) << got.size() << " bytes, want " << data.size();
  }
}


// A host that holds the first message it is given, as a transport busy with another writer
// or a key exchange does, and records the types of the messages it commits, in order.
class GatedHost final : public ChannelHost {
 public:
  Error writeMessage(wire::View head, wire::View body, const Commit& commit) override {
    const OutMessage m{head, body};
    return writeMessages({&m, 1}, commit);
  }
  Error writeMessages(std::span<const OutMessage> messages, const Commit& commit) override {
    std::unique_lock lk(mu_);
    if (!held_) {
      held_ = true;
      cv_.notify_all();
      cv_.wait(lk, [&] { return released_; });
    }
    if (commit && !commit()) return Error::Eof();
    for (const auto& m : messages) types_.push_back(m.head[0]);
    return {};
  }
  void channelDone(uint32_t) override {}
  void waitHeld() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_; });
  }
  void release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<uint8_t> types() {
    std::lock_guard lk(mu_);
    return types_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, released_ = false;
  std::vector<uint8_t> types_;
};

template <class T>
Error errorOf(const Result<T>& r) {
  return r.ok() ? Error() : r.error();
}

// The peer forgets a channel once it has our CLOSE and ends the connection over any later
// message for it, so a message that was waiting for the transport when the channel closed
// must not follow the CLOSE.
TEST(ChannelCloseTest, NothingFollowsClose) {
  const std::vector<uint8_t> data(1000, 'x');
  struct Case {
    const char* name;
    std::function<Error(Channel&)> op;
  } cases[] = {
      {"data", [&](Channel& c) { return errorOf(c.write(data.data(), data.size())); }},
      {"eof", [](Channel& c) { return c.closeWrite(); }},
      {"request", [](Channel& c) { return errorOf(c.sendRequest("signal", false, {})); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto host = std::make_shared<GatedHost>();
    auto ch = std::make_shared<ChannelImpl>(host, 0);
    ch->opened(9, 1 << 20, 32768);
    Error opErr;
    std::thread op([&] { opErr = c.op(*ch); });
    host->waitHeld();
    EXPECT_FALSE(ch->close());
    host->release();
    op.join();
    EXPECT_EQ(host->types(), std::vector<uint8_t>{kMsgChannelClose});
    EXPECT_TRUE(opErr.is(ErrorKind::kEOF)) << opErr.text();
  }
}

// A second answer to an open channel would replace its window and the peer's id under running
// transfers: the connection ends with a protocol error instead.
TEST(ChannelOpenTest, AnswerToAnOpenChannelEndsTheConnection) {
  for (uint8_t type : {kMsgChannelOpenConfirmation, kMsgChannelOpenFailure}) {
    SCOPED_TRACE(static_cast<int>(type));
    Session<ServerSide> session(1 << 20, 32768);
    ASSERT_TRUE(session.ch);
    std::vector<uint8_t> m;
    if (type == kMsgChannelOpenConfirmation) {
      wire::Writer(m).u8(type).u32(0).u32(8).u32(1 << 20).u32(32768);
    } else {
      wire::Writer(m).u8(type).u32(0).u32(2).string("no").string("");
    }
    session.s.message(m);
    session.s.flushTo(session.server->in);
    Error end = session.core->wait();
    EXPECT_NE(end.text().find("which is open"), std::string::npos) << end.text();
  }
}

}  // namespace
}  // namespace kv::ssh
