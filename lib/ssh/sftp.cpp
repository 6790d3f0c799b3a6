/*
 * Reads files over SFTP on one SSH channel. NewSftpClient opens the channel, starts the subsystem
 * and agrees on the version; the Client then opens files, and each File reads through the Session
 * they share. A request gets a fresh id, is sent with its length in front, and is matched to its
 * reply by that id. Session's mutex is held for a whole operation, so replies to different
 * operations never mix. readAll alone keeps many requests outstanding, and puts their data back in
 * order.
 */
#include "lib/ssh/sftp.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "lib/base/try.h"
#include "lib/ssh/limits.h"
#include "lib/ssh/sftp_messages.h"
#include "lib/ssh/stream_reader.h"

namespace kv::ssh {
namespace {

using namespace sftp;

// Reads asked for together once this many of those in flight are answered.
constexpr size_t kRefillBatch = 16;

// The session over one channel; one operation at a time (mu_).
class Session {
 public:
  // The reader has room for the largest message allowed plus its length field, since receive needs
  // a whole message in the buffer at once.
  explicit Session(std::shared_ptr<Channel> ch) : ch_(std::move(ch)), in_(*ch_, limits::kMaxSftpMessage + 4) {}

  // Must run before any other operation. It takes no lock, as NewSftpClient calls it before the
  // session is shared, and it cannot use replyTo because the version exchange carries no request
  // id.
  Error init() {
    std::vector<uint8_t> m;
    wire::Writer(m).u8(kInit).u32(3);
    KV_TRY(send(m));
    KV_ASSIGN_OR_RETURN(auto msg, receive());
    KV_ASSIGN_OR_RETURN(uint32_t version, decodeVersion(msg));
    if (version < 3) return Error("sftp: server speaks version " + std::to_string(version));
    return {};
  }

  Result<std::string> open(const std::string& path) {
    std::lock_guard lk(mu_);
    std::vector<uint8_t> m;
    const uint32_t id = nextId_++;
    wire::Writer(m).u8(kOpen).u32(id).string(path).u32(kOpenRead).u32(0);
    KV_TRY(send(m));
    KV_ASSIGN_OR_RETURN(auto r, replyTo(id));
    // Success has to bring a handle, so a status of any kind counts as failure here.
    if (r.type == kStatus) return statusError(r.status, r.message);
    if (r.type != kHandle) return Error("sftp: unexpected reply to open");
    return std::string(wire::asText(r.bytes));
  }

  Error close(const std::string& handle) {
    std::lock_guard lk(mu_);
    std::vector<uint8_t> m;
    const uint32_t id = nextId_++;
    wire::Writer(m).u8(kClose).u32(id).string(handle);
    KV_TRY(send(m));
    KV_ASSIGN_OR_RETURN(auto r, replyTo(id));
    if (r.type != kStatus) return Error("sftp: unexpected reply to close");
    if (r.status != kOk) return statusError(r.status, r.message);
    return {};
  }

