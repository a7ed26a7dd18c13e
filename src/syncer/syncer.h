#pragma once

// The peer synchronizer: a pull loop that fetches what peers have beyond this
// node's cursors, a push loop that sends local events shortly after they
// happen, per-peer back-off and push suspension, and bootstrap of a node
// whose system domain is still empty.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "api/server.h"
#include "api/snapshot.h"
#include "api/sync_remote_client.h"
#include "cluster/peer.h"
#include "platform/client/client.h"
#include "platform/error/error.h"
#include "syncstate/event.h"
#include "syncstate/signal.h"

namespace palimor::api {
class Server;
}
namespace palimor::cluster {
class ConfigStore;
}

namespace palimor::syncer {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// Timing of a Syncer. The product uses the defaults with a 30-second
// interval; tests shorten them and drive the clock that back-off reads.
struct Options {
  std::chrono::milliseconds pullInterval{30000};
  std::chrono::milliseconds pushDebounce{750};
  std::chrono::milliseconds requestTimeout{10000};
  // The most a push request carries of a backlog: events, and bytes (0:
  // what a receiver reads of a body, with room to spare).
  std::size_t pushPageEvents = 1000;
  std::size_t pushPageBytes = 0;
  // The clock of back-off decisions; empty means the steady clock.
  std::function<TimePoint()> now;
  // The wall clock of the status times; empty means the system clock.
  std::function<std::chrono::system_clock::time_point()> wallNow;
};

// Failure state of one peer address.
struct peerState {
  std::mutex mu;
  std::map<std::string, std::uint64_t> lastPushed;  // guarded by mu
  // The highest lamport of each domain taken in by pull from this peer;
  // missing: pull from 0 (first pull after start).
  std::map<std::string, std::uint64_t> pulledUpTo;  // guarded by mu
  int pullFailures = 0;                             // guarded by mu
  int pushFailures = 0;                             // guarded by mu
  TimePoint nextPullAfter{};                        // guarded by mu; zero: pull at once
  bool pushSuspended = false;                       // guarded by mu
  // What the cluster status shows (status.cpp).
  std::optional<std::chrono::system_clock::time_point> lastPullAt;  // guarded by mu
  std::optional<std::chrono::system_clock::time_point> lastPushAt;  // guarded by mu
  std::optional<std::string> lastError;                             // guarded by mu
  std::map<std::string, std::uint64_t> lag;                         // guarded by mu
  std::string remoteNodeID;                                         // guarded by mu
  std::uint64_t pullFailuresTotal = 0;                              // guarded by mu
  std::uint64_t pushFailuresTotal = 0;                              // guarded by mu
};

// A copy of a peer's state.
struct PeerStatus {
  std::map<std::string, std::uint64_t> lastPushed;
  std::map<std::string, std::uint64_t> pulledUpTo;
  int pullFailures = 0;
  int pushFailures = 0;
  TimePoint nextPullAfter{};
  bool pushSuspended = false;
};

// How long after the count-th consecutive failed pull the next one may happen.
std::chrono::seconds pullBackoff(int failures);
// Peer addresses in list order without this node and without empty addresses.
std::vector<std::string> peersToURLs(const std::vector<cluster::Peer>& peers,
                                     std::string_view ownNodeID);
// None: success; one: itself; several: their texts joined by "; ".
Result<void> joinErrors(const std::vector<Error>& errors);
// Consecutive runs of events whose encoded size stays within budget bytes.
// Events of one domain with equal lamport stay together, so that a part
// pushed alone never lifts the peer's cursor over a sibling left behind.
std::vector<std::vector<syncstate::Event>> splitForPush(std::vector<syncstate::Event> events,
                                                        std::size_t budget);

class Syncer {
 public:
  Syncer(api::Server* server, cluster::ConfigStore* config, Options opts);
  Syncer(const Syncer&) = delete;
  Syncer& operator=(const Syncer&) = delete;

  // Pull loop on the calling thread (first cycle at once), push loop on a
  // thread of its own; returns once stop is requested and both have ended.
  void Run(std::stop_token stop);

  // ---- the loops' steps, callable one by one ----
  void syncOnce(std::stop_token stop);
  Result<void> syncPeer(std::stop_token stop, const std::string& peer, const std::string& secret);
  // Records the pull that follows must settle: this node's own records of
  // the peer's apps, dropped after it when the pull brought no event of
  // theirs (a peer whose events hold its records sends no app snapshots).
  Result<void> bootstrapIfNeeded(std::stop_token stop, const std::string& peer,
                                 const std::string& secret,
                                 std::vector<api::Server::RecordKey>* dropAfterPull = nullptr);
  void pushLoop(std::stop_token stop);
  // False when a peer's push failed or is suspended: something may be left for it.
  bool pushOnce(std::stop_token stop);

