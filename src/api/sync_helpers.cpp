#include "api/server.h"
#include "api/system_entity.h"
#include "apps/registry.h"
#include "auth/store.h"
#include "cluster/config_store.h"
#include "platform/timefmt/timefmt.h"

namespace palimor::api {

Result<void> Server::recordAppSnapshotEvent(std::string_view ns, std::string_view collection,
                                            std::string_view recordID, storage::Record* record) {
  if (record == nullptr) return Fail(Error::New(std::string(kErrRecordRequired)));
  if (!record->Data) record->Data.emplace();
  if (record->ID.empty()) record->ID = recordID;
  std::string op = storage::MarshalRecord(*record);
  auto ev = syncState_->AppendLocalEvent(syncstate::AppDomain(ns), collection, recordID, op);
  if (!ev) return Fail(ev.error());
  return {};
}

Result<void> Server::recordSystemSnapshotEvent() {
  ASSIGN_OR_RETURN_RAW(systemSnapshot snap, buildSystemSnapshot());
  std::string op = MarshalSystemSnapshot(snap);
  auto ev = syncState_->AppendLocalEvent(syncstate::kSystemDomain, "", "", op);
  if (!ev) return Fail(ev.error());
  return {};
}

Result<void> Server::recordEntityEvent(std::string_view kind, std::string_view key) {
  std::lock_guard lock(entityLock(kind, key));
  // The store's state now, not what the caller changed: a remote apply may
  // have come in between, and the log must end with what the store holds.
  std::optional<std::string> op;
  if (kind == kEntityUsers) {
    if (auto u = users_->RawUser(key)) op = EncodeEntity(*u);
  } else if (kind == kEntitySessions) {
    if (auto s = users_->RawSession(key)) op = EncodeEntity(*s);
  } else if (kind == kEntityApps) {
    if (apps_ == nullptr) return {};
    if (auto m = apps_->Get(key)) op = EncodeEntity(*m);
  } else if (kind == kEntityPeers) {
    for (const auto& p : clusterConfig_->Peers()) {
      if (p.NodeID == key) op = EncodeEntity(p);
    }
  } else {
    return Fail(Error::New("unknown system entity kind " + std::string(kind)));
  }
  if (!op) {
    op = EncodeEntityTombstone(platform::timefmt::FormatRFC3339UTC(platform::timefmt::SystemNow()));
  }
  auto ev = syncState_->AppendLocalEvent(syncstate::kSystemEntityDomain, kind, key, *op);
  if (!ev) return Fail(ev.error());
  return {};
}

std::vector<std::string> Server::sessionTokensOf(std::string_view username) const {
  std::vector<std::string> out;
  for (const auto& s : users_->RawSessions()) {
    if (s.Username == username) out.push_back(s.Token);
  }
  return out;
}

Result<void> Server::recordAccountEvents(std::string_view username, const std::vector<std::string>& sessions) {
  RETURN_IF_ERROR_RAW(recordEntityEvent(kEntityUsers, username));
  for (const auto& token : sessions) {
    if (!users_->RawSession(token)) RETURN_IF_ERROR_RAW(recordEntityEvent(kEntitySessions, token));
  }
  return {};
}

Result<systemSnapshot> Server::buildSystemSnapshot() const {
  systemSnapshot snap;
  const syncstate::DomainState state = syncState_->State(std::string(syncstate::kSystemDomain));
  snap.Domain = syncstate::kSystemDomain;
  snap.NodeID = syncState_->NodeID();
  snap.LocalLamport = state.LocalLamport;
  snap.LastAppliedLamport = state.LastAppliedLamport;
  if (users_ != nullptr) {
    snap.Users = users_->RawUsers();
    snap.Sessions = users_->RawSessions();
  }
  if (apps_ != nullptr) snap.Apps = apps_->List();
  snap.Peers = clusterConfig_->Peers();
  return snap;
}

Result<appSnapshot> Server::buildAppSnapshot(std::string_view ns) const {
  appSnapshot snap;
  snap.Domain = syncstate::AppDomain(ns);
  const syncstate::DomainState state = syncState_->State(snap.Domain);
  snap.App = ns;
  snap.NodeID = syncState_->NodeID();
  snap.LocalLamport = state.LocalLamport;
  snap.LastAppliedLamport = state.LastAppliedLamport;
  ASSIGN_OR_RETURN(auto collections, storage_->ListCollections(ns), "list collections");
  for (const auto& c : collections) {
    auto records = storage_->ListRecords(ns, c);
    if (!records) {
      return Fail(records.error().Wrap("list records for " + std::string(ns) + "/" + c));
    }
    snap.Collections[c] = std::move(*records);
  }
  return snap;
}

}  // namespace palimor::api
