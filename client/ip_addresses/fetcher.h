// The external-address reporter: asks the address service once over IPv4 and once over IPv6
// every few minutes and sends "ip_addresses" when the pair differs from the one sent last.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "client/reporter_conn.h"
#include "lib/base/duration.h"
#include "lib/sync/context.h"
#include "share/logger/logger.h"
#include "share/myip/myip.h"

namespace kivet {

class Fetcher {
 public:
  // minute: the length of one "ip_refresh_min" unit (a minute; shorter in the test timing).
  Fetcher(Logger logger, std::string apiURL, int64_t refreshMinutes, kv::Duration minute = std::chrono::minutes(1));
  // Ends the loop (if any) and joins it.
  ~Fetcher();
  Fetcher(const Fetcher&) = delete;
  Fetcher& operator=(const Fetcher&) = delete;

  // Logs "Fetching external IP addresses disabled." and keeps nothing when the service
  // address is empty; else logs the period and keeps conn.
  void SetConn(std::shared_ptr<kv::ssh::Connection> conn);
  std::shared_ptr<kv::ssh::Connection> Conn() const { return conn_.Get(); }
  // Only the first start of a run starts the loop, which then lives for the run.
  void Start(const kv::ContextPtr& ctx);
  void Stop() { conn_.Set(nullptr); }
  bool Started() const;

 private:
  void refreshLoop(const kv::ContextPtr& ctx);
  void sendIPAddresses(const kv::ContextPtr& ctx);

  Logger logger_;
  const std::string apiURL_;
  const int64_t loopWait_;
  const kv::Duration minute_;
  ReporterConn conn_;
  myip::IPAddresses lastSent_;  // touched by the loop only; kept for the Fetcher's life
  // startMu_ guards loopCtx_ and thread_ (the started flag is thread_ being joinable).
  mutable std::mutex startMu_;
  kv::ContextPtr loopCtx_;
  std::jthread thread_;
};

}  // namespace kivet
