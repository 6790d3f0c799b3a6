#include "client/streams.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "lib/ssh/byte_buffer.h"
#include "share/io_loop.h"
#include "share/memory.h"
#include "share/pipe.h"
#include "share/task_group.h"
#include "share/tcp_stream.h"
#include "share/units.h"

namespace kivet {

StreamTarget SplitStreamTarget(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return {std::string(text), "tcp"};
  return {std::string(text.substr(0, slash)), std::string(text.substr(slash + 1))};
}

void HandleTCPStream(const Logger& logger, ConnStats& stats, const std::shared_ptr<kv::Stream>& channel,
                     const std::string& target, const kv::ContextPtr& ctx) {
  auto conn = TCPStream::Dial(target, {}, ctx);
  if (!conn.ok()) {
    logger.Debugf("Remote failed (%s)", conn.error());
    (void)channel->close();
    return;
  }
  stats.Open();
  logger.Debugf("%s: Open", stats.String());
  // Closing the channel alone does not wake a copy blocked on a target that stopped reading.
  std::shared_ptr<TCPStream> tcp = *conn;
  kv::ScopedCallback closeTarget(ctx, [tcp] { (void)tcp->close(); });
  auto [sent, received] = Pipe(*channel, *tcp);
  const bool last = stats.Close() == 0;
  logger.Debugf("%s: Close (sent %s received %s)", stats.String(), HumanSize(sent), HumanSize(received));
  if (last) ReleaseFreedMemory();
}

namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// How long the loop outlives the last stream of a burst.
constexpr auto kLoopLinger = std::chrono::seconds(2);

class TCPTunnel;

// The TCP streams of one connection and the loop that serves them (and the UDP peers' sockets).
// Ending it ends them all at once and waits until the last is gone, its loop handlers included.
class Tunnels {
 public:
  explicit Tunnels(ConnStats& stats) : stats_(stats) {}
  ~Tunnels() {
    endAll();
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return alive_ == 0; });
  }
  IoLoop& loop() { return loop_; }
  ConnStats& stats() { return stats_; }
  void add(const std::shared_ptr<TCPTunnel>& t) {
    std::lock_guard lk(mu_);
    open_.insert(t);
  }
  void remove(const std::shared_ptr<TCPTunnel>& t) {
    std::lock_guard lk(mu_);
    open_.erase(t);
  }
  void born() {
    std::lock_guard lk(mu_);
    alive_++;
  }
  void died() {
    std::lock_guard lk(mu_);
    if (--alive_ == 0) cv_.notify_all();
  }
  bool idle() {
    std::lock_guard lk(mu_);
    return alive_ == 0;
  }
  void endAll();

 private:
  ConnStats& stats_;
  IoLoop loop_;  // before the streams: their sockets belong to it
  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_set<std::shared_ptr<TCPTunnel>> open_;
  size_t alive_ = 0;  // streams not yet destroyed, open or not, and UDP handlers running
};

// One TCP stream served on the loop. Data from the channel goes straight to the target as far
// as its socket takes it; the rest waits in out_, which the window we grant bounds. The target
// is read only while the peer's window has room, into the loop's buffer, so a quiet stream
// holds no buffer at all. The first side to finish ends both.
class TCPTunnel final : public kv::ssh::ChannelHandler, public std::enable_shared_from_this<TCPTunnel> {
 public:
  TCPTunnel(Tunnels& owner, Logger logger, std::string target)
      : owner_(owner), logger_(std::move(logger)), target_(std::move(target)), sock_(owner.loop().io()) {
    owner_.born();
  }
  ~TCPTunnel() override { owner_.died(); }

  // After the channel is accepted with this handler.
  void start(std::shared_ptr<kv::ssh::Channel> ch) {
    owner_.add(shared_from_this());
    std::lock_guard lk(mu_);
    ch_ = std::move(ch);
    if (ended_) {
      closeLater_ = true;
    } else {
      stopDial_ = DialTcpAsync(sock_, target_, {}, [self = shared_from_this()](kv::Error err) { self->dialed(err); });
    }
    if (closeLater_) asio::post(owner_.loop().io(), [self = shared_from_this()] { self->cleanup(); });
  }

