// Cluster administration: the sync secret, the peer list and joining a
// cluster through one of its nodes.

#include <array>
#include <chrono>
#include <utility>

#include "api/server.h"
#include "apps/registry.h"
#include "api/sync_remote_client.h"
#include "auth/store.h"
#include "cluster/config_store.h"
#include "platform/log/log.h"
#include "platform/random/random.h"
#include "platform/text/text.h"
#include "platform/timefmt/timefmt.h"

namespace palimor::api {

namespace {

constexpr std::string_view kErrSecretAlreadySet = "sync secret already set";
constexpr std::string_view kErrSecretRequired = "secret is required";
constexpr std::string_view kErrPasswordRequired = "password is required";
constexpr std::string_view kErrSecretNotSet = "sync secret not set";
constexpr std::string_view kErrSecretBeforeListing = "sync secret must be set before listing peers";
constexpr std::string_view kErrNodeIDRequired = "nodeId is required";
constexpr std::string_view kErrSecretBeforeJoining = "sync secret must be set before joining";
constexpr std::string_view kErrJoinNeedsEmptyPeers = "join requires an empty peer list";
// Sent from two places in handleJoinCluster: the early look at joinRunning_ and a beginJoin that
// came too late.
constexpr std::string_view kErrJoinInProgress = "a join is in progress";
constexpr std::string_view kErrPeerRequired = "peer is required";
constexpr std::string_view kErrAddressRequired = "address is required";

// A string member of a decoded request body; wrong types are decode errors.
Result<std::string> stringField(const json::Value& body, std::string_view name) {
  // A null body, a missing field and a null field all come back as an empty string, so the
  // handlers answer them with their "is required" texts; only a value of the wrong type is a
  // decode error.
  if (body.is_null()) return std::string();
  if (!body.is_object()) {
    return Fail(Error::New("invalid JSON: cannot decode request body", Kind::Invalid));
  }
  const json::Value* f = json::FindField(body.get_object(), name);
  if (f == nullptr || f->is_null()) return std::string();
  if (!f->is_string()) {
    return Fail(Error::New("invalid JSON: cannot decode field " + std::string(name) +
                               " into type string",
                           Kind::Invalid));
  }
  return std::string(f->get_string().data(), f->get_string().size());
}

// The request body's string fields, each read by stringField.
template <std::size_t N>
Result<std::array<std::string, N>> decodeStringFields(http::Request& r,
                                                      const std::array<std::string_view, N>& names) {
  // The body is decoded once for all names. The results keep the order of names, and callers pick
  // them by index: for {"peer", "address"}, index 0 is the peer. The first bad field ends the
  // call.
  ASSIGN_OR_RETURN_RAW(json::Value body, decodeJSONBody(r));
  std::array<std::string, N> out;
  for (std::size_t i = 0; i < N; ++i) {
    ASSIGN_OR_RETURN_RAW(out[i], stringField(body, names[i]));
  }
  return out;
}

void writeStatusOK(http::ResponseWriter& w) {
  writeJSONWith(w, 200, [](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("status");
    jw.String("ok");
    jw.EndObject();
  });
}

void writeSecret(http::ResponseWriter& w, std::string_view secret) {
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("secret");
    jw.String(secret);
    jw.EndObject();
  });
}

std::string nowUTC() {
  return platform::timefmt::FormatRFC3339UTC(platform::timefmt::SystemNow());
}

}  // namespace

// Has external linkage, unlike the helpers above. A failure of the random source comes back as an
// error, never as an empty secret.
Result<std::string> generateSyncSecret() {
  ASSIGN_OR_RETURN(std::string s, platform::random::Token32(), "generate sync secret");
  return s;
}

// Works only while no secret is stored: with one in place the request gets 409 before its body is
// looked at. The text is stored as sent, without trimming.
void Server::handleSetSyncSecret(http::ResponseWriter& w, http::Request& r) {
  if (!clusterConfig_->SyncSecret().empty()) {
    writeError(w, 409, kErrSecretAlreadySet);
    return;
  }
  auto fields = decodeStringFields<1>(r, {"secret"});
  if (!fields) {
    writeError(w, 400, fields.error().Message());
    return;
  }
  const std::string& secret = (*fields)[0];
  if (secret.empty()) {
    writeError(w, 400, kErrSecretRequired);
    return;
  }
  if (auto s = clusterConfig_->SetSyncSecret(secret); !s) {
    writeServerError(w, s.error());
    return;
  }
  writeStatusOK(w);
}

