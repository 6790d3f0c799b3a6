/*
 * Checks the JSON form of a tunnel as exact text, as a round trip and on input of the wrong type.
 * The texts go through ParseJSON first, so the refusals expected here come from the conversion and
 * not from malformed JSON.
 */
#include "share/models/remote_json.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace kivet {
namespace {

TEST(RemoteJSON, EveryMemberInOrderWithNulls) {
  Remote r;
  r.Protocol = "tcp";
  r.RemoteHost = "127.0.0.1";
  r.RemotePort = "3000";
  // Comparing the whole text pins the key order as well as the values.
  EXPECT_EQ(MarshalJSON(RemoteToJSON(r)),
            R"({"name":"","protocol":"tcp","lhost":"","lport":"","lport_random":false,"owner":"",)"
            R"("rhost":"127.0.0.1","kivet":"3000","scheme":null,"acl":null,"idle_timeout_minutes":0,)"
            R"("auto_close":0,"http_proxy":false,"host_header":"","auth_user":"","auth_password":"","tunnel_url":""})");
}

TEST(RemoteJSON, RoundTripAndCaseInsensitiveRead) {
  Remote r;
  r.Name = "rdp";
  r.Protocol = "tcp+udp";
  r.LocalHost = "0.0.0.0";
  r.LocalPort = "2222";
  r.LocalPortRandom = true;
  r.RemoteHost = "10.0.0.2";
  r.RemotePort = "22";
  r.Scheme = "ssh";
  r.ACL = "10.0.0.0/8";
  r.IdleTimeoutMinutes = 5;
  r.AutoClose = 90s;
  r.HTTPProxy = true;
  r.HostHeader = "h";
  r.AuthUser = "u";
  r.AuthPassword = "p";
  r.TunnelURL = "https://abc.example.org";
  auto back = RemoteFromJSON(RemoteToJSON(r));
  ASSERT_TRUE(back.ok()) << back.error().text();
  EXPECT_EQ(RemoteToJSON(back.value()), RemoteToJSON(r));

  // Keys in other letter case match, the unknown "extra" is ignored and a bare 5 for the duration
  // means five nanoseconds.
  auto read = RemoteFromJSON(ParseJSON(R"({"LHOST":"a","Kivet":"80","Scheme":"http","AUTO_CLOSE":5,"extra":1})").value());
  ASSERT_TRUE(read.ok());
  EXPECT_EQ(read->LocalHost, "a");
  EXPECT_EQ(read->RemotePort, "80");
  EXPECT_EQ(read->Scheme, "http");
  EXPECT_EQ(read->ACL, std::nullopt);
  EXPECT_EQ(read->AutoClose, 5ns);
}

TEST(RemoteJSON, WrongTypesFail) {
  // The last text is an array, refused before any member is read; the others fail on one member
  // each.
  for (const char* text : {R"({"lport":22})", R"({"scheme":1})", R"({"http_proxy":"yes"})", R"([1])"}) {
    EXPECT_FALSE(RemoteFromJSON(ParseJSON(text).value()).ok()) << text;
  }
}

}  // namespace
}  // namespace kivet
