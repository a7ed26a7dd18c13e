// The cluster status: what the loops last saw of each peer, kept beside
// the failure state and read by GET /api/admin/sync/status.

#include "api/server.h"
#include "cluster/config_store.h"
#include "platform/metrics/metrics.h"
#include "syncer/syncer.h"

namespace palimor::syncer {

// Records how each pull and push to a peer ended and turns that record into an API answer and
// metrics. The loops call the note functions after a contact; each writes the peer's entry under
// that entry's own mutex. Status and CollectMetrics walk the configured peers and copy each entry
// under the same mutex. A null err stands for success, and a success in either direction clears
// lastError, even one left by the other direction.
void Syncer::notePull(const std::string& peer, const Error* err) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  if (err == nullptr) {
    ps.lastPullAt = wallNow();
    ps.lastError.reset();
  } else {
    ps.lastError = "pull: " + err->Message();
    ++ps.pullFailuresTotal;
  }
}

// Called once for each part sent, and by pushOnce when seeding the marks fails, so a backlog sent
// in five parts moves lastPushAt five times.
void Syncer::notePush(const std::string& peer, const Error* err) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  if (err == nullptr) {
    ps.lastPushAt = wallNow();
    ps.lastError.reset();
  } else {
    ps.lastError = "push: " + err->Message();
    ++ps.pushFailuresTotal;
  }
}

// Goes through the domains this node holds; a domain that only the peer has gets no entry.
void Syncer::noteClocks(const std::string& peer, const api::clocksResponse& remote) {
  const syncstate::ClockMap ours = server_->SyncClocks();
  std::map<std::string, std::uint64_t> lag;
  for (const auto& [domain, state] : ours) {
    auto it = remote.Domains.find(domain);
    const std::uint64_t theirs = it == remote.Domains.end() ? 0 : it->second.LastAppliedLamport;
    // The values are unsigned, so the comparison keeps a peer that is ahead from wrapping round:
    // ours 10 and theirs 7 give 3, ours 7 and theirs 10 give 0.
    lag[domain] = state.LastAppliedLamport > theirs ? state.LastAppliedLamport - theirs : 0;
  }
  // The lag is worked out before the lock is taken, and the map is replaced whole, so a domain
  // gone from our clocks does not linger.
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  ps.lag = std::move(lag);
  if (!remote.NodeID.empty()) ps.remoteNodeID = remote.NodeID;
}

std::vector<api::PeerSyncStatus> Syncer::Status() {
  const bool syncing = !config_->SyncSecret().empty();
  const std::string self = server_->SyncNodeID();
  const auto wall = wallNow();
  // Carries a loop time over to the wall clock by its distance from reference: 30 s after
  // reference becomes wall plus 30 s.
  const auto toWall = [&](TimePoint t, TimePoint reference) {
    return wall + std::chrono::duration_cast<std::chrono::system_clock::duration>(t - reference);
  };
  // Run stores its next tick here and puts 0 back when it ends.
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
      // Each time is measured against the clock that set it: the back-off against now(), which
      // opts_.now can replace, the cycle against Clock::now().
      if (nextPullAfter != TimePoint{}) backoff = toWall(nextPullAfter, now());
      if (cycleRep != 0) {
        // The pull happens at the first cycle not before the back-off.
        auto at = toWall(TimePoint(TimePoint::duration(cycleRep)), Clock::now());
        if (backoff && *backoff > at) {
          const auto wait = *backoff - at;
          const auto step = std::chrono::duration_cast<std::chrono::system_clock::duration>(interval);
          // Rounds up to whole intervals: with 30 s steps, a back-off ending 40 s after the next
          // cycle moves it by 60 s, one ending exactly 30 s after by 30 s.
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

void Syncer::CollectMetrics(platform::metrics::Exposition& e) {
  struct row {
    std::string peer;
    std::uint64_t lagSystem = 0, lagApp = 0, pullFailures = 0, pushFailures = 0;
    bool suspended = false;
  };
  std::vector<row> rows;
  const std::string self = server_->SyncNodeID();
  for (const auto& p : config_->Peers()) {
    if (p.NodeID == self || p.Address.empty()) continue;
    row r;
    r.peer = p.Address;
    peerState& ps = getPeerState(p.Address);
    std::lock_guard lock(ps.mu);
    for (const auto& [domain, behind] : ps.lag) {
      // Picks the slot by kind, then keeps the larger value: app domains behind by 3 and 8 report
      // 8.
      auto& slot = syncstate::AppFromDomain(domain).second ? r.lagApp : r.lagSystem;
      slot = std::max(slot, behind);
    }
    // The running totals, not the streak that recordPullSuccess sets back to 0, since a counter
    // must not fall.
    r.pullFailures = ps.pullFailuresTotal;
    r.pushFailures = ps.pushFailuresTotal;
    r.suspended = ps.pushSuspended;
    rows.push_back(std::move(r));
  }
  e.Family("palimor_sync_lag_events", "gauge",
           "How far the peer's last-applied clock was behind ours when last read; the largest over the domains of a kind.");
  for (const auto& r : rows) {
    e.Sample("palimor_sync_lag_events", {{"peer", r.peer}, {"kind", "system"}}, static_cast<double>(r.lagSystem));
    e.Sample("palimor_sync_lag_events", {{"peer", r.peer}, {"kind", "app"}}, static_cast<double>(r.lagApp));
  }
  e.Family("palimor_sync_pull_failures_total", "counter", "Failed pulls from a peer.");
  for (const auto& r : rows) e.Sample("palimor_sync_pull_failures_total", {{"peer", r.peer}}, static_cast<double>(r.pullFailures));
  e.Family("palimor_sync_push_failures_total", "counter", "Failed pushes to a peer.");
  for (const auto& r : rows) e.Sample("palimor_sync_push_failures_total", {{"peer", r.peer}}, static_cast<double>(r.pushFailures));
  e.Family("palimor_sync_push_suspended", "gauge", "1 while pushes to a peer are suspended after failures.");
  for (const auto& r : rows) e.Sample("palimor_sync_push_suspended", {{"peer", r.peer}}, r.suspended ? 1 : 0);
}

}  // namespace palimor::syncer