void Server::handleGenerateSyncSecret(http::ResponseWriter& w, http::Request&) {
  if (!clusterConfig_->SyncSecret().empty()) {
    writeError(w, 409, kErrSecretAlreadySet);
    return;
  }
  auto secret = generateSyncSecret();
  if (!secret) {
    writeServerError(w, secret.error());
    return;
  }
  // Stored before it is shown, so that a failed save does not hand out a secret this node does not
  // hold.
  if (auto s = clusterConfig_->SetSyncSecret(*secret); !s) {
    writeServerError(w, s.error());
    return;
  }
  writeSecret(w, *secret);
}

// A session is not enough here: the user has to give the password again. The checks run from
// session to body to password, and the secret is read only after all of them have passed.
void Server::handleRevealSyncSecret(http::ResponseWriter& w, http::Request& r) {
  auto session = sessionFromRequest(r);
  if (!session) {
    writeError(w, 401, kErrAuthRequired);
    return;
  }
  auto fields = decodeStringFields<1>(r, {"password"});
  if (!fields) {
    writeError(w, 400, fields.error().Message());
    return;
  }
  const std::string& password = (*fields)[0];
  // Trimming serves this check alone; Authenticate gets the password as it was typed.
  if (platform::text::TrimSpace(password).empty()) {
    writeError(w, 400, kErrPasswordRequired);
    return;
  }
  if (auto ok = users_->Authenticate(session->Username, password); !ok) {
    // Busy says nothing about the password, so it must not be reported as wrong credentials.
    if (ok.error().Is(Kind::Busy)) {
      writeServerError(w, ok.error());
      return;
    }
    writeError(w, 401, kErrInvalidCredentials);
    return;
  }
  const std::string secret = clusterConfig_->SyncSecret();
  // Asked last, so this route tells whether a secret exists only to someone who gave the right
  // password.
  if (secret.empty()) {
    writeError(w, 404, kErrSecretNotSet);
    return;
  }
  writeSecret(w, secret);
}

void Server::handleListPeers(http::ResponseWriter& w, http::Request&) {
  // Without a secret the caller gets an error rather than an empty list, which would look like a
  // cluster without peers.
  if (clusterConfig_->SyncSecret().empty()) {
    writeError(w, 400, kErrSecretBeforeListing);
    return;
  }
  const std::vector<cluster::Peer> peers = clusterConfig_->Peers();
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("peers");
    cluster::WriteJSON(jw, peers);
    jw.EndObject();
  });
}

void Server::handleRemovePeer(http::ResponseWriter& w, http::Request& r) {
  const std::string nodeID(platform::text::TrimSpace(r.Param("nodeId")));
  // The parameter was trimmed above, so a nodeId of blanks is refused here as well and does not
  // reach RemovePeer.
  if (nodeID.empty()) {
    writeError(w, 400, kErrNodeIDRequired);
    return;
  }
  if (auto s = RemovePeer(nodeID); !s) {
    writeServerError(w, s.error());
    return;
  }
  w.WriteHeader(204);
}

