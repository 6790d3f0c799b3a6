// Fuzzes the SFTP reply decoders (STATUS, HANDLE, DATA, VERSION) and the status texts.
#include <cstddef>
#include <cstdint>

#include "lib/ssh/sftp_messages.h"

using namespace kv::ssh;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  wire::View msg(data, size);
  auto r = sftp::Reply::decode(msg);
  if (r.ok() && r->type == sftp::kStatus) (void)sftp::statusError(r->status, r->message);
  (void)sftp::decodeVersion(msg);
  return 0;
}
