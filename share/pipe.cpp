#include "share/pipe.h"

#include <memory>
#include <mutex>
#include <thread>

namespace kivet {

namespace {

uint64_t copy(kv::Stream& from, kv::Stream& to) {
  if (auto n = from.forwardTo(to)) return *n;
  uint64_t total = 0;
  try {
    std::unique_ptr<uint8_t[]> buf(new uint8_t[kPipeBuffer]);
    for (;;) {
      auto n = from.read(buf.get(), kPipeBuffer);
      if (!n.ok()) break;
      if (*n == 0) continue;
      if (!to.write(buf.get(), *n).ok()) break;
      total += *n;
    }
  } catch (...) {
    // Out of memory for the buffer ends this direction like a broken stream.
  }
  return total;
}

}  // namespace

std::pair<uint64_t, uint64_t> Pipe(kv::Stream& a, kv::Stream& b) {
  std::once_flag once;
  auto closeBoth = [&] {
    std::call_once(once, [&] {
      (void)a.close();
      (void)b.close();
    });
  };
  uint64_t sent = 0;
  // The calling thread copies one direction, a second task the other.
  std::jthread toB([&] {
    sent = copy(a, b);
    closeBoth();
  });
  uint64_t received = copy(b, a);
  closeBoth();
  toB.join();
  return {sent, received};
}

}  // namespace kivet
