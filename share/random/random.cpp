/*
 * Draws numbers from one generator shared by the whole process, so a mutex covers each draw and
 * each reseed. UUIDs bypass that generator and take their bytes from OpenSSL, whose failure is
 * returned as an error.
 */
#include "share/random/random.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <random>

namespace kivet {
namespace {
std::mutex mu;
std::mt19937_64& engine() {
  static std::mt19937_64 e(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
  return e;
}
}  // namespace

int64_t RandomInt(int64_t n) {
  std::lock_guard lk(mu);
  // The distribution includes both ends, so n - 1 keeps n itself out: n = 1 can yield just 0.
  return std::uniform_int_distribution<int64_t>(0, n - 1)(engine());
}

void ReseedRandom() {
  std::lock_guard lk(mu);
  engine().seed(static_cast<uint64_t>(std::chrono::system_clock::now().time_since_epoch().count()));
}

double RandomFloat() {
  std::lock_guard lk(mu);
  return std::uniform_real_distribution<double>(0, 1)(engine());
}

kv::Result<std::string> NewUUID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) return kv::Error("random source failed");
  // Version and variant bits replace random ones, leaving 122: 0xff becomes 0x4f in byte 6 and
  // 0xbf in byte 8.
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  char out[37];
  std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return std::string(out);
}

}  // namespace kivet