  // Keeps up to kSftpMaxInFlight reads outstanding; replies may come in any order, data goes
  // to the sink in file order. A short read asks again for the rest.
  Result<uint64_t> readAll(const std::string& handle, uint64_t& offset,
                           const std::function<Error(const uint8_t*, size_t)>& sink) {
    std::lock_guard lk(mu_);
    struct Want {
      uint64_t off;
      uint32_t len;
    };
    std::map<uint32_t, Want> inflight;
    std::map<uint64_t, std::vector<uint8_t>> early;  // arrived ahead of the delivery point
    // Remainders of short reads, asked for ahead of new ranges because delivery may be waiting for
    // them.
    std::vector<Want> again;
    const uint64_t start = offset;
    uint64_t next = offset, eofAt = UINT64_MAX;
    // Holds the first failure while the outstanding replies are drained. Returning at once would
    // leave them in the channel, and the next operation would take them for replies to unknown
    // requests.
    Error failed;
    std::vector<uint8_t> batch;
    while (true) {
      // Refill in batches, all in one channel write: one packet and one send for many requests
      // instead of one per reply.
      batch.clear();
      // Refills when nothing is outstanding, when a remainder waits, or when a full batch fits
      // under the cap. With a cap of 64, that last case begins at 48 outstanding reads.
      const bool due =
          inflight.empty() || !again.empty() || inflight.size() + kRefillBatch <= limits::kSftpMaxInFlight;
      while (due && !failed && inflight.size() < limits::kSftpMaxInFlight) {
        Want w;
        if (!again.empty()) {
          w = again.back();
          again.pop_back();
        } else if (next < eofAt) {
          w = {next, limits::kSftpReadSize};
          next += w.len;
        } else {
          break;
        }
        // Only a remainder can be dropped here: the end of the file may have been found at or
        // before it since it was queued.
        if (w.off >= eofAt) continue;
        const uint32_t id = nextId_++;
        appendMessage(batch, [&](wire::Writer& wr) { wr.u8(kRead).u32(id).string(handle).u64(w.off).u32(w.len); });
        inflight[id] = w;
      }
      if (!batch.empty()) {
        if ((failed = writeOut(batch))) return failed;  // the channel is gone; nothing to drain
      }
      // Nothing is outstanding even after the refill, so the file is finished or the failed
      // transfer is fully drained.
      if (inflight.empty()) break;
      KV_ASSIGN_OR_RETURN(auto msg, receive());
      KV_ASSIGN_OR_RETURN(auto r, Reply::decode(msg));
      auto it = inflight.find(r.id);
      if (it == inflight.end()) return Error("sftp: reply to unknown request " + std::to_string(r.id));
      const Want w = it->second;
      inflight.erase(it);
      if (failed) continue;  // draining the replies of an abandoned transfer
      if (r.type == kStatus) {
        if (r.status == kEof) {
          // Several reads may hit the end, in any order, so the lowest offset counts. With
          // 32768-byte reads of a 50000-byte file, the read at 65536 may report the end before the
          // one at 50000 does.
          eofAt = std::min(eofAt, w.off);
        } else {
          failed = statusError(r.status, r.message);
        }
        continue;
      }
      if (r.type != kData || r.bytes.size() > w.len) {
        failed = Error("sftp: bad reply to read");
        continue;
      }
      // Empty data counts as the end of the file; treated as a short read, it would ask for the
      // same range again without end.
      if (r.bytes.empty()) {
        eofAt = std::min(eofAt, w.off);
        continue;
      }
      // With 32768-byte reads, a 50000-byte file returns 17232 bytes at offset 32768, so the
      // remaining 15536 are asked for at 50000. That request then finds the end.
      if (r.bytes.size() < w.len) again.push_back({w.off + r.bytes.size(), static_cast<uint32_t>(w.len - r.bytes.size())});
      // offset is the delivery point and also the caller's own position, so a later read goes on
      // from where this one stops.
      if (w.off == offset) {
        if ((failed = sink(r.bytes.data(), r.bytes.size()))) continue;
        offset += r.bytes.size();
        // Each piece delivered may make the next one due. If data for 32768 and 65536 is waiting
        // when the full read at 0 arrives, all three go out now; a short piece stops the chain
        // until its remainder comes.
        for (auto e = early.find(offset); e != early.end() && !failed; e = early.find(offset)) {
          failed = sink(e->second.data(), e->second.size());
          offset += e->second.size();
          early.erase(e);
        }
      } else {
        // Copied because the received bytes are valid only until the next receive.
        early.emplace(w.off, std::vector<uint8_t>(r.bytes.begin(), r.bytes.end()));
      }
    }
    if (failed) return failed;
    // All requests are answered, yet data lies beyond the delivery point: the server reported the
    // end at one offset and still sent data for a later one.
    if (!early.empty()) return Error("sftp: file data has a gap");
    return offset - start;
  }

  // Makes a single request, so it may return less than len. Zero means the end of the file, or
  // that len was zero, in which case nothing is sent.
  Result<size_t> readOnce(const std::string& handle, uint64_t& offset, uint8_t* buf, size_t len) {
    std::lock_guard lk(mu_);
    // Limited before the cast, so a large len cannot be cut to a wrong 32-bit value.
    const uint32_t want = static_cast<uint32_t>(std::min<size_t>(len, limits::kSftpReadSize));
    if (want == 0) return size_t{0};
    std::vector<uint8_t> m;
    const uint32_t id = nextId_++;
    wire::Writer(m).u8(kRead).u32(id).string(handle).u64(offset).u32(want);
    KV_TRY(send(m));
    KV_ASSIGN_OR_RETURN(auto r, replyTo(id));
    if (r.type == kStatus) {
      if (r.status == kEof) return size_t{0};
      return statusError(r.status, r.message);
    }
    if (r.type != kData || r.bytes.size() > want) return Error("sftp: bad reply to read");
    std::copy(r.bytes.begin(), r.bytes.end(), buf);
    offset += r.bytes.size();
    return r.bytes.size();
  }

  // Does not take mu_, so it need not wait for a transfer that is holding it.
  Error closeChannel() { return ch_->close(); }

 private:
  Error send(const std::vector<uint8_t>& body) {
    out_.clear();
    appendMessage(out_, [&](wire::Writer& w) { w.raw(body); });
    return writeOut(out_);
  }

