/*
 * Decodes the body of one server packet into a Reply and turns a status code into an Error. A
 * length that does not fit the message ends decoding with the reader's error. HANDLE and DATA
 * contents stay views into the message, so a caller must use or copy them before that buffer is
 * reused, while status text is copied out.
 */
#include "lib/ssh/sftp_messages.h"

#include "lib/base/try.h"
#include "lib/ssh/limits.h"

namespace kv::ssh::sftp {

Result<Reply> Reply::decode(wire::View msg) {
  wire::Reader r(msg);
  Reply m;
  KV_ASSIGN_OR_RETURN(m.type, r.u8());
  KV_ASSIGN_OR_RETURN(m.id, r.u32());
  switch (m.type) {
    case kStatus: {
      KV_ASSIGN_OR_RETURN(m.status, r.u32());
      // Version 3 servers may leave out the message and language (draft 02 predates them).
      if (!r.empty()) {
        KV_ASSIGN_OR_RETURN(auto text, r.string());
        // The server chooses this text, so at most 1024 bytes are kept; a longer one is cut, not
        // refused.
        m.message.assign(wire::asText(text).substr(0, 1024));
      }
      if (!r.empty()) {
        KV_ASSIGN_OR_RETURN(auto lang, r.string());
        (void)lang;
      }
      return m;
    }
    case kHandle:
    case kData: {
      KV_ASSIGN_OR_RETURN(m.bytes, r.string());
      if (m.type == kHandle && m.bytes.size() > 256) return Error("sftp: handle too long");  // draft 02 §3
      KV_TRY(r.expectEnd());
      return m;
    }
    default:
      return Error("sftp: unexpected packet type " + std::to_string(m.type));
  }
}

Result<uint32_t> decodeVersion(wire::View msg) {
  wire::Reader r(msg);
  KV_ASSIGN_OR_RETURN(auto type, r.u8());
  if (type != kVersion) return Error("sftp: expected VERSION, got packet type " + std::to_string(type));
  return r.u32();
}

Error statusError(uint32_t status, const std::string& message) {
  static const char* names[] = {"SSH_FX_OK",           "SSH_FX_EOF",         "SSH_FX_NO_SUCH_FILE",
                                "SSH_FX_PERMISSION_DENIED", "SSH_FX_FAILURE", "SSH_FX_BAD_MESSAGE",
                                "SSH_FX_NO_CONNECTION", "SSH_FX_CONNECTION_LOST", "SSH_FX_OP_UNSUPPORTED"};
  // Status 2 with the text "gone" gives "sftp: gone (SSH_FX_NO_SUCH_FILE)"; status 9, past the
  // table, with no text gives "sftp: status 9".
  std::string name = status < std::size(names) ? names[status] : "status " + std::to_string(status);
  return Error("sftp: " + (message.empty() ? name : message + " (" + name + ")"));
}

}  // namespace kv::ssh::sftp
