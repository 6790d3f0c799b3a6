// Seal then open of one 32 KiB packet per iteration, for each packet cipher. Bytes per second
// count each byte once though it is both sealed and opened.
#include <benchmark/benchmark.h>

#include <cstring>

#include "lib/ssh/cipher.h"
#include "lib/ssh/wire.h"

namespace {

using kv::ssh::PacketCipher;

// Seals and opens in the same buffer with two cipher objects built from one key, IV and MAC key,
// so the opener meets exactly the packet the sealer has just produced.
void SealOpen(benchmark::State& state, const std::string& cipher, const std::string& mac) {
  const auto* c = kv::ssh::findCipher(cipher);
  const auto* m = kv::ssh::findMac(mac);
  // m is dereferenced just for a cipher without built-in authentication; the AEAD cases pass an
  // empty MAC name and need no MAC key.
  kv::crypto::SecretBytes key(c->keySize), iv(c->ivSize), macKey(c->aead ? 0 : m->keySize);
  auto seal = kv::ssh::newPacketCipher(cipher, mac, true, key, iv, macKey).value();
  auto open = kv::ssh::newPacketCipher(cipher, mac, false, key, iv, macKey).value();
  const size_t payload = 32 * 1024;
  // The length field counts towards block alignment unless the cipher leaves it in clear. With a
  // 16-byte block and a clear length, base is 32769, the remainder 1, pad 15 and n 32788.
  size_t base = (seal->lengthInClear() ? 0 : 4) + 1 + payload;
  size_t pad = seal->blockSize() - base % seal->blockSize();
  // SSH asks for at least four bytes of padding; one more block keeps the alignment, so 3 would
  // become 19.
  if (pad < 4) pad += seal->blockSize();
  const size_t n = 4 + 1 + payload + pad;
  std::vector<uint8_t> p(n + seal->macSize());
  uint32_t seq = 0;
  for (auto _ : state) {
    // Written anew for each packet because the previous pass worked on these bytes in place. The
    // length excludes its own four bytes.
    kv::ssh::wire::putU32(p.data(), static_cast<uint32_t>(n - 4));
    p[4] = static_cast<uint8_t>(pad);
    if (seal->seal(seq, p.data(), n, p.data() + n)) state.SkipWithError("seal");
    // The length is decrypted before the body, in the order a receiver has to work.
    if (!open->decryptLength(seq, p.data()).ok() || open->open(seq, p.data(), n, p.data() + n))
      state.SkipWithError("open");
    // Moves on after both sides have used it: a packet must be opened under the number it was
    // sealed with.
    seq++;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload));
}

// Sealing a 128 KiB channel-data packet whose payload lies in the caller's buffer: copied in
// first and sealed in place, or taken in by the encryption's pass.
void SealPayload(benchmark::State& state, const std::string& cipher, bool gathered) {
  const auto* c = kv::ssh::findCipher(cipher);
  kv::crypto::SecretBytes key(c->keySize), iv(c->ivSize), macKey(0);
  auto seal = kv::ssh::newPacketCipher(cipher, "", true, key, iv, macKey).value();
  // The payload starts after the length (4), the padding count (1) and room for a channel-data
  // header: type (1), channel (4) and string length (4).
  const size_t payload = 128 * 1024, at = 5 + 9;
  // The length field is left out of the alignment here. With a 16-byte block, 131082 leaves 10, so
  // pad is 6 and n is 131092.
  size_t pad = seal->blockSize() - (1 + 9 + payload) % seal->blockSize();
  if (pad < 4) pad += seal->blockSize();
  const size_t n = at + payload + pad;
  std::vector<uint8_t> from(payload, 0x5a), p(n + seal->macSize());
  uint32_t seq = 0;
  for (auto _ : state) {
    kv::ssh::wire::putU32(p.data(), static_cast<uint32_t>(n - 4));
    p[4] = static_cast<uint8_t>(pad);
    kv::Error err;
    if (gathered) {
      err = seal->sealGathered(seq, p.data(), n, p.data() + n, from.data(), at, payload);
    } else {
      // The copy sits inside the timed loop, since its cost is what the two variants differ in.
      std::memcpy(p.data() + at, from.data(), payload);
      err = seal->seal(seq, p.data(), n, p.data() + n);
    }
    if (err) state.SkipWithError("seal");
    seq++;
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(payload));
}

BENCHMARK_CAPTURE(SealPayload, aes128_gcm_copied, std::string("aes128-gcm@openssh.com"), false);
BENCHMARK_CAPTURE(SealPayload, aes128_gcm_gathered, std::string("aes128-gcm@openssh.com"), true);
BENCHMARK_CAPTURE(SealPayload, chacha20_poly1305_copied, std::string("chacha20-poly1305@openssh.com"), false);
BENCHMARK_CAPTURE(SealPayload, chacha20_poly1305_gathered, std::string("chacha20-poly1305@openssh.com"), true);

BENCHMARK_CAPTURE(SealOpen, aes128_gcm, std::string("aes128-gcm@openssh.com"), std::string(""));
BENCHMARK_CAPTURE(SealOpen, aes256_gcm, std::string("aes256-gcm@openssh.com"), std::string(""));
BENCHMARK_CAPTURE(SealOpen, chacha20_poly1305, std::string("chacha20-poly1305@openssh.com"), std::string(""));
BENCHMARK_CAPTURE(SealOpen, aes128_ctr_hmac_sha2_256_etm, std::string("aes128-ctr"),
                  std::string("hmac-sha2-256-etm@openssh.com"));

}  // namespace