  // From any thread: ends both sides now.
  void end() {
    bool mine;
    {
      std::lock_guard lk(mu_);
      mine = endLocked();
    }
    if (mine) cleanup();
  }

  void onChannelData(std::span<const uint8_t> data) override {
    size_t credit = 0;
    bool mine = false;
    std::shared_ptr<kv::ssh::Channel> ch;
    {
      std::lock_guard lk(mu_);
      if (ended_) return;
      const uint8_t* p = data.data();
      size_t n = data.size();
      if (connected_ && out_.empty()) {
        auto w = SendSome(sock_, p, n);
        if (!w) {
          mine = endLocked();
          n = 0;
        } else {
          p += *w;
          n -= *w;
          sent_ += *w;
          credit = *w;
        }
      }
      if (n > 0) {
        out_.append(p, n);
        if (connected_) armWrite();
      }
      ch = ch_;
    }
    if (credit && ch) ch->consumed(credit);
    if (mine) cleanup();
  }

  void onChannelWindow() override {
    std::lock_guard lk(mu_);
    if (!paused_) return;
    paused_ = false;
    armRead();
  }

  void onChannelEnd(const kv::Error& err) override {
    bool mine = false;
    {
      std::lock_guard lk(mu_);
      channelEnded_ = true;
      // The peer's EOF or CLOSE: what it sent before still goes to the target first.
      if (err || (connected_ && out_.empty())) mine = endLocked();
    }
    if (mine) cleanup();
  }

 private:
  void dialed(const kv::Error& err) {
    bool mine = false;
    {
      std::lock_guard lk(mu_);
      stopDial_ = nullptr;
      if (ended_) return;
      if (err) {
        logger_.Debugf("Remote failed (%s)", err);
      } else {
        boost::system::error_code ignored;
        sock_.non_blocking(true, ignored);  // the loop's sends and reads never block
        connected_ = true;
        owner_.stats().Open();
        logger_.Debugf("%s: Open", owner_.stats().String());
      }
      if (err || (channelEnded_ && out_.empty())) {
        mine = endLocked();
      } else {
        if (!out_.empty()) armWrite();
        armRead();
      }
    }
    if (mine) cleanup();
  }

