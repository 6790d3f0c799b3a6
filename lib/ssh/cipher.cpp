/*
 * Encrypts and authenticates SSH packets in place. Each cipher works on a buffer whose first four
 * bytes are the length field, with the tag kept apart. For an incoming packet decryptLength runs
 * first, then open with the same sequence number; outgoing packets go through seal or its gathered
 * form. The GCM and CTR classes carry a nonce counter or keystream position from packet to packet,
 * so an object serves one direction and must see its packets once each, in order. Static tables
 * tie algorithm names to key sizes and modes, and newPacketCipher uses them to choose, check and
 * key a cipher.
 */
#include "lib/ssh/cipher.h"

#include <cstring>

#include "lib/crypto/cipher.h"
#include "lib/crypto/hash.h"
#include "lib/ssh/wire.h"

namespace kv::ssh {
namespace {

using crypto::CipherAlg;
using crypto::SecretBytes;

// Shared by every cipher here, so a tag mismatch reads the same whichever algorithm found it.
Error macError() { return Error("ssh: message authentication failed"); }

// Encrypts the packet's n bytes at p after its length field in place, except that the len bytes
// at p + at come from `from` (see sealGathered).
Error encryptGathered(crypto::Cipher& c, uint8_t* p, size_t n, const uint8_t* from, size_t at, size_t len) {
  // The three updates continue one keystream, so they must run in address order. Needs 4 <= at and
  // at + len <= n, or the sizes wrap. With n = 32, at = 9, len = 10: 5 bytes at p + 4, 10 from
  // `from` into p + 9, then 13 at p + 19.
  if (auto err = c.update(p + 4, p + 4, at - 4)) return err;
  if (auto err = c.update(from, p + at, len)) return err;
  return c.update(p + at + len, p + at + len, n - at - len);
}

// Passes packets through unchanged: no tag is written or checked, and open accepts whatever it is
// given.
class NullCipher final : public PacketCipher {
 public:
  size_t blockSize() const override { return 8; }
  size_t macSize() const override { return 0; }
  size_t lengthPrefix() const override { return 4; }
  bool lengthInClear() const override { return false; }
  Result<uint32_t> decryptLength(uint32_t, uint8_t* p) override { return wire::getU32(p); }
  Error open(uint32_t, uint8_t*, size_t, const uint8_t*) override { return {}; }
  Error seal(uint32_t, uint8_t*, size_t, uint8_t*) override { return {}; }
};

// chacha20-poly1305@openssh.com: the first 32 key bytes encrypt the payload and make the
// Poly1305 key, the last 32 encrypt the length; the nonce is the sequence number.
class ChaChaPoly final : public PacketCipher {
 public:
  Error init(const SecretBytes& key) {
    if (key.size() != 64) return Error("ssh: bad chacha20-poly1305 key size");
    // Only a placeholder: setIv runs before each use of either cipher. Both are keyed for
    // encryption in either direction, since a stream cipher decrypts by applying the same
    // keystream again.
    uint8_t iv[16] = {};
    if (auto err = main_.init(CipherAlg::kChaCha20, true, key.span().first(32), iv)) return err;
    return header_.init(CipherAlg::kChaCha20, true, key.span().subspan(32, 32), iv);
  }
  size_t blockSize() const override { return 8; }
  size_t macSize() const override { return 16; }
  size_t lengthPrefix() const override { return 4; }
  // True although the length is encrypted on the wire, so the length still has to be taken from
  // decryptLength, not read from the packet.
  bool lengthInClear() const override { return true; }

  Result<uint32_t> decryptLength(uint32_t seq, uint8_t* p) override {
    // Decrypts into a copy, leaving p as ciphertext: the tag that open checks covers the encrypted
    // length.
    uint8_t len[4];
    if (auto err = header_.setIv(iv(seq, 0))) return err;
    if (auto err = header_.update(p, len, 4)) return err;
    return wire::getU32(len);
  }

  Error open(uint32_t seq, uint8_t* p, size_t n, const uint8_t* tag) override {
    uint8_t want[16];
    // The tag is checked before anything is decrypted, so on a mismatch p is still the received
    // ciphertext.
    if (auto err = mac(seq, p, n, want)) return err;
    bool ok = crypto::equalConstTime({want, 16}, {tag, 16});
    crypto::wipe(want, sizeof want);
    if (!ok) return macError();
    // Sets the nonce again because decryptLength already used up this keystream; the length is now
    // decrypted in place.
    if (auto err = header_.setIv(iv(seq, 0))) return err;
    if (auto err = header_.update(p, p, 4)) return err;
    if (auto err = main_.setIv(iv(seq, 1))) return err;
    return main_.update(p + 4, p + 4, n - 4);
  }

