#include "syncer/syncer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testutil/release_host.h"
#include "platform/fs/fs.h"
#include "platform/scope/scope.h"
#include "platform/timefmt/timefmt.h"
#include "testutil/fake_clock.h"
#include "testutil/poll.h"
#include "testutil/server_fixture.h"
#include "testutil/server_process.h"

namespace palimor::syncer {
namespace {

using namespace std::chrono_literals;
using testutil::TestServer;

constexpr std::string_view kSecret = "shared-secret";

using FakeClock = testutil::FakeClock<Clock>;

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 10s) {
  return testutil::Eventually(cond, timeout);
}

storage::Record record(std::string_view title) {
  storage::Record r;
  r.Data.emplace()["title"] = title;
  return r;
}

// This node (local_) syncs with peer_ through a Syncer driven step by step.
class SyncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(local_.Cluster().SetSyncSecret(std::string(kSecret)));
    ASSERT_TRUE(peer_.Cluster().SetSyncSecret(std::string(kSecret)));
  }
  std::unique_ptr<Syncer> makeSyncer(Options opts = {}) {
    if (!opts.now) opts.now = clock_.Func();
    return New(&local_.Server(), &local_.Cluster(), std::move(opts));
  }
  void addPeer(const std::string& address, std::string nodeID = "peer-node") {
    ASSERT_TRUE(local_.Cluster().UpsertPeer({std::move(nodeID), address, ""}));
  }
  // A record written on node n the way the API writes one.
  void write(TestServer& n, std::string_view id, std::string_view title) {
    storage::Record r = record(title);
    ASSERT_TRUE(n.Storage().SaveRecord("notes", "items", id, &r));
    ASSERT_TRUE(n.Server().recordAppSnapshotEvent("notes", "items", id, &r));
  }

  FakeClock clock_;
  TestServer local_;
  TestServer peer_;
  std::stop_source stop_;
};

TEST(SyncerHelpers, PeersToURLsAndJoinErrors) {
  const std::vector<cluster::Peer> peers = {
      {"me", "http://self", ""}, {"a", "http://a/", ""}, {"b", "", ""}, {"c", " http://c ", ""}};
  EXPECT_EQ(peersToURLs(peers, "me"), (std::vector<std::string>{"http://a/", " http://c "}));

  EXPECT_TRUE(joinErrors({}));
  const Error one = Error::New("x", Kind::Timeout);
  auto single = joinErrors({one});
  ASSERT_FALSE(single);
  EXPECT_TRUE(single.error().Is(one));
  auto several = joinErrors({one, Error::New("y"), Error::New("z")});
  ASSERT_FALSE(several);
  EXPECT_EQ(several.error().Message(), "x; y; z");
}

TEST_F(SyncerTest, NothingHappensWithoutSecret) {
  ASSERT_TRUE(local_.Cluster().SetSyncSecret(""));
  addPeer("http://127.0.0.1:1");
  auto s = makeSyncer();
  ::testing::internal::CaptureStderr();
  s->syncOnce(stop_.get_token());
  s->pushOnce(stop_.get_token());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(s->PeerStatusFor("http://127.0.0.1:1").pullFailures, 0);
}

TEST_F(SyncerTest, NoUsablePeerIsLoggedEachPullCycle) {
  addPeer(local_.BaseURL(), local_.Sync().NodeID());  // this node itself
  addPeer("", "no-address");
  auto s = makeSyncer();
  ::testing::internal::CaptureStderr();
  s->syncOnce(stop_.get_token());
  s->syncOnce(stop_.get_token());
  s->pushOnce(stop_.get_token());
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t count = 0;
  for (auto p = log.find("sync: no peers to sync with"); p != std::string::npos;
       p = log.find("sync: no peers to sync with", p + 1)) {
    ++count;
  }
  EXPECT_EQ(count, 2u) << log;
}

