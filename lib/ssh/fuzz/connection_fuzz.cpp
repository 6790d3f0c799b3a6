// Fuzzes the connection layer: the input is a series of messages (2-byte length, then the
// payload) framed in the clear and fed to a connection whose reader routes them; a helper
// accepts every channel the "server" opens and drains its data, and answers requests.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "lib/ssh/connection.h"
#include "lib/ssh/packet.h"
#include "lib/ssh/transport.h"

using namespace kv::ssh;

namespace {

// Reads the scripted bytes, swallows writes.
class ScriptStream final : public kv::Stream {
 public:
  explicit ScriptStream(std::vector<uint8_t> in) : in_(std::move(in)) {}
  kv::Result<size_t> read(uint8_t* buf, size_t len) override {
    if (pos_ >= in_.size()) return kv::Error::Eof();
    size_t n = std::min(len, in_.size() - pos_);
    std::copy(in_.begin() + static_cast<long>(pos_), in_.begin() + static_cast<long>(pos_ + n), buf);
    pos_ += n;
    return n;
  }
  kv::Result<size_t> write(const uint8_t*, size_t len) override { return len; }
  kv::Error close() override { return {}; }

 private:
  std::vector<uint8_t> in_;
  size_t pos_ = 0;
};

// Frames payloads as clear-text packets.
class Framer final : public kv::Stream {
 public:
  kv::Result<size_t> read(uint8_t*, size_t) override { return kv::Error::Eof(); }
  kv::Result<size_t> write(const uint8_t* buf, size_t len) override {
    out.insert(out.end(), buf, buf + len);
    return len;
  }
  kv::Error close() override { return {}; }
  std::vector<uint8_t> out;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto framer = std::make_shared<Framer>();
  PacketConn writer(framer);
  size_t pos = 0;
  while (pos + 2 <= size) {
    size_t len = size_t{data[pos]} << 8 | data[pos + 1];
    pos += 2;
    len = std::min(len, size - pos);
    if (len == 0) continue;
    (void)writer.writePacket({data + pos, len});
    pos += len;
  }
  ClientConfig cfg;
  auto transport = std::make_unique<Transport>(std::make_shared<ScriptStream>(framer->out), cfg, "", "");
  auto core = std::make_shared<ConnCore>(std::move(transport));
  std::thread helper([&] {
    std::vector<std::shared_ptr<Channel>> open;
    while (auto nc = core->newChannels().recv()) {
      auto ch = (*nc)->accept();
      if (ch.ok()) open.push_back(*ch);
    }
    uint8_t buf[4096];
    for (auto& ch : open) {
      (void)ch->readExtended(buf, sizeof buf);
      while (ch->read(buf, sizeof buf).ok()) {
      }
    }
    while (auto g = core->globalRequests().tryRecv()) (void)(*g)->reply(true, {});
  });
  core->run();
  helper.join();
  return 0;
}
