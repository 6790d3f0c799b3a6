// Message numbers (RFC 4250 §4.1) and one struct per message we receive, each decoded from
// a whole payload (message byte included) with trailing bytes refused where the RFC fixes
// the layout.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/error.h"
#include "lib/ssh/wire.h"

namespace kv::ssh {

enum Msg : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,  // also KEXDH_INIT
  kMsgKexEcdhReply = 31,  // also KEXDH_REPLY
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgUserauthPasswdChangereq = 60,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// RFC 4253 §11.1.
constexpr uint32_t kDisconnectProtocolError = 2;
constexpr uint32_t kDisconnectByApplication = 11;

struct MsgDisconnect {
  uint32_t reason = 0;
  std::string description;
  static Result<MsgDisconnect> decode(wire::View payload);
};

// RFC 4253 §7.1.
struct MsgKexInit {
  enum List { kKex, kHostKey, kCipherCS, kCipherSC, kMacCS, kMacSC, kCompCS, kCompSC, kLangCS, kLangSC, kLists };
  std::array<uint8_t, 16> cookie{};
  std::array<std::vector<std::string>, kLists> lists;
  bool firstKexFollows = false;
  static Result<MsgKexInit> decode(wire::View payload);
  std::vector<uint8_t> encode() const;
};

// KEX_ECDH_REPLY (RFC 5656 §4) and KEXDH_REPLY (RFC 4253 §8): the server's value is a string
// for ECDH and X25519, an mpint for DH; it is viewed raw here.
struct MsgKexReply {
  wire::View hostKey, serverPublic, signature;
  static Result<MsgKexReply> decode(wire::View payload, bool mpintValue);
};

struct MsgUserauthFailure {
  std::vector<std::string> methods;
  bool partialSuccess = false;
  static Result<MsgUserauthFailure> decode(wire::View payload);
};

// RFC 4254 §4. payload is what follows the want-reply flag.
struct MsgGlobalRequest {
  std::string type;
  bool wantReply = false;
  wire::View payload;
  static Result<MsgGlobalRequest> decode(wire::View payload);
};

// RFC 4254 §5.1; extra is the type-specific data.
struct MsgChannelOpen {
  std::string type;
  uint32_t senderId = 0, window = 0, maxPacket = 0;
  wire::View extra;
  static Result<MsgChannelOpen> decode(wire::View payload);
};

struct MsgChannelOpenConfirmation {
  uint32_t recipientId = 0, senderId = 0, window = 0, maxPacket = 0;
  wire::View extra;
  static Result<MsgChannelOpenConfirmation> decode(wire::View payload);
};

struct MsgChannelOpenFailure {
  uint32_t recipientId = 0, reason = 0;
  std::string message, language;
  static Result<MsgChannelOpenFailure> decode(wire::View payload);
};

struct MsgChannelWindowAdjust {
  uint32_t recipientId = 0, bytes = 0;
  static Result<MsgChannelWindowAdjust> decode(wire::View payload);
};

// CHANNEL_DATA, and CHANNEL_EXTENDED_DATA with its data type code.
struct MsgChannelData {
  uint32_t recipientId = 0;
  bool extended = false;
  uint32_t code = 0;
  wire::View data;
  static Result<MsgChannelData> decode(wire::View payload);
};

// RFC 4254 §5.4.
struct MsgChannelRequest {
  uint32_t recipientId = 0;
  std::string type;
  bool wantReply = false;
  wire::View payload;
  static Result<MsgChannelRequest> decode(wire::View payload);
};

// CHANNEL_EOF, CHANNEL_CLOSE, CHANNEL_SUCCESS, CHANNEL_FAILURE: just the recipient.
struct MsgChannelId {
  uint32_t recipientId = 0;
  static Result<MsgChannelId> decode(wire::View payload);
};

}  // namespace kv::ssh
