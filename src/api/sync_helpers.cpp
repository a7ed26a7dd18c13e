#include "api/server.h"
#include "apps/registry.h"
#include "auth/store.h"
#include "cluster/config_store.h"
#include "platform/log/log.h"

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

Result<void> Server::commitRecord(std::string_view ns, std::string_view collection, std::string_view id,
                                  storage::Record* record) {
  if (!record->Data) record->Data.emplace();
  record->ID = std::string(id);
  const std::string op = storage::MarshalRecord(*record);
  ASSIGN_OR_RETURN_RAW(syncstate::Event ev,
                       syncState_->AppendRecordEvent(syncstate::AppDomain(ns), collection, id, op));
  // A failed store leaves the event unstored: the next start stores it.
  RETURN_IF_ERROR(storage_->SaveRecord(ns, collection, id, record), "save record");
  syncState_->RecordStored(ev);
  return {};
}

Result<void> Server::RestoreUnstoredRecords() {
  const std::vector<syncstate::Event> events = syncState_->UnstoredRecordEvents();
  for (const auto& e : events) {
    auto [ns, isApp] = syncstate::AppFromDomain(e.Domain);
    if (!isApp) continue;
    ASSIGN_OR_RETURN(storage::Record rec, storage::ParseRecord(e.Op), "decode record event " + e.UUID);
    rec.ID = e.RecordID;
    if (!rec.Data) rec.Data.emplace();
    RETURN_IF_ERROR(storage_->SaveRecord(ns, e.Collection, e.RecordID, &rec),
                    "store " + ns + "/" + e.Collection + "/" + e.RecordID);
    syncState_->RecordStored(e);
  }
  if (!events.empty()) platform::log::Print("stored again " + std::to_string(events.size()) + " records cut short");
  return syncState_->CheckpointStored();
}

Result<void> Server::recordSystemSnapshotEvent() {
  ASSIGN_OR_RETURN_RAW(systemSnapshot snap, buildSystemSnapshot());
  std::string op = MarshalSystemSnapshot(snap);
  auto ev = syncState_->AppendLocalEvent(syncstate::kSystemDomain, "", "", op);
  if (!ev) return Fail(ev.error());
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
