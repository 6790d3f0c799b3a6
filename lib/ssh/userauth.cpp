/*
 * Logs the user in over a transport whose handshake is done: it requests the authentication
 * service, tries "none", then the password if the server offers it. Replies come from
 * readMessage(), so authenticate() must run on the transport's reader thread. Each try goes
 * through attempt(), which wipes the request and reports the methods left.
 */
#include "lib/ssh/userauth.h"

#include <algorithm>

#include "lib/base/try.h"
#include "lib/crypto/random.h"
#include "lib/ssh/messages.h"

namespace kv::ssh {
namespace {

constexpr const char* kConnectionService = "ssh-connection";

// The next message that is not a banner (RFC 4252 §5.4; banners are informational).
Result<wire::View> nextReply(Transport& t) {
  while (true) {
    KV_ASSIGN_OR_RETURN(auto m, t.readMessage());
    // readMessage() refuses empty packets, so the first byte exists here and in the callers.
    if (m[0] != kMsgUserauthBanner) return m;
  }
}

Error unableToAuthenticate(const std::vector<std::string>& tried) {
  std::string list;
  for (const auto& m : tried) list += (list.empty() ? "" : " ") + m;
  return Error("ssh: unable to authenticate, attempted methods [" + list + "], no supported methods remain",
               ErrorKind::kAuth);
}

// Sends one request and reads its outcome: success, or the methods that may continue.
Result<bool> attempt(Transport& t, std::vector<uint8_t>& request, std::vector<std::string>& canContinue) {
  // The error is held back until the request is wiped, so a password does not stay in the buffer
  // after a failed write either.
  Error err = t.writeMessage(request);
  crypto::wipe(request.data(), request.size());
  KV_TRY(err);
  KV_ASSIGN_OR_RETURN(auto reply, nextReply(t));
  if (reply[0] == kMsgUserauthSuccess) {
    if (reply.size() != 1) return Error("ssh: malformed authentication success");
    return true;
  }
  if (reply[0] == kMsgUserauthFailure) {
    KV_ASSIGN_OR_RETURN(auto f, MsgUserauthFailure::decode(reply));
    canContinue = f.methods;
    return false;
  }
  if (reply[0] == kMsgUserauthPasswdChangereq) {
    // A demand for a new password counts as a refusal with no methods left, so authenticate() ends
    // with the kAuth error.
    canContinue.clear();
    return false;
  }
  return Error("ssh: unexpected message " + std::to_string(reply[0]) + " during authentication");
}

}  // namespace

Error authenticate(Transport& t, const ClientConfig& config) {
  std::vector<uint8_t> m;
  wire::Writer(m).u8(kMsgServiceRequest).string(std::string_view("ssh-userauth"));
  KV_TRY(t.writeMessage(m));
  KV_ASSIGN_OR_RETURN(auto accept, t.readMessage());
  if (accept[0] != kMsgServiceAccept) return Error("ssh: server refused the authentication service");

  std::vector<std::string> tried{"none"}, canContinue;
  m.clear();
  wire::Writer(m).u8(kMsgUserauthRequest).string(config.user).string(std::string_view(kConnectionService))
      .string(std::string_view("none"));
  // "none" may be enough by itself; if not, the server's failure reply tells which methods it
  // accepts.
  KV_ASSIGN_OR_RETURN(bool ok, attempt(t, m, canContinue));
  if (ok) return {};

  if (config.password && std::find(canContinue.begin(), canContinue.end(), "password") != canContinue.end()) {
    tried.push_back("password");
    std::string password = config.password();
    m.clear();
    // Besides user and password the message takes 40 bytes: 1 for the type, 4 for the user's
    // length, 18 for the service, 12 for the method, 1 for the boolean and 4 for the password's
    // length.
    m.reserve(64 + config.user.size() + password.size());  // no reallocation may leave copies behind
    wire::Writer(m).u8(kMsgUserauthRequest).string(config.user).string(std::string_view(kConnectionService))
        .string(std::string_view("password")).boolean(false).string(password);
    crypto::wipe(password.data(), password.size());
    KV_ASSIGN_OR_RETURN(ok, attempt(t, m, canContinue));
    if (ok) return {};
  }
  return unableToAuthenticate(tried);
}

}  // namespace kv::ssh