// Checks the node's state first and the input second, then claims the join with beginJoin and runs
// it within the request. The reply is sent only once runJoin has ended; after a failure that left
// a join on record, a background loop takes over.
void Server::handleJoinCluster(http::ResponseWriter& w, http::Request& r) {
  const std::string secret = clusterConfig_->SyncSecret();
  if (secret.empty()) {
    writeError(w, 400, kErrSecretBeforeJoining);
    return;
  }
  {
    // An early answer only: the lock is given up again at once and another join may start before
    // the claim below, so beginJoin has the final say.
    std::lock_guard lock(joinMu_);
    if (joinRunning_) {
      writeError(w, 409, kErrJoinInProgress);
      return;
    }
  }
  // An unfinished join leaves the peers of a partial copy: they do not make
  // this node a member yet.
  const std::optional<cluster::PendingJoin> pending = clusterConfig_->Join();
  if (!pending && !clusterConfig_->Peers().empty()) {
    writeError(w, 400, kErrJoinNeedsEmptyPeers);
    return;
  }
  auto fields = decodeStringFields<2>(r, {"peer", "address"});
  if (!fields) {
    writeError(w, 400, fields.error().Message());
    return;
  }
  const std::string& peer = (*fields)[0];
  const std::string& address = (*fields)[1];
  if (peer.empty()) {
    writeError(w, 400, kErrPeerRequired);
    return;
  }
  // Trimmed for the check only; the address is recorded as it was sent.
  if (platform::text::TrimSpace(address).empty()) {
    writeError(w, 400, kErrAddressRequired);
    return;
  }
  if (!beginJoin()) {
    writeError(w, 409, kErrJoinInProgress);
    return;
  }
  // The same peer again goes on from where the unfinished join got to;
  // another one starts afresh.
  cluster::PendingJoin join;
  // The copy carries Pulling, PeerNodeID and Apps, which let syncFromPeer skip the snapshots and
  // the reset. Peer and Address are then taken from this request, so a corrected address takes
  // effect on a resumed join.
  if (pending && pending->Peer == peer) join = *pending;
  join.Peer = peer;
  join.Address = address;
  auto joined = runJoin(r.StopToken(), std::move(join), secret);
  // This has to come before the resumer is started: its loop claims the join with beginJoin too,
  // which fails while joinRunning_ is set.
  endJoin(joined ? nullptr : &joined.error());
  if (!joined) {
    // Once this node's state is reset, finishing is the only way back.
    if (clusterConfig_->Join()) startJoinResumer();
    writeServerError(w, joined.error());
    return;
  }
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("peer");
    jw.String(peer);
    jw.Key("status");
    jw.String("joined");
    jw.EndObject();
  });
}

// Copies the cluster's state from the peer, enters both nodes in the peer list, tells the peer,
// and clears the stored join. The caller must hold the claim from beginJoin and release it with
// endJoin whatever the result.
Result<void> Server::runJoin(std::stop_token stop, cluster::PendingJoin join, const std::string& secret) {
  RETURN_IF_ERROR_RAW(syncFromPeer(stop, join, secret));
  const std::string entities(syncstate::kSystemEntityDomain);
  // Read after the copy and before the two upserts, so that EventsSince finds what they log and
  // not what was pulled. If the copy ended at clock 40, the upserts' events lie above 40.
  const std::uint64_t before = syncState_->State(entities).LastAppliedLamport;
  RETURN_IF_ERROR_RAW(UpsertPeer({syncState_->NodeID(), join.Address, nowUTC()}));
  // PeerNodeID was filled in by syncFromPeer through its reference, or comes from the stored
  // record when the join is resumed.
  RETURN_IF_ERROR_RAW(UpsertPeer({join.PeerNodeID, join.Peer, nowUTC()}));
  // Told to the peer at once: a push seeded from the peer's clock would pass
  // over these when another node joined in the meantime, and nobody pulls
  // from a node it does not know.
  std::vector<syncstate::Event> joined;
  for (auto& e : syncState_->EventsSince(entities, before)) {
    // Events of other nodes may lie in the same range; just those logged by this node are
    // announced.
    if (e.NodeID == syncState_->NodeID()) joined.push_back(std::move(e));
  }
  if (auto p = syncClient(secret).pushEvents(stop, join.Peer, joined); !p) {
    // A failed announcement is logged and no more: the copy is complete, and the join still counts
    // as done.
    platform::log::Print("sync: announce join to " + join.Peer + " failed: " + p.error().Message());
  }
  // Cleared last, so an error or a stop anywhere above leaves the record in place and the join can
  // be taken up again.
  RETURN_IF_ERROR_RAW(clusterConfig_->ClearJoin());
  return {};
}

