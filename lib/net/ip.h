// IP address texts in their strict forms only: dotted-decimal IPv4 without leading zeros, IPv6
// with an optional zone. The Windows parser would also take "22", "1.2", "0x7f.1" or
// "1.2.3.4:80" as addresses.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <optional>
#include <string_view>

namespace kv {

std::optional<boost::asio::ip::address> ParseIP(std::string_view text);
std::optional<boost::asio::ip::address_v4> ParseIPv4(std::string_view text);

}  // namespace kv
