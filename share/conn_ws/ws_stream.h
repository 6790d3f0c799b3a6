// Internal to the WebSocket message stream (ws_stream.cpp, ws_read.cpp, ws_write.cpp): the
// connection's state and the two threads' parts. read() and what it calls run on the reading
// thread; write() and what it calls on the writing thread; control replies (pong, the close
// reply) go out on whichever of the two holds the sending side when one is due.
//
// Locks: the sending side is a flag under mu_ (sendBusy_), taken for one whole frame; while
// holding it a thread may take the wire's TLS session lock, and under that mu_ (state,
// deadlines, due replies), which is never held while blocking and never around another lock.
#pragma once

#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/base/format.h"
#include "share/conn_ws/wire.h"
#include "share/conn_ws/ws_conn.h"

namespace kivet {

namespace ws {
constexpr size_t kMaxHead = 14;
// Header bytes and whatever came along with them; payloads go straight to the caller's buffer.
constexpr size_t kStash = 4096;
// Buffers above this are released after their message, so one large message does not pin memory.
constexpr size_t kKeepBuffer = 256 * 1024 + kMaxHead;
// What happened to the connection; the state follows from it in WsConn::Impl::on.
enum class Event { kReadEnded, kPeerClosed, kSendFailed, kClose };
enum Opcode : uint8_t { kContinuation = 0, kText = 1, kBinary = 2, kClose = 8, kPing = 9, kPong = 10 };
}  // namespace ws

struct WsConn::Impl {
  using Deadline = ws::Deadline;
  using Event = ws::Event;
  // The connection's states; changed only in on().
  enum class State {
    kOpen,        // both ways
    kReadEnded,   // the peer's side ended (EOF, reset, a bad frame): reads tell why, writes go on
    kPeerClosed,  // the peer's close frame came: reads tell its code, writes fail, the reply goes out
    kFailed,      // a send failed: nothing more is sent; reads and writes tell
    kClosed,      // close() or a deadline: everything ends with "use of closed network connection"
  };

  std::mutex mu_;
  // Each call holds a copy while it uses the wire; close() drops this one, so the last call to
  // leave closes the socket, after discarding what is unread.
  std::shared_ptr<ws::Wire> wire_;
  std::string local, remote;
  State state_ = State::kOpen;
  kv::Error readErr_, sendErr_;
  Deadline readDeadline_ = ws::kNoDeadline, writeDeadline_ = ws::kNoDeadline;
  struct Control {
    uint8_t opcode;
    std::string payload;
  };
  std::deque<Control> replies_;  // due pongs and the close reply
  bool closeSent_ = false;       // nothing follows our close frame

  bool sendBusy_ = false;  // the sending side is taken (see SendSide)
  std::condition_variable sendFree_;
  // Owned by the holder of the sending side.
  std::unique_ptr<uint8_t[]> tx_;
  size_t txCap_ = 0;
  std::array<uint8_t, 256> maskPool_{};
  size_t maskUsed_ = sizeof(maskPool_);

  // The reading thread's.
  std::vector<uint8_t> stash_ = std::vector<uint8_t>(ws::kStash);  // more when the upgrade left more
  size_t stashBeg_ = 0, stashEnd_ = 0;
  uint64_t payloadLeft_ = 0;   // of the current unfragmented message
  std::vector<uint8_t> frag_;  // a fragmented message, gathered
  size_t fragPos_ = 0;

  // mu_ held: the one place the state changes.
  void on(Event e, const kv::Error& err = {});
  // mu_ held: what a read (or a write) must fail with in this state, if anything.
  kv::Error status(bool reading) const;
  // A failed wire call or a bad frame, with the state moved on: a deadline closes the
  // connection; an error of our own is told as "websocket: ...".
  kv::Error fail(Event e, kv::Error err);
  kv::Error close();

  // What a call works with: its own hold on the wire and the deadline when it began.
  struct Use {
    std::shared_ptr<ws::Wire> wire;
    Deadline d;
  };
  // The call's Use, and what it must fail with instead, if anything.
  kv::Error use(bool reading, Use& u);

  // The sending side, held for one whole frame and the replies due after it.
  struct SendSide {
    Impl& im;
    bool held = false;
    ~SendSide() { release(); }
    // Waits until d (a past d: not at all); "i/o timeout" at the deadline, closed once closed.
    kv::Error take(Deadline d) {
      std::unique_lock lk(im.mu_);
      auto free = [&] { return !im.sendBusy_ || im.state_ == State::kClosed; };
      if (d == ws::kNoDeadline) {
        im.sendFree_.wait(lk, free);
      } else if (!im.sendFree_.wait_until(lk, d, free)) {
        return kv::Error("i/o timeout", kv::ErrorKind::kDeadline);
      }
      if (im.state_ == State::kClosed) return kv::Error::Closed();
      held = im.sendBusy_ = true;
      return {};
    }
    void release() {
      if (!held) return;
      held = false;
      {
        std::lock_guard lk(im.mu_);
        im.sendBusy_ = false;
      }
      im.sendFree_.notify_one();
    }
  };

  // Reading thread (ws_read.cpp).
  size_t stashed() const { return stashEnd_ - stashBeg_; }
  // At least n bytes in the stash.
  kv::Error fillStash(const Use& u, size_t n);
  // Up to n payload bytes to p: from the stash, else from the wire straight into p, which may
  // take room (>= n) bytes so the next header comes along; what lies beyond n goes to the stash.
  kv::Result<size_t> payload(const Use& u, uint8_t* p, size_t n, size_t room);

  struct Header {
    bool fin = false;
    uint8_t opcode = 0;
    uint64_t size = 0;
  };
  // The header of the next data frame; control frames before it are answered.
  kv::Error nextDataHeader(const Use& u, Header& h);
  // A fragmented message, gathered whole (peers seldom fragment), so its size is checked
  // before any of it is handed out.
  kv::Error assemble(const Use& u, Header h);
  // A control frame from the peer.
  kv::Error control(uint8_t op, std::string payload);
  kv::Result<size_t> read(uint8_t* buf, size_t len);

  // Writing thread (ws_write.cpp).
  const uint8_t* nextMask();
  // Sending side held: one whole frame out, or the state moved to kFailed.
  kv::Error sendFrame(const Use& u, uint8_t opcode, const uint8_t* p, size_t n);
  // Sending side held: the replies that are due.
  void sendReplies(const Use& u);
  // Sends due replies if the sending side is free; its holder sends them otherwise.
  void flushReplies();
  kv::Result<size_t> write(const uint8_t* buf, size_t len);
};

}  // namespace kivet