// A refused pull waits 30, 60, 120, 300 and then 600 seconds, each time from
// the failure, and is tried at the first cycle after that.
TEST_F(SyncerTest, PullBackoffWithRefusingPeer) {
  ASSERT_TRUE(peer_.Cluster().SetSyncSecret("another-secret"));
  addPeer(peer_.BaseURL());
  auto s = makeSyncer();
  const std::string addr = peer_.BaseURL();
  ::testing::internal::CaptureStderr();
  s->syncOnce(stop_.get_token());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("sync: pull from " + addr +
                     " failed: bootstrap: unexpected status 401; fetch clocks: unexpected status 401"),
            std::string::npos)
      << log;

  const std::vector<int> waits = {30, 60, 120, 300, 600, 600};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    SCOPED_TRACE("failure " + std::to_string(i + 1));
    PeerStatus st = s->PeerStatusFor(addr);
    ASSERT_EQ(st.pullFailures, static_cast<int>(i + 1));
    EXPECT_EQ(st.nextPullAfter, clock_.Now() + std::chrono::seconds(waits[i]));
    clock_.Advance(std::chrono::seconds(waits[i]));
    ::testing::internal::CaptureStderr();
    s->syncOnce(stop_.get_token());  // exactly at the limit: still waiting
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(s->PeerStatusFor(addr).pullFailures, static_cast<int>(i + 1));
    clock_.Advance(1s);
    ::testing::internal::CaptureStderr();
    s->syncOnce(stop_.get_token());
    (void)::testing::internal::GetCapturedStderr();
  }
  // Once the peer accepts again, a pull resets everything.
  ASSERT_TRUE(peer_.Cluster().SetSyncSecret(std::string(kSecret)));
  clock_.Advance(601s);
  s->syncOnce(stop_.get_token());
  PeerStatus st = s->PeerStatusFor(addr);
  EXPECT_EQ(st.pullFailures, 0);
  EXPECT_EQ(st.nextPullAfter, TimePoint{});
}

// Peers that are down, slow, answer garbage or non-200: each pull fails,
// the cycle goes on to the next peer.
TEST_F(SyncerTest, BadPeersNeverStopTheCycle) {
  testutil::ReleaseHost bad;
  bad.Set("/garbage/api/sync/snapshot/system", {200, "not json"});
  bad.Set("/garbage/api/sync/clocks", {200, "{\"domains\":"});
  bad.Set("/created/api/sync/snapshot/system", {201, "{}"});
  bad.Set("/created/api/sync/clocks", {204, ""});
  bad.Set("/slow/api/sync/snapshot/system", {200, std::string(100, ' '), testutil::ReleaseHost::Mode::Slow});
  bad.Set("/slow/api/sync/clocks", {200, std::string(100, ' '), testutil::ReleaseHost::Mode::Slow});
  const std::vector<std::string> addrs = {"http://127.0.0.1:1", bad.URL("/garbage"),
                                          bad.URL("/created"), bad.URL("/slow"),
                                          "127.0.0.1:9", peer_.BaseURL()};
  for (std::size_t i = 0; i < addrs.size(); ++i) addPeer(addrs[i], "n" + std::to_string(i));
  write(peer_, "r1", "from peer");
  Options opts;
  opts.requestTimeout = 300ms;
  auto s = makeSyncer(opts);
  ::testing::internal::CaptureStderr();
  s->syncOnce(stop_.get_token());
  const std::string log = ::testing::internal::GetCapturedStderr();
  for (std::size_t i = 0; i + 1 < addrs.size(); ++i) {
    SCOPED_TRACE(addrs[i]);
    EXPECT_EQ(s->PeerStatusFor(addrs[i]).pullFailures, 1);
    EXPECT_NE(log.find("sync: pull from " + addrs[i] + " failed: "), std::string::npos) << log;
  }
  EXPECT_NE(log.find("unexpected status 201"), std::string::npos) << log;
  EXPECT_NE(log.find("unexpected status 204"), std::string::npos) << log;
  // The healthy peer at the end was still served.
  EXPECT_EQ(s->PeerStatusFor(peer_.BaseURL()).pullFailures, 0);
  EXPECT_TRUE(local_.Storage().GetRecord("notes", "items", "r1"));
}

TEST_F(SyncerTest, BootstrapThenPullFromCursor) {
  peer_.CreateUserAndLogin("ann", "pw");
  write(peer_, "r1", "one");
  write(peer_, "r2", "two");
  peer_.AddApp("notes", {});
  // The peer's own list is what this node keeps after the bootstrap.
  ASSERT_TRUE(peer_.Cluster().UpsertPeer({peer_.Sync().NodeID(), peer_.BaseURL() + "/", ""}));
  ASSERT_TRUE(peer_.Server().recordSystemSnapshotEvent());
  // A record that only this node has is replaced by the peer's app snapshot.
  storage::Record mine = record("mine");
  ASSERT_TRUE(local_.Storage().SaveRecord("notes", "items", "mine", &mine));
  addPeer(peer_.BaseURL() + "/");
  auto s = makeSyncer();
  s->syncOnce(stop_.get_token());
  EXPECT_EQ(s->PeerStatusFor(peer_.BaseURL() + "/").pullFailures, 0);

  EXPECT_TRUE(local_.Users().PublicUser("ann"));
  EXPECT_TRUE(local_.Apps().Get("notes"));
  EXPECT_TRUE(local_.Storage().GetRecord("notes", "items", "r2"));
  EXPECT_FALSE(local_.Storage().GetRecord("notes", "items", "mine"));
  EXPECT_EQ(local_.Sync().State("system").LastAppliedLamport,
            peer_.Sync().State("system").LastAppliedLamport);
  // The first pull after start asks from 0: the peer's own history is
  // logged beside the bootstrap event (which holds the state it led to).
  auto bootstraps = [&] {
    int n = 0;
    for (const auto& e : local_.Sync().EventsSince("system", 0)) n += e.UUID.starts_with("bootstrap-");
    return n;
  };
  EXPECT_EQ(bootstraps(), 1);
  EXPECT_EQ(local_.Sync().EventsSince("system", 0).size(), peer_.Sync().EventsSince("system", 0).size() + 1);
  EXPECT_TRUE(local_.Users().PublicUser("ann"));

  // Later changes arrive by pull above the cursor; no second bootstrap.
  write(peer_, "r3", "three");
  s->syncOnce(stop_.get_token());
  EXPECT_TRUE(local_.Storage().GetRecord("notes", "items", "r3"));
  EXPECT_EQ(bootstraps(), 1);
}

