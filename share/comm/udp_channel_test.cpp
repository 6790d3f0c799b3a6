/*
 * Checks UDPChannel against gob streams as Go writes them, in both directions. goldenMessages and
 * goldenStream are two forms of the same data: one test encodes the messages and compares bytes,
 * another decodes the stream and compares messages. Streams to be decoded mostly go through
 * decodeAll, which plays the sender over a fake channel pair and returns the messages together
 * with the error that ended them. recordType builds type descriptions by hand for the cases the
 * golden types cannot express. The rest covers encoders running in parallel and the text forms of
 * IP addresses.
 */
#include "share/comm/udp_channel.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/fakes/fake_channel.h"

namespace kivet {
namespace {

// Two digits make one byte, so "ff82" gives 0xff 0x82; a trailing odd digit is dropped.
std::string unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

std::vector<uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

// An IPv4 address in its 16-byte mapped form, ten zero bytes and two 0xff before the four address
// bytes. The golden stream carries all 16 bytes, while the printed form is expected to be plain
// dotted IPv4.
std::vector<uint8_t> v4in6(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d};
}

// The messages of `gobpeer golden` (tests/gob) and the stream Go's encoder makes of them.
std::vector<UDPMessage> goldenMessages() {
  std::vector<uint8_t> fe80(16);
  fe80[0] = 0xfe, fe80[1] = 0x80, fe80[15] = 1;
  // The set covers a plain IPv4 sender, an IPv6 one with a zone, the highest port with no data,
  // and an empty address. The 200 data bytes of the last push its lengths past 127, the largest
  // value gob writes in a single byte.
  return {
      {{v4in6(127, 0, 0, 1), 5353, ""}, bytes("ping")},
      {{fe80, 40000, "eth0"}, {0, 1, 2, 255}},
      {{v4in6(10, 1, 2, 3), 65535, ""}, {}},
      {{{}, 0, ""}, std::vector<uint8_t>(200)},
  };
}

// Descriptions of the message type and the address type, sent once ahead of the first value. The
// message type has id 65, which the hand-made value frames further down refer to.
const std::string kGoldenTypes = unhex(
    "2bff810301010a5544504d65737361676501ff8200010201044164647201ff8400010444617461010a000000"
    "2eff83030101075544504164647201ff8400010301024950010a000104506f727401040001045a6f6e65010c000000");
// One framed value per golden message, in the same order, so index i here belongs to
// goldenMessages()[i]. The last is completed with its 200 zero data bytes and then one more zero
// byte, which ends the record.
const std::string kGoldenValues[] = {
    unhex("21ff8201011000000000000000000000ffff7f00000101fe29d200010470696e6700"),
    unhex("28ff82010110fe80000000000000000000000000000101fd013880010465746830000104000102ff00"),
    unhex("1cff8201011000000000000000000000ffff0a01020301fd01fffe0000"),
    unhex("ffd0ff82010001ffc8") + std::string(200, '\0') + std::string(1, '\0'),
};

std::string goldenStream() {
  std::string s = kGoldenTypes;
  for (const auto& v : kGoldenValues) s += v;
  return s;
}

// Decodes a whole stream fed through a fake channel; the last result is the error (or EOF).
std::pair<std::vector<UDPMessage>, kv::Error> decodeAll(const std::string& stream) {
  // The whole stream is written before anything is read, on this one thread, so the pair is sized
  // by the stream; the + 1 keeps the size above zero for an empty one.
  auto pair = testing::MakeChannelPair(stream.size() + 1);
  EXPECT_TRUE(pair.server->write(reinterpret_cast<const uint8_t*>(stream.data()), stream.size()).ok());
  (void)pair.server->closeWrite();
  UDPChannel ch(pair.agent);
  std::vector<UDPMessage> got;
  // Only an error leaves the loop. Since the write side is closed, a stream used up at a message
  // boundary ends in EOF; messages decoded before a failure are returned with it.
  for (;;) {
    auto m = ch.Decode();
    if (!m.ok()) return {got, m.error()};
    got.push_back(std::move(*m));
  }
}

TEST(UDPChannel, EncodesAsGoDoes) {
  auto msgs = goldenMessages();
  std::string out;
  // Only the first message asks for the type descriptions, which is how a single Go encoder writes
  // a stream.
  for (size_t i = 0; i < msgs.size(); ++i) out += UDPChannel::Marshal(msgs[i], i == 0);
  EXPECT_EQ(out, goldenStream());
}

TEST(UDPChannel, EncodeDescribesTypesOncePerChannel) {
  auto pair = testing::MakeChannelPair();
  UDPChannel ch(pair.agent);
  auto msgs = goldenMessages();
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(ch.Encode(msgs[i]).ok());
  // The second value must follow the first directly, with no descriptions between them.
  std::string want = kGoldenTypes + kGoldenValues[0] + kGoldenValues[1];
  std::string got(want.size(), '\0');
  for (size_t n = 0; n < got.size();) {
    // A read may return less than asked for, so the loop goes on until the expected length is
    // filled.
    auto r = pair.server->read(reinterpret_cast<uint8_t*>(got.data()) + n, got.size() - n);
    ASSERT_TRUE(r.ok());
    n += *r;
  }
  EXPECT_EQ(got, want);
}

TEST(UDPChannel, DecodesGoStream) {
  auto [got, err] = decodeAll(goldenStream());
  EXPECT_TRUE(err.is(kv::ErrorKind::kEOF)) << err.text();
  EXPECT_EQ(got, goldenMessages());
  // An assertion rather than an expectation, because the lines below index into got.
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].Addr.String(), "127.0.0.1:5353");
  EXPECT_EQ(got[1].Addr.String(), "[fe80::1%eth0]:40000");
  EXPECT_EQ(got[3].Addr.String(), ":0");
}

