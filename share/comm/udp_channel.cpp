/*
 * Writes and reads UDPMessage values as a gob stream. Encode puts the type descriptions before the
 * first value and sends each message in one write under a lock. Decode consumes descriptions into
 * types_ until a value arrives, then decodeValue matches the peer's fields by name, so the peer
 * may use other type ids or a different field order. Values left out by the sender keep their
 * defaults.
 */
#include "share/comm/udp_channel.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <limits>

#include "lib/base/format.h"
#include "lib/net/ip.h"

namespace kivet {

namespace {

// The Go peer test compares encoded streams byte for byte, so changing these ids breaks that match
// even though a decoder would accept others.
constexpr int64_t kMessageType = gob::kFirstUserType + 1;
constexpr int64_t kAddrType = gob::kFirstUserType + 2;

// The descriptions of UDPMessage and UDPAddr, outer type first. The IP travels as a plain
// byte string: the peer's encoder does not use the text form of addresses.
const std::string& typeMessages() {
  // Built once, on first use; initialisation of a local static is thread-safe.
  static const std::string all = [] {
    auto record = [](int64_t id, std::string_view name,
                     std::initializer_list<std::pair<std::string_view, int64_t>> fields) {
      std::string b;
      // A negative id announces a description of type id, while a positive one introduces a value.
      // Decode tells them apart by the same sign.
      gob::PutInt(b, -id);
      // Field numbers are written as the distance from the previous field, starting at -1, so
      // field 2 is 3 here and a following field is 1. A zero ends a record.
      b += '\x03';  // wire type field 2: record description
      b += '\x01';  // its common part (field 0)
      b += '\x01';
      gob::PutString(b, name);
      b += '\x01';
      gob::PutInt(b, id);
      b += '\x00';
      b += '\x01';  // its field list (field 1)
      gob::PutUint(b, fields.size());
      for (auto& [fname, ftype] : fields) {
        b += '\x01';
        gob::PutString(b, fname);
        b += '\x01';
        gob::PutInt(b, ftype);
        b += '\x00';
      }
      b += '\x00';  // end of record description
      b += '\x00';  // end of wire type
      return gob::Frame(b);
    };
    return record(kMessageType, "UDPMessage", {{"Addr", kAddrType}, {"Data", gob::kBytes}}) +
           record(kAddrType, "UDPAddr", {{"IP", gob::kBytes}, {"Port", gob::kInt}, {"Zone", gob::kString}});
  }();
  return all;
}

kv::Error typeMismatch(std::string_view field) {
  return kv::Errorf("gob: type mismatch for field %s", field);
}

// Used when the peer declares its IP field as text. Empty text means no address; otherwise the
// result is 4 or 16 bytes.
kv::Result<std::vector<uint8_t>> parseIP(std::string_view text) {
  if (text.empty()) return std::vector<uint8_t>{};
  auto a = kv::ParseIP(text);
  if (!a) return kv::Errorf("invalid IP address: %s", text);
  if (a->is_v4()) {
    auto b = a->to_v4().to_bytes();
    return std::vector<uint8_t>(b.begin(), b.end());
  }
  auto b = a->to_v6().to_bytes();
  return std::vector<uint8_t>(b.begin(), b.end());
}

}  // namespace

std::string IPString(const std::vector<uint8_t>& ip) {
  static const uint8_t v4InV6[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (ip.empty()) return "";
  if (ip.size() == 4 || (ip.size() == 16 && std::equal(v4InV6, v4InV6 + 12, ip.begin()))) {
    const uint8_t* p = ip.data() + ip.size() - 4;
    return kv::Sprintf("%d.%d.%d.%d", p[0], p[1], p[2], p[3]);
  }
  if (ip.size() != 16) {
    std::string out = "?";
    for (uint8_t b : ip) out += kv::Sprintf("%02x", b);
    return out;
  }
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(ip[2 * i] << 8 | ip[2 * i + 1]);
  // RFC 5952: the longest run of two or more zero groups becomes "::", the first on a tie.
  int best = -1, bestLen = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // Starting bestLen at 1 keeps a single zero group from being shortened, and the strict
    // comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 becomes 2001:db8::1:0:0:1.
    if (j - i > bestLen) best = i, bestLen = j - i;
    i = j == i ? i + 1 : j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment steps over the last group of the run.
      i += bestLen - 1;
      continue;
    }
    // No separator goes at the start or straight after "::", which already ends in a colon.
    if (!out.empty() && out.back() != ':') out += ':';
    out += kv::Sprintf("%x", g[i]);
  }
  return out;
}

std::string UDPAddr::String() const {
  std::string host = IPString(IP);
  if (!Zone.empty()) host += "%" + Zone;
  // Tested after the zone is added, so the brackets enclose it too.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return host + ":" + std::to_string(Port);
}

// messages_ is built from the member, because the parameter has been moved from by then. This
// relies on stream_ being declared before messages_.
UDPChannel::UDPChannel(std::shared_ptr<kv::Stream> stream) : stream_(std::move(stream)), messages_(*stream_) {}

