/*
 * Keeps this node's events level with its peers over HTTP. Run pulls from each peer in turn on its
 * own thread, while a second thread pushes local changes once they have settled and a third feeds
 * events from peers into that push. Both directions share one peerState per address, holding
 * cursors, marks and failure counts under its own mutex. Failed pulls lengthen a back-off; two
 * failed pushes in a row suspend pushing until a pull succeeds. Push marks must be started before
 * a peer is contacted, and seedLastPushed must come before pushBacklog.
 */
#include "syncer/syncer.h"

#include <algorithm>
#include <condition_variable>
#include <set>
#include <thread>
#include <utility>

#include "api/server.h"
#include "cluster/config_store.h"
#include "platform/log/log.h"

namespace palimor::syncer {

namespace client = platform::client;
namespace log = platform::log;

namespace {

// Room for one push body, well inside the receiver's limit.
constexpr std::size_t kPushBudget = api::kMaxBodyBytes * 3 / 4;

// Lets the constructor build client_ in its initializer list with the time-out already set.
client::Options clientOptions(std::chrono::milliseconds timeout) {
  client::Options o;
  o.timeout = timeout;
  return o;
}

// Sleeps until deadline on the steady clock; false when stop came first.
bool sleepUntil(std::stop_token stop, TimePoint deadline) {
  // Nothing ever notifies this condition variable. The predicate is constantly false, so a
  // spurious wake-up goes back to waiting and just the deadline or the stop token ends the wait.
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock lock(mu);
  cv.wait_until(lock, stop, deadline, [] { return false; });
  return !stop.stop_requested();
}

}  // namespace

// Takes the count with the newest failure included: 1 gives 30 s through the default branch, then
// 60, 120 and 300 s, and 600 s from the fifth on.
std::chrono::seconds pullBackoff(int failures) {
  switch (failures) {
    case 2:
      return std::chrono::seconds(60);
    case 3:
      return std::chrono::seconds(120);
    case 4:
      return std::chrono::seconds(300);
    default:
      return failures >= 5 ? std::chrono::seconds(600) : std::chrono::seconds(30);
  }
}

// The addresses returned also serve as keys for the peer state, cursors and push marks, so a peer
// whose address changes starts with a fresh entry.
std::vector<std::string> peersToURLs(const std::vector<cluster::Peer>& peers,
                                     std::string_view ownNodeID) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    if (p.NodeID == ownNodeID || p.Address.empty()) continue;
    out.push_back(p.Address);
  }
  return out;
}

// No errors means success. A single error is passed on as it is; several are folded into one new
// error whose text reads "a; b".
Result<void> joinErrors(const std::vector<Error>& errors) {
  if (errors.empty()) return {};
  if (errors.size() == 1) return Fail(errors.front());
  std::string text;
  for (const auto& e : errors) {
    if (!text.empty()) text += "; ";
    text += e.Message();
  }
  return Fail(Error::New(std::move(text)));
}

// Fills parts greedily in the order given. With a budget of 100 and events that count 41 bytes
// each, the first part grows from 16 to 57 to 98, and the third event would make 139, so it opens
// a new part. An event larger than the budget still gets a part, and empty input gives none.
std::vector<std::vector<syncstate::Event>> splitForPush(std::vector<syncstate::Event> events,
                                                        std::size_t budget) {
  // {"events":[ ... ]} around the comma-separated events.
  constexpr std::size_t kFrame = 16;
  std::vector<std::vector<syncstate::Event>> parts;
  std::size_t size = kFrame;
  for (std::size_t i = 0; i < events.size(); ++i) {
    auto encoded = syncstate::EncodeEvent(events[i]);
    // The extra byte is the comma. An event that cannot be encoded is sized by a rough estimate,
    // so the split still goes through and the error is left to the sending.
    const std::size_t n = (encoded ? encoded->size() : events[i].Op.size() + 256) + 1;
    // Neighbouring events with the same domain and lamport stay in one part even past the budget.
    // Every part receives an event as soon as it is opened, so the inner back() always has
    // something to return.
    const bool sibling = !parts.empty() && events[i].Domain == parts.back().back().Domain &&
                         events[i].Lamport == parts.back().back().Lamport;
    if (parts.empty() || (size + n > budget && !sibling)) {
      parts.emplace_back();
      size = kFrame;
    }
    parts.back().push_back(std::move(events[i]));
    size += n;
  }
  return parts;
}