  void armWrite() {
    if (writing_ || ended_) return;
    writing_ = true;
    sock_.async_wait(tcp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->writable(ec);
    });
  }

  void writable(const boost::system::error_code& ec) {
    size_t credit = 0;
    bool mine = false;
    std::shared_ptr<kv::ssh::Channel> ch;
    {
      std::lock_guard lk(mu_);
      writing_ = false;
      if (ended_) return;
      while (!ec && !out_.empty()) {
        auto w = SendSome(sock_, out_.data(), out_.size());
        if (!w) break;
        if (*w == 0) {
          armWrite();
          return finishCredit(credit);
        }
        out_.consume(*w);
        sent_ += *w;
        credit += *w;
      }
      if (!out_.empty()) {
        mine = endLocked();
      } else {
        out_.clear();  // a burst's buffer goes back
        if (channelEnded_) mine = endLocked();
      }
      ch = ch_;
    }
    if (credit && ch) ch->consumed(credit);
    if (mine) cleanup();
  }

  // For the write-blocked return of writable, already under mu_: the credit goes out later.
  void finishCredit(size_t credit) {
    if (credit == 0) return;
    asio::post(owner_.loop().io(), [self = shared_from_this(), credit, ch = ch_] {
      if (ch) ch->consumed(credit);
    });
  }

  void armRead() {
    if (reading_ || paused_ || ended_ || !connected_) return;
    reading_ = true;
    sock_.async_wait(tcp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& ec) {
      self->readable(ec);
    });
  }

  // On the loop's thread, which alone uses its scratch buffer and alone writes the channel's data.
  void readable(const boost::system::error_code& ec) {
    std::shared_ptr<kv::ssh::Channel> ch;
    size_t n = 0, asked = 0;
    bool mine = false;
    {
      std::lock_guard lk(mu_);
      reading_ = false;
      if (ended_) return;
      // Checked under mu_, which a window update takes before it looks at paused_.
      const size_t room = ec ? 0 : ch_->writeRoom();
      if (!ec && room == 0) {
        paused_ = true;
        return;
      }
      asked = std::min(room, IoLoop::kScratch);
      auto r = ec ? std::nullopt : RecvSome(sock_, owner_.loop().scratch(), asked);
      if (!r) {
        mine = endLocked();  // the target ended or broke: both sides end
      } else if (*r == 0) {
        armRead();
        return;
      }
      n = r.value_or(0);
      ch = ch_;
      // Counted before the write: the peer may have them and close the channel, and the close
      // be logged, before this thread is back.
      received_ += n;
    }
    if (mine) return cleanup();
    // Without mu_: the write may wait for the connection, whose reader takes mu_.
    auto w = ch->writeSome(owner_.loop().scratch(), n);
    {
      std::lock_guard lk(mu_);
      received_ -= n - (w.ok() ? *w : 0);
      if (!w.ok() || *w < n) {
        mine = endLocked();
      } else if (n == asked && !ended_ && !paused_) {
        // Likely more waiting: read again after the other streams' turn, without the
        // re-arming of the socket's wait (a system call) that armRead costs.
        reading_ = true;
        asio::post(owner_.loop().io(), [self = shared_from_this()] { self->readable({}); });
      } else {
        armRead();
      }
    }
    if (mine) cleanup();
  }

  // Under mu_: true for the one caller that then runs cleanup() without it.
  bool endLocked() {
    if (ended_) return false;
    ended_ = true;
    boost::system::error_code ignored;
    if (stopDial_) stopDial_();
    sock_.close(ignored);
    out_.clear();
    if (!ch_) {
      closeLater_ = true;  // start() has not run: it closes the channel
      return false;
    }
    return true;
  }

  void cleanup() {
    std::shared_ptr<kv::ssh::Channel> ch;
    bool wasConnected;
    uint64_t sent, received;
    {
      std::lock_guard lk(mu_);
      ch = ch_;
      wasConnected = connected_;
      sent = sent_;
      received = received_;
    }
    if (ch) (void)ch->close();
    if (wasConnected) {
      ConnStats& stats = owner_.stats();
      stats.Close();
      logger_.Debugf("%s: Close (sent %s received %s)", stats.String(), HumanSize(sent), HumanSize(received));
    }
    owner_.remove(shared_from_this());
  }

  Tunnels& owner_;
  const Logger logger_;
  const std::string target_;
  // mu_ guards everything below, the socket included: the reader and the loop both use it.
  std::mutex mu_;
  tcp::socket sock_;
  std::function<void()> stopDial_;  // while the dial is under way
  std::shared_ptr<kv::ssh::Channel> ch_;
  kv::ssh::ByteBuffer out_;  // from the channel, not yet taken by the target
  uint64_t sent_ = 0, received_ = 0;
  bool connected_ = false, writing_ = false, reading_ = false, paused_ = false;
  bool channelEnded_ = false, ended_ = false, closeLater_ = false;
};

void Tunnels::endAll() {
  std::vector<std::shared_ptr<TCPTunnel>> all;
  {
    std::lock_guard lk(mu_);
    all.assign(open_.begin(), open_.end());
  }
  for (auto& t : all) t->end();
}