std::string UDPChannel::Marshal(const UDPMessage& m, bool first) {
  std::string b;
  b.reserve(m.Data.size() + m.Addr.IP.size() + m.Addr.Zone.size() + 32);
  gob::PutInt(b, kMessageType);
  // Fields equal to zero are left out; the address record is always there (it is no reference).
  b += '\x01';
  int last = -1;
  // Writes the distance from the last field written. With only a port set, field(1) writes 2; with
  // an address before it, field(1) writes 1.
  auto field = [&](int n) {
    gob::PutUint(b, n - last);
    last = n;
  };
  if (!m.Addr.IP.empty()) field(0), gob::PutBytes(b, m.Addr.IP);
  if (m.Addr.Port != 0) field(1), gob::PutInt(b, m.Addr.Port);
  if (!m.Addr.Zone.empty()) field(2), gob::PutString(b, m.Addr.Zone);
  b += '\x00';
  // Data is field 1 and follows Addr, field 0, so its distance is 1 whether or not the address
  // record was empty.
  if (!m.Data.empty()) b += '\x01', gob::PutBytes(b, m.Data);
  b += '\x00';
  std::string out = first ? typeMessages() : std::string();
  out += gob::Frame(b);
  return out;
}

kv::Error UDPChannel::Encode(const UDPMessage& m) {
  // Held from Marshal to the end of the write, so no other thread can send a value ahead of the
  // descriptions or repeat them.
  std::lock_guard lk(encMu_);
  std::string out = Marshal(m, !typesSent_);
  auto n = stream_->write(reinterpret_cast<const uint8_t*>(out.data()), out.size());
  if (!n.ok()) return n.error();
  // Set only after a successful write; if the first write fails, the next message carries the
  // descriptions again.
  typesSent_ = true;
  return {};
}

kv::Result<UDPMessage> UDPChannel::Decode() {
  for (;;) {
    auto body = messages_.Next();
    if (!body.ok()) return body.error();
    gob::Reader r(*body);
    auto id = r.Int();
    if (!id.ok()) return id.error();
    if (*id < 0) {
      // The smallest int64 has no positive counterpart, so negating it below would overflow.
      if (*id == std::numeric_limits<int64_t>::min()) return kv::Error("gob: bad type id");
      if (auto err = types_.Define(-*id, r)) return err;
      // A description must fill its message exactly; leftover bytes mean that the two sides
      // disagree on the layout.
      if (r.remaining() != 0) return kv::Error("gob: extra data in buffer");
      continue;
    }
    auto m = decodeValue(r, *id);
    if (!m.ok()) return m.error();
    if (r.remaining() != 0) return kv::Error("gob: extra data in buffer");
    return m;
  }
}

kv::Result<UDPMessage> UDPChannel::decodeValue(gob::Reader& r, int64_t type) {
  const gob::TypeDesc* t = types_.Find(type);
  if (!t) {
    if (type >= gob::kBool && type <= gob::kInterface) return kv::Errorf("gob: type id %d is no UDPMessage", type);
    return kv::Errorf("gob: unknown type id %d", type);
  }
  if (t->kind != gob::TypeDesc::Kind::kRecord) return kv::Errorf("gob: type id %d is no UDPMessage", type);
  // As the sender's own decoder does: a record that shares no field with ours is another type.
  if (!t->fields.empty() && std::none_of(t->fields.begin(), t->fields.end(), [](const gob::FieldDesc& f) {
        return f.name == "Addr" || f.name == "Data";
      }))
    return kv::Error("gob: type mismatch: no fields matched compiling decoder for UDPMessage");
  UDPMessage m;
  auto addrField = [&](const gob::FieldDesc& fd) -> kv::Error {
    const gob::TypeDesc* at = types_.Find(fd.type);
    if (!at || at->kind != gob::TypeDesc::Kind::kRecord) return typeMismatch(fd.name);
    return gob::ReadRecord(r, [&](int64_t f) -> kv::Error {
      // The number comes from the wire and indexes the peer's field list, so it is checked first.
      if (f >= static_cast<int64_t>(at->fields.size())) return kv::Error("gob: field number out of range");
      const gob::FieldDesc& af = at->fields[f];
      if (af.name == "IP") {
        const gob::TypeDesc* it = types_.Find(af.type);
        bool text = it && it->kind == gob::TypeDesc::Kind::kText;
        if (af.type != gob::kBytes && !text) return typeMismatch(af.name);
        auto b = r.Bytes();
        if (!b.ok()) return b.error();
        // Raw bytes are taken over at any length, which is why IPString also has a form for
        // unusual lengths.
        if (!text) {
          m.Addr.IP.assign(b->begin(), b->end());
          return {};
        }
        auto ip = parseIP(std::string_view(reinterpret_cast<const char*>(b->data()), b->size()));
        if (!ip.ok()) return ip.error();
        m.Addr.IP = std::move(*ip);
        return {};
      }
      if (af.name == "Port") {
        if (af.type != gob::kInt) return typeMismatch(af.name);
        auto v = r.Int();
        if (!v.ok()) return v.error();
        m.Addr.Port = *v;
        return {};
      }
      if (af.name == "Zone") {
        if (af.type != gob::kString) return typeMismatch(af.name);
        auto s = r.String();
        if (!s.ok()) return s.error();
        m.Addr.Zone = std::move(*s);
        return {};
      }
      // An unknown field must still be read past by its declared type, or the next field would
      // start in the wrong place.
      return types_.Skip(r, af.type, 1);
    });
  };
  auto err = gob::ReadRecord(r, [&](int64_t f) -> kv::Error {
    if (f >= static_cast<int64_t>(t->fields.size())) return kv::Error("gob: field number out of range");
    const gob::FieldDesc& fd = t->fields[f];
    if (fd.name == "Addr") return addrField(fd);
    if (fd.name == "Data") {
      if (fd.type != gob::kBytes) return typeMismatch(fd.name);
      auto b = r.Bytes();
      if (!b.ok()) return b.error();
      m.Data.assign(b->begin(), b->end());
      return {};
    }
    return types_.Skip(r, fd.type);
  });
  if (err) return err;
  return m;
}

}  // namespace kivet
