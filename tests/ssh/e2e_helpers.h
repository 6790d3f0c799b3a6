// Small helpers shared by the SSH end-to-end suites.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "lib/ssh/ssh.h"
#include "lib/ssh/wire.h"
#include "tests/support/tcp_stream.h"

namespace kv::ssh::testing {

// Opens SSH connections over TCP, runs commands, drains streams and makes repeatable test data.
// Failures to connect or start a command come back as a Result for the test to assert on, while a
// stream that breaks off fails the running test directly. A typical test dials, runs a command on
// the connection and reads its output to the end.
inline Result<std::shared_ptr<Connection>> Dial(uint16_t port, ClientConfig cfg) {
  auto s = kv::testing::DialTcp("127.0.0.1", port);
  if (!s) return s.error();
  return Connect(*s, cfg, nullptr, "127.0.0.1", "127.0.0.1:" + std::to_string(port));
}

inline Bytes B(const std::string& s) { return Bytes(s.begin(), s.end()); }
inline std::string S(const Bytes& b) { return std::string(b.begin(), b.end()); }

// The same n and seed give the same bytes, so both sides of a comparison can be made separately.
// Bits 16 to 23 are used because the low bits of such a generator repeat after a short period.
inline Bytes Pattern(size_t n, uint32_t seed = 1) {
  Bytes b(n);
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : b) {
    x = x * 1103515245u + 12345u;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// Everything a stream gives until EOF; any other error fails the test.
inline std::string ReadAll(Stream& s, bool extended = false) {
  std::string out;
  uint8_t buf[65536];
  while (true) {
    // With extended set, s must really be a Channel, because the cast is unchecked.
    Result<size_t> n = extended ? static_cast<Channel&>(s).readExtended(buf, sizeof buf) : s.read(buf, sizeof buf);
    if (!n) {
      EXPECT_TRUE(n.error().is(ErrorKind::kEOF)) << n.error().text();
      return out;
    }
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// A session channel running cmd.
inline Result<std::shared_ptr<Channel>> Exec(Connection& conn, const std::string& cmd) {
  auto ch = conn.openChannel("session", {});
  if (!ch) return ch.error();
  Bytes p;
  wire::Writer(p).string(cmd);
  auto ok = (*ch)->sendRequest("exec", true, p);
  // Two separate outcomes: the request itself failed, or the server answered it with a refusal.
  if (!ok) return ok.error();
  if (!*ok) return Error("exec refused");
  return ch;
}

}  // namespace kv::ssh::testing
