/*
 * Turns raw SSH payloads into message structs, and a KEXINIT struct back into bytes. Each decoder
 * checks the type byte, then reads fields in wire order through one wire::Reader, returning at the
 * first error so that no partly filled struct reaches the caller. Layouts that are fixed end with
 * expectEnd, while type-specific tails are handed over unparsed. View fields refer to the payload,
 * which must stay alive as long as they are used.
 */
#include "lib/ssh/messages.h"

#include <cstring>

#include "lib/base/try.h"

namespace kv::ssh {
namespace {

// Consumes the type byte, so the caller's next read starts at the first field. An empty payload
// gives the reader's own error.
Error expectType(wire::Reader& r, uint8_t want) {
  auto t = r.u8();
  if (!t) return t.error();
  if (*t != want) return Error("ssh: unexpected message type " + std::to_string(*t));
  return {};
}

}  // namespace

Result<MsgDisconnect> MsgDisconnect::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgDisconnect m;
  KV_TRY(expectType(r, kMsgDisconnect));
  KV_ASSIGN_OR_RETURN(m.reason, r.u32());
  KV_ASSIGN_OR_RETURN(m.description, r.text());
  return m;  // the language tag may follow or be missing in old peers
}

Result<MsgKexInit> MsgKexInit::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgKexInit m;
  KV_TRY(expectType(r, kMsgKexInit));
  wire::View cookie;
  KV_ASSIGN_OR_RETURN(cookie, r.bytes(16));
  // The fixed length is fine because bytes(16) has already failed on a shorter payload.
  std::memcpy(m.cookie.data(), cookie.data(), 16);
  // Fills the ten lists in the order of the List enum, which is the wire order; reordering the
  // enum would change both decode and encode.
  for (auto& list : m.lists) {
    KV_ASSIGN_OR_RETURN(list, r.nameList());
  }
  KV_ASSIGN_OR_RETURN(m.firstKexFollows, r.boolean());
  // Read just to move past it, so that expectEnd sees the true end; its value is not checked.
  uint32_t reserved;
  KV_ASSIGN_OR_RETURN(reserved, r.u32());
  (void)reserved;
  KV_TRY(r.expectEnd());
  return m;
}

// Mirrors decode field by field. With all lists empty the result is 1 + 16 + 10 * 4 + 1 + 4 = 62
// bytes.
std::vector<uint8_t> MsgKexInit::encode() const {
  std::vector<uint8_t> out;
  wire::Writer w(out);
  w.u8(kMsgKexInit).raw(cookie);
  for (const auto& list : lists) w.nameList(list);
  w.boolean(firstKexFollows).u32(0);
  return out;
}

// Message number 31 serves both forms, so the payload cannot tell which one it holds. mpintValue
// has to come from the negotiated method's mpintValues.
Result<MsgKexReply> MsgKexReply::decode(wire::View payload, bool mpintValue) {
  wire::Reader r(payload);
  MsgKexReply m;
  KV_TRY(expectType(r, kMsgKexEcdhReply));
  KV_ASSIGN_OR_RETURN(m.hostKey, r.string());
  if (mpintValue) {
    KV_ASSIGN_OR_RETURN(m.serverPublic, r.mpint());
  } else {
    KV_ASSIGN_OR_RETURN(m.serverPublic, r.string());
  }
  KV_ASSIGN_OR_RETURN(m.signature, r.string());
  KV_TRY(r.expectEnd());
  return m;
}

Result<MsgUserauthFailure> MsgUserauthFailure::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgUserauthFailure m;
  KV_TRY(expectType(r, kMsgUserauthFailure));
  KV_ASSIGN_OR_RETURN(m.methods, r.nameList());
  KV_ASSIGN_OR_RETURN(m.partialSuccess, r.boolean());
  KV_TRY(r.expectEnd());
  return m;
}

Result<MsgGlobalRequest> MsgGlobalRequest::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgGlobalRequest m;
  KV_TRY(expectType(r, kMsgGlobalRequest));
  KV_ASSIGN_OR_RETURN(m.type, r.text(1024));
  KV_ASSIGN_OR_RETURN(m.wantReply, r.boolean());
  // The layout of the rest depends on the request type, so it goes to the caller without an end
  // check.
  m.payload = r.rest();
  return m;
}