TEST_F(SyncerTest, NodeWithOwnSystemEventNeverBootstraps) {
  local_.CreateUserAndLogin("own", "pw");
  peer_.CreateUserAndLogin("ann", "pw");
  write(peer_, "r1", "one");
  addPeer(peer_.BaseURL());
  auto s = makeSyncer();
  s->syncOnce(stop_.get_token());
  // Each account is its own entity: both histories' accounts stand.
  EXPECT_TRUE(local_.Users().PublicUser("own"));
  EXPECT_TRUE(local_.Users().PublicUser("ann"));
  EXPECT_TRUE(local_.Storage().GetRecord("notes", "items", "r1"));
  for (const auto& e : local_.Sync().EventsSince("system", 0)) {
    EXPECT_FALSE(e.UUID.starts_with("bootstrap-"));
  }
}

TEST_F(SyncerTest, RefusedAppSnapshotFailsBootstrapAndAppliesNothing) {
  // A peer whose system snapshot lists two apps and that refuses the second.
  testutil::ReleaseHost fake;
  const std::string snapshot =
      R"({"domain":"system","nodeId":"fake","localLamport":5,"lastAppliedLamport":4,)"
      R"("users":[{"username":"ann","passwordHash":"$2a$10$x","createdAt":"2024-01-01T00:00:00Z"}],)"
      R"("apps":[{"name":"ok","namespace":"ok","appVersion":"1.0.0","schemaVersion":"1","appToken":"t"},)"
      R"({"name":"broken","namespace":"broken","appVersion":"1.0.0","schemaVersion":"1","appToken":"t"}],)"
      R"("peers":[]})";
  fake.Set("/api/sync/snapshot/system", {200, snapshot});
  fake.Set("/api/sync/snapshot/app/ok", {200, R"({"domain":"app:ok","app":"ok","nodeId":"fake","lastAppliedLamport":2,"collections":{}})"});
  fake.Set("/api/sync/snapshot/app/broken", {500, R"({"error":"list collections: boom"})"});
  fake.Set("/api/sync/clocks", {200, R"({"domains":{},"nodeId":"fake"})"});
  addPeer(fake.URL(""));
  auto s = makeSyncer();
  ::testing::internal::CaptureStderr();
  s->syncOnce(stop_.get_token());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("sync: pull from " + fake.URL("") +
                     " failed: bootstrap: fetch app snapshot broken: unexpected status 500\n"),
            std::string::npos)
      << log;
  EXPECT_EQ(s->PeerStatusFor(fake.URL("")).pullFailures, 1);
  EXPECT_FALSE(local_.Apps().Get("ok"));
  EXPECT_FALSE(local_.Users().HasUsers());
  EXPECT_EQ(local_.Sync().State("system").LastAppliedLamport, 0u);
}

// The first push of a domain starts at the peer's own cursor: the peer gets
// all it lacks, never only the newest event (which would lift its cursor
// over the rest for good).
TEST_F(SyncerTest, FirstPushStartsAtThePeersCursor) {
  addPeer(peer_.BaseURL());
  write(local_, "r1", "one");
  ASSERT_TRUE(peer_.Server().ApplySyncEvents(local_.Sync().EventsSince("app:notes", 0)));
  write(local_, "r2", "two");
  write(local_, "r3", "three");
  auto s = makeSyncer();
  s->pushOnce(stop_.get_token());
  auto got = peer_.Sync().EventsSince("app:notes", 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].RecordID, "r2");
  EXPECT_EQ(s->PeerStatusFor(peer_.BaseURL()).lastPushed.at("app:notes"), 3u);
  // Nothing new: nothing sent; then only the new ones.
  s->pushOnce(stop_.get_token());
  write(local_, "r4", "four");
  write(local_, "r5", "five");
  s->pushOnce(stop_.get_token());
  EXPECT_EQ(peer_.Sync().EventsSince("app:notes", 0).size(), 5u);
  EXPECT_TRUE(peer_.Storage().GetRecord("notes", "items", "r2"));
}

