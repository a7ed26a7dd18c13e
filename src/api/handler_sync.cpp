// The sync wire protocol's server side and the application of remote events
// to the local stores.

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <system_error>
#include <utility>

#include "api/server.h"
#include "api/sync_remote_client.h"
#include "api/system_entity.h"
#include "apps/installer.h"
#include "apps/registry.h"
#include "auth/store.h"
#include "cluster/config_store.h"
#include "platform/cpu/cpu.h"
#include "platform/fs/fs.h"

namespace palimor::api {

namespace {

constexpr std::string_view kErrDomainRequired = "domain is required";
constexpr std::string_view kErrAfterUnsigned = "after must be an unsigned integer";
constexpr std::string_view kErrLimitRange = "limit must be an integer from 1 to 10000";
constexpr std::string_view kErrAppEventMissingCollection = "app event missing collection";

std::optional<std::uint64_t> parseUint(std::string_view s) {
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Records written side by side when a page of events is applied; past a few
// the file system's own locks gain nothing more.
constexpr int kMaxApplyThreads = 8;

// What a browser-held session may see of the system state: accounts and
// apps, never a password hash or a live session token. Peers, which must
// copy those, present the sync secret instead.
void redactSecrets(json::Value& v) {
  if (v.is_array()) {
    for (auto& e : v.get_array()) redactSecrets(e);
    return;
  }
  if (!v.is_object()) return;
  json::Object& o = v.get_object();
  o.erase("sessions");
  const bool session = o.contains("token") && o.contains("expiresAt");
  for (auto& kv : o) {
    if (kv.key() == "passwordHash" || (session && kv.key() == "token")) {
      kv.value() = "";
    } else {
      redactSecrets(kv.value());
    }
  }
}

std::string redactedOp(std::string_view op) {
  auto v = json::Parse(op);
  if (!v) return "null";
  redactSecrets(*v);
  return json::Marshal(*v);
}

// What a session may see of a page of the system domains.
void redactEvents(std::string_view domain, std::vector<syncstate::Event>& events) {
  if (domain == syncstate::kSystemDomain) {
    for (auto& e : events) e.Op = redactedOp(e.Op);
  } else if (domain == syncstate::kSystemEntityDomain) {
    // A session event is named by its token: none is shown at all.
    std::erase_if(events, [](const syncstate::Event& e) { return e.Collection == kEntitySessions; });
    for (auto& e : events) e.Op = redactedOp(e.Op);
  }
}

bool bySession(const http::Request& r) { return r.Value<auth::Session>(kSessionContextKey) != nullptr; }

bool pathExamined(const std::string& path) {
  std::error_code ec;
  const auto st = std::filesystem::symlink_status(path, ec);
  return !ec && std::filesystem::exists(st);
}

}  // namespace

void Server::handleSyncClocks(http::ResponseWriter& w, http::Request&) {
  writeJSONText(w, 200, EncodeClocksResponse({syncState_->NodeID(), syncState_->Clocks()}));
}

void Server::handleSyncEvents(http::ResponseWriter& w, http::Request& r) {
  const std::string domain = r.Query("domain");
  if (domain.empty()) {
    writeError(w, 400, kErrDomainRequired);
    return;
  }
  std::uint64_t after = 0;
  if (const std::string raw = r.Query("after"); !raw.empty()) {
    auto v = parseUint(raw);
    if (!v) {
      writeError(w, 400, kErrAfterUnsigned);
      return;
    }
    after = *v;
  }
  std::optional<std::size_t> limit;
  if (const std::string raw = r.Query("limit"); !raw.empty()) {
    auto v = parseUint(raw);
    if (!v || *v < 1 || *v > kMaxEventsPage) {
      writeError(w, 400, kErrLimitRange);
      return;
    }
    limit = static_cast<std::size_t>(*v);
  }
  syncstate::Manager::PageCursor cursor{after, r.Query("afterNode"), r.Query("afterUuid")};
  const bool redacted = bySession(r);
  if (limit) {
    auto [events, more] = syncState_->EventsPage(domain, cursor, *limit);
    platform::metrics::Stores().eventsServed.Add(events.size());
    if (redacted) redactEvents(domain, events);
    writeJSONText(w, 200, EncodeEventsResponse({domain, std::move(events), more}));
    return;
  }
  // The whole rest, made a page at a time as the client takes it in: the
  // same bytes as one built reply, but never more than a page held.
  struct progress {
    syncstate::Manager::PageCursor cursor;
    bool started = false;
    bool first = true;
  };
  auto at = std::make_shared<progress>(progress{std::move(cursor)});
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.StreamBody([state = syncState_, domain, redacted, at](std::string& out) -> Result<bool> {
    if (!at->started) {
      at->started = true;
      json::Writer head;
      head.BeginObject();
      head.Key("domain");
      head.String(domain);
      out += head.str();
      out += ",\"events\":[";
    }
    auto [events, more] = state->EventsPage(domain, at->cursor, kPullPage);
    if (!events.empty()) at->cursor = {events.back().Lamport, events.back().NodeID, events.back().UUID};
    platform::metrics::Stores().eventsServed.Add(events.size());
    if (redacted) redactEvents(domain, events);
    for (const auto& e : events) {
      auto line = syncstate::EncodeEvent(e);
      if (!line) continue;  // an op that is not JSON never entered the log
      if (!at->first) out += ',';
      at->first = false;
      out += *line;
    }
    if (more) return true;
    out += "]}\n";
    return false;
  });
}

void Server::handleApplySyncEvents(http::ResponseWriter& w, http::Request& r) {
  // Read as text, not through the DOM, so that every op stays byte for byte as sent.
  auto body = r.ReadBodyLimited(kMaxBodyBytes);
  if (!body) {
    writeError(w, 400, body.error().Wrap("read body").Message());
    return;
  }
  auto req = DecodeEventsRequest(*body);
  if (!req) {
    writeError(w, 400, req.error().Wrap("invalid JSON").Message());
    return;
  }
  // Refused whole, before anything of the batch is applied. An unknown
  // domain keeps the 500 its senders already treat as this node's refusal.
  const std::string* checked = nullptr;
  for (const auto& e : req->Events) {
    if (auto c = syncstate::CheckRemoteEvent(e); !c) {
      writeError(w, 400, c.error().Message());
      return;
    }
    if (checked != nullptr && *checked == e.Domain) continue;
    if (auto known = applyFuncForDomain(e.Domain); !known) {
      writeError(w, 500, known.error().Message());
      return;
    }
    checked = &e.Domain;
  }
  auto applied = ApplySyncEvents(req->Events);
  if (!applied) {
    writeServerError(w, applied.error());
    return;
  }
  writeJSONText(w, 200, EncodeApplyEventsResponse({std::move(*applied)}));
}

void Server::handleSystemSnapshot(http::ResponseWriter& w, http::Request& r) {
  auto snap = buildSystemSnapshot();
  if (!snap) {
    writeServerError(w, snap.error());
    return;
  }
  if (bySession(r)) {
    for (auto& u : snap->Users) u.PasswordHash.clear();
    snap->Sessions.clear();
  }
  writeJSONText(w, 200, MarshalSystemSnapshot(*snap));
}

void Server::handleAppSnapshot(http::ResponseWriter& w, http::Request& r) {
  const std::string ns(r.Param("namespace"));
  if (ns.empty()) {
    writeError(w, 400, kErrNamespaceRequired);
    return;
  }
  const std::string domain = syncstate::AppDomain(ns);
  const syncstate::DomainState state = syncState_->State(domain);
  auto collections = storage_->ListCollections(ns);
  if (!collections) {
    writeServerError(w, collections.error().Wrap("list collections"));
    return;
  }
  // The bytes of the snapshot built whole, made a page of records at a
  // time as the client takes them in.
  struct progress {
    std::vector<std::string> collections;
    std::size_t at = 0;  // collection being listed
    std::string after;   // last record id listed of it
    bool started = false;
    bool firstRecord = true;
  };
  auto p = std::make_shared<progress>();
  p->collections = std::move(*collections);
  std::sort(p->collections.begin(), p->collections.end());
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  w.StreamBody([store = storage_, p, ns, domain, state, nodeID = syncState_->NodeID()](std::string& out) -> Result<bool> {
    if (!p->started) {
      p->started = true;
      json::Writer head;
      head.BeginObject();
      head.Key("domain");
      head.String(domain);
      head.Key("app");
      head.String(ns);
      head.Key("nodeId");
      head.String(nodeID);
      head.Key("localLamport");
      head.Uint(state.LocalLamport);
      head.Key("lastAppliedLamport");
      head.Uint(state.LastAppliedLamport);
      out += head.str();
      out += ",\"collections\":{";
    }
    if (p->at == p->collections.size()) {
      out += "}}\n";
      return false;
    }
    const std::string& c = p->collections[p->at];
    if (p->after.empty() && p->firstRecord) {
      if (p->at > 0) out += ',';
      platform::json::AppendString(out, c);
      out += ":[";
    }
    ASSIGN_OR_RETURN(auto records, store->ListRecordsAfter(ns, c, p->after, kPullPage),
                     "list records for " + ns + "/" + c);
    for (auto& rec : records) {
      if (!p->firstRecord) out += ',';
      p->firstRecord = false;
      out += storage::MarshalRecord(rec);
    }
    if (records.size() < kPullPage) {
      out += ']';
      ++p->at;
      p->after.clear();
      p->firstRecord = true;
    } else {
      p->after = records.back().ID;
    }
    return true;
  });
}

Result<std::map<std::string, syncstate::DomainState>> Server::ApplySyncEvents(
    const std::vector<syncstate::Event>& events) {
  for (const auto& e : events) RETURN_IF_ERROR_RAW(syncstate::CheckRemoteEvent(e));
  // Domains in order of first appearance; each apply takes its own domain's
  // events of the batch.
  std::vector<std::string> domains;
  for (const auto& e : events) {
    if (std::find(domains.begin(), domains.end(), e.Domain) == domains.end()) domains.push_back(e.Domain);
  }
  std::map<std::string, syncstate::DomainState> out;
  for (const auto& domain : domains) {
    ASSIGN_OR_RETURN_RAW(syncstate::ApplyFunc apply, applyFuncForDomain(domain));
    syncstate::ApplyOptions options;
    if (syncstate::AppFromDomain(domain).second) {
      // Each record is its own file: creating them is the cost of a catch-up,
      // and different records' files can be made side by side. Their writes
      // share one flush before their events are logged.
      options.threads = std::min(platform::cpu::Usable(), kMaxApplyThreads);
      options.flushStores = [this] { return flushStores(); };
    }
    ASSIGN_OR_RETURN_RAW(syncstate::DomainState state,
                         syncState_->ApplyRemoteEvents(domain, events, apply, options));
    out[domain] = state;
  }
  return out;
}

Result<syncstate::ApplyFunc> Server::applyFuncForDomain(const std::string& domain) {
  if (domain == syncstate::kSystemDomain) {
    return syncstate::ApplyFunc([this](const syncstate::Event& e) { return applySystemEvent(e); });
  }
  if (domain == syncstate::kSystemEntityDomain) {
    return syncstate::ApplyFunc([this](const syncstate::Event& e) { return applyEntityEvent(e); });
  }
  auto [ns, ok] = syncstate::AppFromDomain(domain);
  if (ok) {
    return syncstate::ApplyFunc(
        [this, ns = std::move(ns)](const syncstate::Event& e) { return applyAppEvent(ns, e); });
  }
  return Fail(Error::New("unknown domain " + domain));
}

Result<void> Server::applySystemEvent(const syncstate::Event& event) {
  ASSIGN_OR_RETURN(systemSnapshot snap, ParseSystemSnapshot(event.Op), "decode system snapshot");
  // A whole snapshot is only the base: every entity's own newest event wins
  // over its copy, whatever their order. No entity event may be applied or
  // made locally while the tables are replaced.
  const std::string entityDomain(syncstate::kSystemEntityDomain);
  auto applies = syncState_->HoldApplies(entityDomain);
  std::unique_lock hold(entityMu_);
  RETURN_IF_ERROR_RAW(OverlayEntities(snap, syncState_->NewestPerTarget(entityDomain)));
  RETURN_IF_ERROR(reconcileApps(snap.Apps), "ensure apps");
  RETURN_IF_ERROR(users_->ReplaceAllUsersAndSessions(snap.Users, snap.Sessions),
                  "apply system users");
  if (apps_ != nullptr) RETURN_IF_ERROR(apps_->ReplaceAll(snap.Apps), "apply system apps");
  // On the store itself: applying a remote change records no event of its own.
  RETURN_IF_ERROR(clusterConfig_->ReplacePeers(snap.Peers), "apply system peers");
  for (const auto& p : snap.Peers) startPushMarks(p);
  return {};
}

Result<void> Server::applyEntityEvent(const syncstate::Event& event) {
  ASSIGN_OR_RETURN_RAW(systemEntity ent, DecodeEntityEvent(event));
  std::shared_lock hold(entityMu_);
  std::lock_guard lock(entityLock(ent.Kind, ent.Key));
  // Asked again under the entity's lock: a local change may have just
  // logged a later version, and that one stays.
  if (syncState_->IsSuperseded(event)) return {};
  const std::string what = "apply " + ent.Kind + " " + ent.Key;
  if (ent.Kind == kEntityUsers) {
    RETURN_IF_ERROR(ent.Deleted() ? users_->RemoveUser(ent.Key) : users_->PutUser(*ent.User), what);
    return {};
  }
  if (ent.Kind == kEntitySessions) {
    RETURN_IF_ERROR(ent.Deleted() ? users_->DeleteSession(ent.Key) : users_->PutSession(*ent.Session), what);
    return {};
  }
  if (ent.Kind == kEntityPeers) {
    // On the store itself: applying a remote change records no event of its own.
    RETURN_IF_ERROR(ent.Deleted() ? clusterConfig_->RemovePeer(ent.Key) : clusterConfig_->UpsertPeer(*ent.Peer),
                    what);
    if (!ent.Deleted()) startPushMarks(*ent.Peer);
    return {};
  }
  // An app: installed or updated through the installer as a snapshot would;
  // a removed one leaves the registry but keeps its files and records.
  if (ent.Deleted()) {
    if (apps_ != nullptr && apps_->Get(ent.Key)) {
      if (auto r = apps_->Remove(ent.Key); !r) return Fail(r.error().Wrap(what));
    }
    return {};
  }
  std::vector<apps::Metadata> one{*ent.App};
  RETURN_IF_ERROR(reconcileApps(one), "ensure apps");
  if (apps_ == nullptr) return {};
  auto stored = apps_->Get(ent.Key) ? apps_->Update(one.front()) : apps_->Add(one.front());
  if (!stored) return Fail(stored.error().Wrap(what));
  return {};
}

Result<void> Server::reconcileApps(std::vector<apps::Metadata>& list) {
  if (installer_ == nullptr) return {};
  for (auto& entry : list) {
    const std::string ns = entry.Namespace;
    if (ns.empty()) continue;
    // The namespace becomes a folder name that may be removed below.
    if (!storage::IsSafeSegment(ns)) {
      return Fail(Error::New("install app " + ns + ": invalid namespace " + Quote(ns),
                             Kind::Validation));
    }
    const std::string path = platform::fs::Join(installer_->AppsDir(), ns);
    entry.Path = path;
    if (!entry.Source) continue;

    std::optional<apps::Metadata> existing = apps_ != nullptr ? apps_->Get(ns) : std::nullopt;
    if (!pathExamined(path) || !existing) {
      // Nothing usable here: a stale registry entry or leftover files of an
      // app dropped earlier would make the install or update refuse forever.
      (void)platform::fs::RemoveAll(path);
      if (existing && apps_ != nullptr) (void)apps_->Remove(ns);
      apps::InstallRequest req;
      req.Namespace = ns;
      req.Source = *entry.Source;
      req.Default = entry.Default;
      auto installed = installer_->Install(req);
      if (!installed) return Fail(installed.error().Wrap("install app " + ns));
      continue;
    }
    if (existing->AppVersion != entry.AppVersion ||
        existing->SchemaVersion != entry.SchemaVersion) {
      apps::UpdateRequest req;
      req.Source = *entry.Source;
      req.Default = entry.Default;
      auto updated = installer_->Update(ns, req);
      if (!updated) return Fail(updated.error().Wrap("update app " + ns));
    }
  }
  return {};
}

Result<void> Server::applyAppEvent(const std::string& ns, const syncstate::Event& event) {
  if (!event.RecordID.empty()) {
    if (event.Collection.empty()) return Fail(Error::New(std::string(kErrAppEventMissingCollection)));
    ASSIGN_OR_RETURN(storage::Record rec, storage::ParseRecord(event.Op), "decode app snapshot");
    rec.ID = event.RecordID;
    if (!rec.Data) rec.Data.emplace();
    std::lock_guard lock(recordLock(ns, event.Collection, event.RecordID));
    // Asked again under the record's lock: a local write may have just
    // logged a later version, and that one stays on disk.
    if (syncState_->IsSuperseded(event)) return {};
    // The log flushes the store before it logs the event.
    return storage_->SaveRecord(ns, event.Collection, event.RecordID, &rec, platform::fs::FlushMode::Deferred);
  }
  ASSIGN_OR_RETURN(appSnapshot snap, ParseAppSnapshot(event.Op), "decode app snapshot");
  // Refused before any record is touched: a snapshot the store cannot hold
  // must not be applied halfway.
  for (const auto& [collection, records] : snap.Collections) {
    if (!storage::IsSafeSegment(collection)) {
      return Fail(Error::New("invalid collection " + Quote(collection), Kind::Validation).Wrap("apply app snapshot"));
    }
    for (const auto& rec : records) {
      if (!rec.ID.empty() && !storage::IsSafeID(rec.ID)) {
        return Fail(Error::New("invalid record id " + Quote(rec.ID), Kind::Validation).Wrap("apply app snapshot"));
      }
    }
  }
  return replaceAppRecords(ns, snap.Collections);
}

}  // namespace palimor::api
