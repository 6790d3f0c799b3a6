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

  std::unique_ptr<ws::Wire> wire;
  std::string local, remote;

  std::mutex mu_;
  std::condition_variable idle_;
  State state_ = State::kOpen;
  kv::Error readErr_, sendErr_;
  int active_ = 0;  // calls using the wire; close() frees it once none is left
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

  // The sending side, held for one whole frame and the replies due after it.
  struct SendSide {
    Impl& im;
    bool held = false;
    explicit SendSide(Impl& i) : im(i) {}
    ~SendSide() { release(); }
    // Waits until d; false at the deadline or once closed.
    bool take(Deadline d) {
      std::unique_lock lk(im.mu_);
      auto free = [&] { return !im.sendBusy_ || im.state_ == State::kClosed; };
      if (d == ws::kNoDeadline) {
        im.sendFree_.wait(lk, free);
      } else if (!im.sendFree_.wait_until(lk, d, free)) {
        return false;
      }
      if (im.state_ == State::kClosed) return false;
      return held = im.sendBusy_ = true;
    }
    bool tryTake() {
      std::lock_guard lk(im.mu_);
      if (im.sendBusy_) return false;
      return held = im.sendBusy_ = true;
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

  // A call that uses the wire; close() waits for these to leave.
  struct Active {
    Impl& im;
    bool in = false;
    explicit Active(Impl& i) : im(i) {
      std::lock_guard lk(im.mu_);
      if (im.state_ == State::kClosed) return;
      im.active_++;
      in = true;
    }
    ~Active() { leave(); }
    void leave() {
      if (!in) return;
      in = false;
      std::lock_guard lk(im.mu_);
      if (--im.active_ == 0) im.idle_.notify_all();
    }
  };

  kv::Error close();

  kv::Error timedOut(Active& a);

  // The error of a call that found the connection unusable: closed, or a send failed.
  kv::Error endedError();

  // Reading thread (ws_read.cpp).
  size_t stashed() const { return stashEnd_ - stashBeg_; }

  // Why a wire read failed, with the state moved on; a deadline closes the connection.
  kv::Error readFailed(Active& a, const kv::Error& err);

  kv::Error endRead(const kv::Error& err);

  // At least n bytes in the stash.
  kv::Error fillStash(Active& a, size_t n, Deadline d);

  struct Header {
    bool fin = false;
    uint8_t opcode = 0;
    uint64_t size = 0;
  };

  // The header of the next data frame; control frames before it are answered.
  kv::Error nextDataHeader(Active& a, Deadline d, Header& h);

  kv::Error tooLarge() { return endRead(kv::Errorf("websocket: message larger than %d bytes", kWsMaxMessageSize)); }

  // Exactly n payload bytes to p.
  kv::Error readExact(Active& a, uint8_t* p, size_t n, Deadline d);

  // A fragmented message, gathered whole (peers seldom fragment), so its size is checked
  // before any of it is handed out.
  kv::Error assemble(Active& a, Header h, Deadline d);

  kv::Result<size_t> read(uint8_t* buf, size_t len);

  // A control frame from the peer.
  kv::Error control(uint8_t op, std::string payload);

  // Writing thread (ws_write.cpp).
  const uint8_t* nextMask();

  // Sending side held: one whole frame out, or the state moved to kFailed.
  kv::Error sendFrame(Active& a, uint8_t opcode, const uint8_t* p, size_t n, Deadline d);

  kv::Error sendFailed(Active& a, const kv::Error& err);

  // Sending side held: the replies that are due.
  void sendReplies(Active& a);

  // Sends due replies if the sending side is free; its holder sends them otherwise.
  void flushReplies();

  kv::Result<size_t> write(const uint8_t* buf, size_t len);
};

}  // namespace kivet