// client_ reads the time-out from opts_, because opts has been moved from by then; this needs
// opts_ to be declared before client_ in the class. Without a server there is no signal to wait
// on, and pushLoop returns at once.
Syncer::Syncer(api::Server* server, cluster::ConfigStore* config, Options opts)
    : server_(server),
      config_(config),
      opts_(std::move(opts)),
      client_(clientOptions(opts_.requestTimeout)),
      localEventCh_(server != nullptr ? &server->SyncLocalEventSignal() : nullptr) {}

std::unique_ptr<Syncer> New(api::Server* server, cluster::ConfigStore* config,
                            std::chrono::milliseconds pullInterval) {
  Options opts;
  opts.pullInterval = pullInterval;
  return New(server, config, std::move(opts));
}

std::unique_ptr<Syncer> New(api::Server* server, cluster::ConfigStore* config, Options opts) {
  return std::make_unique<Syncer>(server, config, std::move(opts));
}

// Back-off times go through here, so opts_.now can shift them. The cycle ticks and the debounce
// deadline read Clock::now() directly and do not follow it.
TimePoint Syncer::now() const { return opts_.now ? opts_.now() : Clock::now(); }

std::chrono::system_clock::time_point Syncer::wallNow() const {
  return opts_.wallNow ? opts_.wallNow() : std::chrono::system_clock::now();
}

// ---- loops ----

void Syncer::Run(std::stop_token stop) {
  // The thread follows the caller's stop token and ignores the one jthread hands it, so all the
  // loops end on the same request.
  std::jthread push([this, stop](std::stop_token) { pushLoop(stop); });
  // Events taken in from one peer travel on to the others by the same push.
  std::jthread relay([this, stop](std::stop_token) {
    // Passing the remote signal on to the local one puts relayed events through the same debounce
    // as local changes, instead of a push for each arrival.
    if (server_ == nullptr || localEventCh_ == nullptr) return;
    while (server_->SyncRemoteEventSignal().Wait(stop)) localEventCh_->Notify();
  });
  const auto interval = std::max<std::chrono::milliseconds>(opts_.pullInterval,
                                                            std::chrono::milliseconds(1));
  TimePoint nextTick = Clock::now() + interval;
  while (!stop.stop_requested()) {
    // Stored before the cycle runs, so that Status can already tell the following tick while a
    // slow pull is under way.
    nextCycleAt_.store(nextTick.time_since_epoch().count());
    syncOnce(stop);
    const TimePoint t = Clock::now();
    // With a 30 s interval and a tick at 30, a cycle that ends at 70 moves nextTick past 60 to 90:
    // one cycle starts at once and the one after it is due at 90.
    if (t >= nextTick) {
      // Ticks that fell within the cycle count once: the next cycle starts now.
      while (nextTick <= t) nextTick += interval;
      continue;
    }
    if (!sleepUntil(stop, nextTick)) break;
    nextTick += interval;
  }
  // From here Status no longer foretells a cycle and falls back to the back-off time alone.
  nextCycleAt_.store(0);
  // Both threads use this object, so Run does not return before they have ended. The loop above is
  // left only on a stop request, which ends their waits as well.
  push.join();
  relay.join();
}

// Secret and peer list are read afresh each cycle, so a changed configuration counts from the next
// one. An empty secret turns syncing off. One peer's failure does not keep the others from being
// pulled.
void Syncer::syncOnce(std::stop_token stop) {
  const std::string secret = config_->SyncSecret();
  if (secret.empty()) return;
  const std::vector<std::string> urls = peersToURLs(config_->Peers(), server_->SyncNodeID());
  if (urls.empty()) {
    log::Print("sync: no peers to sync with");
    return;
  }
  for (const auto& addr : urls) {
    if (stop.stop_requested()) return;
    // Before anything can be missed: from here on, what this node takes in
    // stays due for the peer until a push brings it there.
    server_->SyncStartPushMarks(addr);
    if (!canPull(addr)) continue;
    auto r = syncPeer(stop, addr, secret);
    // notePull feeds the status and the totals; the record calls below steer the back-off and, on
    // success, also lift a push suspension.
    notePull(addr, r ? nullptr : &r.error());
    if (!r) {
      log::Print("sync: pull from " + addr + " failed: " + r.error().Message());
      recordPullFailure(addr);
    } else {
      recordPullSuccess(addr);
    }
  }
}