// Has two stages, told apart by join.Pulling. The first takes the snapshots, resets this node and
// applies them; the second pulls events domain by domain. A join that stopped in the second stage
// skips the first. The join is passed by reference, since runJoin needs the PeerNodeID found here.
Result<void> Server::syncFromPeer(std::stop_token stop, cluster::PendingJoin& join, const std::string& secret) {
  const syncClient client(secret);
  const std::string& peer = join.Peer;
  std::optional<clocksResponse> clocks;
  if (!join.Pulling) {
    ASSIGN_OR_RETURN(systemSnapshot snap, client.fetchSystemSnapshot(stop, peer), "fetch system snapshot");
    ASSIGN_OR_RETURN(clocks, client.fetchClocks(stop, peer), "fetch clocks");
    // A peer that logs system entities one by one logs every record change
    // too: its events, pulled a page at a time, hold all its apps' records, so
    // no whole app snapshot is needed. An older peer sends its snapshots.
    const bool eventsHoldRecords = EventsHoldRecords(clocks->Domains);
    join.PeerNodeID = snap.NodeID;
    // A join that stopped before the pulling stage comes through here again with its old list,
    // which would otherwise hold each app twice.
    join.Apps.clear();
    for (const auto& app : snap.Apps) {
      if (!app.Namespace.empty()) join.Apps.push_back(app.Namespace);
    }
    // On stable storage before the reset: a stop from here on is followed
    // by this join, not by a lone node holding part of a copy.
    RETURN_IF_ERROR(clusterConfig_->SetJoin(join), "record join");
    RETURN_IF_ERROR(syncState_->ResetAllDomains(), "reset sync state");

    std::vector<syncstate::Event> bootstrap;
    // The snapshot is packed as an event with the peer's clock and node ID, so it can go through
    // ApplySyncEvents and leave this node's log at the point the peer had reached.
    syncstate::Event system = snapshotEvent(std::string(syncstate::kSystemDomain),
                                            MarshalSystemSnapshot(snap), snap.LastAppliedLamport,
                                            snap.NodeID, platform::random::NewUUID());
    if (system.Lamport == 0) {
      // A peer that logs its accounts one by one has no snapshot clock; the
      // log would pass over such an event, yet this node's own accounts must
      // still give way to the cluster's. A peer without any account has
      // nothing to give.
      if (!snap.Users.empty()) RETURN_IF_ERROR(applySystemEvent(system), "apply bootstrap events");
    } else {
      bootstrap.push_back(std::move(system));
    }
    for (const auto& app : snap.Apps) {
      const std::string& ns = app.Namespace;
      if (ns.empty() || eventsHoldRecords) continue;
      auto appSnap = client.fetchAppSnapshot(stop, peer, ns);
      if (!appSnap) return Fail(appSnap.error().Wrap("fetch app snapshot " + ns));
      bootstrap.push_back(snapshotEvent(syncstate::AppDomain(ns), MarshalAppSnapshot(*appSnap),
                                        appSnap->LastAppliedLamport, appSnap->NodeID,
                                        platform::random::NewUUID()));
      // The collections' records are written here, app by app, while the events gathered in
      // bootstrap are applied together after the loop.
      RETURN_IF_ERROR(replaceAppRecords(ns, appSnap->Collections), "write app snapshot " + ns);
    }
    RETURN_IF_ERROR(ApplySyncEvents(bootstrap), "apply bootstrap events");
    // The pull starts above what the snapshots hold, and a resumed one
    // where this one got to.
    for (const auto& [domain, _] : clocks->Domains) {
      if (!CanPullDomain(peer, domain)) continue;
      // If the applied snapshot stood at clock 120, the cursor becomes 120 and the pull asks for
      // what came after it. A base of 0 means that nothing was applied for the domain, so there is
      // no position to save.
      const std::uint64_t base = syncState_->State(domain).LastAppliedLamport;
      if (base > 0) RETURN_IF_ERROR(SaveSyncPullCursor(peer, domain, base), "record join");
    }
    // Recorded only after the snapshots are applied and the cursors saved. A stop before this line
    // repeats the reset and the snapshots; a stop after it goes on with the pulls alone.
    join.Pulling = true;
    RETURN_IF_ERROR(clusterConfig_->SetJoin(join), "record join");
  } else {
    // The stored join does not hold the domains, so a resumed one has to ask for them again.
    ASSIGN_OR_RETURN(clocks, client.fetchClocks(stop, peer), "fetch clocks");
  }

  // This node's own records of the cluster's apps, to drop after the pull
  // those that the cluster does not hold: what was pulled has its events.
  std::vector<RecordKey> local;
  // Listed before the pull, so that what was already here can be compared with what the cluster
  // holds. For an older peer the list stays empty and nothing is dropped at the end.
  if (EventsHoldRecords(clocks->Domains)) {
    std::vector<apps::Metadata> held;
    for (const auto& ns : join.Apps) {
      apps::Metadata m;
      // LocalRecords takes app metadata, but the join keeps only namespaces, so records are made
      // with just that field set.
      m.Namespace = ns;
      held.push_back(std::move(m));
    }
    ASSIGN_OR_RETURN_RAW(local, LocalRecords(held));
  }
  for (const auto& [domain, _] : clocks->Domains) {
    if (!CanPullDomain(peer, domain)) continue;
    // The clock values are not used as starting points: the saved cursor decides, whether it was
    // set from a snapshot above or by an earlier, interrupted pull.
    const std::uint64_t after = SyncPullCursor(peer, domain);
    // The page callback also reports its failure through pullEvents; the copy kept here lets the
    // code below tell an apply error from a failed fetch.
    std::optional<Error> applyError;
    auto pulled = client.pullEvents(stop, peer, domain, after, [&](std::vector<syncstate::Event>& page, bool more) -> Result<void> {
      // Applied before the cursor moves, so a saved cursor does not run ahead of events this node
      // has failed to take in.
      if (auto a = ApplySyncEvents(page); !a) {
        applyError = a.error();
        return Fail(a.error());
      }
      // Where a resumed join and the syncer's pulls from this peer go on.
      const std::uint64_t highest = syncstate::PullCursorAfter(page, domain, more);
      if (auto saved = SaveSyncPullCursor(peer, domain, highest, platform::fs::FlushMode::Deferred); !saved) {
        // A cursor that could not be saved does not stop the join: at worst a later pull begins at
        // an earlier position.
        platform::log::Print("sync: save pull cursor: " + saved.error().Message());
      }
      return {};
    });
    // Checked before pulled, since an apply error would otherwise be reported as a failed fetch.
    if (applyError) return Fail(applyError->Wrap("apply events domain " + domain));
    if (!pulled) return Fail(pulled.error().Wrap("fetch events domain " + domain));
  }
  // Must wait until every domain has been pulled: a record whose event was still to come would
  // look like one the cluster does not hold.
  RETURN_IF_ERROR_RAW(DropRecordsWithoutEvents(local));
  return {};
}

