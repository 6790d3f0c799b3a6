/*
 * Runs both request handlers on raw JSON payloads and compares the marshalled reply, or the error
 * text, with the expected string. The port checks dial real loopback sockets, while the policy is
 * a stub.
 */
#include "client/tunnel_checks.h"

#include <gtest/gtest.h>

#include "tests/fakes/fake_channel.h"

namespace kivet {
namespace {

using testing::LogCapture;
using testing::TCPServer;

TEST(CheckPort, OpenAndClosed) {
  TCPServer open([](TCPServer::Socket&) {});
  std::string closed;
  {
    // Port 0 lets the system pick a free port. The acceptor closes at the end of the block, so a
    // later dial to that port is refused.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    closed = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  // Rows also show that member names match in any case, that Timeout may be left out, and that a
  // negative one times out even against an open port.
  struct Case {
    std::string payload;
    std::string want;
  } cases[] = {
      {R"({"HostPort":")" + open.address() + R"(","Timeout":2000000000})", R"({"Open":true,"ErrMsg":""})"},
      {R"({"hostport":")" + open.address() + R"("})", R"({"Open":true,"ErrMsg":""})"},
      {R"({"HostPort":")" + closed + R"(","Timeout":2000000000})",
       R"({"Open":false,"ErrMsg":"dial tcp )" + closed + R"(: connect: connection refused"})"},
      {R"({"HostPort":"127.0.0.1"})",
       R"({"Open":false,"ErrMsg":"dial tcp: address 127.0.0.1: missing port in address"})"},
      {R"({"HostPort":")" + open.address() + R"(","Timeout":-1})",
       R"({"Open":false,"ErrMsg":"dial tcp )" + open.address() + R"(: i/o timeout"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = checkPort(c.payload);
    // Even a refused or malformed address must give a reply, with the reason inside it.
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(MarshalJSON(*r), c.want);
  }
}

TEST(CheckPort, UndecodablePayloadIsAnError) {
  // Truncated JSON, a text where the timeout number belongs, and an array instead of an object.
  for (const char* payload : {"{", R"({"Timeout":"1s"})", "[1]"}) {
    SCOPED_TRACE(payload);
    auto r = checkPort(payload);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().text().starts_with("failed to decode CheckPortRequest: ")) << r.error().text();
  }
}

TEST(CheckTunnelAllowed, AnswersWithThePolicy) {
  // The stub gives the three possible outcomes: an error for one name, true for targets starting
  // with "10.", false for the rest.
  TunnelPolicy policy{[](const std::string& target) -> kv::Result<bool> {
                        if (target == "nosuch.invalid:22") return kv::Error("lookup nosuch.invalid: no such host");
                        return target.starts_with("10.");
                      },
                      "[10.0.0.0/8]"};
  struct Case {
    const char* payload;
    const char* want;  // JSON, or the error text
    bool ok;
    bool logged;
  } cases[] = {
      {R"({"Remote":"10.1.2.3:22"})", R"({"IsAllowed":true})", true, false},
      {R"({"remote":"192.168.1.1:22"})", R"({"IsAllowed":false})", true, true},
      {R"({"Remote":"nosuch.invalid:22"})", "lookup nosuch.invalid: no such host", false, false},
      {R"("x")", "json: cannot unmarshal string into value of type CheckTunnelAllowedRequest", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    LogCapture logs;
    auto r = checkTunnelAllowed(c.payload, policy, logs.logger());
    ASSERT_EQ(r.ok(), c.ok);
    EXPECT_EQ(c.ok ? MarshalJSON(*r) : r.error().text(), c.want);
    // The line must appear for the refused target and be absent when the target is allowed or the
    // test fails.
    EXPECT_EQ(logs.contains("error: client: Tunnel to \"192.168.1.1:22\" not allowed based on \"tunnel_allowed\" config: "
                       "[10.0.0.0/8]"),
              c.logged);
  }
}

}  // namespace
}  // namespace kivet