// Gathers errors rather than stopping at the first: a failed bootstrap still lets the pull go on,
// and a failed domain does not hold up the next. Only failed clocks end it early, as they name the
// domains. Any error makes the whole pull count as failed, but cursors already raised stay raised.
Result<void> Syncer::syncPeer(std::stop_token stop, const std::string& peer,
                              const std::string& secret) {
  std::vector<Error> errs;
  std::vector<api::Server::RecordKey> dropAfterPull;
  if (auto b = bootstrapIfNeeded(stop, peer, secret, &dropAfterPull); !b) {
    errs.push_back(b.error().Wrap("bootstrap"));
  }
  auto clocks = fetchClocksWithSecret(stop, peer, secret);
  if (!clocks) {
    errs.push_back(clocks.error().Wrap("fetch clocks"));
    return joinErrors(errs);
  }
  noteClocks(peer, *clocks);
  for (const auto& [domain, _] : clocks->Domains) {
    // A domain turned down here is passed over without an error, so it does not count against the
    // peer.
    if (!server_->CanPullDomain(peer, domain)) continue;
    (void)server_->SyncStateForDomain(domain);  // the domain gets its entry here
    // Not this node's own mark: a concurrent writer's events can sit below
    // it, and after a restart everything the peer holds is asked for again
    // (known UUIDs are skipped on apply).
    const std::uint64_t after = pullCursor(peer, domain);
    // Page by page, each within the request time-out, the cursor raised as
    // each page is taken in.
    std::optional<Error> applyError;
    // pullPages hands back fetch and apply failures through the same result. The apply error is
    // therefore also kept in applyError, so that the message can say which side failed.
    auto pulled = api::pullPages(
        domain, after,
        [&](const std::string& path) -> Result<std::string> {
          ASSIGN_OR_RETURN_RAW(client::Request req, newRequest(stop, peer, "GET", path, {}, secret));
          return doJSON(req);
        },
        [&](std::vector<syncstate::Event>& page, bool more) -> Result<void> {
          if (auto a = server_->ApplySyncEvents(page); !a) {
            applyError = a.error();
            return Fail(a.error());
          }
          // Raised only after the page has been applied; raised earlier, a page that failed to
          // apply would be skipped by the next pull.
          raisePullCursor(peer, domain, syncstate::PullCursorAfter(page, domain, more));
          return {};
        });
    if (applyError) {
      errs.push_back(applyError->Wrap("apply events domain " + domain));
    } else if (!pulled) {
      errs.push_back(pulled.error().Wrap("fetch events domain " + domain));
    }
  }
  // Has to wait for all the domains: which records have no events can only be told once the events
  // are in. After any error nothing is dropped.
  if (errs.empty() && !dropAfterPull.empty()) {
    if (auto d = server_->DropRecordsWithoutEvents(dropAfterPull); !d) errs.push_back(d.error().Wrap("bootstrap"));
  }
  return joinErrors(errs);
}

