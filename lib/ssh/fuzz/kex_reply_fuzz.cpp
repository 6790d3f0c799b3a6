// Fuzzes the key-exchange reply: its decoding, the shared-secret derivation from the
// server's value, the exchange hash, and host-key and signature parsing for every algorithm.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "lib/ssh/hostkey.h"
#include "lib/ssh/kex.h"
#include "lib/ssh/messages.h"

using namespace kv::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const auto& methods = kexMethods();
  const KexMethod& method = methods[data[0] % methods.size()];
  kv::ssh::wire::View msg(data + 1, size - 1);
  auto reply = MsgKexReply::decode(msg, method.mpintValues);
  if (!reply.ok()) return 0;
  for (const auto& alg : hostKeyAlgorithms()) (void)verifyHostSignature(alg, reply->hostKey, reply->signature, msg);
  // Key generation is slow for DH; derive with one ephemeral key per method.
  static std::vector<std::unique_ptr<KexRun>> runs(methods.size());
  auto& run = runs[data[0] % methods.size()];
  if (!run) {
    auto r = KexRun::Start(method);
    if (!r.ok()) return 0;
    run = std::make_unique<KexRun>(std::move(r).value());
  }
  const uint8_t init[] = {kMsgKexInit};
  (void)run->finish("SSH-2.0-c", "SSH-2.0-s", init, init, *reply);
  return 0;
}
