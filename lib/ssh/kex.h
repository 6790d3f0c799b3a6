// Key-exchange methods, algorithm negotiation and key derivation (RFC 4253 §7-8, RFC 5656 §4,
// RFC 8731, RFC 8268).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/crypto/agree.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/random.h"
#include "lib/ssh/messages.h"

namespace kv::ssh {

// Names that signal extensions in the client's kex list.
inline constexpr const char* kStrictKexClient = "kex-strict-c-v00@openssh.com";
inline constexpr const char* kStrictKexServer = "kex-strict-s-v00@openssh.com";

struct KexMethod {
  const char* name;
  crypto::AgreeAlg agree;
  crypto::HashAlg hash;
  bool mpintValues;  // DH sends e and f as mpints; ECDH and X25519 as strings
};

const std::vector<KexMethod>& kexMethods();
const KexMethod* findKexMethod(const std::string& name);

// What both sides agreed on.
struct Algorithms {
  std::string kex, hostKey, cipherCS, cipherSC, macCS, macSC;
};

// RFC 4253 §7.1: for each list the first of the client's names that the server also has.
Result<Algorithms> negotiate(const MsgKexInit& client, const MsgKexInit& server);

// The client side of one exchange: our ephemeral key and, from the server's reply, the
// shared secret and the exchange hash.
class KexRun {
 public:
  static Result<KexRun> Start(const KexMethod& method);
  // KEX_ECDH_INIT / KEXDH_INIT payload.
  std::vector<uint8_t> initMessage() const;
  // Derives K from the server's value and computes H over the transcript.
  Error finish(const std::string& clientVersion, const std::string& serverVersion, wire::View clientKexInit,
               wire::View serverKexInit, const MsgKexReply& reply);
  const crypto::SecretBytes& sharedSecret() const { return k_; }  // K as an encoded mpint
  const std::vector<uint8_t>& exchangeHash() const { return h_; }
  const KexMethod& method() const { return *method_; }

 private:
  const KexMethod* method_ = nullptr;
  std::unique_ptr<crypto::KeyAgreement> key_;
  crypto::SecretBytes k_;
  std::vector<uint8_t> h_;
};

// RFC 4253 §7.2: HASH(K || H || letter || session_id), extended to size bytes.
Result<crypto::SecretBytes> deriveKey(crypto::HashAlg hash, const crypto::SecretBytes& k, wire::View h, char letter,
                                      wire::View sessionId, size_t size);

}  // namespace kv::ssh