void Syncer::pushLoop(std::stop_token stop) {
  if (localEventCh_ == nullptr) return;
  // Armed at start: what the last run left unpushed goes without waiting
  // for the next change.
  bool armed = true;
  // While armed, each local change moves this deadline on, so a burst of changes ends in one push
  // after pushDebounce of quiet.
  TimePoint deadline = Clock::now() + opts_.pushDebounce;
  while (!stop.stop_requested()) {
    if (!armed) {
      if (!localEventCh_->Wait(stop)) return;
      armed = true;
      deadline = Clock::now() + opts_.pushDebounce;
      continue;
    }
    // The cast rounds down: with 0.4 ms left it gives 0 and no wait is made. The deadline check
    // further down then sends the loop round again until the time is really up.
    const auto remaining =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (remaining > std::chrono::milliseconds(0) && localEventCh_->WaitFor(stop, remaining)) {
      // Another local change: the quiet time starts afresh.
      deadline = Clock::now() + opts_.pushDebounce;
      continue;
    }
    if (stop.stop_requested()) return;
    if (Clock::now() < deadline) continue;
    // What a peer did not take stays due: it is tried again a pull interval
    // on, as no change here may come to set it off.
    armed = !pushOnce(stop);
    // Matters only while still armed; otherwise the next change sets a new deadline. A local
    // change during the retry wait cuts it back to pushDebounce.
    deadline = Clock::now() + std::max(opts_.pullInterval, opts_.pushDebounce);
  }
}

// True means nothing is left to retry, which includes syncing turned off, no peers and no clocks.
// False keeps pushLoop armed: a peer was suspended or failed, or stop came in between.
bool Syncer::pushOnce(std::stop_token stop) {
  const std::string secret = config_->SyncSecret();
  if (secret.empty()) return true;
  const std::vector<std::string> urls = peersToURLs(config_->Peers(), server_->SyncNodeID());
  if (urls.empty()) return true;
  const syncstate::ClockMap clocks = server_->SyncClocks();
  if (clocks.empty()) return true;
  bool done = true;
  for (const auto& addr : urls) {
    if (stop.stop_requested()) return false;
    server_->SyncStartPushMarks(addr);
    // A suspended peer counts as not done, so the loop keeps coming back and pushes soon after a
    // successful pull has lifted the suspension.
    if (!canPush(addr)) {
      done = false;
      continue;
    }
    if (auto seeded = seedLastPushed(stop, addr, clocks, secret); !seeded) {
      log::Print("sync: push events to " + addr + " failed: " + seeded.error().Message());
      // Noted here because no events were sent yet; failed sends are noted by pushParts itself.
      notePush(addr, &seeded.error());
      recordPushFailure(addr);
      done = false;
      continue;
    }
    auto pushed = pushBacklog(stop, addr, clocks, secret);
    if (!pushed) {
      log::Print("sync: push events to " + addr + " failed: " + pushed.error().Message());
      recordPushFailure(addr);
      done = false;
    }
  }
  return done;
}

// ---- bootstrap ----

Result<void> Syncer::bootstrapIfNeeded(std::stop_token stop, const std::string& peer,
                                       const std::string& secret,
                                       std::vector<api::Server::RecordKey>* dropAfterPull) {
  // A node with a snapshot or an account of its own has its system state;
  // entity events alone may be no more than its configured peers.
  if (server_->SyncStateForDomain(syncstate::kSystemDomain).LastAppliedLamport != 0 ||
      server_->HasAccounts()) {
    return {};
  }
  // Everything is fetched before anything is applied, so a request that fails on the way leaves no
  // half-applied bootstrap behind.
  ASSIGN_OR_RETURN_RAW(api::systemSnapshot snap, fetchSystemSnapshot(stop, peer, secret));
  ASSIGN_OR_RETURN(api::clocksResponse clocks, fetchClocksWithSecret(stop, peer, secret), "fetch clocks");
  // The pull right after takes the records in page by page.
  const bool eventsHoldRecords = api::Server::EventsHoldRecords(clocks.Domains);
  // Taken before the snapshot is applied, so the list names what this node held beforehand.
  // syncPeer acts on it after the pull.
  if (eventsHoldRecords && dropAfterPull != nullptr) {
    ASSIGN_OR_RETURN_RAW(*dropAfterPull, server_->LocalRecords(snap.Apps));
  }
  std::vector<syncstate::Event> events;
  // The snapshot is wrapped as an event and so takes the same way in as pulled events. Its id is
  // built from the source node, as in bootstrap-n1-system, so the same source gives the same id
  // each time.
  events.push_back(api::snapshotEvent(std::string(syncstate::kSystemDomain),
                                      api::MarshalSystemSnapshot(snap), snap.LastAppliedLamport,
                                      snap.NodeID, "bootstrap-" + snap.NodeID + "-system"));
  for (const auto& app : snap.Apps) {
    // App snapshots are needed only when the peer's events do not hold the records. An app without
    // a namespace has no domain to go under.
    if (app.Namespace.empty() || eventsHoldRecords) continue;
    auto appSnap = fetchAppSnapshot(stop, peer, app.Namespace, secret);
    if (!appSnap) return Fail(appSnap.error().Wrap("fetch app snapshot " + app.Namespace));
    events.push_back(api::snapshotEvent(syncstate::AppDomain(app.Namespace),
                                        api::MarshalAppSnapshot(*appSnap),
                                        appSnap->LastAppliedLamport, appSnap->NodeID,
                                        "bootstrap-" + appSnap->NodeID + "-" + app.Namespace));
  }
  // Applied as one batch with the system snapshot in front of the app snapshots.
  auto applied = server_->ApplySyncEvents(events);
  if (!applied) return Fail(applied.error());
  return {};
}

