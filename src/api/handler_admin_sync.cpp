// Cluster administration: the sync secret, the peer list and joining a
// cluster through one of its nodes.

#include <array>
#include <chrono>
#include <utility>

#include "api/server.h"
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
constexpr std::string_view kErrPeerRequired = "peer is required";
constexpr std::string_view kErrAddressRequired = "address is required";

// A string member of a decoded request body; wrong types are decode errors.
Result<std::string> stringField(const json::Value& body, std::string_view name) {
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

Result<std::string> generateSyncSecret() {
  ASSIGN_OR_RETURN(std::string s, platform::random::Token32(), "generate sync secret");
  return s;
}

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
  if (auto s = clusterConfig_->SetSyncSecret(*secret); !s) {
    writeServerError(w, s.error());
    return;
  }
  writeSecret(w, *secret);
}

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
  if (platform::text::TrimSpace(password).empty()) {
    writeError(w, 400, kErrPasswordRequired);
    return;
  }
  if (auto ok = users_->Authenticate(session->Username, password); !ok) {
    if (ok.error().Is(Kind::Busy)) {
      writeServerError(w, ok.error());
      return;
    }
    writeError(w, 401, kErrInvalidCredentials);
    return;
  }
  const std::string secret = clusterConfig_->SyncSecret();
  if (secret.empty()) {
    writeError(w, 404, kErrSecretNotSet);
    return;
  }
  writeSecret(w, secret);
}

void Server::handleListPeers(http::ResponseWriter& w, http::Request&) {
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

void Server::handleJoinCluster(http::ResponseWriter& w, http::Request& r) {
  const std::string secret = clusterConfig_->SyncSecret();
  if (secret.empty()) {
    writeError(w, 400, kErrSecretBeforeJoining);
    return;
  }
  if (!clusterConfig_->Peers().empty()) {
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
  if (platform::text::TrimSpace(address).empty()) {
    writeError(w, 400, kErrAddressRequired);
    return;
  }
  auto snap = syncFromPeer(r.StopToken(), peer, secret);
  if (!snap) {
    writeServerError(w, snap.error());
    return;
  }
  const std::string entities(syncstate::kSystemEntityDomain);
  const std::uint64_t before = syncState_->State(entities).LastAppliedLamport;
  if (auto s = UpsertPeer({syncState_->NodeID(), address, nowUTC()}); !s) {
    writeServerError(w, s.error());
    return;
  }
  if (auto s = UpsertPeer({snap->NodeID, peer, nowUTC()}); !s) {
    writeServerError(w, s.error());
    return;
  }
  // Told to the peer at once: a push seeded from the peer's clock would pass
  // over these when another node joined in the meantime, and nobody pulls
  // from a node it does not know.
  std::vector<syncstate::Event> joined;
  for (auto& e : syncState_->EventsSince(entities, before)) {
    if (e.NodeID == syncState_->NodeID()) joined.push_back(std::move(e));
  }
  if (auto p = syncClient(secret).pushEvents(r.StopToken(), peer, joined); !p) {
    platform::log::Print("sync: announce join to " + peer + " failed: " + p.error().Message());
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

Result<systemSnapshot> Server::syncFromPeer(std::stop_token stop, const std::string& peer,
                                            const std::string& secret) {
  const syncClient client(secret);
  ASSIGN_OR_RETURN(systemSnapshot snap, client.fetchSystemSnapshot(stop, peer),
                   "fetch system snapshot");
  ASSIGN_OR_RETURN(clocksResponse clocks, client.fetchClocks(stop, peer), "fetch clocks");
  // A peer that logs system entities one by one logs every record change
  // too: its events, pulled a page at a time, hold all its apps' records, so
  // no whole app snapshot is needed. An older peer sends its snapshots.
  const bool eventsHoldRecords = EventsHoldRecords(clocks.Domains);
  RETURN_IF_ERROR(syncState_->ResetAllDomains(), "reset sync state");

  std::vector<syncstate::Event> bootstrap;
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
  // This node's own records of the cluster's apps, to drop after the pull
  // those that the cluster does not hold.
  std::vector<RecordKey> local;
  if (eventsHoldRecords) {
    ASSIGN_OR_RETURN_RAW(local, LocalRecords(snap.Apps));
  }
  for (const auto& app : snap.Apps) {
    const std::string& ns = app.Namespace;
    if (ns.empty() || eventsHoldRecords) continue;
    auto appSnap = client.fetchAppSnapshot(stop, peer, ns);
    if (!appSnap) return Fail(appSnap.error().Wrap("fetch app snapshot " + ns));
    bootstrap.push_back(snapshotEvent(syncstate::AppDomain(ns), MarshalAppSnapshot(*appSnap),
                                      appSnap->LastAppliedLamport, appSnap->NodeID,
                                      platform::random::NewUUID()));
    RETURN_IF_ERROR(replaceAppRecords(ns, appSnap->Collections), "write app snapshot " + ns);
  }
  RETURN_IF_ERROR(ApplySyncEvents(bootstrap), "apply bootstrap events");

  for (const auto& [domain, _] : clocks.Domains) {
    const std::uint64_t after = syncState_->State(domain).LastAppliedLamport;
    std::optional<Error> applyError;
    auto pulled = client.pullEvents(stop, peer, domain, after, [&](std::vector<syncstate::Event>& page, bool more) -> Result<void> {
      if (auto a = ApplySyncEvents(page); !a) {
        applyError = a.error();
        return Fail(a.error());
      }
      // Where the syncer's pulls from this peer resume.
      const std::uint64_t highest = syncstate::PullCursorAfter(page, domain, more);
      if (auto saved = SaveSyncPullCursor(peer, domain, highest); !saved) {
        platform::log::Print("sync: save pull cursor: " + saved.error().Message());
      }
      return {};
    });
    if (applyError) return Fail(applyError->Wrap("apply events domain " + domain));
    if (!pulled) return Fail(pulled.error().Wrap("fetch events domain " + domain));
  }
  RETURN_IF_ERROR_RAW(DropRecordsWithoutEvents(local));
  return snap;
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
    fn = syncStatus_;
  }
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
      for (const auto& [domain, behind] : p.lag) {
        jw.Key(domain);
        jw.Uint(behind);
      }
      jw.EndObject();
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

}  // namespace palimor::api