  // Appends one message with its length in front.
  template <typename F>
  static void appendMessage(std::vector<uint8_t>& out, F&& body) {
    // out may already hold earlier messages, so the length is counted from at. It is filled in
    // last, through a fresh out.data(), since appending may have moved the bytes. The init message
    // has a body of 1 + 4 bytes, so it takes 9 with a length field of 5.
    const size_t at = out.size();
    out.resize(at + 4);
    wire::Writer w(out);
    body(w);
    wire::putU32(out.data() + at, static_cast<uint32_t>(out.size() - at - 4));
  }

  Error writeOut(const std::vector<uint8_t>& out) {
    auto w = ch_->write(out.data(), out.size());
    return w ? Error() : w.error().wrap("sftp");
  }

  // The next message; the view is valid until the next receive.
  Result<wire::View> receive() {
    // The previous message is released only now, because the view returned for it pointed into the
    // buffer.
    if (pendingConsume_) {
      in_.consume(pendingConsume_);
      pendingConsume_ = 0;
    }
    if (auto err = in_.fill(4)) return err.wrap("sftp");
    const uint32_t len = wire::getU32(in_.data());
    // A message needs at least its type byte, so zero is invalid. The upper limit keeps the next
    // fill within the buffer's size.
    if (len == 0 || len > limits::kMaxSftpMessage) return Error("sftp: invalid message length " + std::to_string(len));
    if (auto err = in_.fill(4 + size_t{len})) return err.wrap("sftp");
    pendingConsume_ = 4 + size_t{len};
    return wire::View(in_.data() + 4, len);
  }

  // For operations with a single request outstanding, where any other id is an error. readAll
  // matches ids against its own map instead.
  Result<Reply> replyTo(uint32_t id) {
    KV_ASSIGN_OR_RETURN(auto msg, receive());
    KV_ASSIGN_OR_RETURN(auto r, Reply::decode(msg));
    if (r.id != id) return Error("sftp: reply to unknown request " + std::to_string(r.id));
    return r;
  }

  std::shared_ptr<Channel> ch_;
  std::mutex mu_;  // serialises operations; guards nextId_, in_, out_, pendingConsume_
  StreamReader in_;
  std::vector<uint8_t> out_;
  size_t pendingConsume_ = 0;
  uint32_t nextId_ = 1;
};

// Shares ownership of the Session, so it may outlive the Client, although closing the Client ends
// the channel beneath it.
class File final : public SftpFile {
 public:
  File(std::shared_ptr<Session> s, std::string handle) : s_(std::move(s)), handle_(std::move(handle)) {}
  ~File() override { (void)close(); }
  Result<uint64_t> readAll(const std::function<Error(const uint8_t*, size_t)>& sink) override {
    if (closed_) return Error("sftp: file already closed");
    return s_->readAll(handle_, offset_, sink);
  }
  Result<size_t> read(uint8_t* buf, size_t len) override {
    if (closed_) return Error("sftp: file already closed");
    return s_->readOnce(handle_, offset_, buf, len);
  }
  Error close() override {
    if (closed_) return {};
    // Set before the request, so a close that fails is not repeated with the same handle.
    closed_ = true;
    return s_->close(handle_);
  }

 private:
  std::shared_ptr<Session> s_;
  const std::string handle_;
  uint64_t offset_ = 0;
  bool closed_ = false;
};

class Client final : public SftpClient {
 public:
  explicit Client(std::shared_ptr<Session> s) : s_(std::move(s)) {}
  ~Client() override { (void)close(); }
  Result<std::unique_ptr<SftpFile>> openRead(const std::string& path) override {
    KV_ASSIGN_OR_RETURN(auto handle, s_->open(path));
    return std::unique_ptr<SftpFile>(std::make_unique<File>(s_, std::move(handle)));
  }
  Error close() override { return s_->closeChannel(); }

 private:
  std::shared_ptr<Session> s_;
};

}  // namespace

Result<std::unique_ptr<SftpClient>> NewSftpClient(Connection& conn) {
  KV_ASSIGN_OR_RETURN(auto ch, conn.openChannel("session", {}));
  std::vector<uint8_t> name;
  // The request's data is the subsystem name as an SSH string, a four-byte length and then the
  // text.
  wire::Writer(name).string(std::string_view("sftp"));
  KV_ASSIGN_OR_RETURN(bool ok, ch->sendRequest("subsystem", true, name));
  if (!ok) {
    (void)ch->close();
    return Error("sftp: the server refused the sftp subsystem");
  }
  // The Session starts only after the server has accepted the subsystem, as SFTP messages mean
  // nothing on the channel before that.
  auto s = std::make_shared<Session>(ch);
  if (auto err = s->init()) {
    (void)ch->close();
    return err;
  }
  return std::unique_ptr<SftpClient>(std::make_unique<Client>(s));
}

}  // namespace kv::ssh