Result<MsgChannelOpen> MsgChannelOpen::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgChannelOpen m;
  KV_TRY(expectType(r, kMsgChannelOpen));
  KV_ASSIGN_OR_RETURN(m.type, r.text(1024));
  KV_ASSIGN_OR_RETURN(m.senderId, r.u32());
  KV_ASSIGN_OR_RETURN(m.window, r.u32());
  KV_ASSIGN_OR_RETURN(m.maxPacket, r.u32());
  m.extra = r.rest();
  return m;
}

Result<MsgChannelOpenConfirmation> MsgChannelOpenConfirmation::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgChannelOpenConfirmation m;
  KV_TRY(expectType(r, kMsgChannelOpenConfirmation));
  KV_ASSIGN_OR_RETURN(m.recipientId, r.u32());
  KV_ASSIGN_OR_RETURN(m.senderId, r.u32());
  KV_ASSIGN_OR_RETURN(m.window, r.u32());
  KV_ASSIGN_OR_RETURN(m.maxPacket, r.u32());
  m.extra = r.rest();
  return m;
}

Result<MsgChannelOpenFailure> MsgChannelOpenFailure::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgChannelOpenFailure m;
  KV_TRY(expectType(r, kMsgChannelOpenFailure));
  KV_ASSIGN_OR_RETURN(m.recipientId, r.u32());
  KV_ASSIGN_OR_RETURN(m.reason, r.u32());
  KV_ASSIGN_OR_RETURN(m.message, r.text());
  // A peer may leave out the language tag: a payload that ends after the message is accepted with
  // language empty, but one with bytes after the tag is refused.
  if (!r.empty()) {
    KV_ASSIGN_OR_RETURN(m.language, r.text(256));
  }
  KV_TRY(r.expectEnd());
  return m;
}

Result<MsgChannelWindowAdjust> MsgChannelWindowAdjust::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgChannelWindowAdjust m;
  KV_TRY(expectType(r, kMsgChannelWindowAdjust));
  KV_ASSIGN_OR_RETURN(m.recipientId, r.u32());
  KV_ASSIGN_OR_RETURN(m.bytes, r.u32());
  // A valid payload is exactly 9 bytes: the type and two 32-bit numbers.
  KV_TRY(r.expectEnd());
  return m;
}

Result<MsgChannelData> MsgChannelData::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgChannelData m;
  auto t = r.u8();
  if (!t) return t.error();
  if (*t != kMsgChannelData && *t != kMsgChannelExtendedData) return Error("ssh: unexpected message type");
  // Extended data has an extra code between recipient and data. For plain data code stays 0, so
  // callers should test extended to tell the two apart.
  m.extended = *t == kMsgChannelExtendedData;
  KV_ASSIGN_OR_RETURN(m.recipientId, r.u32());
  if (m.extended) {
    KV_ASSIGN_OR_RETURN(m.code, r.u32());
  }
  KV_ASSIGN_OR_RETURN(m.data, r.string());
  KV_TRY(r.expectEnd());
  return m;
}

Result<MsgChannelRequest> MsgChannelRequest::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgChannelRequest m;
  KV_TRY(expectType(r, kMsgChannelRequest));
  KV_ASSIGN_OR_RETURN(m.recipientId, r.u32());
  KV_ASSIGN_OR_RETURN(m.type, r.text(1024));
  KV_ASSIGN_OR_RETURN(m.wantReply, r.boolean());
  m.payload = r.rest();
  return m;
}

// Accepts four message types but does not record which one arrived; a caller that needs to know
// must look at the payload's first byte.
Result<MsgChannelId> MsgChannelId::decode(wire::View payload) {
  wire::Reader r(payload);
  MsgChannelId m;
  auto t = r.u8();
  if (!t) return t.error();
  if (*t != kMsgChannelEof && *t != kMsgChannelClose && *t != kMsgChannelSuccess && *t != kMsgChannelFailure)
    return Error("ssh: unexpected message type");
  KV_ASSIGN_OR_RETURN(m.recipientId, r.u32());
  KV_TRY(r.expectEnd());
  return m;
}

}  // namespace kv::ssh
