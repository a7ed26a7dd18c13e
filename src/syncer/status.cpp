// The cluster status: what the loops last saw of each peer, kept beside
// the failure state and read by GET /api/admin/sync/status.

#include "api/server.h"
#include "cluster/config_store.h"
#include "syncer/syncer.h"

namespace palimor::syncer {

void Syncer::notePull(const std::string& peer, const Error* err) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  if (err == nullptr) {
    ps.lastPullAt = wallNow();
    ps.lastError.reset();
  } else {
    ps.lastError = "pull: " + err->Message();
  }
}

void Syncer::notePush(const std::string& peer, const Error* err) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  if (err == nullptr) {
    ps.lastPushAt = wallNow();
    ps.lastError.reset();
  } else {
    ps.lastError = "push: " + err->Message();
  }
}

void Syncer::noteClocks(const std::string& peer, const api::clocksResponse& remote) {
  const syncstate::ClockMap ours = server_->SyncClocks();
  std::map<std::string, std::uint64_t> lag;
  for (const auto& [domain, state] : ours) {
    auto it = remote.Domains.find(domain);
    const std::uint64_t theirs = it == remote.Domains.end() ? 0 : it->second.LastAppliedLamport;
    lag[domain] = state.LastAppliedLamport > theirs ? state.LastAppliedLamport - theirs : 0;
  }
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  ps.lag = std::move(lag);
  if (!remote.NodeID.empty()) ps.remoteNodeID = remote.NodeID;
}

std::vector<api::PeerSyncStatus> Syncer::Status() {
  const bool syncing = !config_->SyncSecret().empty();
  const std::string self = server_->SyncNodeID();
  const auto wall = wallNow();
  const auto toWall = [&](TimePoint t, TimePoint reference) {
    return wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - reference);
  };
  const TimePoint::rep cycleRep = nextCycleAt_.load();
  const auto interval = std::max<std::chrono::milliseconds>(opts_.pullInterval,
                                                            std::chrono::milliseconds(1));

  std::vector<api::PeerSyncStatus> out;
  for (const auto& p : config_->Peers()) {
    if (p.NodeID == self || p.Address.empty()) continue;
    api::PeerSyncStatus st;
    st.address = p.Address;
    TimePoint nextPullAfter{};
    {
      peerState& ps = getPeerState(p.Address);
      std::lock_guard lock(ps.mu);
      st.nodeId = !p.NodeID.empty() ? p.NodeID : ps.remoteNodeID;
      st.lastPullAt = ps.lastPullAt;
      st.lastPushAt = ps.lastPushAt;
      st.failures = ps.pullFailures;
      st.pushSuspended = ps.pushSuspended;
      st.lastError = ps.lastError;
      st.lag = ps.lag;
      nextPullAfter = ps.nextPullAfter;
    }
    if (syncing) {
      std::optional<api::PeerSyncStatus::Time> backoff;
      if (nextPullAfter != TimePoint{}) backoff = toWall(nextPullAfter, now());
      if (cycleRep != 0) {
        // The pull happens at the first cycle not before the back-off.
        auto at = toWall(TimePoint(TimePoint::duration(cycleRep)), Clock::now());
        if (backoff && *backoff > at) {
          const auto wait = *backoff - at;
          const auto step = std::chrono::duration_cast<std::chrono::system_clock::duration>(interval);
          at += step * ((wait + step - std::chrono::system_clock::duration(1)) / step);
        }
        st.nextPullAt = at;
      } else {
        st.nextPullAt = backoff;
      }
    }
    out.push_back(std::move(st));
  }
  return out;
}

}  // namespace palimor::syncer