// The known-value rules of lastPushedLamport.
TEST_F(SyncerTest, LastPushedLamportRules) {
  auto s = makeSyncer();
  EXPECT_EQ(s->lastPushedLamport("p", "d", 0), (std::pair<std::uint64_t, bool>{0, false}));
  EXPECT_EQ(s->lastPushedLamport("p", "d", 7), (std::pair<std::uint64_t, bool>{0, true}));
  EXPECT_EQ(s->lastPushedLamport("p", "e", 7), (std::pair<std::uint64_t, bool>{6, true}));
  syncstate::Event e;
  e.Domain = "e";
  e.Lamport = 4;  // never lowers what is known
  s->recordPushSuccess("p", {e});
  EXPECT_EQ(s->lastPushedLamport("p", "e", 9), (std::pair<std::uint64_t, bool>{6, true}));
}

// Two failed pushes suspend pushing; only a successful pull lifts it, and
// the next push then sends everything above what the peer got.
TEST_F(SyncerTest, PushSuspensionLiftedByPull) {
  addPeer(peer_.BaseURL());
  auto s = makeSyncer();
  write(local_, "r1", "one");
  s->pushOnce(stop_.get_token());
  ASSERT_EQ(peer_.Sync().EventsSince("app:notes", 0).size(), 1u);

  ASSERT_TRUE(peer_.Cluster().SetSyncSecret("rotated"));
  write(local_, "r2", "two");
  ::testing::internal::CaptureStderr();
  s->pushOnce(stop_.get_token());
  EXPECT_FALSE(s->PeerStatusFor(peer_.BaseURL()).pushSuspended);
  s->pushOnce(stop_.get_token());
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("sync: push events to " + peer_.BaseURL() +
                     " failed: unexpected status 401"),
            std::string::npos)
      << log;
  EXPECT_TRUE(s->PeerStatusFor(peer_.BaseURL()).pushSuspended);
  EXPECT_FALSE(s->canPush(peer_.BaseURL()));

  // Accepted again, but still suspended: pushes send nothing.
  ASSERT_TRUE(peer_.Cluster().SetSyncSecret(std::string(kSecret)));
  write(local_, "r3", "three");
  s->pushOnce(stop_.get_token());
  EXPECT_EQ(peer_.Sync().EventsSince("app:notes", 0).size(), 1u);

  // A pull from the peer lifts it (and pulls nothing new from it).
  local_.CreateUserAndLogin("own", "pw");  // no bootstrap in the way
  s->syncOnce(stop_.get_token());
  EXPECT_FALSE(s->PeerStatusFor(peer_.BaseURL()).pushSuspended);
  s->pushOnce(stop_.get_token());
  auto got = peer_.Sync().EventsSince("app:notes", 0);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].RecordID, "r3");
}

TEST_F(SyncerTest, AddressWithoutSchemeFailsEveryStep) {
  const std::string addr = "127.0.0.1:" + peer_.BaseURL().substr(peer_.BaseURL().rfind(':') + 1);
  addPeer(addr);
  auto s = makeSyncer();
  write(local_, "r1", "one");
  ::testing::internal::CaptureStderr();
  s->syncOnce(stop_.get_token());
  s->pushOnce(stop_.get_token());
  write(local_, "r2", "two");
  s->pushOnce(stop_.get_token());
  (void)::testing::internal::GetCapturedStderr();
  PeerStatus st = s->PeerStatusFor(addr);
  EXPECT_EQ(st.pullFailures, 1);
  EXPECT_EQ(st.pushFailures, 2);
  EXPECT_TRUE(st.pushSuspended);
  EXPECT_TRUE(peer_.Sync().EventsSince("app:notes", 0).empty());
}

// What a run left unpushed goes at the start of the next without a new
// change, and a push that did not get through is tried again a pull
// interval on.
TEST_F(SyncerTest, PushesGoAtStartAndAgainAfterAFailure) {
  local_.CreateUserAndLogin("own", "pw");
  addPeer(peer_.BaseURL());
  write(local_, "w1", "before the start");
  ASSERT_TRUE(peer_.Cluster().SetSyncSecret("not yet"));
  Options opts;
  opts.pullInterval = 1s;
  opts.pushDebounce = 50ms;
  opts.now = clock_.Func();  // stands still: one pull, no more
  auto s = New(&local_.Server(), &local_.Cluster(), opts);
  std::jthread run([&](std::stop_token st) { s->Run(st); });
  ASSERT_TRUE(eventually([&] { return s->PeerStatusFor(peer_.BaseURL()).pushFailures >= 1; }));
  ASSERT_TRUE(peer_.Cluster().SetSyncSecret(std::string(kSecret)));
  EXPECT_TRUE(eventually([&] {
    return peer_.Storage().GetRecord("notes", "items", "w1").has_value() &&
           s->PeerStatusFor(peer_.BaseURL()).pushFailures == 0;
  }));
  run.request_stop();
  run.join();
}

