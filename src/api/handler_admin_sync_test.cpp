/*
 * Drives the admin sync endpoints over HTTP against nodes running in this process, then checks
 * both the reply and what was left in the cluster store, the sync log, the accounts and the record
 * storage. The tests follow the order the endpoints demand: a secret first, then peers, then a
 * join. Join tests fill a second node, or a host with canned replies per path where the peer must
 * be older, slow or failing, before they post the join. Many read a clock, count or record
 * beforehand, so that the later comparison shows what the call itself changed.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <thread>
#include <vector>

#include "api/sync_remote_client.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/scope/scope.h"
#include "cluster/config_store.h"
#include "testutil/poll.h"
#include "testutil/release_host.h"
#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

using testutil::HttpReply;
using testutil::TestServer;

// Requests that need the operator's login go through call(). Tests use Client() directly where the
// login must be absent, or where the sync header or another node's session takes its place.
class AdminSyncTest : public testutil::ServerFixture {
 protected:
  // The base set-up goes first, because the login that follows already needs the server behind
  // Srv().
  void SetUp() override {
    ServerFixture::SetUp();
    session_ = Srv().CreateUserAndLogin("op", "pw-1");
  }
  // Reads session_ at each call, so once a join has replaced the accounts, call() is refused like
  // any other stale login.
  HttpReply call(std::string_view method, std::string_view path, std::string_view body = {}) {
    return Client().Do(method, path, body, TestServer::Auth(session_));
  }
  // Counts the whole log of the system entity domain, from lamport 0 on. Taken before and after a
  // call, the difference tells how many changes were logged for the peers.
  std::size_t systemEvents() {
    return Srv().Sync().EventsSince(std::string(syncstate::kSystemEntityDomain), 0).size();
  }

  // Login of "op" on this fixture's own node, set once in SetUp.
  std::string session_;
};

// The refused bodies come first: an accepted secret can't be replaced through these endpoints, so
// every later call would end in 409 instead of the error under test.
TEST_F(AdminSyncTest, SetSecretOnce) {
  EXPECT_EQ(call("POST", "/api/admin/sync/secret", R"({"secret":""})").Error(), "secret is required");
  EXPECT_EQ(call("POST", "/api/admin/sync/secret", "nope").status, 400);
  // Counted after the two refused calls, so the comparison below is about the accepted one alone.
  const std::size_t before = systemEvents();
  HttpReply ok = call("POST", "/api/admin/sync/secret", R"({"secret":"  padded "})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  // Stored as sent, so a header (which is trimmed) never matches it.
  EXPECT_EQ(Srv().Cluster().SyncSecret(), "  padded ");
  EXPECT_EQ(Client().Get("/api/sync/clocks", {{"X-Sync-Secret", "  padded "}}).status, 401);
  // Setting the secret adds no event, so the secret does not travel to peers through this log.
  EXPECT_EQ(systemEvents(), before);

  // Both ways of setting a secret refuse once one is held. The generate route gets the same body
  // and the same 409, so it can't be used to overwrite the secret either.
  for (const char* path : {"/api/admin/sync/secret", "/api/admin/sync/secret/generate"}) {
    HttpReply again = call("POST", path, R"({"secret":"x"})");
    EXPECT_EQ(again.status, 409) << path;
    EXPECT_EQ(again.Error(), "sync secret already set");
  }
}

// Proves the generated value by using it: the same text that the reply shows must pass as the
// header of a sync route.
TEST_F(AdminSyncTest, GeneratedSecretOpensTheSyncRoutes) {
  HttpReply r = call("POST", "/api/admin/sync/secret/generate");
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string secret(r.JSON().at("secret").as_string());
  ASSERT_EQ(secret.size(), 43u);
  // Letters, digits, "-" and "_" pass through a header unchanged, with no blanks at the ends to be
  // trimmed. The cast is needed because std::isalnum is undefined for negative char values.
  EXPECT_TRUE(std::all_of(secret.begin(), secret.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  }));
  EXPECT_EQ(Client().Get("/api/sync/clocks", {{"X-Sync-Secret", secret}}).status, 200);
  // One character too many must fail, so a header that merely begins with the secret is not
  // enough.
  EXPECT_EQ(Client().Get("/api/sync/clocks", {{"X-Sync-Secret", secret + "x"}}).status, 401);
}

// All rows run against one server, and a secret once set stays set. The rows without a secret must
// therefore stay ahead of those with one.
TEST_F(AdminSyncTest, RevealNeedsThePassword) {
  struct Case {
    const char* name;
    // True sets a secret before the call if none is held; false leaves things as they are and does
    // not clear one.
    bool setSecret;
    std::string body;
    int status;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"blank password", false, R"({"password":"  "})", 400, "password is required"},
      {"no-break spaces only", false, R"({"password":"\u00a0\u2003"})", 400, "password is required"},
      {"wrong password, no secret", false, R"({"password":"bad"})", 401, "invalid credentials"},
      {"right password, no secret", false, R"({"password":"pw-1"})", 404, "sync secret not set"},
      {"wrong password, secret", true, R"({"password":"bad"})", 401, "invalid credentials"},
      {"right password, secret", true, R"({"password":"pw-1"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Goes to the store directly. The second row that wants a secret finds the first one's and
    // skips this.
    if (c.setSecret && Srv().Cluster().SyncSecret().empty()) {
      ASSERT_TRUE(Srv().Cluster().SetSyncSecret("s3cret"));
    }
    HttpReply r = call("POST", "/api/admin/sync/secret/reveal", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    // A successful reply has no error field to compare, so the whole body is checked instead.
    if (c.status == 200) {
      EXPECT_EQ(r.body, "{\"secret\":\"s3cret\"}\n");
    } else {
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  // The right password without a session is still 401: it comes on top of the login and does not
  // replace it.
  EXPECT_EQ(Client().Do("POST", "/api/admin/sync/secret/reveal", R"({"password":"pw-1"})").status, 401);
}

// Walks one server through its states in order: no secret, no peers, one peer, none again. Each
// step relies on what the one before it left.
TEST_F(AdminSyncTest, ListAndRemovePeers) {
  EXPECT_EQ(call("GET", "/api/admin/sync/peers").Error(),
            "sync secret must be set before listing peers");
  ASSERT_TRUE(Srv().Cluster().SetSyncSecret("s"));
  EXPECT_EQ(call("GET", "/api/admin/sync/peers").body, "{\"peers\":[]}\n");
  // The third value is left empty, and the listing below then shows just the id and the address.
  ASSERT_TRUE(Srv().Cluster().UpsertPeer({"n-1", "http://127.0.0.1:1", ""}));
  EXPECT_EQ(call("GET", "/api/admin/sync/peers").body,
            "{\"peers\":[{\"nodeId\":\"n-1\",\"address\":\"http://127.0.0.1:1\"}]}\n");

  // The path segments decode to two spaces, to U+00A0, and to U+2003 followed by a tab. Each is
  // blank once trimmed, so Unicode blanks count as well as ASCII ones.
  for (const char* blank : {"%20%20", "%C2%A0", "%E2%80%83%09"}) {
    SCOPED_TRACE(blank);
    HttpReply r = call("DELETE", std::string("/api/admin/sync/peers/") + blank);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "nodeId is required");
  }
  const std::size_t before = systemEvents();
  // Removing a peer that was never known still answers 204 and still logs one event, hence before
  // + 1 below.
  EXPECT_EQ(call("DELETE", "/api/admin/sync/peers/unknown").status, 204);
  EXPECT_EQ(systemEvents(), before + 1);
  // Decodes to " n-1 " with a space at each end. The peer is found only because the id is trimmed,
  // and the logged RecordID is the trimmed form too.
  EXPECT_EQ(call("DELETE", "/api/admin/sync/peers/%20n-1%20").status, 204);
  EXPECT_TRUE(Srv().Cluster().Peers().empty());
  // The removal is logged as the peer's tombstone.
  auto last = Srv().Sync().EventsSince(std::string(syncstate::kSystemEntityDomain), 0).back();
  // back() takes the newest event, which belongs to the second removal and not to the one for
  // "unknown".
  EXPECT_EQ(last.Collection, "peers");
  EXPECT_EQ(last.RecordID, "n-1");
  // Just the start is compared, since the time that follows differs from run to run.
  EXPECT_TRUE(last.Op.starts_with("{\"deletedAt\":")) << last.Op;
}

// Fixes which complaint wins when several apply: the secret, then the peer list, then the JSON,
// then "peer", then "address". The body "{" shows this, as it yields three different errors
// depending on the state of the node.
TEST_F(AdminSyncTest, JoinChecksComeInOrder) {
  struct Case {
    const char* name;
    // Unlike the peer below, this is written anew for each row, both ways.
    bool secret;
    bool peers;
    std::string body;
    std::string error;
  };
  // The row with a peer goes last because nothing takes the peer out again; any row after it would
  // fail on the peer list.
  const std::vector<Case> cases = {
      {"no secret", false, false, R"({"peer":"http://x","address":"http://y"})",
       "sync secret must be set before joining"},
      {"no secret beats a bad body", false, false, "{", "sync secret must be set before joining"},
      {"bad body", true, false, "{", "invalid JSON: "},
      {"no peer", true, false, R"({"address":"http://y"})", "peer is required"},
      {"blank address", true, false, R"({"peer":"http://x","address":" "})", "address is required"},
      {"no-break space address", true, false, R"({"peer":"http://x","address":"\u00a0"})", "address is required"},
      {"peers exist", true, true, "{", "join requires an empty peer list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // False writes an empty secret, which the endpoint reports as not set.
    ASSERT_TRUE(Srv().Cluster().SetSyncSecret(c.secret ? "s" : ""));
    if (c.peers) {
      ASSERT_TRUE(Srv().Cluster().UpsertPeer({"n-1", "http://127.0.0.1:1", ""}));
    }
    HttpReply r = call("POST", "/api/admin/sync/join", c.body);
    EXPECT_EQ(r.status, 400);
    // A prefix is enough here: after "invalid JSON: " comes the parser's own text.
    EXPECT_TRUE(r.Error().starts_with(c.error)) << r.Error();
  }
}

// Two nodes in one process: the joining one (this fixture's) and the peer.
class JoinTest : public AdminSyncTest {
 protected:
  // The two nodes get different account names, so after a join "op" or "ann" tells whose accounts
  // are in force. Both hold the same secret, because the peer refuses a joining node that presents
  // another one.
  void SetUp() override {
    AdminSyncTest::SetUp();
    peerSession_ = peer_.CreateUserAndLogin("ann", "pw-2");
    ASSERT_TRUE(peer_.Cluster().SetSyncSecret("shared"));
    ASSERT_TRUE(Srv().Cluster().SetSyncSecret("shared"));
  }
  // The peer's URL is given a trailing slash on purpose. It is kept as sent, so the checks on the
  // reply, the peer list and the pull cursor must all append "/" too.
  std::string joinBody() {
    return R"({"peer":")" + peer_.BaseURL() + R"(/","address":")" + Srv().BaseURL() + R"("})";
  }

  // A member, so each test gets a fresh peer along with its fixture.
  TestServer peer_;
  // Login of "ann" on the peer, used to show that sessions come along with the accounts.
  std::string peerSession_;
};

// The secret is changed on this side alone, so the peer answers 401 to the first fetch. The join
// passes that on as a 500 naming the step that failed.
TEST_F(JoinTest, RefusedSecretChangesNothing) {
  ASSERT_TRUE(Srv().Cluster().SetSyncSecret("other"));
  // Taken before the attempt; equal clocks afterwards show that the log was not reset ahead of the
  // failed fetch.
  const auto clocks = Srv().Sync().Clocks();
  HttpReply r = call("POST", "/api/admin/sync/join", joinBody());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "fetch system snapshot: unexpected status 401");
  EXPECT_EQ(Srv().Sync().Clocks(), clocks);
  EXPECT_TRUE(Srv().Users().PublicUser("op"));
}

TEST_F(JoinTest, JoinTakesThePeersState) {
  // Kept to show below that the app arrives with the peer's token and is not issued a new one.
  const std::string token = peer_.AddApp("notes", {});
  // Registry entries reach the system snapshot through a recorded change.
  ASSERT_TRUE(peer_.Server().recordSystemSnapshotEvent());
  // The record is both stored and logged on the peer, since a join takes records from the event
  // log.
  storage::Record rec;
  rec.Data.emplace()["title"] = "hello";
  ASSERT_TRUE(peer_.Storage().SaveRecord("notes", "items", "r1", &rec));
  ASSERT_TRUE(peer_.Server().recordAppSnapshotEvent("notes", "items", "r1", &rec));
  // Exists on the joining node alone, so it must be gone once the peer's state has replaced the
  // local one.
  storage::Record stale;
  ASSERT_TRUE(Srv().Storage().SaveRecord("notes", "items", "stale", &stale));

  HttpReply r = call("POST", "/api/admin/sync/join", joinBody());
  ASSERT_EQ(r.status, 200) << r.body;
  // Names the peer exactly as it was sent, slash included.
  EXPECT_EQ(r.body, "{\"peer\":\"" + peer_.BaseURL() + "/\",\"status\":\"joined\"}\n");

  EXPECT_TRUE(Srv().Users().PublicUser("ann"));
  EXPECT_FALSE(Srv().Users().PublicUser("op"));
  // The operator's own session went with the replaced accounts.
  EXPECT_EQ(Client().Get("/api/auth/me", TestServer::Auth(session_)).status, 401);
  // The peer's session works on this node without a new login.
  EXPECT_EQ(Client().Get("/api/auth/me", TestServer::Auth(peerSession_)).status, 200);
  ASSERT_TRUE(Srv().Apps().Get("notes"));
  EXPECT_EQ(Srv().Apps().Get("notes")->AppToken, token);
  EXPECT_TRUE(Srv().Storage().GetRecord("notes", "items", "r1"));
  EXPECT_FALSE(Srv().Storage().GetRecord("notes", "items", "stale"));

  const auto peers = Srv().Cluster().Peers();
  // The joining node lists itself as well as the peer. The size is asserted first because the
  // lines below index into the list.
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].NodeID, Srv().Sync().NodeID());
  EXPECT_EQ(peers[0].Address, Srv().BaseURL());
  EXPECT_EQ(peers[1].NodeID, peer_.Sync().NodeID());
  EXPECT_EQ(peers[1].Address, peer_.BaseURL() + "/");
  // The join fills in the time; its value varies, so the UTC suffix alone is checked.
  EXPECT_TRUE(peers[1].LastSeenUtc.ends_with("Z"));
  // Caught up to the peer's clocks.
  EXPECT_EQ(Srv().Sync().State("app:notes").LastAppliedLamport,
            peer_.Sync().State("app:notes").LastAppliedLamport);
}

// A peer's records come as its events, a page at a time: a history of
// several pages arrives whole, and the syncer's pulls resume past it.
TEST_F(JoinTest, JoinPullsARecordHistoryOfSeveralPages) {
  // Spares a disk sync for every write of a long history. The setting is shared by the whole
  // process, so the guard below turns it back on even when an assertion leaves the test early.
  platform::fs::SetSyncEnabled(false);
  platform::ScopeExit restoreSync([] { platform::fs::SetSyncEnabled(true); });
  peer_.AddApp("notes", {});
  ASSERT_TRUE(peer_.Server().recordSystemSnapshotEvent());
  // More than one page whatever the page size is, so at least two requests are needed to fetch it
  // all.
  const std::size_t n = kPullEventsPage + 345;
  for (std::size_t i = 0; i < n; ++i) {
    storage::Record rec;
    rec.Data.emplace()["n"] = static_cast<std::int64_t>(i);
    // The last 100 rounds wrap to the first ids. With a page of 1000, say, n is 1345, there are
    // 1245 ids, and i = 1245 writes "r0" a second time.
    const std::string id = "r" + std::to_string(i % (n - 100));  // some records change twice
    ASSERT_TRUE(peer_.Storage().SaveRecord("notes", "items", id, &rec));
    ASSERT_TRUE(peer_.Server().recordAppSnapshotEvent("notes", "items", id, &rec));
  }
  HttpReply r = call("POST", "/api/admin/sync/join", joinBody());
  ASSERT_EQ(r.status, 200) << r.body;

  // Compares the full logs, so a lost, repeated or reordered event at a page border would show.
  EXPECT_EQ(Srv().Sync().EventsSince("app:notes", 0), peer_.Sync().EventsSince("app:notes", 0));
  auto mine = Srv().Storage().ListRecords("notes", "items");
  auto theirs = peer_.Storage().ListRecords("notes", "items");
  ASSERT_TRUE(mine && theirs);
  // Fewer records than events: the 100 second changes update existing records.
  ASSERT_EQ(mine->size(), n - 100);
  for (std::size_t i = 0; i < mine->size(); ++i) {
    EXPECT_EQ(storage::MarshalRecord((*mine)[i]), storage::MarshalRecord((*theirs)[i]));
  }
  // No whole snapshot was asked for, none is logged.
  for (const auto& e : Srv().Sync().EventsSince("app:notes", 0)) ASSERT_FALSE(e.RecordID.empty());
  // The cursor is kept per peer address and domain. Standing at the peer's last lamport, it makes
  // the next pull ask for newer events alone.
  EXPECT_EQ(Srv().Server().SyncPullCursor(peer_.BaseURL() + "/", "app:notes"),
            peer_.Sync().State("app:notes").LastAppliedLamport);
}

// A peer of the release before logs no system entities: its whole snapshots
// still make the join, and the records they no longer hold go.
TEST_F(JoinTest, OlderPeerIsJoinedThroughItsSnapshots) {
  // Answers from a table of paths, so each request the join makes of an older peer needs an entry
  // here.
  testutil::ReleaseHost old;
  // Supplies the account, the app and the clock 3 from which the "system" events are then asked
  // for.
  old.Set("/api/sync/snapshot/system",
          {200, R"({"domain":"system","nodeId":"old-node","localLamport":3,"lastAppliedLamport":3,)"
                R"("users":[{"username":"ann","passwordHash":"$2a$10$x","createdAt":"2024-01-01T00:00:00Z"}],)"
                R"("apps":[{"name":"notes","namespace":"notes","appVersion":"1.0.0","schemaVersion":"1","appToken":"t"}],)"
                R"("peers":[]})"});
  // Lists "system" and "app:notes" but no "system:entities", which is how the join can tell that
  // whole snapshots are needed.
  old.Set("/api/sync/clocks",
          {200, R"({"domains":{"system":{"localLamport":3,"lastAppliedLamport":3},)"
                R"("app:notes":{"localLamport":7,"lastAppliedLamport":7}},"nodeId":"old-node"})"});
  // Holds the one record "kept" at clock 7. A local record absent from this list has to go.
  old.Set("/api/sync/snapshot/app/notes",
          {200, R"({"domain":"app:notes","app":"notes","nodeId":"old-node","localLamport":7,"lastAppliedLamport":7,)"
                R"("collections":{"items":[{"id":"kept","data":{"title":"old"},"metadata":{"createdAt":"","updatedAt":"","deletedAt":null,"schemaVersion":"1"}}]}})"});
  // It ignores "limit": everything above the snapshot's clock in one reply.
  for (const auto& [domain, after] : {std::pair<std::string, std::uint64_t>{"system", 3}, {"app:notes", 7}}) {
    // The path comes from the same helper and page size as the client's, because the host matches
    // on the exact text. The cursors 3 and 7 are the clocks of the two snapshots above.
    old.Set(syncEventsPagePath(domain, {after, {}, {}}, kPullEventsPage),
            {200, R"({"domain":")" + domain + R"(","events":[]})"});
  }
  storage::Record stale;
  ASSERT_TRUE(Srv().Storage().SaveRecord("notes", "items", "stale", &stale));
  const std::string body = R"({"peer":")" + old.URL("") + R"(","address":")" + Srv().BaseURL() + R"("})";
  HttpReply r = call("POST", "/api/admin/sync/join", body);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(old.Hits("/api/sync/snapshot/app/notes"), 1);
  EXPECT_TRUE(Srv().Users().PublicUser("ann"));
  EXPECT_TRUE(Srv().Storage().GetRecord("notes", "items", "kept"));
  EXPECT_FALSE(Srv().Storage().GetRecord("notes", "items", "stale"));
  // Taken from the snapshot's clock, as no event followed it.
  EXPECT_EQ(Srv().Sync().State("app:notes").LastAppliedLamport, 7u);
}

// A peer of a newer release logs domains this node cannot apply: the join
// passes over them, says so once, and takes everything else.
TEST_F(JoinTest, DomainsOfANewerPeerArePassedOver) {
  peer_.AddApp("notes", {});
  ASSERT_TRUE(peer_.Server().recordSystemSnapshotEvent());
  storage::Record rec;
  rec.Data.emplace()["title"] = "hello";
  ASSERT_TRUE(peer_.Storage().SaveRecord("notes", "items", "r1", &rec));
  ASSERT_TRUE(peer_.Server().recordAppSnapshotEvent("notes", "items", "r1", &rec));
  // "archive" sorts between the app and the system domains.
  const std::vector<std::string> later = {"archive", "system:later"};
  for (const auto& domain : later) {
    const syncstate::Event e{domain, "", "", R"({"later":true})", 5, "newer-node", "later-" + domain};
    // The callback accepts the event without doing anything, which lets this peer log domains it
    // has no notion of, as a newer node would.
    ASSERT_TRUE(peer_.Sync().ApplyRemoteEvents(domain, {e}, [](const syncstate::Event&) -> Result<void> { return {}; }));
  }
  ::testing::internal::CaptureStderr();
  HttpReply r = call("POST", "/api/admin/sync/join", joinBody());
  // The capture ends before anything is asserted; otherwise an early return would leave stderr
  // captured.
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_EQ(r.status, 200) << r.body;

  for (const auto& domain : later) {
    const std::string line = "logs domain \"" + domain + "\"";
    // The closing quote keeps a longer domain name from matching. The second search starts one
    // character past the first hit, so finding nothing means the line was logged once.
    const auto at = log.find(line);
    EXPECT_NE(at, std::string::npos) << log;
    EXPECT_EQ(log.find(line, at + 1), std::string::npos) << log;
    // A domain that was passed over gets no clock here, so nothing claims to have applied it.
    EXPECT_FALSE(Srv().Sync().Clocks().contains(domain));
  }
  const auto peers = Srv().Cluster().Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1].NodeID, peer_.Sync().NodeID());
  // Empty once a join is complete: the unknown domains do not keep it open.
  EXPECT_FALSE(Srv().Cluster().Join());
  EXPECT_TRUE(Srv().Users().PublicUser("ann"));
  EXPECT_TRUE(Srv().Storage().GetRecord("notes", "items", "r1"));
}

// Uses a third server, because peer_ already has an account and so a system log that isn't empty.
TEST_F(JoinTest, PeerWithEmptySystemDomainResetsTheLogOnly) {
  TestServer empty;
  ASSERT_TRUE(empty.Cluster().SetSyncSecret("shared"));
  const std::string entities(syncstate::kSystemEntityDomain);
  // The local log must hold something first, or the reset checked below would have nothing to
  // clear.
  ASSERT_GT(Srv().Sync().State(entities).LastAppliedLamport, 0u);
  const std::string body =
      R"({"peer":")" + empty.BaseURL() + R"(","address":")" + Srv().BaseURL() + R"("})";
  HttpReply r = call("POST", "/api/admin/sync/join", body);
  ASSERT_EQ(r.status, 200) << r.body;
  // The bootstrap event at lamport 0 is not applied: accounts stay.
  EXPECT_TRUE(Srv().Users().PublicUser("op"));
  // Reset, then the two peer entries recorded afresh.
  EXPECT_EQ(Srv().Sync().State(entities).LastAppliedLamport, 2u);
  EXPECT_EQ(Srv().Sync().State("system").LastAppliedLamport, 0u);
}

// A join cut short part-way is finished by the node itself, from its
// cursors; meanwhile the status and health replies say so.
TEST_F(JoinTest, FailedPullIsFinishedInTheBackground) {
  // The snapshot and the clocks succeed and the first page of events fails, so the join stops
  // after it has begun to change this node.
  testutil::ReleaseHost remote;
  remote.Set("/api/sync/snapshot/system",
             {200, R"({"domain":"system","nodeId":"remote-node","localLamport":0,"lastAppliedLamport":0,)"
                   R"("users":[],"apps":[],"peers":[]})"});
  remote.Set("/api/sync/clocks",
             {200, R"({"domains":{"system:entities":{"localLamport":4,"lastAppliedLamport":4}},"nodeId":"remote-node"})"});
  // Cursor 0 asks for the first page. The same text is used to set the failure, to lift it and to
  // count the requests.
  const std::string page = syncEventsPagePath("system:entities", {0, {}, {}}, kPullEventsPage);
  remote.Set(page, {503, "busy"});
  const std::string body = R"({"peer":")" + remote.URL("") + R"(","address":")" + Srv().BaseURL() + R"("})";
  HttpReply r = call("POST", "/api/admin/sync/join", body);
  // The caller gets the error although the node goes on trying by itself.
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "fetch events domain system:entities: unexpected status 503");
  // The unfinished join is kept in the cluster store with the peer's id, which is what the
  // background work resumes from.
  ASSERT_TRUE(Srv().Cluster().Join());
  EXPECT_TRUE(Srv().Cluster().Join()->Pulling);
  EXPECT_EQ(Srv().Cluster().Join()->PeerNodeID, "remote-node");
  // The health reply needs no login and says just "in progress"; the peer and the last error
  // appear in the admin status.
  EXPECT_EQ(Client().Get("/api/health").JSON().at("join").as_string(), "in progress");
  auto status = call("GET", "/api/admin/sync/status").JSON();
  ASSERT_TRUE(status.as_object().contains("join")) << platform::json::Marshal(status);
  EXPECT_EQ(status.at("join").at("peer").as_string(), remote.URL(""));
  EXPECT_EQ(status.at("join").at("lastError").as_string(), r.Error());

  // An empty page ends the pull, even though the clocks above named lamport 4.
  remote.Set(page, {200, R"({"domain":"system:entities","events":[]})"});
  ASSERT_TRUE(testutil::Eventually([&] { return !Srv().Cluster().Join(); }, std::chrono::seconds(20)));
  // Resumed, not begun again: the snapshot was asked for once.
  EXPECT_EQ(remote.Hits("/api/sync/snapshot/system"), 1);
  // One failed request and one that got through, plus however many retries fell in between, so no
  // exact count is possible.
  EXPECT_GE(remote.Hits(page), 2);
  const auto peers = Srv().Cluster().Peers();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[1].NodeID, "remote-node");
  // The key disappears altogether once the join is done, so clients must test for its presence.
  EXPECT_FALSE(Client().Get("/api/health").JSON().as_object().contains("join"));
  EXPECT_FALSE(call("GET", "/api/admin/sync/status").JSON().as_object().contains("join"));
  // The node is a member now: a join needs an empty peer list again.
  EXPECT_EQ(call("POST", "/api/admin/sync/join", body).Error(), "join requires an empty peer list");
}

// One join at a time; one that fails before anything local changed leaves
// nothing to finish.
TEST_F(JoinTest, SecondJoinWhileOneRunsIsRefused) {
  testutil::ReleaseHost slow;
  // The delayed reply keeps the first join running while the second is sent. No clocks path is
  // set, so the first then fails with the 404 checked below.
  slow.Set("/api/sync/snapshot/system", {200, R"({"nodeId":"slow"})", testutil::ReleaseHost::Mode::Slow});
  const std::string body = R"({"peer":")" + slow.URL("") + R"(","address":")" + Srv().BaseURL() + R"("})";
  // Written by the thread, so it must not be read before t.join().
  HttpReply first;
  std::thread t([&] { first = call("POST", "/api/admin/sync/join", body); });
  // Waits until the first join's request has arrived; without this the second could overtake it
  // and be the one that runs.
  ASSERT_TRUE(testutil::Eventually([&] { return slow.Hits("/api/sync/snapshot/system") == 1; }));
  // Aimed at the healthy peer, so the running join is the one reason left to refuse it.
  HttpReply second = call("POST", "/api/admin/sync/join", joinBody());
  t.join();
  EXPECT_EQ(second.status, 409);
  EXPECT_EQ(second.Error(), "a join is in progress");
  EXPECT_EQ(first.status, 500);
  EXPECT_EQ(first.Error(), "fetch clocks: unexpected status 404");
  // The first join failed on its fetches, before local state was touched, so there is nothing to
  // resume.
  EXPECT_FALSE(Srv().Cluster().Join());
  EXPECT_FALSE(Client().Get("/api/health").JSON().as_object().contains("join"));
}

}  // namespace
}  // namespace palimor::api