// ---- requests ----

Result<client::Request> Syncer::newRequest(std::stop_token stop, const std::string& peer,
                                           std::string_view method, std::string_view path,
                                           std::string body, const std::string& secret) const {
  return api::newSyncRequest(std::move(stop), peer, method, path, std::move(body), secret);
}

Result<std::string> Syncer::doJSON(const client::Request& req) const {
  return api::doSyncRequest(client_, req);
}

// Serves three callers: the pull takes its list of domains from it, the bootstrap learns whether
// events hold the records, and seedLastPushed gets its starting marks.
Result<api::clocksResponse> Syncer::fetchClocksWithSecret(std::stop_token stop,
                                                          const std::string& peer,
                                                          const std::string& secret) const {
  ASSIGN_OR_RETURN_RAW(client::Request req,
                       newRequest(std::move(stop), peer, "GET", "/api/sync/clocks", {}, secret));
  ASSIGN_OR_RETURN_RAW(std::string body, doJSON(req));
  return api::DecodeClocksResponse(body);
}

Result<std::vector<syncstate::Event>> Syncer::fetchEvents(std::stop_token stop,
                                                          const std::string& peer,
                                                          const std::string& domain,
                                                          std::uint64_t after,
                                                          const std::string& secret) const {
  ASSIGN_OR_RETURN_RAW(client::Request req, newRequest(std::move(stop), peer, "GET",
                                                       api::syncEventsPath(domain, after), {},
                                                       secret));
  ASSIGN_OR_RETURN_RAW(std::string body, doJSON(req));
  ASSIGN_OR_RETURN_RAW(api::eventsResponse resp, api::DecodeEventsResponse(body));
  // The move is needed: a member of a local is not moved implicitly on return, so without it the
  // events would be copied.
  return std::move(resp.Events);
}

Result<void> Syncer::pushEvents(std::stop_token stop, const std::string& peer,
                                const std::vector<syncstate::Event>& events,
                                const std::string& secret) const {
  std::string body = api::EncodeEventsRequest({events});
  ASSIGN_OR_RETURN_RAW(client::Request req, newRequest(std::move(stop), peer, "POST",
                                                       "/api/sync/events", std::move(body),
                                                       secret));
  ASSIGN_OR_RETURN_RAW(std::string reply, doJSON(req));
  // The reply is decoded only to prove that it is a proper answer. A body that does not decode
  // fails the push, so the marks stay where they are and the events go out again.
  ASSIGN_OR_RETURN_RAW(api::applyEventsResponse decoded, api::DecodeApplyEventsResponse(reply));
  (void)decoded;
  return {};
}

// A body that does not parse comes back as an error just like a failed request, and either ends
// the bootstrap before anything is applied.
Result<api::systemSnapshot> Syncer::fetchSystemSnapshot(std::stop_token stop,
                                                        const std::string& peer,
                                                        const std::string& secret) const {
  ASSIGN_OR_RETURN_RAW(client::Request req, newRequest(std::move(stop), peer, "GET",
                                                       "/api/sync/snapshot/system", {}, secret));
  ASSIGN_OR_RETURN_RAW(std::string body, doJSON(req));
  return api::ParseSystemSnapshot(body);
}