// Run: pull at once, then by interval; pushes after the debounce carry a
// whole burst at once; stopping ends both loops.
TEST_F(SyncerTest, RunPullsAtOnceAndPushesAfterQuiet) {
  // The burst's spacing is what is tested: a flush stalled by a busy disk
  // would stretch it past the quiet time.
  platform::fs::SetSyncEnabled(false);
  platform::ScopeExit restoreSync([] { platform::fs::SetSyncEnabled(true); });
  local_.CreateUserAndLogin("own", "pw");
  addPeer(peer_.BaseURL());
  write(peer_, "p1", "from peer");
  Options opts;
  opts.pullInterval = 1h;
  // Long enough that a loaded machine's pauses between writes stay inside it.
  opts.pushDebounce = 800ms;
  opts.now = clock_.Func();
  auto s = New(&local_.Server(), &local_.Cluster(), opts);
  std::jthread run([&](std::stop_token st) { s->Run(st); });
  EXPECT_TRUE(eventually([&] { return local_.Storage().GetRecord("notes", "items", "p1").has_value(); }));

  // Establish what the peer has, then a burst of writes each within the quiet time.
  write(local_, "first", "x");
  ASSERT_TRUE(eventually([&] { return peer_.Sync().EventsSince("app:notes", 1).size() == 1; }));
  const auto firstWrite = Clock::now();
  for (int i = 0; i < 20; ++i) {
    write(local_, "b" + std::to_string(i), "burst");
    std::this_thread::sleep_for(40ms);
  }
  const auto lastWrite = Clock::now();
  ASSERT_GE(lastWrite - firstWrite, 760ms);
  // The first write of the burst was over a quiet time ago: without the
  // quiet time starting afresh at each change, a push would have gone out.
  std::this_thread::sleep_until(lastWrite + 250ms);
  EXPECT_EQ(peer_.Sync().EventsSince("app:notes", 1).size(), 1u);
  EXPECT_TRUE(eventually([&] { return peer_.Sync().EventsSince("app:notes", 1).size() == 21; }));

  run.request_stop();
  run.join();
}

// Both nodes wrote the same domain concurrently: the peer's events sit at or
// below this node's own mark and still arrive. A restarted synchronizer
// (fresh peer state) asks from 0 and also gets what reached the peer from
// elsewhere below the cursor.
TEST_F(SyncerTest, PullTakesConcurrentWritesBelowOwnMark) {
  local_.CreateUserAndLogin("own", "pw");  // no bootstrap in the way
  addPeer(peer_.BaseURL());
  for (int i = 0; i < 3; ++i) write(local_, "mine" + std::to_string(i), "mine");
  write(peer_, "theirs0", "theirs");
  write(peer_, "theirs1", "theirs");
  ASSERT_GT(local_.Sync().State("app:notes").LastAppliedLamport,
            peer_.Sync().State("app:notes").LastAppliedLamport);

  auto s = makeSyncer();
  s->syncOnce(stop_.get_token());
  EXPECT_EQ(s->PeerStatusFor(peer_.BaseURL()).pullFailures, 0);
  EXPECT_TRUE(local_.Storage().GetRecord("notes", "items", "theirs0"));
  EXPECT_TRUE(local_.Storage().GetRecord("notes", "items", "theirs1"));
  EXPECT_EQ(s->PeerStatusFor(peer_.BaseURL()).pulledUpTo.at("app:notes"), 2u);

  // The next pull starts at the cursor, not at this node's higher mark.
  write(peer_, "theirs2", "theirs");
  s->syncOnce(stop_.get_token());
  EXPECT_TRUE(local_.Storage().GetRecord("notes", "items", "theirs2"));

  // A restarted syncer resumes at the saved cursor instead of pulling all again.
  auto restarted = makeSyncer();
  EXPECT_EQ(restarted->pullCursor(peer_.BaseURL(), "app:notes"), 3u);

  // An event that reached the peer from a third node, below the cursor: no
  // pull asks for it, the peer's push of what it took in since its start
  // brings it.
  storage::Record third = record("third");
  syncstate::Event e{"app:notes", "items", "third", storage::MarshalRecord(third), 1, "third-node",
                     "00000000-0000-4000-8000-000000000003"};
  ASSERT_TRUE(peer_.Server().ApplySyncEvents({e}));
  restarted->syncOnce(stop_.get_token());
  EXPECT_FALSE(local_.Storage().GetRecord("notes", "items", "third"));
  ASSERT_TRUE(peer_.Cluster().UpsertPeer({local_.Sync().NodeID(), local_.BaseURL(), ""}));
  Options opts;
  opts.now = clock_.Func();
  auto peerSyncer = New(&peer_.Server(), &peer_.Cluster(), opts);
  peerSyncer->pushOnce(stop_.get_token());
  EXPECT_TRUE(local_.Storage().GetRecord("notes", "items", "third"));
  std::set<std::string> uuids;
  for (const auto& ev : local_.Sync().EventsSince("app:notes", 0)) EXPECT_TRUE(uuids.insert(ev.UUID).second);
  EXPECT_EQ(uuids.size(), 7u);
}

