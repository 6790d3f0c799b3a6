// The socket calls of the byte path on Windows: WSAPoll in short slices, since it cannot wait
// on anything but sockets.
#include <winsock2.h>

#include <algorithm>

#include "share/conn_ws/wire.h"

namespace kivet::ws {

Waker::Waker() = default;
Waker::~Waker() = default;
void Waker::wake() { woken_.store(true, std::memory_order_release); }

// How late a wait may notice wake() at worst; an idle connection's blocked read wakes this often.
int Waker::sliceMs() const { return 250; }

bool Waker::poll(Socket s, bool forWrite, int ms) const {
  WSAPOLLFD p{s, static_cast<SHORT>(forWrite ? POLLWRNORM : POLLRDNORM), 0};
  return ::WSAPoll(&p, 1, ms) != 0;
}

long sockSend(Socket s, const uint8_t* p, size_t n, bool) {
  return ::send(s, reinterpret_cast<const char*>(p), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}

long sockRecv(Socket s, uint8_t* p, size_t n) {
  return ::recv(s, reinterpret_cast<char*>(p), static_cast<int>(std::min<size_t>(n, 1 << 30)), 0);
}

int socketError() { return ::WSAGetLastError(); }
bool wouldBlock(int err) { return err == WSAEWOULDBLOCK; }

}  // namespace kivet::ws