Result<api::appSnapshot> Syncer::fetchAppSnapshot(std::stop_token stop, const std::string& peer,
                                                  const std::string& ns,
                                                  const std::string& secret) const {
  ASSIGN_OR_RETURN_RAW(client::Request req, newRequest(std::move(stop), peer, "GET",
                                                       api::syncAppSnapshotPath(ns), {}, secret));
  ASSIGN_OR_RETURN_RAW(std::string body, doJSON(req));
  return api::ParseAppSnapshot(body);
}

// ---- peer state ----

peerState& Syncer::getPeerState(const std::string& peer) {
  // mu_ guards only the map and is released on return; callers then lock the entry's own mutex, so
  // a busy peer does not block access to others. The entry lives behind a unique_ptr, so the
  // reference stays good when the map gains peers, but it would dangle if an entry were erased
  // while in use.
  std::lock_guard lock(mu_);
  auto& slot = peerStateByAddr_[peer];
  if (!slot) slot = std::make_unique<peerState>();
  return *slot;
}

// A default TimePoint means no back-off is set. Otherwise the time must be strictly past, so a
// pull at the very instant is still refused.
bool Syncer::canPull(const std::string& peer) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  return ps.nextPullAfter == TimePoint{} || now() > ps.nextPullAfter;
}

// The suspension has no timer of its own; recordPullSuccess clears it.
bool Syncer::canPush(const std::string& peer) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  return !ps.pushSuspended;
}

// Counts first and then asks for the delay, so the first failure waits pullBackoff(1), which is 30
// s.
void Syncer::recordPullFailure(const std::string& peer) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  ps.pullFailures++;
  ps.nextPullAfter = now() + pullBackoff(ps.pullFailures);
}

// A pull that worked shows that the peer answers again, so the push side is cleared too. Without
// that, a suspended peer would stay suspended, as no push is tried that could succeed.
void Syncer::recordPullSuccess(const std::string& peer) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  ps.pullFailures = 0;
  ps.nextPullAfter = TimePoint{};
  ps.pushFailures = 0;
  ps.pushSuspended = false;
}

// The count is of failures in a row, since each accepted send sets it back to 0: fail, accept,
// fail leaves it at 1 and pushing goes on.
void Syncer::recordPushFailure(const std::string& peer) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  ps.pushFailures++;
  if (ps.pushFailures >= 2) ps.pushSuspended = true;
}

void Syncer::recordPushSuccess(const std::string& peer,
                               const std::vector<syncstate::Event>& events) {
  std::map<std::string, std::uint64_t> highest;
  for (const auto& e : events) {
    auto& h = highest[e.Domain];
    h = std::max(h, e.Lamport);
  }
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  for (const auto& [domain, h] : highest) {
    auto& last = ps.lastPushed[domain];
    last = std::max(last, h);
  }
  ps.pushFailures = 0;
}

// Sends the parts in order and stops at the first failure. The caller raises its marks only when
// all have gone, so after a failure in the third part the first two are sent again next time.
Result<void> Syncer::pushParts(std::stop_token stop, const std::string& peer,
                               std::vector<syncstate::Event> events, std::size_t budget,
                               const std::string& secret) {
  for (const auto& part : splitForPush(std::move(events), budget)) {
    auto r = pushEvents(stop, peer, part, secret);
    notePush(peer, r ? nullptr : &r.error());
    if (!r) return r;
  }
  return {};
}

// The mark never moves back: at 50, a late batch whose highest lamport is 42 leaves it at 50.
// Called after an accepted send, which is why the failure count is cleared here.
void Syncer::raiseLastPushed(const std::string& peer, const std::string& domain, std::uint64_t lamport) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  auto& last = ps.lastPushed[domain];
  last = std::max(last, lamport);
  ps.pushFailures = 0;
}

