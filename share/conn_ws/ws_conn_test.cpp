/*
 * Runs the WebSocket client against scripted peers on loopback: a lambda given to ScriptedServer
 * plays the far end frame by frame, while the test body dials, reads, writes and closes. Options
 * come from optionsFor or optionsVia, and outcomes are compared by exact bytes, error text or
 * error kind. Script and test share locals captured by reference, so tests that inspect what the
 * script recorded first reset the server, which joins the script. Where a TLS front is available,
 * some tests repeat over wss. The dial tests check how a failing or aborted dial reports itself,
 * and the last test covers the choice of a local address without any connection.
 */
#include "share/conn_ws/ws_conn.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "share/conn_ws/local_addr.h"
#include "share/conn_ws/ws_test_peer.h"
#ifndef _WIN32
#include "share/conn_ws/tls_test_peer.h"
#endif

namespace kivet {
namespace {

using namespace std::chrono_literals;
using namespace testpeer;

// Five seconds replace the default of 300, so a dial that hangs fails the test soon. The rest
// stays at its default: no proxy, no context, and kivet-v1 as the offered subprotocol.
DialOptions optionsFor(uint16_t port) {
  DialOptions o;
  o.server = loopbackURL("ws", port);
  o.handshakeTimeout = 5s;
  return o;
}

// The schemes a scripted peer is reached by: wss through a TLS front before it.
#ifndef _WIN32
const char* const kSchemes[] = {"ws", "wss"};
// Hands the front back through an out-parameter because it has to live as long as the connection;
// the caller owns it. For ws it stays null and fo is ignored, so a later front.reset() does
// nothing.
DialOptions optionsVia(const std::string& scheme, uint16_t port, std::unique_ptr<TlsFront>& front,
                       TlsFrontOptions fo = {}) {
  if (scheme == "ws") return optionsFor(port);
  front = std::make_unique<TlsFront>(port, fo);
  auto o = optionsFor(front->port());
  // The client must reach the front, not the peer behind it, so both scheme and port change here;
  // the front was given the peer's own port.
  o.server = loopbackURL("wss", front->port());
  o.caFile = front->caFile();
  return o;
}
#else
const char* const kSchemes[] = {"ws"};
struct TlsFront {};
DialOptions optionsVia(const std::string&, uint16_t port, std::unique_ptr<TlsFront>&) { return optionsFor(port); }
#endif

// ASSERT macros need a function returning void, so the failure is recorded with ADD_FAILURE and
// null is returned. Callers have to follow with ASSERT_TRUE before using the pointer.
std::shared_ptr<WsConn> mustDial(const DialOptions& o) {
  auto c = DialWebSocket(o);
  if (!c) ADD_FAILURE() << c.error().text();
  return c ? *c : nullptr;
}

// Makes exactly one read call, so the result may be just part of a message. An empty message gives
// "", which stays distinct from the "<error>" of a failed read. The error is written on failure
// alone; after a success err keeps its earlier value.
std::string readOnce(WsConn& c, size_t bufLen, kv::Error* err = nullptr) {
  std::string buf(bufLen, '\0');
  auto n = c.read(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
  if (!n) {
    if (err) *err = n.error();
    return "<error>";
  }
  buf.resize(*n);
  return buf;
}

TEST(WsConnTest, ReadsFollowMessageBoundaries) {
  const std::string hundred(100, 'x');
  ScriptedServer server([&](tcp::socket& s) {
    acceptUpgrade(s);
    sendFrame(s, kBinary, hundred);
    sendFrame(s, kBinary, "hello");
    sendFrame(s, kBinary, "");
    // A fragmented message with a ping between its fragments must come out whole.
    sendFrame(s, kBinary, "ab", false);
    sendFrame(s, kPing, "p");
    sendFrame(s, kCont, "cd", false);
    sendFrame(s, kCont, "ef", true);
    sendFrame(s, kText, "text counts too");
    sendFrame(s, kClose, closePayload(1000, "bye"));
    waitForClientEnd(s);
  });
  auto c = mustDial(optionsFor(server.port()));
  ASSERT_TRUE(c);
  struct Step {
    size_t buf;
    std::string want;
  };
  // The order must match the sends above. The 100-byte message takes reads of 40, 40 and 20: the
  // third comes back short instead of being filled up with "hello". The empty message shows as a
  // successful read of 0 bytes, which therefore does not mean end of stream.
  const Step steps[] = {
      {40, std::string(40, 'x')}, {40, std::string(40, 'x')}, {40, std::string(20, 'x')},
      {40, "hello"},              {40, ""},                   {40, "abcdef"},
      {4, "text"},                {100, " counts too"},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.want);
    EXPECT_EQ(readOnce(*c, st.buf), st.want);
  }
  // The peer's close frame turns into an error that carries its code and reason but is of kind
  // kEOF, so a caller can treat it as the normal end of the stream.
  kv::Error err;
  EXPECT_EQ(readOnce(*c, 40, &err), "<error>");
  EXPECT_EQ(err.text(), "websocket: close 1000: bye");
  EXPECT_TRUE(err.is(kv::ErrorKind::kEOF));
}

TEST(WsConnTest, EachWriteIsOneBinaryMessageAndRequestCarriesHeaders) {
  std::string request;
  std::vector<Frame> frames;
  // Held by pointer so that the test can end it before looking at request and frames. Both are
  // declared earlier and so outlive the script that fills them.
  auto server = std::make_unique<ScriptedServer>([&](tcp::socket& s) {
    request = acceptUpgrade(s);
    for (int i = 0; i < 3; i++) {
      auto f = readFrame(s);
      if (!f) return;
      frames.push_back(*f);
    }
    waitForClientEnd(s);
  });
  auto o = optionsFor(server->port());
  o.headers = {{"Host", {"agents.example:8443"}}, {"X-Tenant", {"a", "b"}}, {"User-Agent", {"kivet 0.9.14"}}};
  auto c = mustDial(o);
  ASSERT_TRUE(c);
  // 70000 is above 65535, so this frame needs the 64-bit length field, while "one" fits the 7-bit
  // one. The empty write between them must still produce a frame and report 0 bytes written.
  const std::string big(70000, 'q');
  for (const std::string& m : {std::string("one"), std::string(), big}) {
    auto n = c->write(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, m.size());
  }
  ASSERT_TRUE(c->close().ok());
  server.reset();  // the script has read everything
  // Fatal on purpose: the script returns early when a frame is missing, and the loop below indexes
  // three entries.
  ASSERT_EQ(frames.size(), 3u);
  const std::string want[] = {"one", "", big};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_TRUE(frames[i].fin);
    EXPECT_EQ(frames[i].opcode, kBinary);
    EXPECT_EQ(frames[i].payload, want[i]);
  }
  // The configured Host entry wins over the host and port of the URL that was dialed.
  EXPECT_EQ(headerValue(request, "Host"), "agents.example:8443");
  EXPECT_EQ(headerValue(request, "Sec-WebSocket-Protocol"), "kivet-v1");
  EXPECT_EQ(headerValue(request, "User-Agent"), "kivet 0.9.14");
  // Two values under one name go out as two header lines, not joined by a comma.
  EXPECT_NE(request.find("X-Tenant: a\r\n"), std::string::npos);
  EXPECT_NE(request.find("X-Tenant: b\r\n"), std::string::npos);
  EXPECT_EQ(request.find("Sec-WebSocket-Extensions"), std::string::npos);  // no compression
}

// Pings are answered by the reading thread, or, while the writing thread holds the socket
// with a large frame stuck half written, by the writer after that frame: pongs land between
// data frames, never inside one. More is written than the socket buffers hold, so the writer
// has to wait while pongs are due.
TEST(WsConnTest, PongRepliesNeverSplitDataFrames) {
  for (const std::string scheme : kSchemes) {
  SCOPED_TRACE(scheme);
  // 80 messages of 200 KiB make about 15.6 MiB.
  constexpr int kMessages = 80, kPings = 50;
  const size_t size = 200 * 1024;
  int data = 0, pongs = 0, other = 0;
  bool intact = true;
  auto server = std::make_unique<ScriptedServer>([&](tcp::socket& s) {
    acceptUpgrade(s);
    for (int i = 0; i < kPings; i++) sendFrame(s, kPing, "p" + std::to_string(i));
    std::this_thread::sleep_for(100ms);  // the client's writes fill the socket meanwhile
    while (data < kMessages) {
      auto f = readFrame(s);
      if (!f) break;
      if (f->opcode == kBinary) {
        // Each message is filled with a letter derived from its index, so a lost, swapped or
        // interrupted frame breaks the comparison. Past index 30 the value leaves the ASCII range,
        // which is harmless because the sender applies the same cast.
        intact = intact && f->fin && f->payload == std::string(size, static_cast<char>('a' + data));
        data++;
      } else if (f->opcode == kPong) {
        pongs++;
      } else {
        other++;
      }
    }
    waitForClientEnd(s);
  });
  std::unique_ptr<TlsFront> front;
  auto c = mustDial(optionsVia(scheme, server->port(), front));
  ASSERT_TRUE(c);
  // Pings are handled while a read is under way, so something has to keep reading although no data
  // message ever comes. The loop ends when close() makes the read fail.
  std::jthread reader([&] {
    uint8_t buf[256];
    while (c->read(buf, sizeof(buf))) {
    }
  });
  for (int i = 0; i < kMessages; i++) {
    const std::string m(size, static_cast<char>('a' + i));
    ASSERT_TRUE(c->write(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
  }
  ASSERT_TRUE(c->close().ok());
  reader.join();
  server.reset();  // its script ends once the front tells it the client went
  front.reset();
  EXPECT_EQ(data, kMessages);
  EXPECT_TRUE(intact);
  // No exact count can be expected: the script stops reading frames at the 80th data message, and
  // pongs sent after that are not counted.
  EXPECT_GT(pongs, 0);
  EXPECT_EQ(other, 0);
  }
}

TEST(WsConnTest, NoUserAgentUnlessConfigured) {
  std::string request;
  auto server = std::make_unique<ScriptedServer>([&](tcp::socket& s) {
    request = acceptUpgrade(s);
    waitForClientEnd(s);
  });
  // Copied because the server is already gone when the Host header is compared.
  const auto port = server->port();
  auto c = mustDial(optionsFor(port));
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->close().ok());
  server.reset();
  EXPECT_EQ(request.find("User-Agent"), std::string::npos);
  EXPECT_EQ(headerValue(request, "Host"), "127.0.0.1:" + std::to_string(port));
}

TEST(WsConnTest, OversizedMessagesAreRejected) {
  const struct {
    const char* name;
    std::function<void(tcp::socket&)> send;
  } cases[] = {
      {"one frame declaring 2 MiB",
       [](tcp::socket& s) {
         // The header declares 2097152 bytes but no payload follows. The read must fail on the
         // declared length; waiting for the body would block it.
         auto f = frame(kBinary, "", true, 2u << 20);
         writeText(s, std::string(f.begin(), f.end()));
       }},
      {"fragments adding up past the limit",
       [](tcp::socket& s) {
         // Each part is 614400 bytes and passes alone; together they make 1228800, above the limit
         // of 1048576. The sum across fragments has to be checked, and before a read hands out the
         // first bytes of the message.
         const std::string part(600 * 1024, 'z');
         sendFrame(s, kBinary, part, false);
         sendFrame(s, kCont, part, true);
       }},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    ScriptedServer server([&](tcp::socket& s) {
      acceptUpgrade(s);
      tc.send(s);
      waitForClientEnd(s);
    });
    auto c = mustDial(optionsFor(server.port()));
    ASSERT_TRUE(c);
    kv::Error err;
    readOnce(*c, 1024, &err);
    EXPECT_EQ(err.text(), "websocket: message larger than 1048576 bytes");
  }
}

// Over wss the last message and the end of the session often come in one read.
TEST(WsConnTest, PeerDroppingTheConnectionEndsReads) {
  for (const std::string scheme : kSchemes) {
    SCOPED_TRACE(scheme);
    ScriptedServer server([&](tcp::socket& s) {
      acceptUpgrade(s);
      sendFrame(s, kBinary, "last");
      error_code ec;
      // The connection ends without a close frame. The message sent before must still be
      // delivered, and after it the loss is reported as kEOF, as after a proper close.
      s.close(ec);
    });
    std::unique_ptr<TlsFront> front;
    auto c = mustDial(optionsVia(scheme, server.port(), front));
    ASSERT_TRUE(c);
    EXPECT_EQ(readOnce(*c, 10), "last");
    kv::Error err;
    readOnce(*c, 10, &err);
    EXPECT_TRUE(err.is(kv::ErrorKind::kEOF)) << err.text();
  }
}

TEST(WsConnTest, CloseFromAnotherThreadUnblocksReadWithoutCloseFrame) {
  // Starts as false, so the test also fails if the script never gets as far as waiting for the
  // client's end.
  std::atomic<bool> noFrame{false};
  auto server = std::make_unique<ScriptedServer>([&](tcp::socket& s) {
    acceptUpgrade(s);
    noFrame = waitForClientEnd(s);
  });
  auto c = mustDial(optionsFor(server->port()));
  ASSERT_TRUE(c);
  kv::Error err;
  std::jthread reader([&] { readOnce(*c, 10, &err); });
  // Gives the reader time to block inside read, which is the state close() has to break.
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(c->close().ok());
  // The reader writes err, so it must be joined before err is looked at.
  reader.join();
  EXPECT_EQ(err.text(), "use of closed network connection");
  EXPECT_TRUE(c->close().ok());  // again: nothing to do
  auto w = c->write(reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(w.error().text(), "use of closed network connection");
  c.reset();
  server.reset();  // joins the script, which saw the end of the connection
  EXPECT_TRUE(noFrame);
}

TEST(WsConnTest, ReadDeadlineEndsTheConnection) {
  ScriptedServer server([&](tcp::socket& s) {
    acceptUpgrade(s);
    waitForClientEnd(s);
  });
  auto c = mustDial(optionsFor(server.port()));
  ASSERT_TRUE(c);
  c->setReadDeadline(kv::Clock::now() + 100ms);
  kv::Error err;
  readOnce(*c, 10, &err);
  EXPECT_EQ(err.text(), "i/o timeout");
  // The timeout has closed the whole connection, so the second read fails for a different reason
  // than the first.
  readOnce(*c, 10, &err);
  EXPECT_EQ(err.text(), "use of closed network connection");
}

// Message i is sizes[i % n] bytes of one letter, a different one than its neighbours', so a
// read that mixed two messages or cut one short shows.
struct Traffic {
  std::vector<size_t> sizes;
  int rounds;
  // Six sizes times 20 rounds give 120 messages, about 7.3 MB each way.
  size_t count() const { return sizes.size() * rounds; }
  // Message 7, for example, is sizes[1] = 5 bytes of 'h' and message 8 is 32768 bytes of 'i'. Both
  // sides compute the content from the index, so nothing has to be passed between them.
  std::string message(size_t i) const { return std::string(sizes[i % sizes.size()], char('a' + i % 26)); }
};
// Several queues' worth each way, with empty, small and larger-than-a-read messages.
const Traffic kTraffic{{0, 5, 32768, 70000, 1000, 262144}, 20};

TEST(WsConnTest, ManyQueuedMessagesArriveWholeAndInOrder) {
  ScriptedServer server([&](tcp::socket& s) {
    acceptUpgrade(s);
    for (size_t i = 0; i < kTraffic.count(); i++) sendFrame(s, kBinary, kTraffic.message(i));
    waitForClientEnd(s);
  });
  auto c = mustDial(optionsFor(server.port()));
  ASSERT_TRUE(c);
  std::this_thread::sleep_for(200ms);  // a late reader: the queue fills up and reading ahead pauses
  // Smaller than the two largest messages: 70000 bytes need at least two reads and 262144 at least
  // six.
  std::string buf(50000, '\0');
  for (size_t i = 0; i < kTraffic.count(); i++) {
    const std::string want = kTraffic.message(i);
    std::string got;
    // The body has to run once even for an empty message, since that one takes a read of its own;
    // skipping it would shift later messages by one.
    do {
      auto n = c->read(reinterpret_cast<uint8_t*>(buf.data()), buf.size());
      ASSERT_TRUE(n) << "message " << i << ": " << n.error().text();
      got.append(buf, 0, *n);
      // A read of 0 bytes is valid for an empty message alone. In any other it would keep this
      // loop going without progress.
      ASSERT_TRUE(*n > 0 || want.empty()) << "message " << i;
    } while (got.size() < want.size());
    ASSERT_EQ(got, want) << "message " << i;
  }
}

TEST(WsConnTest, ManyQueuedWritesLeaveWholeAndInOrderBeforeClose) {
  std::vector<Frame> frames;
  auto server = std::make_unique<ScriptedServer>([&](tcp::socket& s) {
    acceptUpgrade(s);
    std::this_thread::sleep_for(200ms);  // a late reader: the writer finds the queue full
    while (auto f = readFrame(s)) frames.push_back(*f);
  });
  auto c = mustDial(optionsFor(server->port()));
  ASSERT_TRUE(c);
  for (size_t i = 0; i < kTraffic.count(); i++) {
    const std::string m = kTraffic.message(i);
    auto n = c->write(reinterpret_cast<const uint8_t*>(m.data()), m.size());
    ASSERT_TRUE(n) << "message " << i << ": " << n.error().text();
    EXPECT_EQ(*n, m.size());
  }
  ASSERT_TRUE(c->close().ok());  // right after the last write: what was queued still goes out
  server.reset();
  // The script collects frames until the connection ends, so a lost message gives fewer than 120
  // and an additional frame gives more. The check also guards the indexing below.
  ASSERT_EQ(frames.size(), kTraffic.count());
  for (size_t i = 0; i < frames.size(); i++) {
    ASSERT_TRUE(frames[i].fin && frames[i].opcode == kBinary) << "message " << i;
    ASSERT_EQ(frames[i].payload, kTraffic.message(i)) << "message " << i;
  }
}

TEST(WsConnTest, WriteBlockedByAPeerThatDoesNotRead) {
  const struct {
    const char* name;
    bool deadline;  // otherwise another thread closes the connection
    std::string want;
  } cases[] = {
      {"write deadline", true, "i/o timeout"},
      {"close from another thread", false, "use of closed network connection"},
  };
  for (const std::string scheme : kSchemes)
  for (const auto& tc : cases) {
    SCOPED_TRACE(scheme + ", " + tc.name);
    // Keeps the peer's socket open but unread until the test is done. The script has to be
    // released before server.reset(), which would otherwise wait for it forever.
    std::promise<void> release;
    auto released = release.get_future().share();
    auto server = std::make_unique<ScriptedServer>([&](tcp::socket& s) {
      acceptUpgrade(s);
      released.wait();
    });
    std::unique_ptr<TlsFront> front;
    auto c = mustDial(optionsVia(scheme, server->port(), front));
    ASSERT_TRUE(c);
    if (tc.deadline) c->setWriteDeadline(kv::Clock::now() + 300ms);
    kv::Error err;
    std::jthread writer([&] {
      // 16384 chunks of 64 KiB are 1 GiB, so the loop is expected to end by a failing write and
      // not by its count.
      const std::string chunk(64 * 1024, 'w');
      // Far more than the socket buffers and the queue take.
      for (int i = 0; i < 16384; i++) {
        auto n = c->write(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
        if (!n) {
          err = n.error();
          return;
        }
      }
    });
    if (!tc.deadline) {
      // Lets the writer fill the buffers and block before the connection is closed under it.
      std::this_thread::sleep_for(300ms);
      ASSERT_TRUE(c->close().ok());
    }
    writer.join();
    EXPECT_EQ(err.text(), tc.want);
    // Whichever way the blocked write ended, the connection is closed now. After a deadline too,
    // the next write reports that and not another timeout.
    auto w = c->write(reinterpret_cast<const uint8_t*>("x"), 1);
    EXPECT_EQ(w.error().text(), "use of closed network connection");
    release.set_value();
    c.reset();
    server.reset();  // its script ends once the front tells it the client went
    front.reset();
  }
}

TEST(WsConnTest, FailedSendIsToldByTheNextWrite) {
  ScriptedServer server([&](tcp::socket& s) {
    acceptUpgrade(s);
    error_code ec;
    s.close(ec);
  });
  auto c = mustDial(optionsFor(server.port()));
  ASSERT_TRUE(c);
  const std::string chunk(1024, 'w');
  kv::Error err;
  // Early writes may succeed because the local socket buffer takes them; the failure shows once
  // the peer's reset has come in. With 1 ms per turn the loop waits at least 5 seconds before
  // giving up.
  for (int i = 0; i < 5000 && !err; i++) {
    auto n = c->write(reinterpret_cast<const uint8_t*>(chunk.data()), chunk.size());
    if (!n) err = n.error();
    std::this_thread::sleep_for(1ms);  // lets the peer's reset arrive
  }
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.text().starts_with("websocket: ")) << err.text();
  // The peer ended this connection, so the error must not look like a close() from our own side.
  EXPECT_FALSE(err.is(kv::ErrorKind::kClosed));
  auto again = c->write(reinterpret_cast<const uint8_t*>("x"), 1);
  // The first failure is kept: later writes repeat its text.
  EXPECT_EQ(again.error().text(), err.text());
}

#ifndef _WIN32
// close() from another thread while the writing thread is inside a send of its own, and
// nothing is read ahead (the peer ended its side): the connection must still be dropped.
TEST(WsConnTest, CloseDuringADirectSendDropsTheConnection) {
  // Counts the process's open sockets by their links under /proc/self/fd, which read
  // "socket:[number]". The count covers both ends, as the peer runs in this process. Errors are
  // skipped because a descriptor can vanish between listing and reading its link.
  auto sockets = [] {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      auto t = std::filesystem::read_symlink(e.path(), ec);
      if (!ec && t.string().starts_with("socket:")) n++;
    }
    return n;
  };
  int left = 0;
  // Whether close() meets a send under way is a matter of timing, so the attempt is repeated and
  // the bad rounds are reported together at the end.
  for (int round = 0; round < 40; round++) {
    std::promise<void> release;
    auto released = release.get_future().share();
    auto server = std::make_unique<ScriptedServer>([&](tcp::socket& s) {
      acceptUpgrade(s);
      error_code ec;
      s.shutdown(tcp::socket::shutdown_send, ec);  // the client's reads end; it still writes
      while (readFrame(s)) {
      }
      released.wait();
    });
    // Taken while the server is up but before the dial. If it is 5, the connected pair makes 7,
    // and after close() it must be 6.
    const int before = sockets();
    auto c = mustDial(optionsFor(server->port()));
    ASSERT_TRUE(c);
    kv::Error err;
    readOnce(*c, 10, &err);
    ASSERT_TRUE(err.is(kv::ErrorKind::kEOF)) << err.text();
    // Small messages: each goes out in one send, so close() often meets one under way.
    std::atomic<int> written{0};
    std::jthread writer([&] {
      const std::string m(1024, 'w');
      while (c->write(reinterpret_cast<const uint8_t*>(m.data()), m.size())) written++;
    });
    while (written < 20) std::this_thread::yield();
    ASSERT_TRUE(c->close().ok());
    // The sockets are counted once the writer has left its last send, and before the script is
    // released, since that lets go of the server's end.
    writer.join();
    if (sockets() != before + 1) left++;  // only the server's end may be open now
    release.set_value();
    c.reset();
    server.reset();
  }
  EXPECT_EQ(left, 0) << "rounds where close() returned with the connection still open";
}

// Over wss the peer may end its TLS records anywhere and put key updates (that ask for one
// back) and session tickets between them while both sides send: every message still arrives
// whole and in order, and no read reaches into the next one.
TEST(WsConnTest, WssMessagesSurviveAnyRecordSplitKeyUpdatesAndTickets) {
  // The front's three numbers are the record size, the bytes between key updates and the bytes
  // between session tickets; 0 turns the last two off.
  const struct {
    const char* name;
    TlsFrontOptions front;
  } cases[] = {
      {"every byte its own record", {1, 0, 0}},
      {"odd records, key updates and tickets every few KiB", {1000, 3000, 5000}},
      {"full records, a key update every 64 KiB", {16384, 64 * 1024, 0}},
  };
  std::vector<std::string> messages;
  // These sit on the edges of the frame length encoding: 125 is the last length in 7 bits, 126 the
  // first in 16, 65535 the last there and 65536 the first in 64. The 3 bytes after the largest
  // message show whether its end was found exactly.
  for (size_t n : {0, 1, 125, 126, 4000, 65535, 65536, 70000, 3}) {
    std::string m(n, '\0');
    // The value depends on position and length, so shifted or swapped bytes show: the 3-byte
    // message is 3, 34, 65.
    for (size_t i = 0; i < n; i++) m[i] = static_cast<char>(i * 31 + n);
    messages.push_back(std::move(m));
  }
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::vector<std::string> echoed;
    auto server = std::make_unique<ScriptedServer>([&](tcp::socket& s) {
      acceptUpgrade(s);
      for (const auto& m : messages) sendFrame(s, kBinary, m);
      for (size_t i = 0; i < messages.size(); i++) {
        auto f = readFrame(s);
        if (!f) break;
        echoed.push_back(f->payload);
      }
      waitForClientEnd(s);
    });
    std::unique_ptr<TlsFront> front;
    auto c = mustDial(optionsVia("wss", server->port(), front, tc.front));
    ASSERT_TRUE(c);
    // Writing runs beside the reads below so that both directions are busy when key updates
    // arrive. The script sends its whole list before it reads the first frame.
    std::jthread writer([&] {
      for (const auto& m : messages) {
        if (!c->write(reinterpret_cast<const uint8_t*>(m.data()), m.size())) return;
      }
    });
    for (const auto& m : messages) {
      std::string got;
      do {
        uint8_t buf[8192];
        auto n = c->read(buf, sizeof(buf));
        ASSERT_TRUE(n) << n.error().text();
        // Catches a read that runs into the next message. After eight full reads of the 70000-byte
        // message, 4464 bytes remain and the ninth may return no more than that, although the
        // buffer holds 8192.
        ASSERT_LE(*n, m.size() - got.size());
        got.append(reinterpret_cast<const char*>(buf), *n);
      } while (got.size() < m.size());
      ASSERT_EQ(got, m);
    }
    writer.join();
    ASSERT_TRUE(c->close().ok());
    server.reset();  // its script ends once the front tells it the client went
    front.reset();
    EXPECT_EQ(echoed, messages);
  }
}
#endif

TEST(WsConnTest, AddressesAreTheTcpEnds) {
  ScriptedServer server([&](tcp::socket& s) {
    acceptUpgrade(s);
    waitForClientEnd(s);
  });
  auto c = mustDial(optionsFor(server.port()));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->remoteAddr(), "127.0.0.1:" + std::to_string(server.port()));
  // The local port is picked by the system, so just the address part can be checked.
  EXPECT_TRUE(c->localAddr().starts_with("127.0.0.1:"));
}