// Accepts or refuses one channel; starts its task in tasks, or serves it on the loop of tunnels.
void handleChannel(kv::ssh::NewChannel& nc, const TunnelPolicy& policy, const Logger& logger, ConnStats& stats,
                   const UDPOptions& udp, const kv::ContextPtr& ctx, TaskGroup& tasks,
                   std::optional<Tunnels>& tunnels) {
  const auto& extra = nc.extraData();
  if (extra.size() > kMaxTargetText) {
    logger.Errorf("Rejecting stream: target of %d bytes is longer than %d", extra.size(), kMaxTargetText);
    if (auto err = nc.reject(kv::ssh::RejectReason::kConnectFailed, "target too long"))
      logger.Errorf("Failed to reject stream: %v", err);
    return;
  }
  std::string text(extra.begin(), extra.end());
  auto [target, protocol] = SplitStreamTarget(text);
  logger.Debugf("handling connect stream: remote=%s, protocol=%s", text, protocol);

  bool allowed = false;
  if (auto r = policy.Allows(target); !r.ok()) {
    logger.Errorf("Could not check if remote is allowed: %v", r.error());
  } else {
    allowed = *r;
  }
  if (!allowed) {
    logger.Errorf("Rejecting stream to %q based on \"tunnel_allowed\" config: %v", target, policy.text);
    if (auto err = nc.reject(kv::ssh::RejectReason::kProhibited, "not allowed with \"tunnel_allowed\" config"))
      logger.Errorf("Failed to reject stream: %v", err);
    return;
  }

  if (protocol == "tcp" && nc.takesHandlers()) {
    if (!tunnels) tunnels.emplace(stats);
    auto t = std::make_shared<TCPTunnel>(*tunnels, logger.Fork("tcp conn#%d", stats.New()), target);
    auto accepted = nc.acceptWith(t);
    if (!accepted.ok()) {
      logger.Debugf("Failed to accept stream: %s", accepted.error());
      return;
    }
    t->start(std::move(*accepted));
    return;
  }

  auto accepted = nc.accept();
  if (!accepted.ok()) {
    logger.Debugf("Failed to accept stream: %s", accepted.error());
    return;
  }
  // No channel request is supported: requests nobody takes are answered with failure by the
  // SSH layer, so no task is spent on them.
  std::shared_ptr<kv::ssh::Channel> ch = std::move(*accepted);
  if (protocol == "tcp") {
    Logger l = logger.Fork("tcp conn#%d", stats.New());
    tasks.Go([l, &stats, ch, target, ctx] {
      kv::ScopedCallback closeAtEnd(ctx, [ch] { (void)ch->close(); });
      HandleTCPStream(l, stats, ch, target, ctx);
    });
  } else if (protocol == "udp") {
    // The peers' sockets go on the loop of the TCP streams, which stays while the handler runs.
    if (!tunnels) tunnels.emplace(stats);
    Tunnels* loopOwner = &*tunnels;
    loopOwner->born();
    tasks.Go([logger, udp, ch, target, ctx, loopOwner] {
      {
        Logger l = logger.Fork("udp#%s", target);
        kv::ScopedCallback closeAtEnd(ctx, [ch] { (void)ch->close(); });
        UDPHandler h(l, target, udp, ctx, &loopOwner->loop());
        if (auto err = h.Handle(ch)) l.Errorf("Error with UDP: %v", err);
      }
      loopOwner->died();
    });
  } else {
    logger.Errorf("Unsupported protocol %v for tunnel %v", protocol, target);
    (void)ch->close();
  }
}

}  // namespace

void connectStreams(kv::Chan<std::shared_ptr<kv::ssh::NewChannel>>& channels, const TunnelPolicy& policy,
                    const Logger& logger, ConnStats& stats, const UDPOptions& udp) {
  logger.Debugf("connectStreams started");
  auto ctx = kv::Context::WithCancel(kv::Context::Background());
  TaskGroup tasks(logger);
  std::optional<Tunnels> tunnels;  // its loop starts with the first stream
  for (;;) {
    auto nc = channels.recvFor(kLoopLinger);
    if (nc) {
      if (*nc) handleChannel(**nc, policy, logger, stats, udp, ctx, tasks, tunnels);
      continue;
    }
    if (channels.closed()) break;
    // No stream for a while: the loop goes, and with it the socket state its reactor keeps
    // for reuse, which would pin pages all over the heap; then the heap hands them back.
    if (tunnels && tunnels->idle()) {
      tunnels.reset();
      ReleaseFreedMemory();
    }
  }
  // The connection is gone: end what still runs.
  ctx->cancel();
  tunnels.reset();
  tasks.Wait();
  logger.Debugf("connectStreams finished");
}

}  // namespace kivet
