/*
 * Keeps the server informed of the client's external addresses from one background thread. SetConn
 * hands over the connection, Start launches the loop, and the loop reads the current connection
 * afresh in each round, so the two calls may come in either order.
 */
#include "client/ip_addresses/fetcher.h"

#include <exception>

namespace kivet {

Fetcher::Fetcher(Logger logger, std::string apiURL, int64_t refreshMinutes, kv::Duration minute)
    : logger_(std::move(logger)), apiURL_(std::move(apiURL)), loopWait_(refreshMinutes), minute_(minute) {}

Fetcher::~Fetcher() {
  // The loop does not take startMu_, so holding it across the join cannot deadlock. The cancel
  // must come before the join, because the loop ends only through its context.
  std::lock_guard lk(startMu_);
  if (loopCtx_) loopCtx_->cancel();
  if (thread_.joinable()) thread_.join();
}

void Fetcher::SetConn(std::shared_ptr<kv::ssh::Connection> conn) {
  if (apiURL_.empty()) {
    logger_.Infof("Fetching external IP addresses disabled.");
    return;
  }
  logger_.Infof("Will fetch external IP addresses every %d min from '%s'", loopWait_, http::Redacted(apiURL_));
  conn_.Set(std::move(conn));
}

void Fetcher::Start(const kv::ContextPtr& ctx) {
  std::lock_guard lk(startMu_);
  // A thread stays joinable after its loop has ended, so a later Start does nothing then too. A
  // period of zero or less means no loop.
  if (loopWait_ <= 0 || thread_.joinable()) return;
  loopCtx_ = kv::Context::WithCancel(ctx);
  thread_ = std::jthread([this, c = loopCtx_] {
    try {
      refreshLoop(c);
    } catch (const std::exception& e) {
      logger_.Errorf("ip addresses refreshLoop failed: %s", e.what());
    }
  });
}

bool Fetcher::Started() const {
  std::lock_guard lk(startMu_);
  return thread_.joinable();
}

void Fetcher::refreshLoop(const kv::ContextPtr& ctx) {
  const kv::Duration wait = minute_ * loopWait_;
  // The first lookup runs at once; the wait comes after it.
  do {
    sendIPAddresses(ctx);
  } while (!ctx->waitFor(wait));
  logger_.Debugf("ip addresses refreshLoop finished");
}

void Fetcher::sendIPAddresses(const kv::ContextPtr& ctx) {
  // Without a connection (or without a service) nobody is asked.
  if (!conn_.Get()) return;
  auto v4 = myip::GetMyIPs(ctx, apiURL_, http::Family::V4);
  // After a failed IPv4 lookup the IPv6 one is skipped and v6 just copies that failure.
  kv::Result<std::string> v6 = v4 ? myip::GetMyIPs(ctx, apiURL_, http::Family::V6) : v4;
  if (!v4 || !v6) {
    logger_.Errorf("Failed to determine IP addresses: %s", v4 ? v6.error() : v4.error());
    return;
  }
  myip::IPAddresses now{v4.value(), v6.value(), ""};
  if (now.IPv4 == lastSent_.IPv4 && now.IPv6 == lastSent_.IPv6) {
    logger_.Debugf("Clients external IP addresses did not change.");
    return;
  }
  logger_.Debugf("Client external IP addresses changed: '%s','%s'.", now.IPv4, now.IPv6);
  std::string json = MarshalJSON(myip::ToJSON(now));
  logger_.Debugf("Sending external IP addresses update.");
  conn_.Use([&](kv::ssh::Connection& conn) {
    auto sent = conn.sendRequest("ip_addresses", false, kv::ssh::Bytes(json.begin(), json.end()));
    if (!sent) {
      logger_.Errorf("failed updating IP addresses: %s", sent.error());
      return;
    }
    // Set only after a successful send, so a failed one is tried again in the next round.
    lastSent_ = now;
  });
}

}  // namespace kivet