// Fields are matched by name, and unknown ones are stepped over with the help of the sender's own
// descriptions. A skip that took one byte too many or too few would misread what follows, so a
// right address, right data and a clean EOF together show that the skipping is exact.
TEST(UDPChannel, SkipsFieldsItDoesNotKnow) {
  // `gobpeer extra`: a pointer address between int, slice, map, array and record fields.
  auto [got, err] = decodeAll(unhex(
      "5fff810301010f657874656e6465644d65737361676501ff82000107010353657101040001044164647201ff840001045461677301"
      "ff860001044d65746101ff880001045061697201ff8a00010444617461010a00010353756201ff8c0000002eff8303010107554450"
      "4164647201ff8400010301024950010a000104506f727401040001045a6f6e65010c00000016ff85020101085b5d737472696e6701"
      "ff8600010c000022ff87040101126d61705b737472696e675d666c6f6174363401ff8800010c0108000019ff89010101095b325d75"
      "696e74313601ff8a0001060104000037ff8b0301011d737472756374207b204120737472696e673b204220737472696e67207d01ff"
      "8c000102010141010c00010142010c0000002cff82010d010104c0000201016a000102016102626301010178fef83f010201fe012c"
      "01026869010201620000"));
  EXPECT_TRUE(err.is(kv::ErrorKind::kEOF)) << err.text();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Addr.String(), "192.0.2.1:53");
  EXPECT_EQ(got[0].Data, bytes("hi"));
}

// A record description message, built the way the sender side describes its types.
std::string recordType(int64_t id, std::string_view name, std::vector<std::pair<std::string, int64_t>> fields) {
  std::string b;
  // A negative id marks a description, a positive one a value. Gob keeps the sign in the lowest
  // bit: -65 becomes 129 and is sent as ff 81, while 65 becomes 130, sent as ff 82.
  gob::PutInt(b, -id);
  b += unhex("030101");  // record description, its common part, the name
  gob::PutString(b, name);
  b += unhex("01");
  gob::PutInt(b, id);
  b += unhex("0001");  // end of the common part, the field list
  gob::PutUint(b, fields.size());
  // Each field is a small record of its own: 01 steps to the name, 01 to the type id, and 00 ends
  // it.
  for (const auto& [fname, ftype] : fields) {
    b += unhex("01");
    gob::PutString(b, fname);
    b += unhex("01");
    gob::PutInt(b, ftype);
    b += unhex("00");
  }
  // The first zero ends the record description, the second the message around it.
  b += unhex("0000");
  return gob::Frame(b);
}

TEST(UDPChannel, ReadsTextMarshalledAddresses) {
  // A sender that describes the IP as a type with a text form sends "10.0.0.9" as text.
  std::string ipType;
  gob::PutInt(ipType, -67);
  ipType += unhex("070101");  // text-marshalling description, its common part, the name
  gob::PutString(ipType, "IP");
  ipType += unhex("01");
  gob::PutInt(ipType, 67);
  // Three records are open here, the common part, the marshalling description and the whole
  // message, and each needs its own zero.
  ipType += unhex("000000");
  std::string value;
  gob::PutInt(value, 65);
  // Steps into Addr, the first field of the message, and then to IP, the first field of the
  // address.
  value += unhex("0101");
  gob::PutString(value, "10.0.0.9");
  value += unhex("01");
  gob::PutInt(value, 7);
  // Ends the address and then the message. Data is not sent at all.
  value += unhex("0000");
  // Type 65 names 66, and 66 names 67, before those are described, so the decoder has to accept
  // references to types that come later in the stream.
  auto [got, err] = decodeAll(recordType(65, "M", {{"Addr", 66}}) + recordType(66, "A", {{"IP", 67}, {"Port", 2}}) +
                              gob::Frame(ipType) + gob::Frame(value));
  EXPECT_TRUE(err.is(kv::ErrorKind::kEOF)) << err.text();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Addr.String(), "10.0.0.9:7");
}

