// The server's requests on one connection: dispatch by name and the handlers of this unit.
#include <exception>

#include "client/client.h"
#include "lib/base/format.h"
#include "share/write_file.h"

namespace kivet {

namespace {

// Handlers that arrive with later features answer with a clear failure until then.
RequestHandler notAvailable(const char* text) {
  // The lambda keeps the pointer, not a copy of the text, so callers must pass a string that
  // outlives the handler, such as a literal.
  return [text](const kv::ContextPtr&, const sshClientConnection&, const Bytes&) -> kv::Result<Json> {
    return kv::Error(text);
  };
}

kv::Result<Json> parsePayload(const Bytes& payload) { return ParseJSON(ToString(payload)); }

// A JSON null counts as a valid payload and yields default capabilities; other non-objects are an
// error.
kv::Result<Capabilities> decodeCapabilities(const Bytes& payload) {
  auto j = parsePayload(payload);
  if (!j) return j.error();
  Capabilities c;
  if (j->is_null()) return c;
  if (!j->is_object()) return kv::Errorf("json: cannot unmarshal %s into Capabilities", j->type_name());
  // The list is built first, so all three reads run before the first error is looked at. A failed
  // read discards c as a whole.
  for (auto e : {JsonRead(*j, "ServerVersion", c.ServerVersion), JsonRead(*j, "MonitoringVersion", c.MonitoringVersion),
                 JsonRead(*j, "IPAddressesVersion", c.IPAddressesVersion)}) {
    if (e) return e;
  }
  return c;
}

// An unset member differs from an empty one: "tags": [] gives a present, empty list, while a
// missing or null "tags" leaves it unset.
struct Attributes {
  StringList tags;
  StringMap labels;
};

// Accepts all or nothing: {"tags": ["a", 1]} fails on the number and the caller gets no tags at
// all. Members other than tags and labels are ignored.
kv::Result<Attributes> decodeAttributes(const Bytes& payload) {
  auto j = parsePayload(payload);
  if (!j) return j.error();
  Attributes a;
  if (j->is_null()) return a;
  if (!j->is_object()) return kv::Errorf("json: cannot unmarshal %s into Attributes", j->type_name());
  if (const Json* t = JsonMember(*j, "tags"); t && !t->is_null()) {
    if (!t->is_array()) return kv::Errorf("json: cannot unmarshal %s into Attributes.tags", t->type_name());
    // Done before the loop so that an empty array still counts as set.
    a.tags.emplace();
    for (const auto& v : *t) {
      if (!v.is_string()) return kv::Errorf("json: cannot unmarshal %s into Attributes.tags", v.type_name());
      a.tags->push_back(v.get<std::string>());
    }
  }
  if (const Json* l = JsonMember(*j, "labels"); l && !l->is_null()) {
    if (!l->is_object()) return kv::Errorf("json: cannot unmarshal %s into Attributes.labels", l->type_name());
    a.labels.emplace();
    for (auto it = l->begin(); it != l->end(); ++it) {
      if (!it->is_string()) return kv::Errorf("json: cannot unmarshal %s into Attributes.labels", it->type_name());
      (*a.labels)[it.key()] = it->get<std::string>();
    }
  }
  return a;
}

Json attributesJSON(const Attributes& a) {
  Json j = Json::object();
  j["tags"] = OrNull(a.tags);
  j["labels"] = OrNull(a.labels);
  return j;
}

}  // namespace

// Fills the table that handleSSHRequests searches by request name. "ping" is absent because that
// loop answers it before the lookup.
void Client::registerBuiltinHandlers() {
  handlers_["run_cmd"] = notAvailable("remote commands are not available in this build");
  handlers_["upload"] = notAvailable("file reception is not available in this build");
  handlers_["check_port"] = notAvailable("port checks are not available in this build");
  handlers_["check_tunnel_allowed"] = notAvailable("tunnel checks are not available in this build");
  handlers_["put_capabilities"] = [this](const kv::ContextPtr& ctx, const sshClientConnection&,
                                         const Bytes& payload) -> kv::Result<Json> {
    // Decoding failures are only logged inside this call, so the server gets a null success reply
    // even for an unreadable payload.
    handlePutCapabilitiesRequest(ctx, payload);
    return Json(nullptr);
  };
  handlers_["refresh_updates_status"] = [this](const kv::ContextPtr&, const sshClientConnection&,
                                               const Bytes&) -> kv::Result<Json> {
    updates_->Refresh();
    return Json(nullptr);
  };
  handlers_["update_client_metadata"] = [this](const kv::ContextPtr&, const sshClientConnection&,
                                               const Bytes& payload) { return updateAttributes(payload); };
}

// Serves requests one after another on the calling thread, so a slow handler delays those queued
// behind it, pings included. It returns once recv yields nothing.
void Client::handleSSHRequests(const kv::ContextPtr& ctx, const sshClientConnection& conn) {
  Debugf("handleSSHRequests started");
  while (auto next = conn.Requests().recv()) {
    kv::ssh::GlobalRequest& req = **next;
    const std::string& name = req.type();
    Debugf("handling request: %s", name);
    Debugf("payload: %v", ToString(req.payload()));
    if (name == "ping") {
      (void)req.reply(true, {});
      continue;
    }
    auto h = handlers_.find(name);
    if (h == handlers_.end()) {
      Debugf("Unknown request: %q", name);
      ReplyError(logger_, req, kv::Error("unknown request"));
      continue;
    }
    // Only a starting value: either the handler's result or the exception text replaces it.
    kv::Result<Json> res = kv::Error("handler failed");
    try {
      res = h->second(ctx, conn, req.payload());
    } catch (const std::exception& e) {
      // Turning the exception into an error result keeps the loop running and still gives the
      // server a reply.
      res = kv::Errorf("handler failed: %s", e.what());
    }
    if (!res) {
      Errorf("Failed to handle %q request: %v", name, res.error());
      ReplyError(logger_, req, res.error());
    } else {
      ReplySuccessJSON(logger_, req, res.value());
    }
  }
  Debugf("handleSSHRequests finished");
}

void Client::handlePutCapabilitiesRequest(const kv::ContextPtr& ctx, const Bytes& payload) {
  auto caps = decodeCapabilities(payload);
  if (!caps) {
    Errorf("failed to decode %s: %v", "Capabilities", caps.error());
    return;
  }
  Debugf("Server has capabilities: %s", ToString(payload));
  {
    // The lock covers just the assignment and is released before afterPutCapabilities, which
    // fetches the value again through serverCapabilities().
    std::lock_guard lk(capsMu_);
    serverCapabilities_ = caps.value();
  }
  afterPutCapabilities(ctx);
}

// A version of zero or less means the server lacks that feature. With MonitoringVersion 1 and
// IPAddressesVersion 0, only monitor_ is started. Both get the ctx that came with the request.
void Client::afterPutCapabilities(const kv::ContextPtr& ctx) {
  auto caps = serverCapabilities();
  if (!caps) return;
  if (caps->MonitoringVersion <= 0) {
    Debugf("Server has no monitoring capability, measurement not started");
  } else {
    monitor_->Start(ctx);
  }
  if (caps->IPAddressesVersion <= 0) {
    Debugf("Server has no Fetcher capability, fetching not started");
  } else {
    ipAddressesFetcher_->Start(ctx);
  }
}

// The order matters: decode, write the file, then replace attributes_. A failure in the first two
// steps returns early, so memory never holds attributes that were not written. The file gets the
// decoded tags and labels serialized anew, not the raw payload.
kv::Result<Json> Client::updateAttributes(const Bytes& payload) {
  const std::string& path = cfg().Client.AttributesFilePath;
  if (path.empty()) return kv::Error("attributes file path not set");
  auto attrs = decodeAttributes(payload);
  if (!attrs) return kv::Errorf("payload unreadable: %v", attrs.error());
  std::string text = MarshalJSON(attributesJSON(attrs.value()));
  // Tags and labels may say more about the host than its owner wants others to read.
  if (auto e = WriteFileAtomic(path, text, 0600)) return kv::Errorf("can't write attributes to file: %v", e);
  // Built before taking mu_, so the lock covers only a pointer move. The pair is const and
  // replaced as a whole, so tags and labels always change together.
  auto now = std::make_shared<const std::pair<StringList, StringMap>>(attrs->tags, attrs->labels);
  {
    std::unique_lock lk(mu_);
    attributes_ = std::move(now);
  }
  Json ok = Json::object();
  ok["status"] = "OK";
  return ok;
}

}  // namespace kivet
