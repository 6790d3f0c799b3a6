// Caps on every length that comes from the wire, each with the rule it follows. A length is
// compared with its cap before anything is allocated or copied.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kv::ssh::limits {

// RFC 4253 §6.1: implementations must take packets of 35000 bytes; sshd's own ceiling is 256 KiB.
constexpr uint32_t kMaxPacketLength = 256 * 1024;
// The largest payload we send: what fits a peer's 256 KiB packet with padding and length byte.
constexpr size_t kMaxPayload = kMaxPacketLength - 64;
// RFC 4253 §6: at least four bytes of padding, a total that is a multiple of the block (min 8).
constexpr uint32_t kMinPadding = 4;
constexpr uint32_t kMinPacketLength = 5;  // padding-length byte plus minimal padding, empty payload refused later
// RFC 4253 §4.2: the identification line is at most 255 bytes including CR LF.
constexpr size_t kMaxIdentLength = 255;
// Lines the server may send before its identification (RFC 4253 §4.2 allows them); total bytes.
constexpr size_t kMaxPreIdentBytes = 64 * 1024;
// Name-lists (RFC 4251 §5); algorithm names are at most 64 characters, lists are short.
constexpr size_t kMaxNameListLength = 16 * 1024;
// Channel windows (RFC 4254 §5.2): a window never passes 2^32-1.
constexpr uint64_t kMaxWindow = 0xffffffffull;
// What we grant per channel and the largest data packet we take.
constexpr uint32_t kChannelWindow = 4 * 1024 * 1024;
constexpr uint32_t kChannelMaxPacket = 128 * 1024;
// The largest data chunk we put into one packet, whatever the peer grants.
constexpr uint32_t kMaxSendChunk = 128 * 1024;
// The most data one channel write sends in one go (several packets in one stream write).
constexpr uint32_t kMaxSendBatch = 128 * 1024;
// Packets a peer may make us queue while a key exchange holds our writes (replies of the reader).
constexpr size_t kMaxPendingKexBytes = 16 * 1024 * 1024;
// Queued incoming global requests, channel opens and channel requests beyond which new ones are refused.
constexpr size_t kIncomingQueue = 64;
// Queued channel opens: a server starts tunnel streams in bursts (a browser opens dozens of
// connections through one web-console tunnel at once), and each waiting open costs only its record.
constexpr size_t kIncomingChannelOpens = 1024;
// SFTP: messages are at most 256 KiB (as sftp-server), 64 reads of 32 KiB in flight.
constexpr uint32_t kMaxSftpMessage = 256 * 1024;
constexpr uint32_t kSftpReadSize = 32 * 1024;
constexpr size_t kSftpMaxInFlight = 64;

}  // namespace kv::ssh::limits