  Error seal(uint32_t seq, uint8_t* p, size_t n, uint8_t* tag) override {
    // No gathered part: with at = n and len = 0 the first update covers all n - 4 bytes and the
    // other two are empty.
    return sealGathered(seq, p, n, tag, nullptr, n, 0);
  }
  Error sealGathered(uint32_t seq, uint8_t* p, size_t n, uint8_t* tag, const uint8_t* from, size_t at,
                     size_t len) override {
    if (auto err = header_.setIv(iv(seq, 0))) return err;
    if (auto err = header_.update(p, p, 4)) return err;
    if (auto err = main_.setIv(iv(seq, 1))) return err;
    if (auto err = encryptGathered(main_, p, n, from, at, len)) return err;
    // Comes last because the tag covers the ciphertext, encrypted length included.
    return mac(seq, p, n, tag);
  }

 private:
  // 64-bit little-endian block counter then the 64-bit big-endian sequence number.
  std::span<const uint8_t> iv(uint32_t seq, uint8_t counter) {
    // The span returned points into iv_, so it holds only until the next call. For seq 258 and
    // counter 1, byte 0 is 1 and the last four bytes are 0, 0, 1, 2.
    std::memset(iv_, 0, sizeof iv_);
    iv_[0] = counter;
    wire::putU32(iv_ + 12, seq);
    return {iv_, sizeof iv_};
  }
  Error mac(uint32_t seq, const uint8_t* p, size_t n, uint8_t* tag) {
    // Encrypting zeros yields the raw keystream of block 0 as the one-time Poly1305 key. The
    // payload starts at block 1, so it never shares keystream with that key. Leaves main_
    // positioned in block 0, hence the setIv before decrypting in open.
    uint8_t polyKey[32] = {};
    Error err = main_.setIv(iv(seq, 0));
    if (!err) err = main_.update(polyKey, polyKey, sizeof polyKey);
    // Errors are carried along instead of returned early, so that the key is wiped on each path.
    if (!err) err = poly_.compute({polyKey, 32}, {p, n}, tag);
    crypto::wipe(polyKey, sizeof polyKey);
    return err;
  }

  crypto::Cipher main_, header_;
  crypto::Poly1305 poly_;
  uint8_t iv_[16];
};

// aes*-gcm@openssh.com (RFC 5647): the length is additional data, the nonce's last 8 bytes
// count packets.
class AesGcm final : public PacketCipher {
 public:
  Error init(CipherAlg alg, bool encrypt, const SecretBytes& key, const SecretBytes& iv) {
    if (iv.size() != 12) return Error("ssh: bad gcm iv size");
    std::memcpy(iv_, iv.data(), 12);
    return c_.init(alg, encrypt, key.span(), {iv_, 12});
  }
  ~AesGcm() override { crypto::wipe(iv_, sizeof iv_); }
  size_t blockSize() const override { return 16; }
  size_t macSize() const override { return 16; }
  size_t lengthPrefix() const override { return 4; }
  bool lengthInClear() const override { return true; }
  Result<uint32_t> decryptLength(uint32_t, uint8_t* p) override { return wire::getU32(p); }

  // Decrypts before the tag is verified, since GCM confirms it only at the end: after an error the
  // contents of p must not be used.
  Error open(uint32_t, uint8_t* p, size_t n, const uint8_t* tag) override {
    Error err = c_.setIv({iv_, 12});
    if (!err) err = c_.aad({p, 4});
    if (!err) err = c_.update(p + 4, p + 4, n - 4);
    if (!err && c_.finishOpen(tag)) err = macError();
    // Advances on failure too, so the counter moves once per call. The sequence number plays no
    // part in the nonce.
    next();
    return err;
  }

  Error seal(uint32_t seq, uint8_t* p, size_t n, uint8_t* tag) override {
    return sealGathered(seq, p, n, tag, nullptr, n, 0);
  }
  Error sealGathered(uint32_t, uint8_t* p, size_t n, uint8_t* tag, const uint8_t* from, size_t at,
                     size_t len) override {
    Error err = c_.setIv({iv_, 12});
    if (!err) err = c_.aad({p, 4});
    if (!err) err = encryptGathered(c_, p, n, from, at, len);
    if (!err) err = c_.finishSeal(tag);
    // A nonce must not repeat under one key, so the counter moves even if sealing failed.
    next();
    return err;
  }