// A domain of a newer release, held by the peer as its own log holds one.
void logLaterDomain(TestServer& n, const std::string& domain) {
  const syncstate::Event e{domain, "", "", R"({"later":true})", 5, "newer-node", "later-" + domain};
  ASSERT_TRUE(n.Sync().ApplyRemoteEvents(domain, {e}, [](const syncstate::Event&) -> Result<void> { return {}; }));
}

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
  return n;
}

// Domains this node cannot apply are passed over, said once, and never count
// as a failed pull: the peer's other domains go on at the usual pace.
TEST_F(SyncerTest, DomainsOfANewerPeerArePassedOver) {
  local_.CreateUserAndLogin("own", "pw");  // no bootstrap in the way
  addPeer(peer_.BaseURL());
  // "archive" sorts between the app and the system domains.
  for (const std::string domain : {"archive", "system:later"}) logLaterDomain(peer_, domain);
  write(peer_, "r1", "one");
  auto s = makeSyncer();
  ::testing::internal::CaptureStderr();
  s->syncOnce(stop_.get_token());
  write(peer_, "r2", "two");
  peer_.CreateUserAndLogin("ann", "pw");
  clock_.Advance(31s);
  s->syncOnce(stop_.get_token());
  const std::string log = ::testing::internal::GetCapturedStderr();

  const PeerStatus st = s->PeerStatusFor(peer_.BaseURL());
  EXPECT_EQ(st.pullFailures, 0) << log;
  EXPECT_LE(st.nextPullAfter, clock_.Now());
  EXPECT_EQ(log.find("failed"), std::string::npos) << log;
  for (const std::string domain : {"archive", "system:later"}) {
    EXPECT_EQ(occurrences(log, "logs domain \"" + domain + "\""), 1u) << log;
    EXPECT_FALSE(local_.Sync().Clocks().contains(domain));
  }
  EXPECT_TRUE(local_.Storage().GetRecord("notes", "items", "r2"));
  EXPECT_TRUE(local_.Users().PublicUser("ann"));
}

TEST(SyncerHelpers, SplitForPushKeepsOrderAndEqualLamportsTogether) {
  auto ev = [](std::string domain, std::uint64_t lamport, std::size_t opBytes) {
    syncstate::Event e;
    e.Domain = std::move(domain);
    e.Lamport = lamport;
    e.NodeID = "n";
    e.UUID = "u" + std::to_string(lamport);
    e.Op = "\"" + std::string(opBytes, 'x') + "\"";
    return e;
  };
  // Each event encodes to a little over 1000 bytes; 2500 holds two.
  std::vector<syncstate::Event> events = {ev("a", 1, 1000), ev("a", 2, 1000), ev("a", 3, 1000),
                                          ev("a", 3, 1000), ev("a", 3, 1000), ev("b", 3, 1000),
                                          ev("b", 4, 5000)};
  auto parts = splitForPush(events, 2500);
  std::vector<std::vector<std::uint64_t>> shape;
  std::vector<syncstate::Event> joined;
  for (const auto& p : parts) {
    shape.emplace_back();
    for (const auto& e : p) {
      shape.back().push_back(e.Lamport);
      joined.push_back(e);
    }
  }
  // The three events of a at 3 go together though over budget; an event
  // bigger than the budget goes alone.
  EXPECT_EQ(shape, (std::vector<std::vector<std::uint64_t>>{{1, 2}, {3, 3, 3}, {3}, {4}}));
  EXPECT_EQ(joined, events);
  EXPECT_TRUE(splitForPush({}, 2500).empty());
}

// A backlog larger than the receiver's body limit reaches the peer whole,
// in several requests.
TEST_F(SyncerTest, LargeBacklogIsPushedInParts) {
  addPeer(peer_.BaseURL());
  const std::string big(60 * 1024, 'x');
  for (int i = 0; i < 30; ++i) write(local_, "big" + std::to_string(i), big);  // ~1.8 MiB
  auto s = makeSyncer();
  s->pushOnce(stop_.get_token());
  PeerStatus st = s->PeerStatusFor(peer_.BaseURL());
  EXPECT_EQ(st.pushFailures, 0);
  EXPECT_EQ(st.lastPushed.at("app:notes"), 30u);
  EXPECT_EQ(peer_.Sync().EventsSince("app:notes", 0).size(), 30u);
  EXPECT_TRUE(peer_.Storage().GetRecord("notes", "items", "big29"));
}

