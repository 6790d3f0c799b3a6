/*
 * Validates the decoded client configuration and rewrites parts of it in place: server addresses
 * become WebSocket URLs, raw header lines become a map, and credentials are split.
 * ParseAndValidate runs the steps in a fixed order and returns the first error, so changes made by
 * earlier steps remain after a failure. PrepareDirs is separate and is the part here that creates
 * directories, using the same path helper as the holder's accessors.
 */
#include "client/config.h"

#include <filesystem>

#include "client/command.h"
#include "client/monitoring/config.h"
#include "client/system/encoding.h"
#include "client/system/script_file.h"
#include "client/tunnel_allowed.h"
#include "lib/base/format.h"
#include "lib/base/syserror.h"
#include "lib/base/u8path.h"
#include "share/models/uploaded_file.h"
#include "share/version.h"

namespace kivet {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// RFC 7230 §3.2.6 token characters.
bool isTokenChar(unsigned char c) {
  if (('a' <= c && c <= 'z') || ('A' <= c && c <= 'Z') || ('0' <= c && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  // For "   v a l  " the first kept index is 3 and the last is 7, so the length is 7 - 3 + 1 = 5.
  // Inner spaces stay.
  return std::string(s.substr(b, s.find_last_not_of(ws) - b + 1));
}

bool endsWithPort(const std::string& host) {
  // Searching from the right also copes with bare IPv6 hosts: in "[2001:db8::1]" the text after
  // the last colon is "1]", which isn't all digits, so no port is found.
  size_t colon = host.rfind(':');
  if (colon == std::string::npos || colon + 1 == host.size()) return false;
  return host.find_first_not_of("0123456789", colon + 1) == std::string::npos;
}

std::string joinDataDir(const std::string& dataDir, const char* name) {
  // Normalising is purely lexical and needs no existing directory. It also removes doubled
  // separators, so a data directory with a trailing slash gives the same result as one without.
  return kv::PathToUTF8((kv::PathFromUTF8(dataDir) / name).lexically_normal());
}

kv::Error parseProxyURL(ClientConfig& client) {
  if (client.Proxy.empty()) return {};
  auto u = kv::ParseURL(client.Proxy);
  if (!u) return u.error().rewrap(kv::Sprintf("invalid proxy URL: %v", u.error()));
  // Only this scheme is refused here, so http and socks5 proxies pass. ProxyURL is set only after
  // both checks succeed.
  if (u->scheme == "https") return kv::Error("https proxies not (yet) supported");
  client.ProxyURL = std::move(*u);
  return {};
}

kv::Error parseServers(ClientConfig& client) {
  if (client.Server.empty()) return kv::Error("server address is required");
  auto main = parseURL(client.Server);
  if (!main) return main.error().rewrap(kv::Sprintf("invalid server address: %v", main.error()));
  client.Server = *main;
  if (!client.FallbackServers) return {};
  // Entries are rewritten one by one, so when a later one fails, those before it are already
  // normalised.
  for (auto& s : *client.FallbackServers) {
    auto u = parseURL(s);
    if (!u) return u.error().rewrap(kv::Sprintf("invalid fallback server address: %v", u.error()));
    s = *u;
  }
  return {};
}

kv::Error checkWatchdog(const ConnectionConfig& c) {
  if (!c.WatchdogIntegration) return {};
  if (c.KeepAlive <= kv::Duration::zero()) return kv::Error("watchdog integration requires 'keep_alive > 0'");
  // Only positive counts are refused: both 0 and -1 pass.
  if (c.MaxRetryCount > 0) return kv::Error("watchdog integration requires 'max_retry_count = -1' (=disabled)");
  return {};
}

kv::Error parseAndValidateIPAPIURL(const ClientConfig& client) {
  if (client.IPAPIURL.empty()) return {};
  auto u = kv::ParseURL(client.IPAPIURL);
  if (!u) return u.error().rewrap(kv::Sprintf("invalid ip_api_url: %s", u.error()));
  // Comparing at position 0 lets one test accept both "http" and "https". The parsed URL is used
  // only for checking and the setting keeps its text.
  if (u->scheme.rfind("http", 0) != 0) {
    return kv::Errorf("invalid ip_api_url. only http(s):// supported, '%s' given", u->scheme);
  }
  return {};
}

}  // namespace

kv::Result<std::string> parseURL(const std::string& address) {
  std::string text = address.find("://") == std::string::npos ? "http://" + address : address;
  auto u = kv::ParseURL(text);
  if (!u) return u.error();
  if (!endsWithPort(u->host)) u->host += u->scheme == "https" || u->scheme == "wss" ? ":443" : ":80";
  // Only the four letters "http" are replaced, so "https" keeps its last letter and becomes "wss".
  // "ws" and "wss" don't contain them and pass unchanged.
  if (size_t at = u->scheme.find("http"); at != std::string::npos) u->scheme.replace(at, 4, "ws");
  return u->String();
}

std::string canonicalHeaderKey(const std::string& name) {
  for (unsigned char c : name) {
    if (!isTokenChar(c)) return name;
  }
  std::string out = name;
  bool upper = true;
  for (char& c : out) {
    if (upper && 'a' <= c && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && 'A' <= c && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The first letter and each letter after a hyphen are raised and the others lowered, so
    // "x-custom-HEADER" becomes "X-Custom-Header".
    upper = c == '-';
  }
  return out;
}

kv::Error parseHeaders(ConnectionConfig& connection) {
  // A new map replaces any earlier one, so repeated calls don't accumulate headers. On an invalid
  // line it stays behind with the entries read so far.
  auto& headers = connection.HTTPHeaders.emplace();
  for (const auto& raw : Items(connection.HeadersRaw)) {
    size_t colon = raw.find(':');
    if (colon == std::string::npos) {
      return kv::Errorf("invalid header %q. Should be in the format \"HeaderName: HeaderContent\"", raw);
    }
    // Assignment replaces an earlier value, so of "X-A: 1" and "x-a: 2" only "2" survives under
    // "X-A". Splitting at the first colon keeps later ones in the value.
    headers[canonicalHeaderKey(raw.substr(0, colon))] = {trimSpace(std::string_view(raw).substr(colon + 1))};
  }
  // Done after the loop so that Hostname wins over a Host line among the raw headers.
  if (!connection.Hostname.empty()) headers["Host"] = {connection.Hostname};
  auto ua = headers.find("User-Agent");
  // A User-Agent that is present but blank counts as missing and gets the default.
  if (ua == headers.end() || ua->second.empty() || ua->second.front().empty()) {
    headers["User-Agent"] = {kv::Sprintf("kivet %s", kVersion)};
  }
  return {};
}

kv::Error ClientConfigHolder::ParseAndValidate(bool skipScriptChecks) {
  Config& c = *config_;
  if (auto err = parseHeaders(c.Connection)) return err;
  if (auto err = parseServers(c.Client)) return err;
  if (auto err = parseProxyURL(c.Client)) return err;
  if (auto err = ParseRemotes(c)) return err;
  if (auto err = ParseInterpreterAliases(c)) return err;
  // Anything under one second, including zero, becomes five minutes, not one second. Exactly one
  // second is kept.
  if (c.Connection.MaxRetryInterval < 1s) c.Connection.MaxRetryInterval = 5min;
  // This must come before GetScriptsDir is used below, since that path is built from the data
  // directory.
  if (c.Client.DataDir.empty()) return kv::Error("'data directory path' cannot be empty");
  if (auto err = ParseRemoteCommands(c.RemoteCommands)) return err;
  std::tie(c.Client.AuthUser, c.Client.AuthPass) = ParseAuth(c.Client.Auth);
  if (!skipScriptChecks) {
    if (auto err = ParseRemoteScripts(c, GetScriptsDir())) return err;
  }
  if (auto err = ParseAndValidateMonitoring(c.Monitoring)) return err;
  if (auto err = ParseAndValidateFilePushConfig(c.FileReception)) return err;
  if (auto err = checkWatchdog(c.Connection)) return err;
  return parseAndValidateIPAPIURL(c.Client);
}

std::string ClientConfigHolder::GetUploadDir() const { return joinDataDir(config_->Client.DataDir, "filepush"); }

const std::vector<std::string>& ClientConfigHolder::GetProtectedUploadDirs() const {
  return Items(config_->FileReception.Protected);
}

bool ClientConfigHolder::IsFileReceptionEnabled() const { return config_->FileReception.Enabled; }

std::string ClientConfigHolder::GetScriptsDir() const { return joinDataDir(config_->Client.DataDir, "scripts"); }

kv::Error PrepareDirs(ClientConfigHolder& holder) {
  const Config& c = holder.config();
  Logger logger("client", c.Logging.Output, c.Logging.Level);
  const std::string& dataDir = c.Client.DataDir;
  const fs::path dataPath = kv::PathFromUTF8(dataDir);
  std::error_code ec;
  fs::create_directories(dataPath, ec);
  // An existing non-directory may leave no error code, so the type is checked as well and a code
  // is supplied to give the message a reason.
  if (ec || !fs::is_directory(dataPath, ec)) {
    if (!ec) ec = std::make_error_code(std::errc::not_a_directory);
    return kv::Errorf("failed to create dir %q: %s", dataDir, kv::PathError("mkdir", dataDir, ec));
  }
  logger.Debugf("Data directory path: %q", dataDir);
  std::string scripts = holder.GetScriptsDir();
  const fs::path scriptsPath = kv::PathFromUTF8(scripts);
  // An existing scripts path ends the work here, so permissions changed since its creation are
  // kept.
  if (fs::exists(scriptsPath, ec)) return {};
  // Scripts may hold secrets of the jobs: only the agent's account may look inside.
  if (!fs::create_directory(scriptsPath, ec) && ec) return kv::PathError("mkdir", scripts, ec);
  fs::permissions(scriptsPath, fs::perms::owner_all, fs::perm_options::replace, ec);
  if (ec) return kv::PathError("chmod", scripts, ec);
  return {};
}

std::pair<std::string, std::string> ParseAuth(const std::string& auth) {
  // Only the first colon separates, so "id:p:w:" gives "id" and "p:w:". Without a colon both parts
  // are empty.
  size_t colon = auth.find(':');
  if (colon == std::string::npos) return {"", ""};
  return {auth.substr(0, colon), auth.substr(colon + 1)};
}

}  // namespace kivet
