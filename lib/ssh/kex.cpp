/*
 * Chooses the algorithms of a connection and turns one key exchange into key material. negotiate
 * compares the two KEXINIT messages; the chosen kex name leads through findKexMethod to a
 * KexMethod, whose fields steer KexRun. A run goes from Start to initMessage and finish, which
 * leaves the encoded secret and exchange hash that deriveKey takes as inputs.
 */
#include "lib/ssh/kex.h"

#include <algorithm>

#include "lib/base/try.h"

namespace kv::ssh {

using crypto::AgreeAlg;
using crypto::HashAlg;

const std::vector<KexMethod>& kexMethods() {
  static const std::vector<KexMethod> m = {
      {"curve25519-sha256", AgreeAlg::kX25519, HashAlg::kSha256, false},
      {"curve25519-sha256@libssh.org", AgreeAlg::kX25519, HashAlg::kSha256, false},
      {"ecdh-sha2-nistp256", AgreeAlg::kP256, HashAlg::kSha256, false},
      {"ecdh-sha2-nistp384", AgreeAlg::kP384, HashAlg::kSha384, false},
      {"ecdh-sha2-nistp521", AgreeAlg::kP521, HashAlg::kSha512, false},
      {"diffie-hellman-group14-sha256", AgreeAlg::kDhGroup14, HashAlg::kSha256, true},
  };
  return m;
}

const KexMethod* findKexMethod(const std::string& name) {
  for (const auto& m : kexMethods())
    if (name == m.name) return &m;
  return nullptr;
}

namespace {

// The outer loop runs over the client's names, so the server's order has no influence: client
// [aes128-ctr, aes256-ctr] against server [aes256-ctr, aes128-ctr] gives aes128-ctr. The server's
// list is cut to 512 characters in the error, since the peer decides how long it is.
Result<std::string> pick(const std::vector<std::string>& client, const std::vector<std::string>& server,
                         const char* what) {
  for (const auto& c : client)
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  std::string offered;
  for (const auto& s : server) offered += (offered.empty() ? "" : ",") + s;
  return Error(std::string("ssh: no common algorithm for ") + what + "; server offered: [" + offered.substr(0, 512) + "]");
}

}  // namespace

Result<Algorithms> negotiate(const MsgKexInit& c, const MsgKexInit& s) {
  using L = MsgKexInit;
  Algorithms a;
  KV_ASSIGN_OR_RETURN(a.kex, pick(c.lists[L::kKex], s.lists[L::kKex], "key exchange"));
  KV_ASSIGN_OR_RETURN(a.hostKey, pick(c.lists[L::kHostKey], s.lists[L::kHostKey], "host key"));
  KV_ASSIGN_OR_RETURN(a.cipherCS, pick(c.lists[L::kCipherCS], s.lists[L::kCipherCS], "client to server cipher"));
  KV_ASSIGN_OR_RETURN(a.cipherSC, pick(c.lists[L::kCipherSC], s.lists[L::kCipherSC], "server to client cipher"));
  KV_ASSIGN_OR_RETURN(a.macCS, pick(c.lists[L::kMacCS], s.lists[L::kMacCS], "client to server MAC"));
  KV_ASSIGN_OR_RETURN(a.macSC, pick(c.lists[L::kMacSC], s.lists[L::kMacSC], "server to client MAC"));
  // Compression must have a common name or negotiation fails, but the result is not passed on to
  // the caller.
  KV_ASSIGN_OR_RETURN(auto compCS, pick(c.lists[L::kCompCS], s.lists[L::kCompCS], "client to server compression"));
  KV_ASSIGN_OR_RETURN(auto compSC, pick(c.lists[L::kCompSC], s.lists[L::kCompSC], "server to client compression"));
  (void)compCS;
  (void)compSC;
  return a;
}

// The run keeps a pointer to method, which must outlive it; entries of kexMethods() do, being
// static.
Result<KexRun> KexRun::Start(const KexMethod& method) {
  KexRun run;
  run.method_ = &method;
  KV_ASSIGN_OR_RETURN(run.key_, crypto::KeyAgreement::Generate(method.agree));
  return run;
}

std::vector<uint8_t> KexRun::initMessage() const {
  std::vector<uint8_t> out;
  wire::Writer w(out);
  w.u8(kMsgKexEcdhInit);
  if (method_->mpintValues) {
    w.mpint(key_->publicKey());
  } else {
    w.string(wire::View(key_->publicKey()));
  }
  return out;
}

// Needs the key made by Start. If derive fails, k_ and h_ keep their earlier values.
Error KexRun::finish(const std::string& clientVersion, const std::string& serverVersion, wire::View clientKexInit,
                     wire::View serverKexInit, const MsgKexReply& reply) {
  KV_ASSIGN_OR_RETURN(auto secret, key_->derive(reply.serverPublic));
  // K is hashed as an mpint; X25519's 32 bytes count as a big-endian number (RFC 8731 §3.1).
  std::vector<uint8_t> k;
  wire::Writer(k).mpint(secret.span());
  k_ = crypto::SecretBytes(std::span<const uint8_t>(k));
  crypto::wipe(k.data(), k.size());

  std::vector<uint8_t> t;
  wire::Writer w(t);
  // Both sides hash these fields in this fixed order, so a swapped or differently encoded field
  // gives another hash and the server's signature no longer matches.
  w.string(clientVersion).string(serverVersion).string(clientKexInit).string(serverKexInit).string(reply.hostKey);
  if (method_->mpintValues) {
    w.mpint(key_->publicKey()).mpint(reply.serverPublic);
  } else {
    w.string(wire::View(key_->publicKey())).string(reply.serverPublic);
  }
  // k_ already carries its mpint length prefix; writing it with string() would add a second one
  // and change the hash.
  w.raw(k_.span());
  crypto::Hasher hasher(method_->hash);
  KV_TRY(hasher.update(t));
  crypto::wipe(t.data(), t.size());
  KV_ASSIGN_OR_RETURN(h_, hasher.finish());
  return {};
}

Result<crypto::SecretBytes> deriveKey(HashAlg hash, const crypto::SecretBytes& k, wire::View h, char letter,
                                      wire::View sessionId, size_t size) {
  crypto::SecretBytes out;
  crypto::Hasher hasher(hash);
  const uint8_t l = static_cast<uint8_t>(letter);
  KV_TRY(hasher.update(k.span()));
  KV_TRY(hasher.update(h));
  KV_TRY(hasher.update({&l, 1}));
  KV_TRY(hasher.update(sessionId));
  crypto::SecretBytes block(hasher.size());
  // The first block alone covers the letter and session id. Later blocks hash K, H and all output
  // so far.
  KV_TRY(hasher.finish(block.data()));
  out = block;
  // With SHA-256 and size 48, one pass grows 32 bytes to 64 and the final resize cuts to 48; size
  // 16 skips the loop.
  while (out.size() < size) {
    KV_TRY(hasher.reset());
    KV_TRY(hasher.update(k.span()));
    KV_TRY(hasher.update(h));
    // Must run before out is resized, because the new block depends on exactly the bytes produced
    // earlier.
    KV_TRY(hasher.update(out.span()));
    KV_TRY(hasher.finish(block.data()));
    size_t old = out.size();
    out.resize(old + block.size());
    std::copy(block.span().begin(), block.span().end(), out.data() + old);
  }
  out.resize(size);
  return out;
}

}  // namespace kv::ssh
