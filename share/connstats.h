// Counters of the TCP tunnel streams of one client, shared by all of them.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace kivet {

struct ConnStats {
  std::atomic<int32_t> count{0};  // streams accepted since start
  std::atomic<int32_t> open{0};   // streams connected to their target now

  // The number of a new stream.
  int32_t New() { return count.fetch_add(1) + 1; }
  void Open() { open.fetch_add(1); }
  // Streams still open after this one.
  int32_t Close() { return open.fetch_sub(1) - 1; }
  // "[open/count]".
  std::string String() const;
};

}  // namespace kivet