// Each domain goes in two passes: by lamport from the peer's mark up to our clock, then by arrival
// for what the push mark still holds as due. seedLastPushed must have run, or lastPushedLamport
// falls back to its own guess. The first failure ends the round for this peer, with the marks
// raised so far kept.
Result<void> Syncer::pushBacklog(std::stop_token stop, const std::string& peer,
                                 const syncstate::ClockMap& clocks, const std::string& secret) {
  // A backlog (a join, a peer away long) goes a page at a time, so that
  // neither side holds it whole; each page accepted moves the marks on.
  const std::size_t pageEvents = std::max<std::size_t>(opts_.pushPageEvents, 1);
  // 0 picks the default budget, and a larger setting is cut down to it. The same figure limits the
  // page and its parts.
  const std::size_t pageBytes =
      opts_.pushPageBytes == 0 ? kPushBudget : std::min(opts_.pushPageBytes, kPushBudget);
  for (const auto& [domain, state] : clocks) {
    const std::uint64_t current = state.LastAppliedLamport;
    auto [from, ok] = lastPushedLamport(peer, domain, current);
    // Everything of lamport in (from, upTo] has gone in this round.
    std::uint64_t upTo = from;
    if (ok && from < current) {
      syncstate::Manager::PageCursor cursor{from, {}, {}};
      for (bool more = true; more;) {
        if (stop.stop_requested()) return Fail(Error::New("stopped"));
        auto [page, left] = server_->SyncEventsPage(domain, cursor, pageEvents, pageBytes);
        more = left;
        // An empty page ends the pass even if more is set, as the lines below read its last event.
        if (page.empty()) break;
        // Every event up to whole is in: events of one lamport go in one page
        // where they fit, so the lamport cursor never passes one left behind.
        std::uint64_t whole = page.back().Lamport;
        // The last lamport may go on in the next page, so it is held back. Lamports 5, 6, 7, 7
        // shrink to 5, 6 with whole at 6, and the next page starts with the 7s. A page of nothing
        // but 7s goes out in full with whole at 6, so a break midway sends lamport 7 again from
        // its start.
        if (more) {
          std::size_t keep = page.size();
          while (keep > 0 && page[keep - 1].Lamport == page.back().Lamport) --keep;
          if (keep > 0) {
            page.resize(keep);
            whole = page.back().Lamport;
          } else {
            whole = page.back().Lamport - 1;  // one lamport fills the page
          }
        }
        // When whole is the last lamport sent, the cursor moves past that lamport; otherwise it
        // stops at the last event within it, so the next page carries on there. This has to come
        // before pushParts, which takes the page's contents away.
        cursor = whole == page.back().Lamport
                     ? syncstate::Manager::PageCursor{whole, {}, {}}
                     : syncstate::Manager::PageCursor{page.back().Lamport, page.back().NodeID, page.back().UUID};
        RETURN_IF_ERROR_RAW(pushParts(stop, peer, std::move(page), pageBytes, secret));
        raiseLastPushed(peer, domain, whole);
        upTo = std::max(upTo, whole);
      }
    }
    // What came in after the peer's push mark, whatever its lamport: a
    // concurrent writer's events, which the lamport cursor passes over; the
    // mark survives restarts.
    for (bool more = true; more;) {
      if (stop.stop_requested()) return Fail(Error::New("stopped"));
      auto [arrived, mark] = server_->SyncUnpushedEvents(peer, domain, pageEvents, pageBytes, &more);
      // Leaves out what the first pass already sent: with from at 10 and upTo at 20, an event of
      // lamport 15 is dropped, while 8 and 21 stay.
      std::erase_if(arrived, [&](const syncstate::Event& e) { return e.Lamport > from && e.Lamport <= upTo; });
      // Even when nothing remains to send, the mark below is still moved, or the next call would
      // return the same events.
      if (!arrived.empty()) {
        std::uint64_t highest = 0;
        for (const auto& e : arrived) highest = std::max(highest, e.Lamport);
        RETURN_IF_ERROR_RAW(pushParts(stop, peer, std::move(arrived), pageBytes, secret));
        raiseLastPushed(peer, domain, highest);
      }
      // Only costs sending these events again.
      if (auto r = server_->SyncMarkPushed(peer, mark); !r) log::Print("sync: save push mark: " + r.error().Message());
    }
  }
  return {};
}