// Push requests node n has answered with 200.
int pushesTaken(TestServer& n) {
  platform::metrics::Exposition e;
  n.Server().CollectMetrics(e);
  const std::string want = R"(method="POST",route="/api/sync/events",code="2xx"} )";
  const std::string& text = e.Text();
  const auto at = text.find(want);
  return at == std::string::npos ? 0 : std::stoi(text.substr(at + want.size()));
}

std::multiset<std::string> uuidsOf(const std::vector<syncstate::Event>& events) {
  std::multiset<std::string> out;
  for (const auto& e : events) out.insert(e.UUID);
  return out;
}

// A backlog goes a page at a time, by lamport above the peer's clock and by
// arrival below it, and each event goes once: pages of 3, where events of
// one lamport from two writers stand side by side across page ends.
TEST_F(SyncerTest, BacklogIsPushedInPagesEachEventOnce) {
  TestServer other;
  addPeer(peer_.BaseURL());
  for (int i = 0; i < 3; ++i) write(peer_, "p" + std::to_string(i), "peer's");
  for (int i = 0; i < 7; ++i) {
    write(local_, "l" + std::to_string(i), "local");
    write(other, "o" + std::to_string(i), "other's");
  }
  ASSERT_TRUE(local_.Server().ApplySyncEvents(other.Sync().EventsSince("app:notes", 0)));
  for (int i = 7; i < 10; ++i) write(local_, "l" + std::to_string(i), "local");
  const auto held = local_.Sync().EventsSince("app:notes", 0);
  ASSERT_EQ(held.size(), 17u);

  Options opts;
  opts.pushPageEvents = 3;
  auto s = makeSyncer(opts);
  EXPECT_TRUE(s->pushOnce(stop_.get_token()));
  std::multiset<std::string> want = uuidsOf(held);
  for (const auto& e : peer_.Sync().EventsSince("app:notes", 0)) {
    if (e.RecordID[0] == 'p') want.insert(e.UUID);
  }
  EXPECT_EQ(uuidsOf(peer_.Sync().EventsSince("app:notes", 0)), want);
  EXPECT_TRUE(peer_.Storage().GetRecord("notes", "items", "o6"));
  EXPECT_TRUE(peer_.Storage().GetRecord("notes", "items", "l9"));
  // Above the peer's clock (lamport 4 to 10, 11 events, pairs kept
  // together): 5 pages; below it by arrival (6 events): 3 pages, one
  // event of the last two, as the others went by lamport.
  EXPECT_EQ(pushesTaken(peer_), 8);
  EXPECT_EQ(s->PeerStatusFor(peer_.BaseURL()).lastPushed.at("app:notes"), held.back().Lamport);
  // Nothing is left due.
  EXPECT_TRUE(s->pushOnce(stop_.get_token()));
  EXPECT_EQ(pushesTaken(peer_), 8);
  EXPECT_TRUE(local_.Sync().UnpushedEvents(peer_.BaseURL(), "app:notes").first.empty());
}

// A page the peer refuses stops the push there: the marks stay after the
// last page it took, and what follows is still due.
TEST_F(SyncerTest, RefusedPageLeavesMarksAfterTheLastPageTaken) {
  TestServer other;
  addPeer(peer_.BaseURL());
  // The peer's clock is above everything here, so all goes by arrival.
  for (int i = 0; i < 20; ++i) write(peer_, "p" + std::to_string(i), "peer's");
  for (int i = 0; i < 10; ++i) write(other, "o" + std::to_string(i), "other's");
  const auto relayed = other.Sync().EventsSince("app:notes", 0);
  ASSERT_TRUE(local_.Server().ApplySyncEvents({relayed.begin(), relayed.begin() + 5}));
  // A record event without its collection: no receiver can apply it.
  syncstate::Event refused = relayed.front();
  refused.Collection.clear();
  refused.RecordID = "orphan";
  refused.UUID = "refused-1";
  ASSERT_TRUE(local_.Sync().ApplyRemoteEvents("app:notes", {refused},
                                              [](const syncstate::Event&) -> Result<void> { return {}; }));
  ASSERT_TRUE(local_.Server().ApplySyncEvents({relayed.begin() + 5, relayed.end()}));

  Options opts;
  opts.pushPageEvents = 3;
  auto s = makeSyncer(opts);
  EXPECT_FALSE(s->pushOnce(stop_.get_token()));
  EXPECT_EQ(s->PeerStatusFor(peer_.BaseURL()).pushFailures, 1);
  // Taken in as o0 o1 o2 | o3 o4 refused | o5 ...: the first page only.
  std::multiset<std::string> taken, due;
  for (const auto& e : peer_.Sync().EventsSince("app:notes", 0)) {
    if (e.RecordID[0] == 'o') taken.insert(e.UUID);
  }
  EXPECT_EQ(taken, uuidsOf({relayed.begin(), relayed.begin() + 3}));
  due = uuidsOf({relayed.begin() + 3, relayed.end()});
  due.insert("refused-1");
  EXPECT_EQ(uuidsOf(local_.Sync().UnpushedEvents(peer_.BaseURL(), "app:notes").first), due);
}

}  // namespace
}  // namespace palimor::syncer