 private:
  void next() {
    // Big-endian increment of bytes 4 to 11, carrying while a byte wraps to 0: an ending of 00 ff
    // becomes 01 00. Bytes 0 to 3 stay fixed.
    for (int i = 11; i >= 4; i--) {
      if (++iv_[i] != 0) break;
    }
  }
  crypto::Cipher c_;
  uint8_t iv_[12];
};

// aes*-ctr with HMAC, either MAC-then-encrypt (RFC 4253 §6.4) or encrypt-then-MAC.
class AesCtrHmac final : public PacketCipher {
 public:
  Error init(CipherAlg alg, bool encrypt, const SecretBytes& key, const SecretBytes& iv, crypto::HashAlg hash,
             const SecretBytes& macKey, bool etm) {
    etm_ = etm;
    // The only place the IV is set. The keystream then runs on across packets, so a skipped or
    // repeated packet would garble all that follow.
    if (auto err = c_.init(alg, encrypt, key.span(), iv.span())) return err;
    return hmac_.init(hash, macKey.span());
  }
  size_t blockSize() const override { return 16; }
  size_t macSize() const override { return hmac_.size(); }
  // Without etm the length is encrypted with the rest, so a whole 16-byte block must arrive before
  // it can be read.
  size_t lengthPrefix() const override { return etm_ ? 4 : 16; }
  bool lengthInClear() const override { return etm_; }

  Result<uint32_t> decryptLength(uint32_t, uint8_t* p) override {
    if (!etm_) {
      if (auto err = c_.update(p, p, 16)) return err;
    }
    return wire::getU32(p);
  }

  Error open(uint32_t seq, uint8_t* p, size_t n, const uint8_t* tag) override {
    if (etm_) {
      // Checked on the ciphertext first; a bad packet is neither decrypted nor advances the
      // keystream.
      if (auto err = check(seq, p, n, tag)) return err;
      return c_.update(p + 4, p + 4, n - 4);
    }
    // decryptLength has already decrypted the first 16 bytes in place, so this resumes after them
    // and needs n >= 16. The MAC covers plaintext, so it can only be checked afterwards.
    if (auto err = c_.update(p + 16, p + 16, n - 16)) return err;
    return check(seq, p, n, tag);
  }

  Error seal(uint32_t seq, uint8_t* p, size_t n, uint8_t* tag) override {
    if (etm_) {
      if (auto err = c_.update(p + 4, p + 4, n - 4)) return err;
      return mac(seq, p, n, tag);
    }
    // The MAC must be taken before encryption overwrites the plaintext it covers; here the length
    // is encrypted as well.
    if (auto err = mac(seq, p, n, tag)) return err;
    return c_.update(p, p, n);
  }

 private:
  Error mac(uint32_t seq, const uint8_t* p, size_t n, uint8_t* tag) {
    uint8_t s[4];
    // The sequence number is authenticated but not sent in the packet, so a dropped, replayed or
    // reordered packet fails the check.
    wire::putU32(s, seq);
    if (auto err = hmac_.reset()) return err;
    if (auto err = hmac_.update({s, 4})) return err;
    if (auto err = hmac_.update({p, n})) return err;
    return hmac_.finish(tag);
  }
  Error check(uint32_t seq, const uint8_t* p, size_t n, const uint8_t* tag) {
    // Large enough for the longest tag in the table, the 64 bytes of HMAC-SHA-512.
    uint8_t want[64];
    if (auto err = mac(seq, p, n, want)) return err;
    bool ok = crypto::equalConstTime({want, hmac_.size()}, {tag, hmac_.size()});
    crypto::wipe(want, sizeof want);
    return ok ? Error() : macError();
  }

