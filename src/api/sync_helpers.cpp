/*
 * Ties the record, user, app and peer stores to the sync log. Record writes go to the log first
 * and to the store second, while entity events are made from what the store holds after a change.
 * Snapshots copy whole stores together with their domain's clocks, and replaceAppRecords puts such
 * a copy in place without touching records the log knows better. RestoreUnstoredRecords and
 * ReconcileSystemEntities close the gaps a stop can leave between log and stores. Checks against
 * the log that decide a record write or delete are made under that record's lock.
 */
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "api/server.h"
#include "api/system_entity.h"
#include "apps/registry.h"
#include "auth/store.h"
#include "cluster/config_store.h"
#include "feed/feed.h"
#include "platform/fs/fs.h"
#include "platform/log/log.h"
#include "platform/timefmt/timefmt.h"

namespace palimor::api {

// Logs the record without saving it. A missing ID or Data is filled in on the caller's record
// before it is marshalled, so the op and the record agree afterwards; an ID already set is kept.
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

// Works in two passes: save what the snapshot holds, then delete what it lacks. The first failure
// returns at once and leaves the changes made so far in place.
Result<void> Server::replaceAppRecords(
    const std::string& ns, std::map<std::string, std::vector<storage::Record>>& collections) {
  const std::string domain = syncstate::AppDomain(ns);
  // A record with an event of its own is left alone: the apply of a snapshot
  // rewrites such records from their newest event right after.
  auto hasOwnEvent = [&](const std::string& collection, const std::string& id) {
    // The probe names a target and sets no clock, so IsSuperseded tells whether the log holds an
    // event for that record.
    syncstate::Event probe;
    probe.Domain = domain;
    probe.Collection = collection;
    probe.RecordID = id;
    return syncState_->IsSuperseded(probe);
  };
  for (auto& [collection, records] : collections) {
    for (auto& rec : records) {
      if (rec.ID.empty()) continue;
      if (!rec.Data) rec.Data.emplace();
      // SaveRecord is handed the record itself, so a copy keeps the key and the error text
      // independent of it.
      const std::string id = rec.ID;
      // Check and save share one lock, so another holder of it can't log an event in between and
      // have its record overwritten by the older snapshot.
      std::lock_guard lock(recordLock(ns, collection, id));
      if (hasOwnEvent(collection, id)) continue;
      if (auto r = storage_->SaveRecord(ns, collection, id, &rec); !r) {
        return Fail(r.error().Wrap("save record " + ns + "/" + collection + "/" + id));
      }
    }
  }
  // Then only what the snapshot no longer holds goes.
  ASSIGN_OR_RETURN(auto held, storage_->ListCollections(ns), "list collections");
  for (const auto& collection : held) {
    std::set<std::string, std::less<>> keep;
    // A collection the snapshot doesn't name leaves keep empty. With a snapshot of items r1 and a
    // store of items r1, r2 and tags t1, both r2 and t1 go, unless they have events of their own.
    if (auto it = collections.find(collection); it != collections.end()) {
      for (const auto& rec : it->second) keep.insert(rec.ID);
    }
    ASSIGN_OR_RETURN(auto records, storage_->ListRecords(ns, collection),
                     "list records " + ns + "/" + collection);
    for (const auto& rec : records) {
      if (keep.contains(rec.ID)) continue;
      std::lock_guard lock(recordLock(ns, collection, rec.ID));
      if (hasOwnEvent(collection, rec.ID)) continue;
      auto d = storage_->DeleteRecord(ns, collection, rec.ID);
      // A record that is already gone is the wanted result, not a failure.
      if (!d && !d.error().Is(Kind::NotExist)) {
        return Fail(d.error().Wrap("remove record " + ns + "/" + collection + "/" + rec.ID));
      }
    }
  }
  return {};
}

bool Server::EventsHoldRecords(const syncstate::ClockMap& peerClocks) {
  // Only the presence of the key counts, whatever clocks stand under it.
  return peerClocks.contains(std::string(syncstate::kSystemEntityDomain));
}

bool Server::CanPullDomain(const std::string& peer, const std::string& domain) {
  if (applyFuncForDomain(domain)) return true;
  std::lock_guard lock(skippedMu_);
  // emplace reports true only for a new pair, so repeated sync rounds print one line per peer and
  // domain instead of one per round.
  if (skippedDomains_.emplace(peer, domain).second) {
    platform::log::Print("sync: " + peer + " logs domain " + Quote(domain) +
                         ", which this node cannot apply; passing over it");
  }
  return false;
}

// Lists the keys of the records the store lists for the given apps. No record lock is taken, so
// the list can be out of date by the time it is used; DropRecordsWithoutEvents therefore checks
// each key again.
Result<std::vector<Server::RecordKey>> Server::LocalRecords(const std::vector<apps::Metadata>& list) const {
  std::vector<RecordKey> out;
  for (const auto& app : list) {
    const std::string& ns = app.Namespace;
    if (ns.empty()) continue;
    ASSIGN_OR_RETURN(auto collections, storage_->ListCollections(ns), "list collections of " + ns);
    for (const auto& c : collections) {
      ASSIGN_OR_RETURN(auto records, storage_->ListRecords(ns, c), "list records " + ns + "/" + c);
      for (const auto& rec : records) out.emplace_back(ns, c, rec.ID);
    }
  }
  return out;
}

Result<void> Server::DropRecordsWithoutEvents(const std::vector<RecordKey>& keys) {
  for (const auto& [ns, collection, id] : keys) {
    syncstate::Event probe;
    probe.Domain = syncstate::AppDomain(ns);
    probe.Collection = collection;
    probe.RecordID = id;
    std::lock_guard lock(recordLock(ns, collection, id));
    // A record that got an event after its key was collected stays. The test needs the lock above,
    // or a write could come between it and the delete.
    if (syncState_->IsSuperseded(probe)) continue;
    auto d = storage_->DeleteRecord(ns, collection, id);
    if (!d && !d.error().Is(Kind::NotExist)) {
      return Fail(d.error().Wrap("remove record " + ns + "/" + collection + "/" + id));
    }
  }
  return {};
}

// Appends the event, stores the record, then marks the event as stored. A failed append leaves the
// store untouched. The record must not be null, and its ID is overwritten with id, so the op and
// the key can't differ. No record lock is taken here.
Result<void> Server::commitRecord(std::string_view ns, std::string_view collection, std::string_view id,
                                  storage::Record* record) {
  if (!record->Data) record->Data.emplace();
  record->ID = std::string(id);
  const std::string op = storage::MarshalRecord(*record);
  ASSIGN_OR_RETURN_RAW(syncstate::Event ev,
                       syncState_->AppendRecordEvent(syncstate::AppDomain(ns), collection, id, op));
  // The flushed event is what makes the write durable: the record file goes
  // to the page cache, and until a flush of the store lets the stored mark
  // pass it, the next start stores it again (also after a failed store).
  RETURN_IF_ERROR(storage_->SaveRecord(ns, collection, id, record, platform::fs::FlushMode::Deferred),
                  "save record");
  // Reached only when the save succeeded: marking earlier would let a restart pass over a record
  // that was never written.
  syncState_->RecordStored(ev);
  return {};
}

Result<void> Server::flushStores() {
  // A save may leave its feed line to a writer beside it: the lines of the
  // records applied so far reach the files before the flush that covers them.
  if (feed_) feed_->WriteOut();
  return platform::fs::SyncFileSystems(storePaths_);
}

// Goes through the record events not yet known to be stored and writes those whose record is
// missing or different. Of ten events with nine records intact, one is saved and nine are handed
// to the feed. An error returns before the checkpoint.
Result<void> Server::RestoreUnstoredRecords() {
  const std::vector<syncstate::Event> events = syncState_->UnstoredRecordEvents();
  int restored = 0;
  // Stored before the stop, yet their feed line may not have been flushed.
  std::map<std::string, std::vector<feed::Hub::Change>> intact;
  for (const auto& e : events) {
    auto [ns, isApp] = syncstate::AppFromDomain(e.Domain);
    // Events of other domains hold no app record and are passed over without being marked.
    if (!isApp) continue;
    ASSIGN_OR_RETURN(storage::Record rec, storage::ParseRecord(e.Op), "decode record event " + e.UUID);
    rec.ID = e.RecordID;
    if (!rec.Data) rec.Data.emplace();
    // Most were stored before the stop: only the others are written (and
    // reach the change feed).
    auto held = storage_->ReadRecord(ns, e.Collection, e.RecordID);
    // Compares the marshalled text. ID and Data were filled in as commitRecord does it, so an
    // intact record gives equal text; a record that can't be read counts as different and is
    // written.
    if (!held || storage::MarshalRecord(*held) != storage::MarshalRecord(rec)) {
      RETURN_IF_ERROR(storage_->SaveRecord(ns, e.Collection, e.RecordID, &rec, platform::fs::FlushMode::Deferred),
                      "store " + ns + "/" + e.Collection + "/" + e.RecordID);
      ++restored;
    } else if (feed_) {
      intact[std::string(ns)].push_back({e.Collection, std::move(*held)});
    }
    // Marked whether it was written now or found intact, so the checkpoint below can cover both.
    syncState_->RecordStored(e);
  }
  if (restored > 0) platform::log::Print("stored again " + std::to_string(restored) + " records cut short");
  // Without a feed nothing was put into intact, so feed_ is not touched here.
  for (const auto& [ns, changes] : intact) feed_->Restore(ns, changes);
  return syncState_->CheckpointStored();
}

// The snapshot is built before the event is appended, so it carries the clocks from before its own
// event. Collection and record ID are empty because the op covers the whole domain.
Result<void> Server::recordSystemSnapshotEvent() {
  ASSIGN_OR_RETURN_RAW(systemSnapshot snap, buildSystemSnapshot());
  std::string op = MarshalSystemSnapshot(snap);
  auto ev = syncState_->AppendLocalEvent(syncstate::kSystemDomain, "", "", op);
  if (!ev) return Fail(ev.error());
  return {};
}

// One call serves creation, change and removal: an entity found in its store is logged as it
// stands, and one not found is logged as a tombstone. An unknown kind is an error.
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
    // A missing registry says nothing about the app, so no tombstone may be logged for it.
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

bool Server::HasAccounts() const { return users_ != nullptr && users_->HasUsers(); }

// Compares the newest logged op of each entity with the stores and logs only the differences.
// Entities found in a store are struck from the logged map, so what remains there is known to the
// log alone.
Result<void> Server::ReconcileSystemEntities() {
  // Held until the function returns, also across the recordEntityEvent calls, which take
  // entityLock themselves. A change to either lock has to consider the other.
  auto hold = holdEntities();
  const auto now = platform::timefmt::SystemNow();
  // (kind, key) → the newest logged op in canonical form, or nullopt for a tombstone.
  std::map<std::pair<std::string, std::string>, std::optional<std::string>> logged;
  // Paths are each node's own: never a difference worth an event.
  auto canonicalApp = [](apps::Metadata m) {
    m.Path.clear();
    return EncodeEntity(m);
  };
  for (const auto& e : syncState_->NewestPerTarget(std::string(syncstate::kSystemEntityDomain))) {
    auto ent = DecodeEntityEvent(e);
    // An event that can't be decoded counts as not logged, so an entity still held gets a fresh
    // event.
    if (!ent) continue;
    std::optional<std::string> op;
    if (ent->User) op = EncodeEntity(*ent->User);
    if (ent->Session) {
      // An expired session is gone everywhere without a tombstone.
      auto expires = platform::timefmt::ParseRFC3339(ent->Session->ExpiresAt);
      // An expiry that can't be parsed is treated like one that has passed.
      if (!expires || now > *expires) continue;
      op = EncodeEntity(*ent->Session);
    }
    if (ent->App) op = canonicalApp(*ent->App);
    if (ent->Peer) op = EncodeEntity(*ent->Peer);
    logged[{ent->Kind, ent->Key}] = std::move(op);
  }
  std::vector<std::pair<std::string, std::string>> differing;
  auto compare = [&](std::string_view kind, const std::string& key, const std::string& op) {
    auto it = logged.find({std::string(kind), key});
    // A tombstone is nullopt and so unequal to every op: an entity that is held although its last
    // event was a tombstone gets logged again.
    if (it == logged.end() || it->second != op) differing.emplace_back(kind, key);
    if (it != logged.end()) logged.erase(it);
  };
  if (users_ != nullptr) {
    for (const auto& u : users_->RawUsers()) compare(kEntityUsers, u.Username, EncodeEntity(u));
    for (const auto& s : users_->RawSessions()) compare(kEntitySessions, s.Token, EncodeEntity(s));
  }
  if (apps_ != nullptr) {
    for (const auto& m : apps_->List()) compare(kEntityApps, m.Namespace, canonicalApp(m));
  }
  for (const auto& p : clusterConfig_->Peers()) {
    if (!p.NodeID.empty()) compare(kEntityPeers, p.NodeID, EncodeEntity(p));
  }
  // What is left was logged live and is held no more.
  for (const auto& [target, op] : logged) {
    // A peer logged live and since removed has an op here and gets a tombstone. On the next pass
    // its entry is nullopt, so nothing more is logged.
    if (op) differing.push_back(target);
  }
  for (const auto& [kind, key] : differing) {
    // With no registry nothing was compared with the logged apps, so they all remain, but that
    // doesn't mean they were removed.
    if (kind == kEntityApps && apps_ == nullptr) continue;
    RETURN_IF_ERROR(recordEntityEvent(kind, key), "log " + kind + " " + key);
  }
  return {};
}

// Taken before an account change, this list lets recordAccountEvents find the sessions that the
// change ended. The user store must be present.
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
    // Only sessions the store has lost need an event, and recordEntityEvent turns each into a
    // tombstone. Those still held are passed over.
    if (!users_->RawSession(token)) RETURN_IF_ERROR_RAW(recordEntityEvent(kEntitySessions, token));
  }
  return {};
}

Result<systemSnapshot> Server::buildSystemSnapshot() const {
  systemSnapshot snap;
  // The clocks are read before the stores, so a change made in between can show in the contents
  // but not in the clocks.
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
  // App keeps the namespace as given while Domain takes the form AppDomain makes: " notes " stays
  // as it is here but gives "app:notes" there.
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
