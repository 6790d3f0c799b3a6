/*
 * Checks host key signatures with one static table that ties a signature algorithm to its key blob
 * type, hash and curve. verifyHostSignature finds the row, unwraps the outer signature blob and
 * compares its algorithm name, then verify parses the key blob by type and passes the parts to the
 * crypto library. Listing and lookup read the same table, so a new row affects them together.
 */
#include "lib/ssh/hostkey.h"

#include <algorithm>

#include "lib/base/try.h"
#include "lib/crypto/verify.h"

namespace kv::ssh {
namespace {

using crypto::AgreeAlg;
using crypto::HashAlg;

struct HostKeyRow {
  const char* name;     // signature algorithm
  // Rows may share a key type: rsa-sha2-512, rsa-sha2-256 and ssh-rsa all take an ssh-rsa blob and
  // differ in hash.
  const char* keyType;  // key blob type
  HashAlg hash;
  // Ed25519 and RSA rows fill this with a value verify does not read for them.
  AgreeAlg curve;  // for ECDSA
  const char* curveId;
};

const std::vector<HostKeyRow>& rows() {
  static const std::vector<HostKeyRow> r = {
      {"ssh-ed25519", "ssh-ed25519", HashAlg::kSha512, AgreeAlg::kX25519, nullptr},
      {"ecdsa-sha2-nistp256", "ecdsa-sha2-nistp256", HashAlg::kSha256, AgreeAlg::kP256, "nistp256"},
      {"ecdsa-sha2-nistp384", "ecdsa-sha2-nistp384", HashAlg::kSha384, AgreeAlg::kP384, "nistp384"},
      {"ecdsa-sha2-nistp521", "ecdsa-sha2-nistp521", HashAlg::kSha512, AgreeAlg::kP521, "nistp521"},
      {"rsa-sha2-512", "ssh-rsa", HashAlg::kSha512, AgreeAlg::kX25519, nullptr},
      {"rsa-sha2-256", "ssh-rsa", HashAlg::kSha256, AgreeAlg::kX25519, nullptr},
      {"ssh-rsa", "ssh-rsa", HashAlg::kSha1, AgreeAlg::kX25519, nullptr},
  };
  return r;
}

const HostKeyRow* find(const std::string& name) {
  for (const auto& r : rows())
    if (name == r.name) return &r;
  return nullptr;
}

Error verify(const HostKeyRow& row, wire::View keyBlob, wire::View sig, wire::View data) {
  wire::Reader k(keyBlob);
  KV_ASSIGN_OR_RETURN(auto keyType, k.string());
  if (wire::asText(keyType) != row.keyType) return Error("ssh: host key type does not match " + std::string(row.name));
  const std::string type = row.keyType;
  if (type == "ssh-ed25519") {
    KV_ASSIGN_OR_RETURN(auto pub, k.string());
    KV_TRY(k.expectEnd());
    return crypto::verifyEd25519(pub, data, sig);
  }
  if (type == "ssh-rsa") {
    // The blob holds e before n, while verifyRsa takes n first.
    KV_ASSIGN_OR_RETURN(auto e, k.mpint());
    KV_ASSIGN_OR_RETURN(auto n, k.mpint());
    KV_TRY(k.expectEnd());
    return crypto::verifyRsa(n, e, row.hash, data, sig);
  }
  // Ed25519 and RSA have returned by now, so curveId is not null here.
  KV_ASSIGN_OR_RETURN(auto curve, k.string());
  if (wire::asText(curve) != row.curveId) return Error("ssh: ecdsa curve does not match the key type");
  KV_ASSIGN_OR_RETURN(auto point, k.string());
  KV_TRY(k.expectEnd());
  // An ECDSA signature is itself two mpints, so it needs its own reader and end check.
  wire::Reader s(sig);
  KV_ASSIGN_OR_RETURN(auto r, s.mpint());
  KV_ASSIGN_OR_RETURN(auto sv, s.mpint());
  KV_TRY(s.expectEnd());
  return crypto::verifyEcdsa(row.curve, point, row.hash, data, r, sv);
}

}  // namespace

const std::vector<std::string>& hostKeyAlgorithms() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> v;
    for (const auto& r : rows()) v.emplace_back(r.name);
    return v;
  }();
  return names;
}

bool isHostKeyAlgorithm(const std::string& name) { return find(name) != nullptr; }

Error verifyHostSignature(const std::string& alg, wire::View keyBlob, wire::View sigBlob, wire::View data) {
  const HostKeyRow* row = find(alg);
  if (!row) return Error("ssh: unsupported host key algorithm " + alg);
  wire::Reader r(sigBlob);
  KV_ASSIGN_OR_RETURN(auto sigAlg, r.string());
  KV_ASSIGN_OR_RETURN(auto sig, r.string());
  KV_TRY(r.expectEnd());
  // With alg rsa-sha2-512, a signature labelled rsa-sha2-256 stops here, although both fit the
  // same ssh-rsa key.
  if (wire::asText(sigAlg) != alg) return Error("ssh: host signature algorithm does not match " + alg);
  if (auto err = verify(*row, keyBlob, sig, data)) return err.wrap("ssh: host key signature");
  return {};
}

}  // namespace kv::ssh