TEST(UDPChannel, RejectsBadStreams) {
  const std::string types = kGoldenTypes;
  // A case that tests a value puts the type descriptions first, so that decoding gets as far as
  // the value. The length case has only two bytes after its length of 0x10000000 (268435456), so
  // its text also shows that the limit is applied before the body is read; otherwise the stream
  // would count as truncated.
  struct Case {
    const char* name;
    std::string stream;
    const char* want;
  } cases[] = {
      {"length beyond the limit", unhex("fc10000000ff82"), "gob: message of 268435456 bytes exceeds the limit of 1048576"},
      {"length of nine bytes", unhex("f7010203040506070809"), "gob: encoded unsigned integer out of range"},
      {"empty message", unhex("00"), "gob: empty message"},
      {"unknown type id", unhex("03ff8c00"), "gob: unknown type id 70"},
      {"value of a predefined type", unhex("020400"), "gob: type id 2 is no UDPMessage"},
      {"truncated length", unhex("ff"), "unexpected EOF"},
      {"truncated message", goldenStream().substr(0, 30), "unexpected EOF"},
      {"truncated value inside its frame", types + unhex("04ff820101"), "unexpected EOF"},
      {"extra data after the value", types + unhex("04ff820000") + unhex("00"), "gob: extra data in buffer"},
      {"type described twice", types + types, "gob: duplicate type id 65"},
      {"predefined type redefined", unhex("03010000"), "gob: type id 1 redefines a predefined type"},
      {"field of the wrong type", recordType(65, "M", {{"Data", 2}}) + unhex("04ff820100"), "gob: type mismatch for field Data"},
      // From Go: `type Other struct{ X int }`, Encode(Other{5}).
      {"record sharing no field", unhex("19ff81030101054f7468657201ff82000101010158010400000005ff82010a00"),
       "gob: type mismatch: no fields matched compiling decoder for UDPMessage"},
      {"field number beyond the record", types + unhex("04ff820500"), "gob: field number out of range"},
      {"string length beyond the message", types + unhex("05ff82020541"), "unexpected EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [got, err] = decodeAll(c.stream);
    EXPECT_EQ(err.text(), c.want);
  }
}

TEST(UDPChannel, DeepNestingIsRefused) {
  // A record type whose first field is the record itself, nested past the limit.
  std::string v;
  gob::PutInt(v, 65);
  // Each 0x01 opens field R one level deeper, and the 101 zeros close those 100 levels and the
  // outer record. The value is thus well formed, and its depth is the only thing to refuse.
  v += std::string(100, '\x01') + std::string(101, '\0');
  // The Data field gives the record something in common with UDPMessage; without it the stream
  // would be refused for sharing no field.
  auto [got, err] = decodeAll(recordType(65, "R", {{"R", 65}, {"Data", gob::kBytes}}) + gob::Frame(v));
  EXPECT_EQ(err.text(), "gob: values nested too deeply");
}

TEST(UDPChannel, ConcurrentEncodesStayWhole) {
  auto pair = testing::MakeChannelPair(64 * 1024);
  UDPChannel enc(pair.agent);
  UDPChannel dec(pair.server);
  constexpr int kThreads = 4, kEach = 200;
  {
    // The threads are joined at the end of this block, before the channels they use go away. The
    // 800 messages hold far more than 64 KiB, so decoding runs alongside the encoders instead of
    // after them.
    std::vector<std::jthread> ts;
    for (int t = 0; t < kThreads; ++t)
      ts.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i)
          ASSERT_TRUE(enc.Encode({{{10, 0, 0, static_cast<uint8_t>(t)}, i, ""}, std::vector<uint8_t>(1000, uint8_t(t))}).ok());
      });
    for (int i = 0; i < kThreads * kEach; ++i) {
      auto m = dec.Decode();
      ASSERT_TRUE(m.ok()) << m.error().text();
      // Thread t puts its number both in the last address byte and in every data byte, so bytes
      // mixed in from another thread's message would show up here.
      ASSERT_EQ(m->Data, std::vector<uint8_t>(1000, m->Addr.IP[3]));
    }
  }
}

// Of two equally long runs of zero groups the first is shortened, and a single zero group is
// written out as 0. A length that is neither 4 nor 16 gives "?" and the bytes in hex.
TEST(IPString, Forms) {
  struct Case {
    std::vector<uint8_t> ip;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{1, 2, 3, 4}, "1.2.3.4"},
      {v4in6(1, 2, 3, 4), "1.2.3.4"},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 1}, "2001:db8::1:0:0:1"},
      {std::vector<uint8_t>(16), "::"},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{0x20, 0x01, 0, 1, 0, 0, 0, 1, 0, 1, 0, 1, 0, 1, 0, 1}, "2001:1:0:1:1:1:1:1"},
      {{1, 2, 3}, "?010203"},
  };
  for (const auto& c : cases) EXPECT_EQ(IPString(c.ip), c.want);
}

}  // namespace
}  // namespace kivet
