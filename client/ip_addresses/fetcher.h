// The external-address reporter. Fetching comes with its own issue; until then Start only
// records that the run's loop would be running.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "client/reporter_conn.h"
#include "lib/sync/context.h"
#include "share/logger/logger.h"

namespace kivet {

class Fetcher {
 public:
  Fetcher(Logger logger, std::string apiURL, int64_t refreshMinutes)
      : logger_(std::move(logger)), apiURL_(std::move(apiURL)), refreshMinutes_(refreshMinutes) {}

  void SetConn(std::shared_ptr<kv::ssh::Connection> conn) { conn_.Set(std::move(conn)); }
  std::shared_ptr<kv::ssh::Connection> Conn() const { return conn_.Get(); }
  // Only the first start of a run starts the loop, which then lives for the run.
  void Start(const kv::ContextPtr&) { started_ = true; }
  void Stop() { conn_.Set(nullptr); }
  bool Started() const { return started_; }

 private:
  Logger logger_;
  std::string apiURL_;
  int64_t refreshMinutes_;
  ReporterConn conn_;
  std::atomic<bool> started_{false};
};

}  // namespace kivet