// Test and set happen under one lock, so of two callers one gets true. That one has to call
// endJoin on every path, or no further join can start.
bool Server::beginJoin() {
  std::lock_guard lock(joinMu_);
  if (joinRunning_) return false;
  joinRunning_ = true;
  return true;
}

// A null pointer means success and clears the error of an earlier try. The message is copied, so
// the error need not outlive the call.
void Server::endJoin(const Error* err) {
  std::lock_guard lock(joinMu_);
  joinRunning_ = false;
  if (err != nullptr) {
    joinError_ = err->Message();
  } else {
    joinError_.reset();
  }
}

void Server::ResumeJoin() {
  // Does nothing unless an unfinished join is on record.
  if (clusterConfig_->Join()) startJoinResumer();
}

void Server::startJoinResumer() {
  {
    std::lock_guard lock(joinMu_);
    // Set here and cleared at the end of resumeJoinLoop, the flag keeps a second loop from being
    // started while one is active.
    if (joinResuming_) return;
    joinResuming_ = true;
  }
  // One that has ended is joined by the assignment.
  joinResumer_ = std::jthread([this](std::stop_token stop) { resumeJoinLoop(std::move(stop)); });
}

// Retries the stored join until it succeeds, is cleared by someone else, or a stop is requested. A
// round without a secret, or one that finds another join running, just waits for the next.
void Server::resumeJoinLoop(std::stop_token stop) {
  constexpr std::chrono::seconds kMaxWait{60};
  std::chrono::seconds wait{1};
  while (!stop.stop_requested()) {
    // Read anew each round: a join request may have finished the join or changed its peer while
    // this loop waited.
    const std::optional<cluster::PendingJoin> pending = clusterConfig_->Join();
    if (!pending) break;
    const std::string secret = clusterConfig_->SyncSecret();
    // A join request that runs meanwhile takes it over.
    if (!secret.empty() && beginJoin()) {
      platform::log::Print("sync: finishing the join with " + pending->Peer);
      auto r = runJoin(stop, *pending, secret);
      endJoin(r ? nullptr : &r.error());
      if (r) {
        platform::log::Print("sync: joined " + pending->Peer);
        break;
      }
      platform::log::Print("sync: join with " + pending->Peer + " failed: " + r.error().Message());
    }
    std::unique_lock lock(joinMu_);
    // The predicate stays false, so the wait ends by timeout or by a stop request, not by a
    // notification. The lock is released while waiting, so beginJoin and the status reply are not
    // held up.
    joinWake_.wait_for(lock, stop, wait, [] { return false; });
    // The waits run 1, 2, 4, 8, 16 and 32 seconds; the next would be 64 and is cut to 60, where it
    // stays.
    wait = std::min(wait * 2, kMaxWait);
  }
  // Reached on every way out of the loop, with the lock of the last round already released by its
  // scope. After this a later startJoinResumer may start a new loop.
  std::lock_guard lock(joinMu_);
  joinResuming_ = false;
}

