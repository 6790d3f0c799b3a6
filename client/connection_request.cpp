/*
 * Builds the agent's registration record from the configuration and fresh host facts, sends it as
 * "new_connection" over the SSH connection and interprets the answer. BuildConnectionRequest fills
 * the record, ConnectionRequestToJSON gives it its wire form, and sendConnectionRequest marshals,
 * sends and retries it. An accepted request is answered with a JSON list of tunnels, a refused one
 * with a plain text reason. Where sendConnectionRequest returns an error it has closed the
 * connection first, and servePass passes that error on to the connection loop's back-off.
 */
#include "client/connection_request.h"

#include "client/system/sysinfo.h"

#include <chrono>

#include "client/client.h"
#include "lib/base/format.h"
#include "share/clientconfig/config_json.h"
#include "share/models/remote_json.h"
#include "share/version.h"

namespace kivet {

namespace {

constexpr const char* kUnknown = "unknown";


bool contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

Json ConnectionRequestToJSON(const ConnectionRequest& r) {
  Json j = Json::object();
  j["ID"] = r.ID;
  j["Name"] = r.Name;
  j["SessionID"] = r.SessionID;
  j["OS"] = r.OS;
  j["OSFullName"] = r.OSFullName;
  j["OSVersion"] = r.OSVersion;
  j["OSVirtualizationSystem"] = r.OSVirtualizationSystem;
  j["OSVirtualizationRole"] = r.OSVirtualizationRole;
  j["OSArch"] = r.OSArch;
  j["OSFamily"] = r.OSFamily;
  j["OSKernel"] = r.OSKernel;
  j["Version"] = r.Version;
  j["Hostname"] = r.Hostname;
  j["CPUFamily"] = r.CPUFamily;
  j["CPUModel"] = r.CPUModel;
  j["CPUModelName"] = r.CPUModelName;
  j["CPUVendor"] = r.CPUVendor;
  j["NumCPUs"] = r.NumCPUs;
  j["MemoryTotal"] = r.MemoryTotal;
  j["Timezone"] = r.Timezone;
  j["IPv4"] = OrNull(r.IPv4);
  j["IPv6"] = OrNull(r.IPv6);
  j["Tags"] = OrNull(r.Tags);
  j["Labels"] = OrNull(r.Labels);
  // An unset list becomes null while a set but empty one becomes [], so the two stay distinct on
  // the wire.
  if (r.Remotes) {
    Json remotes = Json::array();
    for (const auto& t : *r.Remotes) remotes.push_back(RemoteToJSON(t));
    j["Remotes"] = std::move(remotes);
  } else {
    j["Remotes"] = nullptr;
  }
  j["ClientConfiguration"] = r.ClientConfiguration;
  return j;
}

kv::Result<std::string> GetOS(const kv::ContextPtr& ctx, HostFacts& facts, const HostInfo* info) {
  // Missing host information is a success with "unknown", not an error, and uname is not tried.
  // BuildConnectionRequest has logged the failed lookup by then, so it is not reported twice.
  if (!info) return std::string(kUnknown);
  if (info->OS == "windows") return info->Platform + " " + info->PlatformVersion + " " + info->PlatformFamily;
  return facts.Uname(ctx);
}

// in.config must not be null. Facts that take ctx share one limit of five seconds, so a slow early
// one leaves less for those after it; Hostname, SystemID, MemoryTotal, LocalIPAddresses and
// Timezone take no ctx and are not bound by it.
kv::Result<ConnectionRequest> BuildConnectionRequest(const kv::ContextPtr& parent, const ConnectionRequestInput& in,
                                                     HostFacts& facts, const Logger& logger) {
  auto ctx = kv::Context::WithTimeout(parent, std::chrono::seconds(5));
  // Cancels the timed context on every return, the early ones for an unusable id or name included.
  struct Release {
    kv::ContextPtr c;
    ~Release() { c->cancel(); }
  } release{ctx};

  const Config& c = *in.config;
  ConnectionRequest r;
  r.ID = c.Client.ID;
  r.Name = c.Client.Name;
  r.SessionID = in.sessionID;
  r.Tags = in.tags;
  r.Labels = in.labels;
  r.Remotes = c.Client.Tunnels;
  r.OSArch = system::BuildArchName();
  r.Version = kVersion;
  r.ClientConfiguration = ConfigToJSON(c, true);
  // The record holds the start values; the copy shows the current ones, as the request does.
  r.ClientConfiguration["client"]["tags"] = OrNull(in.tags);
  r.ClientConfiguration["client"]["labels"] = OrNull(in.labels);
  // The defaults go in before any fact is gathered, so a failed lookup only has to log. OSFullName
  // and Timezone are not in the list because HostFacts returns a text for them in any case; ID and
  // Name are left out because the checks below depend on their being empty.
  for (std::string* f : {&r.OS, &r.OSKernel, &r.OSFamily, &r.OSVersion, &r.OSVirtualizationRole,
                         &r.OSVirtualizationSystem, &r.Hostname, &r.CPUFamily, &r.CPUModel, &r.CPUModelName,
                         &r.CPUVendor}) {
    *f = kUnknown;
  }

  // A configured id wins. With none configured and UseSystemID off, the id stays empty and is sent
  // that way.
  if (r.ID.empty() && c.Client.UseSystemID) {
    auto id = facts.SystemID();
    if (!id) {
      return id.error().rewrap(kv::Sprintf(
          "could not use system id as client id: try to set client.id manually or disable client.use_system_id. "
          "Error: %v",
          id.error()));
    }
    r.ID = id.value();
  }
  // A hostname failure is fatal here, where the name depends on it; the later lookup for
  // r.Hostname only logs the same failure.
  if (r.Name.empty() && c.Client.UseHostname) {
    auto name = facts.Hostname();
    if (!name) {
      return name.error().rewrap(kv::Sprintf(
          "could not use system hostname as client name: try to set client.name manually or disable "
          "client.use_hostname. Error: %v",
          name.error()));
    }
    r.Name = name.value();
  }

  std::optional<HostInfo> info;
  if (auto i = facts.Info(ctx)) {
    info = i.value();
    r.OSKernel = info->OS;
    r.OSFamily = info->PlatformFamily;
  } else {
    logger.Errorf("Could not get os information: %v", i.error());
  }
  // Points into the local optional, or is null after a failed lookup; GetOS and OSFullName both
  // take null.
  const HostInfo* infoPtr = info ? &*info : nullptr;
  if (auto os = GetOS(ctx, facts, infoPtr)) {
    r.OS = os.value();
  } else {
    logger.Errorf("Could not get os name: %v", os.error());
  }
  r.OSFullName = facts.OSFullName(infoPtr);
  // An empty version does not overwrite the "unknown" set above.
  if (info && !info->PlatformVersion.empty()) r.OSVersion = info->PlatformVersion;

  if (auto v = facts.Virtualization(ctx)) {
    r.OSVirtualizationSystem = v->System;
    r.OSVirtualizationRole = v->Role;
  } else {
    logger.Errorf("Could not get OS Virtualization Info: %v", v.error());
  }

  auto ips = facts.LocalIPAddresses();
  // Taken over even when Err is set: a family that could not be listed stays unset and is sent as
  // null.
  r.IPv4 = ips.IPv4;
  r.IPv6 = ips.IPv6;
  if (ips.Err) logger.Errorf("Could not get local ips: %v", ips.Err);

  if (auto h = facts.Hostname()) {
    r.Hostname = h.value();
  } else {
    logger.Errorf("Could not get hostname: %v", h.error());
  }

  CPUFacts cpu = facts.CPUInfo(ctx);
  if (cpu.Err) logger.Errorf("Could not get cpu information: %v", cpu.Err);
  // The first entry describes the CPU for the whole host, and the number of CPUs comes from
  // LogicalCount, not from the length of this list. An error does not stop entries that did arrive
  // from being used.
  if (!cpu.CPUs.empty()) {
    r.CPUFamily = cpu.CPUs[0].Family;
    r.CPUModel = cpu.CPUs[0].Model;
    r.CPUModelName = cpu.CPUs[0].ModelName;
    r.CPUVendor = cpu.CPUs[0].VendorID;
  }
  r.NumCPUs = cpu.LogicalCount;

  if (auto m = facts.MemoryTotal()) {
    r.MemoryTotal = m.value();
  } else {
    logger.Errorf("Could not get memory information: %v", m.error());
  }
  r.Timezone = facts.Timezone();
  return r;
}

kv::Error Client::sendConnectionRequest(const kv::ContextPtr& ctx, const sshClientConnection& conn,
                                        kv::Duration retryBase) {
  // A failed close is only logged, so the caller still gets the error that led to it.
  auto closeConn = [&] {
    if (auto e = conn.Connection->close()) Errorf("Failed to close connection: %s", e);
  };
  // An abandoned connection never stays open.
  auto fail = [&](kv::Error e) {
    closeConn();
    return e;
  };

  ConnectionRequestInput in{&cfg(), SessionID, {}, {}};
  std::tie(in.tags, in.labels) = attributes();
  auto req = BuildConnectionRequest(ctx, in, *systemInfo_, logger_);
  if (!req) return fail(req.error());
  Json j = ConnectionRequestToJSON(req.value());
  // The payload is fixed before the masking below changes j. Masking first would send the server
  // the mask in place of the tunnel passwords.
  const std::string payload = MarshalJSON(j);

  Infof("Sending connection request.");
  if (enabled(LogLevel::kDebug)) {
    // The configuration in it is masked already; tunnels may carry a password of their own.
    for (auto& t : j["Remotes"]) {
      if (t.is_object() && t.contains("auth_password") && !t["auth_password"].get<std::string>().empty()) {
        t["auth_password"] = kMaskedSecret;
      }
    }
    Debugf("Sending connection request with client details %s", MarshalJSON(j));
  }

  // Taken once before the retries, so the reported time includes failed tries and the pauses
  // between them.
  auto start = kv::Clock::now();
  const Bytes bytes = ToBytes(payload);
  auto res = WithRetry(
      [&] {
        auto r = SendRequestWithTimeout(ctx, conn.Connection, "new_connection", true, timing_.requestTimeout, logger_,
                                        bytes);
        // A refusal is not a send error: it arrives as replyOk false with an empty err, and its
        // reason is read from the response bytes further down.
        return SendResult{{r.ok, std::move(r.response), {}}, r.err};
      },
      CanRetry, retryBase, "Connection Request", logger_,
      RetryPauses{timing_.retryJitter, [this](kv::Duration d) { pause(d); }});

  // The server may ask to come back later, in a send error or in its refusal reason.
  auto waitIfReconnect = [&](const std::string& text) {
    if (!contains(text, "reconnect")) return;
    // The random share spreads out clients that were told to reconnect at the same moment. The
    // connection is closed before this wait, and the loop's own back-off comes on top of it.
    auto wait = timing_.reconnectWait + RandomWhole(timing_.reconnectJitter, std::chrono::seconds(1));
    Debugf("reconnect requested. waiting %d seconds before retrying.", wait / std::chrono::seconds(1));
    pause(wait);
  };

  if (res.err) {
    Errorf("connection request err = %v", res.err);
    Errorf("closing sshConn");
    closeConn();
    waitIfReconnect(res.err.text());
    return res.err;
  }
  auto elapsed = kv::Clock::now() - start;
  Debugf("Connection request has been answered within %s.", elapsed);

  if (res.resp.replyOk) {
    auto parsed = ParseJSON(ToString(res.resp.respBytes));
    std::vector<Remote> tunnels;
    // A set decodeErr guards what follows: parsed is not touched again after a failed parse, and
    // the loop stops at the first bad entry. A reply of [] gives no tunnels, while null is not an
    // array and fails.
    kv::Error decodeErr = parsed ? kv::Error() : parsed.error();
    if (!decodeErr && !parsed->is_array()) {
      decodeErr = kv::Errorf("json: cannot unmarshal %s into a tunnel list", parsed->type_name());
    }
    for (size_t i = 0; !decodeErr && i < parsed->size(); ++i) {
      auto t = RemoteFromJSON((*parsed)[i]);
      if (!t) decodeErr = t.error();
      else tunnels.push_back(std::move(t.value()));
    }
    // The server has accepted the client by now, but an unreadable tunnel list still ends the
    // connection and counts as a failed attempt.
    if (decodeErr) return fail(kv::Errorf("can't decode reply payload: %s", decodeErr));

    std::string text = kv::Sprintf("Connected to %s within %s", conn.RemoteAddr, elapsed);
    watchdog_->Ping("connected", text);
    Infof("%s", text);
    for (const auto& t : tunnels) {
      Infof("New tunnel: %s", t.String());
      std::string local = t.Local();
      Infof("Local port %s has become available on %s", t.RemoteAddr(), t.HTTPProxy ? "https://" + local : local);
    }
    return {};
  }

  std::string reason = ToString(res.resp.respBytes);
  closeConn();
  // This reason is replaced by a fixed text, in which showConnectionError finds "previous session
  // was not properly closed" and adds its note on the server's clean-up. It also returns without
  // the reconnect wait.
  if (contains(reason, "client is already connected:")) {
    return kv::Error("client is already connected or previous session was not properly closed");
  }
  waitIfReconnect(reason);
  return kv::Error(reason);
}

}  // namespace kivet