  crypto::Cipher c_;
  crypto::Hmac hmac_;
  bool etm_ = false;
};

struct MacRow {
  MacInfo info;
  crypto::HashAlg hash;
  bool etm;
};

const std::vector<MacRow>& macRows() {
  // Built on first use and never changed, so pointers into the rows stay valid for callers of
  // findMac.
  static const std::vector<MacRow> rows = {
      {{"hmac-sha2-256-etm@openssh.com", 32}, crypto::HashAlg::kSha256, true},
      {{"hmac-sha2-512-etm@openssh.com", 64}, crypto::HashAlg::kSha512, true},
      {{"hmac-sha2-256", 32}, crypto::HashAlg::kSha256, false},
      {{"hmac-sha2-512", 64}, crypto::HashAlg::kSha512, false},
  };
  return rows;
}

struct CipherRow {
  CipherInfo info;
  CipherAlg alg;
};

const std::vector<CipherRow>& cipherRows() {
  // Key and IV sizes are the exact lengths newPacketCipher demands: chacha20-poly1305 takes 64 key
  // bytes and an empty IV, since its nonce comes from the sequence number.
  static const std::vector<CipherRow> rows = {
      {{"chacha20-poly1305@openssh.com", 64, 0, true}, CipherAlg::kChaCha20},
      {{"aes128-gcm@openssh.com", 16, 12, true}, CipherAlg::kAes128Gcm},
      {{"aes256-gcm@openssh.com", 32, 12, true}, CipherAlg::kAes256Gcm},
      {{"aes128-ctr", 16, 16, false}, CipherAlg::kAes128Ctr},
      {{"aes192-ctr", 24, 16, false}, CipherAlg::kAes192Ctr},
      {{"aes256-ctr", 32, 16, false}, CipherAlg::kAes256Ctr},
  };
  return rows;
}

}  // namespace

// Copies the public part of each row once, in row order, keeping the algorithm ids private to this
// file.
const std::vector<CipherInfo>& cipherTable() {
  static const std::vector<CipherInfo> t = [] {
    std::vector<CipherInfo> v;
    for (const auto& r : cipherRows()) v.push_back(r.info);
    return v;
  }();
  return t;
}

const std::vector<MacInfo>& macTable() {
  static const std::vector<MacInfo> t = [] {
    std::vector<MacInfo> v;
    for (const auto& r : macRows()) v.push_back(r.info);
    return v;
  }();
  return t;
}

// Exact, case-sensitive match; null for an unknown name. The result points into the static rows
// and is not to be freed.
const CipherInfo* findCipher(const std::string& name) {
  for (const auto& r : cipherRows())
    if (name == r.info.name) return &r.info;
  return nullptr;
}

const MacInfo* findMac(const std::string& name) {
  for (const auto& r : macRows())
    if (name == r.info.name) return &r.info;
  return nullptr;
}

std::unique_ptr<PacketCipher> newNullCipher() { return std::make_unique<NullCipher>(); }

Result<std::unique_ptr<PacketCipher>> newPacketCipher(const std::string& cipher, const std::string& mac, bool encrypt,
                                                      const SecretBytes& key, const SecretBytes& iv,
                                                      const SecretBytes& macKey) {
  const CipherRow* row = nullptr;
  for (const auto& r : cipherRows())
    if (cipher == r.info.name) row = &r;
  if (!row) return Error("ssh: unsupported cipher " + cipher);
  // Sizes must match exactly; longer key material is refused, not truncated.
  if (key.size() != row->info.keySize || iv.size() != row->info.ivSize) return Error("ssh: bad key size for " + cipher);
  switch (row->alg) {
    case CipherAlg::kChaCha20: {
      auto c = std::make_unique<ChaChaPoly>();
      if (auto err = c->init(key)) return err;
      return std::unique_ptr<PacketCipher>(std::move(c));
    }
    // These authenticate by themselves, so mac and macKey are ignored, as for chacha20-poly1305
    // above.
    case CipherAlg::kAes128Gcm:
    case CipherAlg::kAes256Gcm: {
      auto c = std::make_unique<AesGcm>();
      if (auto err = c->init(row->alg, encrypt, key, iv)) return err;
      return std::unique_ptr<PacketCipher>(std::move(c));
    }
    // The three CTR ciphers, the only ones for which the MAC name and key matter.
    default: {
      const MacRow* m = nullptr;
      for (const auto& r : macRows())
        if (mac == r.info.name) m = &r;
      if (!m) return Error("ssh: unsupported mac " + mac);
      if (macKey.size() != m->info.keySize) return Error("ssh: bad key size for " + mac);
      auto c = std::make_unique<AesCtrHmac>();
      if (auto err = c->init(row->alg, encrypt, key, iv, m->hash, macKey, m->etm)) return err;
      return std::unique_ptr<PacketCipher>(std::move(c));
    }
  }
}

}  // namespace kv::ssh