void Server::writeJoinStatus(json::Writer& jw) {
  const std::optional<cluster::PendingJoin> pending = clusterConfig_->Join();
  // Without a stored join no key is written at all. The caller must have an object open, as this
  // adds a member to it.
  if (!pending) return;
  bool running = false;
  std::optional<std::string> lastError;
  {
    // The values are copied under the lock and written out after it is released.
    std::lock_guard lock(joinMu_);
    running = joinRunning_;
    lastError = joinError_;
  }
  jw.Key("join");
  jw.BeginObject();
  jw.Key("peer");
  jw.String(pending->Peer);
  jw.Key("address");
  jw.String(pending->Address);
  jw.Key("status");
  // "waiting" covers the time between two tries. The error shown is that of the last finished try,
  // so it can appear next to "running".
  jw.String(running ? "running" : "waiting");
  jw.Key("lastError");
  if (lastError) {
    jw.String(*lastError);
  } else {
    jw.Null();
  }
  jw.EndObject();
}

}  // namespace palimor::api

namespace palimor::api {

void Server::SetSyncStatusFunc(SyncStatusFunc fn) {
  std::lock_guard lock(syncStatusMu_);
  syncStatus_ = std::move(fn);
}

void Server::handleSyncStatus(http::ResponseWriter& w, http::Request&) {
  SyncStatusFunc fn;
  {
    std::lock_guard lock(syncStatusMu_);
    // The function is copied under the lock and called outside it, so a slow one does not block
    // SetSyncStatusFunc.
    fn = syncStatus_;
  }
  // Until a function has been set, the reply holds an empty peer list rather than an error.
  const std::vector<PeerSyncStatus> peers = fn ? fn() : std::vector<PeerSyncStatus>{};
  auto time = [](json::Writer& jw, const std::optional<PeerSyncStatus::Time>& t) {
    if (t) {
      jw.String(platform::timefmt::FormatRFC3339UTC(*t));
    } else {
      jw.Null();
    }
  };
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("peers");
    jw.BeginArray();
    for (const auto& p : peers) {
      jw.BeginObject();
      jw.Key("address");
      jw.String(p.address);
      jw.Key("nodeId");
      jw.String(p.nodeId);
      jw.Key("lastPullAt");
      time(jw, p.lastPullAt);
      jw.Key("lastPushAt");
      time(jw, p.lastPushAt);
      jw.Key("failures");
      jw.Int(p.failures);
      jw.Key("nextPullAt");
      time(jw, p.nextPullAt);
      jw.Key("pushSuspended");
      jw.Bool(p.pushSuspended);
      jw.Key("lastError");
      if (p.lastError) {
        jw.String(*p.lastError);
      } else {
        jw.Null();
      }
      jw.Key("lag");
      jw.BeginObject();
      // Keyed by domain, so a peer without entries still gets an empty object rather than null.
      for (const auto& [domain, behind] : p.lag) {
        jw.Key(domain);
        jw.Uint(behind);
      }
      jw.EndObject();
      jw.EndObject();
    }
    jw.EndArray();
    // Goes behind the closed peers array, as a further member of the outer object that appears
    // only while a join is unfinished.
    writeJoinStatus(jw);
    jw.EndObject();
  });
}

}  // namespace palimor::api
