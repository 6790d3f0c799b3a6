// The connection layer's receive path alone: channel data in the clear from an in-memory
// server that honours the window, read by the application in 256 KiB reads. Without sockets
// and ciphers this shows the cost of framing, routing, copying and wake-ups per byte; CPU
// time counts both the reader task and the application thread.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "lib/ssh/connection.h"
#include "lib/ssh/memory_stream.h"
#include "lib/ssh/messages.h"
#include "lib/ssh/packet.h"

namespace {

using namespace kv::ssh;

// Serves one channel open, then once it is confirmed 32 KiB data packets forever in reads of
// up to readSize bytes, never more than the window the client granted.
class Server final : public kv::Stream {
 public:
  explicit Server(size_t readSize) : readSize_(readSize) {
    auto framed = std::make_shared<MemoryStream>();
    PacketConn w(framed);
    std::vector<uint8_t> open;
    wire::Writer(open).u8(kMsgChannelOpen).string("session").u32(7).u32(1u << 30).u32(32768);
    (void)w.writePacket(open);
    auto o = framed->take();
    head_.assign(o.begin(), o.end());
    std::vector<uint8_t> data;
    wire::Writer(data).u8(kMsgChannelData).u32(0).string(std::string(32768, 'x'));
    (void)w.writePacket(data);
    auto d = framed->take();
    packet_.assign(d.begin(), d.end());
  }

  kv::Result<size_t> read(uint8_t* buf, size_t len) override {
    if (!head_.empty()) {
      size_t n = std::min(len, head_.size());
      std::memcpy(buf, head_.data(), n);
      head_.erase(head_.begin(), head_.begin() + static_cast<long>(n));
      return n;
    }
    len = std::min(len, readSize_);
    size_t done = 0;
    std::unique_lock lk(mu_);
    while (done < len) {
      if (pos_ == 0) {
        // A whole packet only when the window has room for its data.
        if (done > 0 && window_ < 32768) break;
        cv_.wait(lk, [&] { return window_ >= 32768 || closed_; });
        if (closed_) return kv::Error::Eof();
        window_ -= 32768;
      }
      size_t n = std::min(len - done, packet_.size() - pos_);
      std::memcpy(buf + done, packet_.data() + pos_, n);
      done += n;
      pos_ = (pos_ + n) % packet_.size();
    }
    return done;
  }

  // Takes the window out of the client's confirmation and adjusts (clear framing).
  kv::Result<size_t> write(const uint8_t* buf, size_t len) override {
    std::lock_guard lk(mu_);
    if (len >= 18 && buf[5] == kMsgChannelOpenConfirmation) window_ += wire::getU32(buf + 14);
    if (len >= 14 && buf[5] == kMsgChannelWindowAdjust) window_ += wire::getU32(buf + 10);
    cv_.notify_all();
    return len;
  }
  kv::Error close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
    return {};
  }

 private:
  const size_t readSize_;
  std::vector<uint8_t> head_, packet_;
  size_t pos_ = 0;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t window_ = 0;
  bool closed_ = false;
};

double threadCpu() { return static_cast<double>(std::clock()) / CLOCKS_PER_SEC; }

void Receive(benchmark::State& state) {
  auto server = std::make_shared<Server>(static_cast<size_t>(state.range(0)));
  ClientConfig cfg;
  cfg.rekeyBytes = ~uint64_t{0};  // this server runs no key exchange
  cfg.rekeyInterval = std::chrono::hours(24 * 365);
  auto core = std::make_shared<ConnCore>(std::make_unique<Transport>(server, cfg, "", ""));
  std::thread reader([&] { core->run(); });
  auto nc = core->newChannels().recv();
  if (!nc) {
    state.SkipWithError(core->wait().text().c_str());
    reader.join();
    return;
  }
  auto accepted = (*nc)->accept();
  if (!accepted) {
    state.SkipWithError(accepted.error().text().c_str());
    (void)core->close();
    reader.join();
    return;
  }
  auto ch = *accepted;
  std::vector<uint8_t> buf(256 * 1024);
  const size_t chunk = 8 << 20;
  const double cpu0 = threadCpu();
  for (auto _ : state) {
    size_t got = 0;
    while (got < chunk) {
      auto n = ch->read(buf.data(), buf.size());
      if (!n) {
        state.SkipWithError("read");
        break;
      }
      got += *n;
    }
  }
  const double cpu = threadCpu() - cpu0;  // process CPU: reader, application and server
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * chunk));
  state.counters["cpu_s_per_GiB"] =
      cpu / (static_cast<double>(state.iterations() * chunk) / static_cast<double>(1ull << 30));
  (void)server->close();
  (void)core->close();
  reader.join();
}

// Stream reads of one packet and of eight.
BENCHMARK(Receive)->Arg(32 * 1024 + 64)->Arg(8 * (32 * 1024 + 64))->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