TEST(DialWebSocketTest, FailedUpgrades) {
  const struct {
    const char* name;
    std::function<void(tcp::socket&)> answer;
    std::string want;
  } cases[] = {
      {"200 instead of 101",
       [](tcp::socket& s) {
         readRequest(s);
         writeText(s, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
       },
       "websocket: bad handshake"},
      {"503 busy",
       [](tcp::socket& s) {
         readRequest(s);
         writeText(s, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n");
       },
       "websocket: bad handshake"},
      {"101 with a wrong accept key",
       [](tcp::socket& s) {
         readRequest(s);
         // Status, Upgrade and Connection are those of a good answer, but the accept value does
         // not belong to the key in this request.
         writeText(s, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: AAAAAAAAAAAAAAAAAAAAAAAAAAA=\r\n\r\n");
         waitForClientEnd(s);
       },
       "websocket: bad handshake"},
      {"no answer at all",
       [](tcp::socket& s) {
         readRequest(s);
         waitForClientEnd(s);
       },
       "websocket: no answer from ws://127.0.0.1:PORT/ within 300ms"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Set after the script has seen the client's end of the connection go away, so it proves that
    // the failed dial closed its socket.
    std::atomic<bool> ended{false};
    auto server = std::make_unique<ScriptedServer>([&](tcp::socket& s) {
      tc.answer(s);
      waitForClientEnd(s);
      ended = true;
    });
    auto o = optionsFor(server->port());
    // Appears in the expected text of the silent case, so the two have to change together.
    o.handshakeTimeout = 300ms;
    auto c = DialWebSocket(o);
    ASSERT_FALSE(c);
    std::string want = tc.want;
    // The port is known at run time only, so the table carries a placeholder.
    if (auto p = want.find("PORT"); p != std::string::npos) want.replace(p, 4, std::to_string(server->port()));
    EXPECT_EQ(c.error().text(), want);
    server.reset();
    EXPECT_TRUE(ended);  // the failed dial left nothing open
  }
}

// A peer that goes silent in any step holds the dial only until its context ends.
TEST(DialWebSocketTest, EndingTheContextAbortsEveryStep) {
  // Swallows whatever arrives and never answers; it returns when the client drops the connection.
  auto silent = [](tcp::socket& s) {
    char buf[512];
    error_code ec;
    while (!ec) s.read_some(boost::asio::buffer(buf), ec);
  };
  const struct {
    const char* name;
    bool viaProxy;
    std::function<void(tcp::socket&)> answer;
  } steps[] = {
      {"TCP accepted, nothing answered", false, silent},
      {"proxy takes CONNECT, no answer", true, silent},
  };
  for (const auto& step : steps) {
    for (bool cancel : {true, false}) {
      SCOPED_TRACE(std::string(step.name) + (cancel ? ", cancelled" : ", deadline"));
      ScriptedServer server(step.answer);
      // A dial that ignored the context would end only at this bound, with another error.
      auto o = optionsFor(step.viaProxy ? 1 : server.port());
      o.handshakeTimeout = 60s;
      if (step.viaProxy) o.proxy = loopbackURL("http", server.port());
      o.ctx = cancel ? kv::Context::WithCancel(kv::Context::Background())
                     : kv::Context::WithTimeout(kv::Context::Background(), 200ms);
      // Holds its own reference to the context. In the deadline case it just sleeps and leaves, as
      // the context runs out by itself after the same 200 ms.
      std::jthread canceler([ctx = o.ctx, cancel] {
        std::this_thread::sleep_for(200ms);
        if (cancel) ctx->cancel();
      });
      auto c = DialWebSocket(o);
      ASSERT_FALSE(c);
      // The error kind tells a caller who gave up from a deadline that passed, although both share
      // the same text prefix.
      EXPECT_TRUE(c.error().is(cancel ? kv::ErrorKind::kCanceled : kv::ErrorKind::kDeadline)) << c.error().text();
      EXPECT_TRUE(c.error().text().starts_with("websocket: dial: context ")) << c.error().text();
    }
  }
}

// The peer may be gone before the connection is set up; that is a failed dial or a failing
// first read, never an exception.
TEST(DialWebSocketTest, ResetRightAfterTheUpgradeFailsCleanly) {
  for (int i = 0; i < 20; ++i) {
    ScriptedServer server([](tcp::socket& s) {
      acceptUpgrade(s);
      // Linger with a zero timeout makes close() send a reset and drop unsent data. The upgrade
      // answer may be lost with it, so a failed dial is as valid here as a successful one.
      s.set_option(boost::asio::socket_base::linger(true, 0));
      s.close();
    });
    auto c = DialWebSocket(optionsFor(server.port()));
    if (!c) continue;
    kv::Error err;
    EXPECT_EQ(readOnce(**c, 16, &err), "<error>");
    EXPECT_TRUE(err);
  }
}

TEST(DialWebSocketTest, RefusedBeforeConnecting) {
  kv::URL proxy;
  // Port 1 is used for proxy and server alike. If a case got as far as connecting, its error would
  // be about the dial and not the expected text.
  proxy.host = "127.0.0.1:1";
  const struct {
    const char* name;
    std::string proxyScheme;
    std::string header;
    std::string want;
  } cases[] = {
      {"socks5 scheme", "socks5", "", "unsupported socks proxy type: socks5:// (only socks5h:// or socks:// is supported)"},
      {"socks4 scheme", "socks4", "", "unsupported socks proxy type: socks4:// (only socks5h:// or socks:// is supported)"},
      {"unknown scheme", "ftp", "", "proxy: unknown scheme: ftp"},
      {"reserved header", "", "Sec-WebSocket-Protocol", "websocket: duplicate header not allowed: Sec-WebSocket-Protocol"},
      {"missing interface", "", "", "unable to find kv-none0: no such network interface"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto o = optionsFor(1);
    if (!tc.proxyScheme.empty()) {
      o.proxy = proxy;
      o.proxy->scheme = tc.proxyScheme;
    }
    if (!tc.header.empty()) o.headers[tc.header] = {"x"};
    // This case has no column of its own and is recognised by its name, so renaming it in the
    // table would disable it.
    if (std::string(tc.name) == "missing interface") o.bindInterface = "kv-none0";
    auto c = DialWebSocket(o);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), tc.want);
  }
}

TEST(DialWebSocketTest, ConnectionRefusedNamesTheAddress) {
  uint16_t port;
  {
    // Started just to obtain a port number, then destroyed at the end of the block so that nothing
    // listens there when the dial comes.
    ScriptedServer closed([](tcp::socket&) {});
    port = closed.port();
  }
  auto c = DialWebSocket(optionsFor(port));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(DialWebSocketTest, BoundInterfaceIsUsedAndLogged) {
  ScriptedServer server([&](tcp::socket& s) {
    acceptUpgrade(s);
    waitForClientEnd(s);
  });
  LogCapture log;
  auto o = optionsFor(server.port());
  o.bindInterface = "lo";
  o.logger = log.logger();
  auto c = mustDial(o);
  ASSERT_TRUE(c);
  EXPECT_TRUE(log.contains("Connecting using lo (127.0.0.1)")) << log.all();
  EXPECT_TRUE(c->localAddr().starts_with("127.0.0.1:"));
}

TEST(LocalAddrTest, PicksFirstUsableAddress) {
  const struct {
    const char* name;
    std::vector<std::string> addrs;
    std::string want;
    // Empty means that an address is expected; otherwise it is the full error text.
    std::string wantErr;
  } cases[] = {
      {"first usable", {"0.0.0.0", "::", "10.1.2.3", "10.1.2.4"}, "10.1.2.3", ""},
      {"ipv6", {"::", "fd00::5"}, "fd00::5", ""},
      {"only unspecified", {"0.0.0.0", "::"}, "", "no address found for eth9"},
      {"none at all", {}, "", "no address found for eth9"},
      {"unparsable", {"0.0.0.0", "10.1.2"}, "", "invalid IP address: 10.1.2"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Works on a list of address texts, so no such interface has to exist; the name serves the
    // error message. Unspecified addresses are passed over and the first other one wins, but a
    // text that does not parse fails the whole choice.
    auto got = pickInterfaceAddress("eth9", tc.addrs);
    if (tc.wantErr.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, tc.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), tc.wantErr);
    }
  }
}

}  // namespace
}  // namespace kivet