namespace palimor::syncer {
namespace {

// The cluster status against a real server process: in step while it runs,
// failures, back-off and suspension once it has stopped, over the admin API.
TEST_F(SyncerTest, StatusOfARealPeerThatStops) {
  testutil::TempHome peerHome;
  peerHome.WriteFile("data/sync/config.json",
                     R"({"syncSecret":")" + std::string(kSecret) + R"(","peers":[]})");
  testutil::ServerProcess peer(PALIMOR_BINARY, peerHome.Path());
  ASSERT_TRUE(peer.Start()) << peer.Log();
  auto nodeFile = platform::fs::ReadFile(peerHome.Join("data/sync/node.json"));
  ASSERT_TRUE(nodeFile);
  const std::string peerID(platform::json::Parse(*nodeFile)->at("nodeId").get_string());
  addPeer(peer.BaseURL(), peerID);
  write(local_, "r1", "one");
  write(local_, "r2", "two");

  const auto wall = std::chrono::system_clock::now();
  Options opts;
  opts.wallNow = [wall] { return wall; };
  auto s = makeSyncer(opts);
  local_.Server().SetSyncStatusFunc([&s] { return s->Status(); });
  const std::string session = local_.CreateUserAndLogin("admin", "pw");
  auto status = [&] {
    auto r = local_.Client().Get("/api/admin/sync/status", TestServer::Auth(session));
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = r.JSON();
    EXPECT_TRUE(v.is_object() && v.at("peers").is_array() && v.at("peers").get_array().size() == 1)
        << r.body;
    return v.at("peers").at(0).get_object();
  };
  const std::string stamp = platform::timefmt::FormatRFC3339UTC(wall);
  auto text = [](const platform::json::Value& v) {
    return v.is_string() ? std::string(v.get_string()) : platform::json::Marshal(v);
  };

  auto st = status();
  EXPECT_EQ(text(st.at("address")), peer.BaseURL());
  EXPECT_EQ(text(st.at("nodeId")), peerID);
  for (const char* key : {"lastPullAt", "lastPushAt", "nextPullAt", "lastError"}) {
    EXPECT_TRUE(st.at(key).is_null()) << key;
  }
  EXPECT_EQ(st.at("failures").to_number<double>(), 0);
  EXPECT_EQ(st.at("pushSuspended"), false);

  // A pull sees the peer two events behind in the app domain; a push
  // brings it level, which the next pull sees.
  s->syncOnce(stop_.get_token());
  st = status();
  EXPECT_EQ(text(st.at("lastPullAt")), stamp);
  EXPECT_TRUE(st.at("lastError").is_null()) << st.at("lastError");
  EXPECT_EQ(st.at("lag").at("app:notes").to_number<double>(), 2) << platform::json::Marshal(platform::json::Value(st));
  s->pushOnce(stop_.get_token());
  s->syncOnce(stop_.get_token());
  st = status();
  EXPECT_EQ(text(st.at("lastPushAt")), stamp);
  EXPECT_EQ(st.at("lag").at("app:notes").to_number<double>(), 0) << platform::json::Marshal(platform::json::Value(st));

  ASSERT_EQ(peer.Stop(), 0) << peer.Log();
  s->syncOnce(stop_.get_token());
  st = status();
  EXPECT_EQ(st.at("failures").to_number<double>(), 1);
  EXPECT_EQ(text(st.at("lastPullAt")), stamp) << "the last success stays";
  EXPECT_TRUE(st.at("lastError").is_string() && st.at("lastError").get_string().starts_with("pull: "))
      << platform::json::Marshal(platform::json::Value(st));
  EXPECT_EQ(text(st.at("nextPullAt")), platform::timefmt::FormatRFC3339UTC(wall + 30s));
  EXPECT_EQ(st.at("lag").at("app:notes").to_number<double>(), 0) << "as last seen";

  write(local_, "r3", "three");
  s->pushOnce(stop_.get_token());
  EXPECT_EQ(status().at("pushSuspended"), false);
  s->pushOnce(stop_.get_token());
  st = status();
  EXPECT_EQ(st.at("pushSuspended"), true);
  EXPECT_TRUE(st.at("lastError").get_string().starts_with("push: ")) << platform::json::Marshal(platform::json::Value(st));

  EXPECT_EQ(local_.Client().Get("/api/admin/sync/status").status, 401);
}

}  // namespace
}  // namespace palimor::syncer
