// The socket calls of the byte path on Windows: WSAPoll in short slices, since it cannot wait
// on anything but sockets.
#include <winsock2.h>

#include <algorithm>

#include <boost/asio/error.hpp>

#include "share/conn_ws/wire.h"

namespace kivet::ws {

namespace {
// How late a wait may notice wake() at worst; an idle connection's blocked read wakes this often.
constexpr long long kSliceMs = 250;
}

Waker::Waker() = default;
Waker::~Waker() = default;
void Waker::wake() { woken_.store(true, std::memory_order_release); }

Ready waitReady(Socket s, bool forWrite, const Waker& w, Deadline d) {
  for (;;) {
    if (w.woken()) return Ready::kWoken;
    long long timeout = kSliceMs;
    if (d != kNoDeadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(d - kv::Clock::now()).count();
      if (left <= 0) return Ready::kTimeout;
      timeout = std::min(left, kSliceMs);
    }
    WSAPOLLFD p{s, static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
    const int n = ::WSAPoll(&p, 1, static_cast<INT>(timeout));
    if (n < 0) return Ready::kYes;  // the call that follows tells what is wrong
    if (n > 0) return w.woken() ? Ready::kWoken : Ready::kYes;
  }
}

long sockSend(Socket s, const uint8_t* p, size_t n, bool) {
  return ::send(s, reinterpret_cast<const char*>(p), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}

long sockRecv(Socket s, uint8_t* p, size_t n) {
  return ::recv(s, reinterpret_cast<char*>(p), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}

int socketError() { return ::WSAGetLastError(); }
bool wouldBlock(int err) { return err == WSAEWOULDBLOCK; }
std::string errorText(int err) {
  return boost::system::error_code(err, boost::asio::error::get_system_category()).message();
}

}  // namespace kivet::ws