// Gives each domain without a mark a starting point from the peer's own clocks. Once all domains
// with a nonzero clock have one, it returns without a request.
Result<void> Syncer::seedLastPushed(std::stop_token stop, const std::string& peer,
                                    const syncstate::ClockMap& clocks, const std::string& secret) {
  bool unknown = false;
  {
    // The lock is held only for this check, not across the request that follows, which could
    // otherwise block Status and the pull for a whole time-out.
    peerState& ps = getPeerState(peer);
    std::lock_guard lock(ps.mu);
    for (const auto& [domain, state] : clocks) {
      if (state.LastAppliedLamport > 0 && !ps.lastPushed.contains(domain)) unknown = true;
    }
  }
  if (!unknown) return {};
  ASSIGN_OR_RETURN(api::clocksResponse remote, fetchClocksWithSecret(stop, peer, secret),
                   "fetch clocks");
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  for (const auto& [domain, state] : clocks) {
    // Checked again because the marks may have changed while the lock was free; a mark already set
    // must not be overwritten.
    if (state.LastAppliedLamport == 0 || ps.lastPushed.contains(domain)) continue;
    auto it = remote.Domains.find(domain);
    // With the peer at 12 and our clock at 20, the lamport pass sends 13 to 20. A domain unknown
    // to the peer starts at 0 and is sent from the beginning.
    ps.lastPushed[domain] = it == remote.Domains.end() ? 0 : it->second.LastAppliedLamport;
  }
  return {};
}

// Looks in memory first and then at the saved cursor; 0 asks for everything. A saved 0 is not
// cached, so it is looked up again on the next pull. The server is called with the peer's lock
// held, so that call must not come back for the same lock.
std::uint64_t Syncer::pullCursor(const std::string& peer, const std::string& domain) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  auto it = ps.pulledUpTo.find(domain);
  if (it != ps.pulledUpTo.end()) return it->second;
  // First pull since start: where the last run left off.
  const std::uint64_t saved = server_ != nullptr ? server_->SyncPullCursor(peer, domain) : 0;
  if (saved > 0) ps.pulledUpTo[domain] = saved;
  return saved;
}

void Syncer::raisePullCursor(const std::string& peer, const std::string& domain,
                             std::uint64_t lamport) {
  {
    // The lock is let go before the cursor is saved, so readers of this peer's state do not wait
    // for the write.
    peerState& ps = getPeerState(peer);
    std::lock_guard lock(ps.mu);
    auto& cursor = ps.pulledUpTo[domain];
    cursor = std::max(cursor, lamport);
  }
  if (server_ == nullptr) return;
  // The flush is deferred, so a crash may leave an older cursor on disk.
  if (auto saved = server_->SaveSyncPullCursor(peer, domain, lamport, platform::fs::FlushMode::Deferred); !saved) {
    // Only costs pulling again after a restart.
    log::Print("sync: save pull cursor: " + saved.error().Message());
  }
}

// The bool tells pushBacklog whether there is a mark to push from. An unknown domain with our
// clock at 9 gets mark 8, so only lamport 9 goes by this way; with the clock at 0 there is nothing
// to send and the answer is false.
std::pair<std::uint64_t, bool> Syncer::lastPushedLamport(const std::string& peer,
                                                         const std::string& domain,
                                                         std::uint64_t current) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  if (auto it = ps.lastPushed.find(domain); it != ps.lastPushed.end()) return {it->second, true};
  if (current > 0) {
    ps.lastPushed[domain] = current - 1;
    return {current - 1, true};
  }
  ps.lastPushed[domain] = 0;
  return {0, false};
}

// All fields are copied under one lock, so they belong to the same moment. The values are given by
// position and must keep the order of PeerStatus's fields.
PeerStatus Syncer::PeerStatusFor(const std::string& peer) {
  peerState& ps = getPeerState(peer);
  std::lock_guard lock(ps.mu);
  return {ps.lastPushed, ps.pulledUpTo, ps.pullFailures, ps.pushFailures, ps.nextPullAfter, ps.pushSuspended};
}

}  // namespace palimor::syncer
