/*
 * Checks the decoders of the SSH messages against bytes built by hand with wire::Writer, so that a
 * decoder is not tested only against an encoder with the same mistake. One table-driven test
 * covers complete and cut-off messages; the others cover surplus bytes, the key exchange message
 * in both directions, and open-ended tails. Build supplies the input wherever no encoder is used.
 */
#include "lib/ssh/messages.h"

#include <gtest/gtest.h>

namespace kv::ssh {
namespace {

// The writer appends to v, so f only lists the fields in wire order and the finished bytes are
// returned.
std::vector<uint8_t> Build(const std::function<void(wire::Writer&)>& f) {
  std::vector<uint8_t> v;
  wire::Writer w(v);
  f(w);
  return v;
}

// Every message decodes whole, and every strict prefix of it fails to decode.
TEST(MessagesTest, DecodeWholeAndRefuseEveryTruncation) {
  // The channel open case has no bytes after its last number. With a raw tail, a prefix that lost
  // only tail bytes would still decode, and the truncation loop would fail.
  struct Case {
    const char* name;
    std::vector<uint8_t> msg;
    std::function<bool(wire::View)> decode;
  } cases[] = {
      {"channel open", Build([](auto& w) { w.u8(kMsgChannelOpen).string(std::string_view("x")).u32(1).u32(2).u32(3); }),
       [](wire::View v) { return MsgChannelOpen::decode(v).ok(); }},
      {"open confirmation", Build([](auto& w) { w.u8(kMsgChannelOpenConfirmation).u32(1).u32(2).u32(3).u32(4); }),
       [](wire::View v) { return MsgChannelOpenConfirmation::decode(v).ok(); }},
      {"open failure", Build([](auto& w) { w.u8(kMsgChannelOpenFailure).u32(1).u32(2).string(std::string_view("m")); }),
       [](wire::View v) { return MsgChannelOpenFailure::decode(v).ok(); }},
      {"window adjust", Build([](auto& w) { w.u8(kMsgChannelWindowAdjust).u32(1).u32(2); }),
       [](wire::View v) { return MsgChannelWindowAdjust::decode(v).ok(); }},
      {"data", Build([](auto& w) { w.u8(kMsgChannelData).u32(1).string(std::string_view("abc")); }),
       [](wire::View v) { return MsgChannelData::decode(v).ok(); }},
      {"extended data", Build([](auto& w) { w.u8(kMsgChannelExtendedData).u32(1).u32(1).string(std::string_view("e")); }),
       [](wire::View v) { return MsgChannelData::decode(v).ok(); }},
      {"channel request", Build([](auto& w) { w.u8(kMsgChannelRequest).u32(1).string(std::string_view("exec")).boolean(true); }),
       [](wire::View v) { return MsgChannelRequest::decode(v).ok(); }},
      {"global request", Build([](auto& w) { w.u8(kMsgGlobalRequest).string(std::string_view("g")).boolean(false); }),
       [](wire::View v) { return MsgGlobalRequest::decode(v).ok(); }},
      {"eof", Build([](auto& w) { w.u8(kMsgChannelEof).u32(9); }), [](wire::View v) { return MsgChannelId::decode(v).ok(); }},
      {"kex reply", Build([](auto& w) { w.u8(kMsgKexEcdhReply).string(std::string_view("k")).string(std::string_view("q")).string(std::string_view("s")); }),
       [](wire::View v) { return MsgKexReply::decode(v, false).ok(); }},
      {"userauth failure", Build([](auto& w) { w.u8(kMsgUserauthFailure).nameList({"password"}).boolean(false); }),
       [](wire::View v) { return MsgUserauthFailure::decode(v).ok(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(c.decode(c.msg));
    // Starts at n = 0, the empty message, and stops one byte short of the whole. Window adjust has
    // 1 + 4 + 4 = 9 bytes, so prefixes of 0 to 8 bytes are tried.
    for (size_t n = 0; n < c.msg.size(); n++) EXPECT_FALSE(c.decode(wire::View(c.msg).first(n))) << n;
  }
}

TEST(MessagesTest, FixedLayoutsRefuseTrailingBytes) {
  auto m = Build([](auto& w) { w.u8(kMsgChannelWindowAdjust).u32(1).u32(2).u8(0); });
  EXPECT_FALSE(MsgChannelWindowAdjust::decode(m).ok());
  // The string's length field says 1, so the last zero byte lies outside the string and must be
  // refused, not added to the data.
  auto d = Build([](auto& w) { w.u8(kMsgChannelData).u32(1).string(std::string_view("a")).u8(0); });
  EXPECT_FALSE(MsgChannelData::decode(d).ok());
}

TEST(MessagesTest, KexInitRoundTrips) {
  MsgKexInit k;
  // A single marked byte away from the start shows that the cookie keeps its byte positions.
  k.cookie[3] = 9;
  k.lists[MsgKexInit::kKex] = {"curve25519-sha256", "kex-strict-c-v00@openssh.com"};
  // The lists not set here are compared as well, so a decoder that puts names in the wrong list is
  // caught.
  k.lists[MsgKexInit::kCompCS] = {"none"};
  k.firstKexFollows = true;
  auto back = MsgKexInit::decode(k.encode());
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(back->cookie, k.cookie);
  EXPECT_EQ(back->lists, k.lists);
  EXPECT_TRUE(back->firstKexFollows);
  auto bytes = k.encode();
  bytes.push_back(0);
  EXPECT_FALSE(MsgKexInit::decode(bytes).ok());
}

TEST(MessagesTest, RawTailsAreKept) {
  // The tail holds 0 and 0xff, so neither a zero byte nor a high byte may end or change it.
  auto m = Build([](auto& w) { w.u8(kMsgChannelOpen).string(std::string_view("t")).u32(1).u32(2).u32(3).u8(0).u8(0xff); });
  auto o = MsgChannelOpen::decode(m);
  ASSERT_TRUE(o.ok());
  EXPECT_EQ(std::vector<uint8_t>(o->extra.begin(), o->extra.end()), (std::vector<uint8_t>{0, 0xff}));
}

}  // namespace
}  // namespace kv::ssh
