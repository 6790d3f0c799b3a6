/*
 * Parses IP texts by first checking their form by hand. IPv4 is decoded here completely, while
 * IPv6 passes a character check and then goes to Boost.Asio's parser. ParseIP tries IPv4 first.
 */
#include "lib/net/ip.h"

#include <string>

namespace kv {
namespace {

bool isDigit(char c) { return '0' <= c && c <= '9'; }
bool isHex(char c) { return isDigit(c) || ('a' <= c && c <= 'f') || ('A' <= c && c <= 'F'); }

std::optional<boost::asio::ip::address_v4::bytes_type> dottedQuad(std::string_view s) {
  boost::asio::ip::address_v4::bytes_type out{};
  size_t part = 0, pos = 0;
  for (;; ++part) {
    size_t start = pos;
    unsigned v = 0;
    while (pos < s.size() && isDigit(s[pos]) && pos - start < 3) v = v * 10 + (s[pos++] - '0');
    size_t len = pos - start;
    // Testing part here keeps the write below inside the four bytes: "1.2.3.4.5" stops when part
    // is 4. A lone "0" is allowed, "010" is not.
    if (len == 0 || v > 255 || (len > 1 && s[start] == '0') || part > 3) return std::nullopt;
    out[part] = static_cast<unsigned char>(v);
    if (pos == s.size()) break;
    // Also catches a fourth digit, since the loop above reads at most three.
    if (s[pos++] != '.') return std::nullopt;
  }
  // "1.2" ends with part at 1 and is refused.
  if (part != 3) return std::nullopt;
  return out;
}

// Only the characters an IPv6 text may hold, an embedded IPv4 tail in its strict form, and a
// non-empty zone; the structure is the system parser's job.
bool plausibleV6(std::string_view s) {
  size_t zone = s.find('%');
  if (zone != std::string_view::npos && zone + 1 == s.size()) return false;
  std::string_view addr = s.substr(0, zone);
  if (addr.find(':') == std::string_view::npos) return false;
  for (char c : addr) {
    if (!isHex(c) && c != ':' && c != '.') return false;
  }
  // The text after the last colon must be a full IPv4 address, so "::ffff:1.2.3" fails.
  if (addr.find('.') != std::string_view::npos) return dottedQuad(addr.substr(addr.rfind(':') + 1)).has_value();
  return true;
}

}  // namespace

std::optional<boost::asio::ip::address_v4> ParseIPv4(std::string_view text) {
  auto b = dottedQuad(text);
  if (!b) return std::nullopt;
  return boost::asio::ip::address_v4(*b);
}

std::optional<boost::asio::ip::address> ParseIP(std::string_view text) {
  if (auto v4 = ParseIPv4(text)) return boost::asio::ip::address(*v4);
  if (!plausibleV6(text)) return std::nullopt;
  boost::system::error_code ec;
  // The error_code overload reports a bad structure without throwing.
  auto v6 = boost::asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return boost::asio::ip::address(v6);
}

}  // namespace kv