  Result<api::clocksResponse> fetchClocksWithSecret(std::stop_token stop, const std::string& peer,
                                                    const std::string& secret) const;
  Result<std::vector<syncstate::Event>> fetchEvents(std::stop_token stop, const std::string& peer,
                                                    const std::string& domain, std::uint64_t after,
                                                    const std::string& secret) const;
  Result<void> pushEvents(std::stop_token stop, const std::string& peer,
                          const std::vector<syncstate::Event>& events,
                          const std::string& secret) const;
  Result<api::systemSnapshot> fetchSystemSnapshot(std::stop_token stop, const std::string& peer,
                                                  const std::string& secret) const;
  Result<api::appSnapshot> fetchAppSnapshot(std::stop_token stop, const std::string& peer,
                                            const std::string& ns,
                                            const std::string& secret) const;

  bool canPull(const std::string& peer);
  bool canPush(const std::string& peer);
  void recordPullFailure(const std::string& peer);
  void recordPullSuccess(const std::string& peer);
  void recordPushFailure(const std::string& peer);
  void recordPushSuccess(const std::string& peer, const std::vector<syncstate::Event>& events);
  // Sends peer everything above its lamport cursors and everything taken in
  // after its push marks, page by page; each page accepted moves them on, so
  // a failure leaves them at the last page the peer took.
  Result<void> pushBacklog(std::stop_token stop, const std::string& peer,
                           const syncstate::ClockMap& clocks, const std::string& secret);
  // events in requests of at most budget bytes; stops at the first refused.
  Result<void> pushParts(std::stop_token stop, const std::string& peer,
                         std::vector<syncstate::Event> events, std::size_t budget,
                         const std::string& secret);
  void raiseLastPushed(const std::string& peer, const std::string& domain, std::uint64_t lamport);
  // Before the first push of a domain to a peer: start from the peer's own
  // cursor of that domain, so that a push never carries the newest events
  // alone and lifts the peer's cursor over history it never got.
  Result<void> seedLastPushed(std::stop_token stop, const std::string& peer,
                              const syncstate::ClockMap& clocks, const std::string& secret);
  // Where the next pull of domain from peer starts, and raising it.
  std::uint64_t pullCursor(const std::string& peer, const std::string& domain);
  void raisePullCursor(const std::string& peer, const std::string& domain, std::uint64_t lamport);
  // The highest lamport of domain known to have reached peer; ok is false
  // when nothing may be pushed yet.
  std::pair<std::uint64_t, bool> lastPushedLamport(const std::string& peer,
                                                   const std::string& domain,
                                                   std::uint64_t current);

  // A copy of the state kept for peer (made when missing).
  PeerStatus PeerStatusFor(const std::string& peer);

  // ---- cluster status (status.cpp) ----
  // Every peer of the list, in list order, as the admin API shows it.
  std::vector<api::PeerSyncStatus> Status();
  // The outcome of one pull or push attempt (err null: success).
  void notePull(const std::string& peer, const Error* err);
  void notePush(const std::string& peer, const Error* err);
  // The peer's clocks as just read: its node id and how far it is behind.
  void noteClocks(const std::string& peer, const api::clocksResponse& remote);
  // Lag by domain kind, failures and push suspension per peer, for a scrape.
  void CollectMetrics(platform::metrics::Exposition& e);

 private:
  peerState& getPeerState(const std::string& peer);
  Result<platform::client::Request> newRequest(std::stop_token stop, const std::string& peer,
                                               std::string_view method, std::string_view path,
                                               std::string body, const std::string& secret) const;
  Result<std::string> doJSON(const platform::client::Request& req) const;
  TimePoint now() const;
  std::chrono::system_clock::time_point wallNow() const;

  api::Server* const server_;
  cluster::ConfigStore* const config_;
  const Options opts_;
  const platform::client::Client client_;
  syncstate::Signal* const localEventCh_;

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<peerState>> peerStateByAddr_;  // guarded by mu_
  // When Run's next pull cycle is due (steady clock); zero while not running.
  std::atomic<TimePoint::rep> nextCycleAt_{0};
};

// The product's Syncer: 750 ms push debounce, 10-second request time-out.
std::unique_ptr<Syncer> New(api::Server* server, cluster::ConfigStore* config,
                            std::chrono::milliseconds pullInterval);
// Tests choose the timings and the clock.
std::unique_ptr<Syncer> New(api::Server* server, cluster::ConfigStore* config, Options opts);

}  // namespace palimor::syncer
