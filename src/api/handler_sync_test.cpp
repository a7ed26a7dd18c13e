/*
 * Drives the sync HTTP routes of a test server and checks what they leave behind. Small builders
 * turn accounts, records and snapshots into events, a batch of them is posted as a peer would, and
 * the result is read back both over HTTP and straight from the server's storage, users, apps,
 * cluster and event log. Events carry a lamport, a node ID and a UUID, and many tests depend on
 * those three: they decide whether a push is new, a repeat, or older than what is already held.
 * Several tests push in sequence against the same server, so the lamports chosen in one step
 * constrain the next. The paging and streaming tests compare reply bytes with a reply built whole
 * from the same state.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/sync_remote_client.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/scope/scope.h"
#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

namespace fs = platform::fs;
using testutil::HeaderList;
using testutil::HttpReply;

// SetUp gives this to the server and secretHeader sends it back. SecretOrSessionRequired spells
// the same value out with padding, so the two must change together.
constexpr std::string_view kSecret = "cluster-secret";
// The sender of the events made by ev. Tests compare an event's NodeID with it to tell applied
// events from changes made on the server itself.
constexpr std::string_view kPeerNode = "0c1d2e3f-0000-4000-8000-000000000001";

// The id and title are pasted in without JSON escaping, so they must hold no quotes or
// backslashes. A deleted record keeps its data and differs just in deletedAt.
std::string recordOp(std::string_view id, std::string_view title, bool deleted = false) {
  return std::string(R"({"id":")") + std::string(id) + R"(","data":{"title":")" +
         std::string(title) +
         R"("},"metadata":{"createdAt":"2024-05-01T10:00:00+02:00","updatedAt":"2024-05-01T10:00:00+02:00","deletedAt":)" +
         (deleted ? R"("2024-05-02T10:00:00+02:00")" : "null") + R"(,"schemaVersion":"1"}})";
}

// A record op whose data holds one key nested depth arrays deep.
std::string deepRecordOp(std::size_t depth) {
  // The record object and its data object add two levels to the arrays: depth 9999 gives 10001,
  // one past the 10000 in the expected error. Wrapped in an app snapshot, three more levels
  // (snapshot, collections, list) make 10004, one past 10003.
  return R"({"id":"r1","data":{"t":)" + std::string(depth, '[') + std::string(depth, ']') +
         R"(},"metadata":{"createdAt":"","updatedAt":"","deletedAt":null,"schemaVersion":"1"}})";
}

// Without collection and recordID the event stands for a whole domain snapshot. The UUID is built
// from lamport and record ID alone, so lamport 3 with r1 gives "uuid-3-r1" and a snapshot at 3
// gives "uuid-3-". Two events that share both values therefore share a UUID, even when their ops
// differ.
syncstate::Event ev(std::string domain, std::uint64_t lamport, std::string op,
                    std::string collection = {}, std::string recordID = {}) {
  // recordID is read here for the UUID, so it may be moved from only further down.
  syncstate::Event e = snapshotEvent(std::move(domain), std::move(op), lamport,
                                     std::string(kPeerNode),
                                     "uuid-" + std::to_string(lamport) + "-" + recordID);
  e.Collection = std::move(collection);
  e.RecordID = std::move(recordID);
  return e;
}

// Well-formed batches go through the real encoder. Bodies that must fail to decode are written by
// hand in the tests, since an Event could not express them.
std::string batch(const std::vector<syncstate::Event>& events) {
  return EncodeEventsRequest({events});
}

class SyncRoutesTest : public testutil::ServerFixture {
 protected:
  // The base fixture has to be set up first because Srv() is used right after it. The secret must
  // be in place before a test body runs, as push and get authenticate with it.
  void SetUp() override {
    ServerFixture::SetUp();
    ASSERT_TRUE(Srv().Cluster().SetSyncSecret(std::string(kSecret)));
  }
  HeaderList secretHeader() const { return {{"X-Sync-Secret", std::string(kSecret)}}; }
  HttpReply push(const std::string& body) {
    return Client().Do("POST", "/api/sync/events", body, secretHeader());
  }
  HttpReply get(const std::string& path) { return Client().Get(path, secretHeader()); }
  // The three lists are raw JSON arrays. A system snapshot replaces what the node holds, so
  // leaving out appsJSON does not mean "unchanged": the default empty list drops the registered
  // apps.
  std::string systemOp(const std::string& usersJSON, const std::string& appsJSON = "[]",
                       const std::string& peersJSON = "[]") {
    return R"({"domain":"system","nodeId":")" + std::string(kPeerNode) +
           R"(","localLamport":9,"lastAppliedLamport":8,"users":)" + usersJSON +
           R"(,"apps":)" + appsJSON + R"(,"peers":)" + peersJSON + "}";
  }
  // A complete password hash for accounts that must be accepted; a snapshot user without one makes
  // the whole batch fail.
  const std::string hash_ = "$2a$10$abcdefghijklmnopqrstuuQ1Xb7lq3qk0Yb5u7ZzV0y2JgYx7a9i2";
};

// The cursor parameter has to be a whole unsigned number or empty, and the domain must be there
// and not empty.
TEST_F(SyncRoutesTest, EventsQueryValidation) {
  // This is the domain's first event, so it gets lamport 1. The cursor is exclusive: a missing or
  // empty after counts as 0 and returns the event, while after=1 returns none.
  ASSERT_TRUE(Srv().Sync().AppendLocalEvent("system", "", "", "{}"));
  struct Case {
    const char* query;
    int status;
    std::string error;
    std::size_t events;
  };
  const std::vector<Case> cases = {
      {"?domain=system&after=abc", 400, "after must be an unsigned integer", 0},
      {"?domain=system&after=-1", 400, "after must be an unsigned integer", 0},
      {"?domain=system&after=1x", 400, "after must be an unsigned integer", 0},
      {"?domain=system&after=", 200, "", 1},
      {"?domain=system", 200, "", 1},
      {"?domain=system&after=1", 200, "", 0},
      {"?after=0", 400, "domain is required", 0},
      {"?domain=&after=0", 400, "domain is required", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply r = get(std::string("/api/sync/events") + c.query);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.Error(), c.error);
      // A refused query has no event list to decode.
      continue;
    }
    auto decoded = DecodeEventsResponse(r.body);
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->Domain, "system");
    EXPECT_EQ(decoded->Events.size(), c.events);
  }
  // A domain without events answers with an empty list, not an error. Comparing the full body also
  // pins the field order and the closing newline.
  EXPECT_EQ(get("/api/sync/events?domain=app:none").body, "{\"domain\":\"app:none\",\"events\":[]}\n");
}

TEST_F(SyncRoutesTest, SecretOrSessionRequired) {
  EXPECT_EQ(Client().Get("/api/sync/clocks").status, 401);
  // A wrong secret gets the same answer as no credentials at all.
  EXPECT_EQ(Client().Get("/api/sync/clocks", {{"X-Sync-Secret", "wrong"}}).Error(),
            "authentication required");
  // The presented header is trimmed.
  EXPECT_EQ(Client().Get("/api/sync/clocks", {{"X-Sync-Secret", "  cluster-secret "}}).status, 200);
  // From here no secret is sent: a logged-in user's session is enough to read the clocks.
  const std::string session = Srv().CreateUserAndLogin("op", "pw-1");
  HttpReply r = Client().Get("/api/sync/clocks", testutil::TestServer::Auth(session));
  ASSERT_EQ(r.status, 200) << r.body;
  auto clocks = DecodeClocksResponse(r.body);
  ASSERT_TRUE(clocks);
  EXPECT_EQ(clocks->NodeID, Srv().Sync().NodeID());
  EXPECT_TRUE(clocks->Domains.contains("system:entities"));
  EXPECT_TRUE(r.body.starts_with("{\"domains\":"));
}

// Each refused batch answers with the fixed status and text and applies nothing.
TEST_F(SyncRoutesTest, RefusedBatchesApplyNothing) {
  // errorPrefix is matched against the start of the message because decoder errors go on with
  // details that the table does not pin.
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string errorPrefix;
  };
  // The title alone is 1048576 bytes, so the JSON around it is enough to take the body past 1 MiB.
  const std::string bigTitle(1 << 20, 'x');
  // Bodies that are not a valid request, or events that break a lamport or nesting limit, answer
  // 400. Events that are readable but cannot be decoded or applied answer 500. Where a good event
  // for r1 precedes the bad one, r1 must still be absent afterwards, so a batch is refused as a
  // whole and not from the bad event on.
  const std::vector<Case> cases = {
      {"unknown domain", batch({ev("bogus", 3, "{}")}), 500, "unknown domain bogus"},
      {"unknown domain after a good event",
       batch({ev("app:notes", 3, recordOp("r1", "a"), "items", "r1"), ev("system:later", 4, "{}")}), 500,
       "unknown domain system:later"},
      {"domain \"app:\" without a namespace", batch({ev("app:", 3, "{}")}), 500, "unknown domain app:"},
      {"record without collection", batch({ev("app:notes", 3, recordOp("r1", "a"), "", "r1")}),
       500, "app event missing collection"},
      {"undecodable record op",
       R"({"events":[{"domain":"app:notes","collection":"items","recordId":"r1","op":[1],"lamport":3,"uuid":"u"}]})",
       500, "decode app snapshot: "},
      {"undecodable app snapshot",
       R"({"events":[{"domain":"app:notes","op":"text","lamport":3,"uuid":"u"}]})", 500,
       "decode app snapshot: "},
      {"undecodable system snapshot",
       R"({"events":[{"domain":"system","op":{"users":{}},"lamport":3,"uuid":"u"}]})", 500,
       "decode system snapshot: "},
      {"user without password hash",
       batch({ev("system", 3, systemOp(R"([{"username":"eve","createdAt":"2024-01-01T00:00:00Z"}])"))}),
       500, "apply system users: "},
      {"body over 1 MiB", batch({ev("app:notes", 3, recordOp("r1", bigTitle), "items", "r1")}), 400,
       "invalid JSON: "},
      {"lamport past the ceiling, after a good event",
       batch({ev("app:notes", 3, recordOp("r1", "a"), "items", "r1"),
              ev("app:notes", syncstate::kMaxRemoteLamport + 1, recordOp("r2", "b"), "items", "r2")}),
       400, "event \"uuid-" + std::to_string(syncstate::kMaxRemoteLamport + 1) + "-r2\": lamport "},
      {"record op nested past the input limit", batch({ev("app:notes", 3, deepRecordOp(9999), "items", "r1")}),
       400, "event \"uuid-3-r1\": op: nesting depth exceeds 10000"},
      {"app snapshot whose record is nested past the limit",
       batch({ev("app:notes", 3, R"({"collections":{"items":[)" + deepRecordOp(9999) + "]}}")}), 400,
       "event \"uuid-3-\": op: nesting depth exceeds 10003"},
      {"not JSON", "{\"events\":", 400, "invalid JSON: "},
      {"events not a list", R"({"events":{}})", 400, "invalid JSON: "},
  };
  // Reading a domain's state may add a zero entry; nothing else may move.
  auto moved = [&] {
    // A domain counts as moved once its state differs from the default one. Checking that a domain
    // is absent would be too strict, as reading can create the entry.
    for (const auto& [d, st] : Srv().Sync().Clocks()) {
      if (st != syncstate::DomainState{}) return true;
    }
    return false;
  };
  // The cases share one server, so something left behind by one case would also show up in the
  // checks of the cases after it.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = push(c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_TRUE(r.Error().starts_with(c.errorPrefix)) << r.Error();
    EXPECT_FALSE(moved());
    // r1 is the record carried by the good events, and HasUsers covers the snapshot whose user
    // lacks a hash.
    EXPECT_FALSE(Srv().Storage().GetRecord("notes", "items", "r1"));
    EXPECT_FALSE(Srv().Users().HasUsers());
  }
  // A null list and a missing one both count as an empty batch and touch no domain, unlike the
  // object given as events above, which is refused.
  EXPECT_EQ(push(R"({"events":null})").body, "{\"domains\":{}}\n");
  EXPECT_EQ(push("{}").body, "{\"domains\":{}}\n");
}

// Follows one record through creation, a repeated push and deletion, looking at the public record
// route, the file on disk and the event log.
TEST_F(SyncRoutesTest, RecordEventsAndTombstonesReplaceTheStoredRecord) {
  // The app and its collection have to be registered before the record routes can be asked about
  // the pushed data.
  const std::string token = Srv().AddApp("notes", {{"items", R"({"type":"object"})"}});
  const std::string session = Srv().CreateUserAndLogin("op", "pw-1");
  const auto auth = testutil::TestServer::Auth(session, token);

  HttpReply r = push(batch({ev("app:notes", 3, recordOp("r1", "first"), "items", "r1")}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto applied = DecodeApplyEventsResponse(r.body);
  ASSERT_TRUE(applied);
  // Receiving lamport 3 in a fresh domain leaves 4 and 3: the local clock moves one past the
  // received event, and the last applied lamport is the event's own.
  EXPECT_EQ(applied->Domains.at("app:notes"), (syncstate::DomainState{4, 3}));
  EXPECT_EQ(Client().Get("/api/db/notes/items/r1", auth).JSON().at("data").at("title"), "first");

  // Already applied: nothing changes but the clocks are answered.
  r = push(batch({ev("app:notes", 3, recordOp("r1", "other"), "items", "r1")}));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(Client().Get("/api/db/notes/items/r1", auth).JSON().at("data").at("title"), "first");

  // Lamport 5 comes after the stored version at 3, so the tombstone wins although its title is
  // unchanged.
  r = push(batch({ev("app:notes", 5, recordOp("r1", "first", true), "items", "r1")}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Client().Get("/api/db/notes/items/r1", auth).status, 404);
  EXPECT_EQ(Client().Get("/api/db/notes/items", auth).body.find("r1"), std::string::npos);
  // The tombstone itself is kept on disk.
  auto [s1, s2] = storage::Storage::ShardSegments("r1");
  // The file is read directly because the record routes hide deleted records. The path is app,
  // collection, two shard folders derived from the ID, then the ID itself.
  auto file = fs::ReadFile(fs::Join({Srv().DataDir(), "notes", "items", s1, s2, "r1.json"}));
  ASSERT_TRUE(file);
  auto stored = storage::ParseRecord(*file);
  ASSERT_TRUE(stored);
  EXPECT_TRUE(stored->metadata.DeletedAt.has_value());
  // Applying records no local event, and the applied ones are served onward.
  EXPECT_EQ(Srv().Sync().EventsSince("app:notes", 0).size(), 2u);
  for (const auto& e : Srv().Sync().EventsSince("app:notes", 0)) EXPECT_EQ(e.NodeID, kPeerNode);
}

// The records of the snapshot become the app's records, across all the collections it names.
TEST_F(SyncRoutesTest, AppSnapshotEventReplacesTheAppsData) {
  storage::Record old;
  old.Data.emplace()["title"] = "local only";
  // Saved straight to storage, this record has no event of its own, and that is why the snapshot
  // may remove it. A record with an event would survive, as
  // ReappliedAppSnapshotNeverHidesItsRecords shows.
  ASSERT_TRUE(Srv().Storage().SaveRecord("notes", "items", "old", &old));
  // Two odd entries are included on purpose: one with an empty ID, which must not make the push
  // fail, and t1, which has neither data nor metadata.
  const std::string op =
      R"({"domain":"app:notes","app":"notes","nodeId":"x","localLamport":1,"lastAppliedLamport":1,)"
      R"("collections":{"items":[)" +
      recordOp("n1", "one") + R"(,{"id":"","data":{}}],"tags":[{"id":"t1"}]}})";
  HttpReply r = push(batch({ev("app:notes", 7, op)}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Srv().Storage().GetRecord("notes", "items", "old"));
  EXPECT_TRUE(Srv().Storage().GetRecord("notes", "items", "n1"));
  auto t1 = Srv().Storage().GetRecord("notes", "tags", "t1");
  ASSERT_TRUE(t1);
  // Missing data is stored as an empty object, not as a record without data.
  EXPECT_TRUE(t1->Data.has_value() && t1->Data->empty());
}

// A snapshot the store cannot hold is refused before the app's records are
// touched: they must not vanish until some later snapshot.
TEST_F(SyncRoutesTest, UnstorableAppSnapshotLeavesTheRecordsInPlace) {
  storage::Record kept;
  kept.Data.emplace()["title"] = "kept";
  ASSERT_TRUE(Srv().Storage().SaveRecord("notes", "items", "kept", &kept));
  // One snapshot has a record ID with a slash, the other a collection named "..". Neither is a
  // plain file or folder name.
  for (const std::string collections : {R"("items":[{"id":"a/b","data":{}}])", R"("..":[{"id":"r","data":{}}])"}) {
    SCOPED_TRACE(collections);
    // Both rounds push lamport 7 with the UUID "uuid-7-". The second still gets its own error,
    // which shows that the refused first one was not remembered as applied.
    HttpReply r = push(batch({ev("app:notes", 7, R"({"collections":{)" + collections + "}}")}));
    EXPECT_EQ(r.status, 500) << r.body;
    EXPECT_TRUE(r.Error().starts_with("apply app snapshot: invalid ")) << r.Error();
    EXPECT_TRUE(Srv().Storage().GetRecord("notes", "items", "kept"));
  }
}

// A snapshot re-applied while readers read: every record it keeps stays
// readable throughout, and a record with an event of its own survives a
// snapshot that lacks it.
TEST_F(SyncRoutesTest, ReappliedAppSnapshotNeverHidesItsRecords) {
  std::string items;
  // Twenty filler records, f0 to f19, give each re-application more work while the reader is
  // looking.
  for (int i = 0; i < 20; ++i) items += (i ? "," : "") + recordOp("f" + std::to_string(i), "filler");
  // "zz" sorts last, so a rewrite from scratch would leave it missing longest.
  const std::string op = R"({"domain":"app:notes","app":"notes","nodeId":"x","localLamport":1,)"
                         R"("lastAppliedLamport":1,"collections":{"items":[)" + items +
                         R"(],"zz":[)" + recordOp("keep", "kept") + "]}}";
  ASSERT_TRUE(Srv().Server().ApplySyncEvents({ev("app:notes", 2, op)}));
  // This record is in no snapshot but has its own event at lamport 3. The snapshots that follow at
  // 10 and up are newer and still must not remove it.
  ASSERT_TRUE(Srv().Server().ApplySyncEvents({ev("app:notes", 3, recordOp("own", "own"), "items", "own")}));

  // Shared by the two threads, hence atomic. The reader counts misses and leaves the verdict to
  // the main thread.
  std::atomic<bool> done{false};
  std::atomic<int> misses{0};
  std::thread reader([&] {
    while (!done) {
      if (!Srv().Storage().GetRecord("notes", "zz", "keep")) ++misses;
    }
  });
  // A fresh lamport each round gives a fresh UUID, so all eight snapshots, 10 to 17, are really
  // applied and not skipped as repeats.
  for (std::uint64_t lamport = 10; lamport < 18; ++lamport) {
    auto applied = Srv().Server().ApplySyncEvents({ev("app:notes", lamport, op)});
    // This must stay an EXPECT: an ASSERT would return while the reader is still joinable, and
    // destroying a joinable std::thread ends the process.
    EXPECT_TRUE(applied) << applied.error().Message();
  }
  done = true;
  // Joining first makes the count final before it is checked.
  reader.join();
  EXPECT_EQ(misses.load(), 0);
  auto own = Srv().Storage().GetRecord("notes", "items", "own");
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Data->at("title").as_string(), "own");
  EXPECT_TRUE(Srv().Storage().GetRecord("notes", "items", "f19"));
}

// One system snapshot is applied over existing state, and each part it covers is checked for what
// is replaced and what is kept.
TEST_F(SyncRoutesTest, SystemEventReplacesAccountsAppsAndPeers) {
  // The app leaves three separate traces: a registry entry, a folder and a stored record. The
  // snapshot leaves the app out, and each trace is checked on its own below.
  Srv().AddApp("gone", {});
  ASSERT_TRUE(fs::MkdirAll(Srv().Home().Join("apps/gone")));
  storage::Record rec;
  ASSERT_TRUE(Srv().Storage().SaveRecord("gone", "items", "g1", &rec));
  const std::string users =
      R"([{"username":"ann","passwordHash":")" + hash_ + R"(","createdAt":"2024-01-01T00:00:00Z"}])";
  // The path belongs to the sender's machine and must not survive, while the token has to be taken
  // over as sent.
  const std::string appsJSON =
      R"([{"name":"plain","appVersion":"1.0.0","schemaVersion":"1","path":"/elsewhere/plain",)"
      R"("namespace":"plain","default":true,"collections":[],"hasFrontend":false,"appToken":"tok"}])";
  const std::string peers = R"([{"nodeId":"n-1","address":"http://127.0.0.1:1"}])";
  HttpReply r = push(batch({ev("system", 4, systemOp(users, appsJSON, peers))}));
  ASSERT_EQ(r.status, 200) << r.body;

  ASSERT_EQ(Srv().Users().RawUsers().size(), 1u);
  EXPECT_EQ(Srv().Users().RawUsers()[0].Username, "ann");
  auto plain = Srv().Apps().Get("plain");
  ASSERT_TRUE(plain);
  // The sender's path is replaced by this node's.
  EXPECT_EQ(plain->Path, fs::Join(Srv().Installer().AppsDir(), "plain"));
  EXPECT_EQ(plain->AppToken, "tok");
  // Missing from the snapshot: dropped from the registry, files and records kept.
  EXPECT_FALSE(Srv().Apps().Get("gone"));
  EXPECT_TRUE(fs::IsDir(Srv().Home().Join("apps/gone")));
  EXPECT_TRUE(Srv().Storage().GetRecord("gone", "items", "g1"));
  ASSERT_EQ(Srv().Cluster().Peers().size(), 1u);
  EXPECT_EQ(Srv().Cluster().Peers()[0].NodeID, "n-1");
  // Not echoed as a change of this node.
  auto system = Srv().Sync().EventsSince("system", 0);
  // The one event is the pushed one. Applying it must not append changes of this node's own, or
  // nodes would keep sending the same change back to each other.
  ASSERT_EQ(system.size(), 1u);
  EXPECT_EQ(system[0].NodeID, kPeerNode);
}

// Pages follow canonical order exactly: every event once, whatever the page
// size, also where a page ends inside a run of equal lamports.
TEST_F(SyncRoutesTest, PagesReturnEveryEventExactlyOnce) {
  std::vector<syncstate::Event> events;
  // The number of events per lamport varies, l % 3 + 1, so lamports 1 to 6 hold 2, 3, 1, 2, 3 and
  // 1 events, 12 in all. Runs of equal lamports are what a cursor made of the lamport alone would
  // split wrongly.
  for (std::uint64_t l = 1; l <= 6; ++l) {
    for (int node = 0; node < static_cast<int>(l % 3) + 1; ++node) {
      syncstate::Event e = ev("app:notes", l, recordOp("r" + std::to_string(l), "t"), "items",
                              "r" + std::to_string(l) + "-" + std::to_string(node));
      // Set after ev has built the UUID. The UUIDs still differ, because the record ID already
      // contains the node number.
      e.NodeID = "node-" + std::to_string(node);
      events.push_back(e);
    }
  }
  ASSERT_EQ(push(batch(events)).status, 200);
  // The log's own order is the reference for all the pages below, not the order in which the
  // events were pushed.
  const auto whole = Srv().Sync().EventsSince("app:notes", 0);
  ASSERT_EQ(whole.size(), events.size());
  HttpReply all = get("/api/sync/events?domain=app:notes");
  EXPECT_EQ(all.body, EncodeEventsResponse({"app:notes", whole}) + "\n") << "without limit: as before";

  // Twelve events divide evenly by 1, 2 and 3, so the last page is full; 5 leaves a short last
  // page, and 100 fits everything into one.
  for (std::size_t size : {1u, 2u, 3u, 5u, 100u}) {
    SCOPED_TRACE(size);
    std::vector<syncstate::Event> got;
    int pages = 0;
    // pullPages works out each path and cursor itself. The first callback fetches a page and the
    // second collects it, so the client's paging and the server's are tested against each other.
    auto r = pullPages(
        "app:notes", 0,
        [&](const std::string& path) -> Result<std::string> {
          ++pages;
          HttpReply reply = get(path);
          if (reply.status != 200) return Fail(Error::New(reply.body));
          return reply.body;
        },
        [&](std::vector<syncstate::Event>& page, bool) -> Result<void> {
          EXPECT_LE(page.size(), size);
          got.insert(got.end(), page.begin(), page.end());
          return {};
        },
        size);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(got, whole);
    // This is the page count rounded up: 12 events by 5 make 3 pages, and by 3 make 4. With a full
    // last page, a client that was not told it had reached the end would ask for a fifth, empty
    // one.
    EXPECT_EQ(pages, static_cast<int>((whole.size() + size - 1) / size)) << "a full last page says no more";
  }
  // A page from a cursor in the middle of a run, and the last page without "more".
  const auto& mid = whole[3];
  HttpReply page = get("/api/sync/events?domain=app:notes&after=" + std::to_string(mid.Lamport) +
                       "&afterNode=" + mid.NodeID + "&afterUuid=" + mid.UUID + "&limit=10000");
  ASSERT_EQ(page.status, 200);
  auto decoded = DecodeEventsResponse(page.body);
  ASSERT_TRUE(decoded);
  // The page starts with the event right behind the cursor, so nothing is repeated and nothing
  // skipped.
  EXPECT_EQ(decoded->Events, std::vector<syncstate::Event>(whole.begin() + 4, whole.end()));
  EXPECT_FALSE(decoded->More);
  // On the last page the field is left out of the JSON altogether, not written as false.
  EXPECT_EQ(page.body.find("more"), std::string::npos);

  // The first two lie just outside the accepted range on either side, and the others are not
  // unsigned numbers. The limit of 10000 used above is the largest accepted.
  for (const char* bad : {"0", "10001", "-1", "x"}) {
    SCOPED_TRACE(bad);
    HttpReply r = get(std::string("/api/sync/events?domain=app:notes&limit=") + bad);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.Error(), "limit must be an integer from 1 to 10000");
  }
}

// Without "limit" the reply is made page by page as the client reads it, yet
// it is byte for byte the reply built whole, also for a session's view.
TEST_F(SyncRoutesTest, StreamedReplyEqualsTheBuiltOneAcrossPages) {
  // Thousands of writes follow, so file syncing is off for this test. The setting is shared by the
  // whole process, and the guard restores it even when an ASSERT returns early.
  platform::fs::SetSyncEnabled(false);
  platform::ScopeExit restoreSync([] { platform::fs::SetSyncEnabled(true); });
  // Two full pages and a partial one, so the stream has to join pages and also end on a short one.
  // Starting after lamport 700 leaves 2 * kPullPage - 355 events.
  const std::size_t n = 2 * kPullPage + 345;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string id = "r" + std::to_string(i);
    ASSERT_TRUE(Srv().Sync().AppendLocalEvent("app:notes", "items", id, recordOp(id, "t")));
  }
  const std::string entities(syncstate::kSystemEntityDomain);
  const std::string session = Srv().CreateUserAndLogin("op", "pw-1");
  // Users and sessions alternate. A session's view loses the sessions, which leaves kPullPage + 5
  // of these users, still more than a page.
  for (std::size_t i = 0; i < 2 * kPullPage + 10; ++i) {
    ASSERT_TRUE(Srv().Sync().AppendLocalEvent(entities, i % 2 ? "sessions" : "users", "k" + std::to_string(i),
                                              R"({"username":"u","passwordHash":"secret-hash","token":"t"})"));
  }
  struct Case {
    std::string domain;
    std::uint64_t after;
    bool bySession;
  };
  for (const Case& c : {Case{"app:notes", 0, false}, Case{"app:notes", 700, false}, Case{entities, 0, true}}) {
    SCOPED_TRACE(c.domain + " after " + std::to_string(c.after));
    std::vector<syncstate::Event> whole = Srv().Sync().EventsSince(c.domain, c.after);
    const std::string path = "/api/sync/events?domain=" + c.domain + "&after=" + std::to_string(c.after);
    HttpReply r = c.bySession ? Client().Get(path, testutil::TestServer::Auth(session)) : get(path);
    ASSERT_EQ(r.status, 200);
    // A chunked reply carries no total length, which fits a body produced while it is being sent.
    EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
    EXPECT_EQ(r.Header("content-type"), "application/json");
    if (c.bySession) {
      // Rebuilds by hand what a user session may see: session events are left out and password
      // hashes blanked. A caller with the cluster secret gets the events unchanged.
      std::erase_if(whole, [](const syncstate::Event& e) { return e.Collection == "sessions"; });
      for (auto& e : whole) {
        auto v = platform::json::Parse(e.Op);
        ASSERT_TRUE(v && v->is_object());
        // The key stays, with an empty value, and is not added to ops that never had it. The op is
        // then marshalled again because the comparison is byte for byte.
        if (v->get_object().contains("passwordHash")) v->get_object()["passwordHash"] = "";
        e.Op = platform::json::Marshal(*v);
      }
      EXPECT_EQ(r.body.find("secret-hash"), std::string::npos);
    }
    // Guards the test itself: with a single page, equal bytes would say nothing about how pages
    // are joined.
    EXPECT_GT(whole.size(), kPullPage);
    EXPECT_EQ(r.body, EncodeEventsResponse({c.domain, whole}) + "\n");
  }
}

// Accounts, sessions and peers each keep their own newest event, whatever
// the order of arrival, and a whole snapshot arriving later (from a node
// that still sends them) is only the base under those events.
TEST_F(SyncRoutesTest, EntityEventsWinPerEntityOverSnapshots) {
  const std::string domain(syncstate::kSystemEntityDomain);
  auto user = [&](const std::string& name) {
    return R"({"username":")" + name + R"(","passwordHash":")" + hash_ + R"(","createdAt":"2024-01-01T00:00:00Z"})";
  };
  // An op with deletedAt and no other fields marks the end of an entity.
  const std::string tomb = R"({"deletedAt":"2026-01-01T00:00:00Z"})";
  const std::string carlSession =
      R"({"username":"carl","createdAt":"2024-01-01T00:00:00Z","expiresAt":"2099-01-01T00:00:00Z"})";
  // For a session entity the record ID is the token, so presenting "tok-carl" to the server shows
  // whether that session is live.
  auto loggedIn = [&](std::string_view token) {
    return Client().Get("/api/auth/me", testutil::TestServer::Auth(token)).status == 200;
  };

  // bob's newer tombstone comes before his older creation.
  ASSERT_EQ(push(batch({ev(domain, 5, tomb, "users", "bob")})).status, 200);
  // bob's creation at lamport 3 arrives after his tombstone at 5 and must lose. carl, his session
  // and the peer n-9 have no rivals and take effect.
  HttpReply r = push(batch({ev(domain, 3, user("bob"), "users", "bob"), ev(domain, 4, user("carl"), "users", "carl"),
                            ev(domain, 6, carlSession, "sessions", "tok-carl"),
                            ev(domain, 7, R"({"address":"http://127.0.0.1:9"})", "peers", "n-9")}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Srv().Users().PublicUser("bob"));
  EXPECT_TRUE(Srv().Users().PublicUser("carl"));
  EXPECT_TRUE(loggedIn("tok-carl"));
  ASSERT_EQ(Srv().Cluster().Peers().size(), 1u);
  EXPECT_EQ(Srv().Cluster().Peers()[0].NodeID, "n-9");

  // A later whole snapshot that knows neither carl nor n-9 nor bob's end.
  const std::string users = "[" + user("ann") + "," + user("bob") + "]";
  // Lamport 9 is newer than all the entity events so far, yet it decides just for ann and n-1,
  // which have no events of their own. carl and n-9 stay although the snapshot lacks them, and bob
  // stays deleted although it lists him.
  r = push(batch({ev("system", 9, systemOp(users, "[]", R"([{"nodeId":"n-1","address":"http://127.0.0.1:1"}])"))}));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_TRUE(Srv().Users().PublicUser("ann"));
  EXPECT_TRUE(Srv().Users().PublicUser("carl"));
  EXPECT_FALSE(Srv().Users().PublicUser("bob"));
  EXPECT_TRUE(loggedIn("tok-carl"));
  std::vector<std::string> peers;
  for (const auto& p : Srv().Cluster().Peers()) peers.push_back(p.NodeID);
  // The peers are the union of the snapshot's n-1 and the entity event's n-9.
  EXPECT_EQ(peers, (std::vector<std::string>{"n-1", "n-9"}));

  // carl's account ends, and his session with it.
  ASSERT_EQ(push(batch({ev(domain, 10, tomb, "users", "carl")})).status, 200);
  EXPECT_FALSE(Srv().Users().PublicUser("carl"));
  EXPECT_FALSE(loggedIn("tok-carl"));
  // Applied events are not echoed as changes of this node.
  for (const auto& e : Srv().Sync().EventsSince(domain, 0)) EXPECT_EQ(e.NodeID, kPeerNode);

  // An entity of a kind this node does not know is refused, not guessed at.
  r = push(batch({ev(domain, 11, "{}", "groups", "g")}));
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "unknown system entity kind groups");
}

// An account whose hash no login here would check (another method, a cost
// that would take a core for minutes) is applied like any other, so every
// node holds the same accounts; only its logins fail, without hashing.
TEST_F(SyncRoutesTest, AccountsWithHashesNoLoginChecksApplyButNeverLogIn) {
  const std::string domain(syncstate::kSystemEntityDomain);
  auto user = [&](const std::string& name, const std::string& hash) {
    return R"({"username":")" + name + R"(","passwordHash":")" + hash + R"(","createdAt":"2024-01-01T00:00:00Z"})";
  };
  const std::string body = "OAoJfeXmQgDuRRF.6cceWObMk.tCBlVf/XOSgTbAMD4O6sdVv9yX.";
  // The second field of carl's hash is the bcrypt cost, a power of two: 31 means 2^31 rounds
  // against 2^10 for hash_, about two million times the work. dora has an ordinary hash and shows
  // that the odd ones do not hold up the rest of the batch.
  const std::vector<std::pair<std::string, std::string>> accounts = {
      {"carl", "$2a$31$" + body}, {"fay", "_J9..abcd/H6HLCcf7nw"}, {"gus", "*"}, {"dora", hash_}};
  std::vector<syncstate::Event> events;
  std::uint64_t lamport = 100;
  // Each account gets its own lamport, 101 to 104, and its own user entity.
  for (const auto& [name, hash] : accounts) events.push_back(ev(domain, ++lamport, user(name, hash), "users", name));
  ::testing::internal::CaptureStderr();
  HttpReply r = push(batch(events));
  ASSERT_EQ(r.status, 200) << r.body;
  for (const auto& [name, hash] : accounts) {
    SCOPED_TRACE(name);
    ASSERT_TRUE(Srv().Users().PublicUser(name));
    // The hash is kept exactly as sent, even when no login can use it, so that nodes do not end up
    // with differing accounts.
    EXPECT_EQ(Srv().Users().RawUser(name)->PasswordHash, hash);
    if (name != "dora") {
      EXPECT_FALSE(Srv().Users().Authenticate(name, "secret"));
    }
  }
  (void)::testing::internal::GetCapturedStderr();
}

// An app of a snapshot gets installed from its source, and installed again
// after it was dropped from the registry while its files stayed.
TEST_F(SyncRoutesTest, SystemEventInstallsAppsFromTheirSource) {
  // The source folder needs both files: the manifest names its schema by a path relative to the
  // folder.
  Srv().Home().WriteFile("src/todo/app.json",
                         R"({"name":"todo","appVersion":"1.0.0","schemaVersion":"1.0.0",)"
                         R"("collections":{"items":"schemas/items.schema.json"}})");
  Srv().Home().WriteFile("src/todo/schemas/items.schema.json", R"({"type":"object"})");
  const std::string users =
      R"([{"username":"ann","passwordHash":")" + hash_ + R"(","createdAt":"2024-01-01T00:00:00Z"}])";
  // The path field is the sender's. The source field points to the folder written above, and that
  // is where the install takes its files from.
  const std::string todo =
      R"({"name":"todo","appVersion":"1.0.0","schemaVersion":"1.0.0","path":"/x/todo","namespace":"todo",)"
      R"("collections":["items"],"hasFrontend":false,"source":{"type":"local","path":")" +
      Srv().Home().Join("src/todo") + R"("},"appToken":"tok-1"})";
  ASSERT_EQ(push(batch({ev("system", 4, systemOp(users, "[" + todo + "]"))})).status, 200);
  EXPECT_TRUE(fs::Exists(Srv().Home().Join("apps/todo/app.json")));
  ASSERT_TRUE(Srv().Apps().Get("todo"));
  // The token comes from the snapshot and is not made anew by the install.
  EXPECT_EQ(Srv().Apps().Get("todo")->AppToken, "tok-1");

  ASSERT_EQ(push(batch({ev("system", 5, systemOp(users))})).status, 200);
  EXPECT_FALSE(Srv().Apps().Get("todo"));
  // The app comes back while its folder from the first install is still there, so the install has
  // to cope with existing files.
  HttpReply again = push(batch({ev("system", 6, systemOp(users, "[" + todo + "]"))}));
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(Srv().Apps().Get("todo"));

  // A namespace that is not one folder name is refused before anything is removed.
  ASSERT_TRUE(fs::MkdirAll(Srv().Home().Join("keep")));
  std::string evil = todo;
  evil.replace(evil.find("\"namespace\":\"todo\""), 18, "\"namespace\":\"..\"");
  HttpReply bad = push(batch({ev("system", 7, systemOp(users, "[" + evil + "]"))}));
  EXPECT_EQ(bad.status, 500);
  EXPECT_TRUE(bad.Error().starts_with("ensure apps: install app ..: ")) << bad.Error();
  // Taken from the apps folder, ".." would be the home folder itself. This sibling folder and the
  // registry file would be gone if the old install had been cleared before the namespace was
  // checked.
  EXPECT_TRUE(fs::IsDir(Srv().Home().Join("keep")));
  EXPECT_TRUE(fs::Exists(Srv().Home().Join("apps/apps.json")));
}

// Reads both snapshot routes back through the parsers that a receiving node's data goes through.
TEST_F(SyncRoutesTest, Snapshots) {
  storage::Record rec;
  ASSERT_TRUE(Srv().Storage().SaveRecord("notes", "items", "a", &rec));
  auto app = ParseAppSnapshot(get("/api/sync/snapshot/app/notes").body);
  ASSERT_TRUE(app);
  EXPECT_EQ(app->Domain, "app:notes");
  ASSERT_EQ(app->Collections.at("items").size(), 1u);
  // An app with no stored data answers with an empty snapshot, not with an error.
  EXPECT_EQ(get("/api/sync/snapshot/app/nothing").JSON().at("collections").as_object().size(), 0u);
  auto sys = ParseSystemSnapshot(get("/api/sync/snapshot/system").body);
  ASSERT_TRUE(sys);
  EXPECT_EQ(sys->NodeID, Srv().Sync().NodeID());
}

// The app snapshot is made a page of records at a time, and its bytes are
// those of the snapshot built whole: collections of several pages, of
// exactly one page, empty ones and tombstones left out.
TEST_F(SyncRoutesTest, StreamedAppSnapshotEqualsTheBuiltOne) {
  platform::fs::SetSyncEnabled(false);
  platform::ScopeExit restoreSync([] { platform::fs::SetSyncEnabled(true); });
  // Fills one collection. With someGone, each seventh record from the first on is saved as a
  // tombstone, which the snapshot must leave out.
  auto save = [&](const std::string& collection, std::size_t n, bool someGone) {
    for (std::size_t i = 0; i < n; ++i) {
      storage::Record rec;
      rec.Data.emplace()["n"] = static_cast<std::int64_t>(i);
      if (someGone && i % 7 == 0) rec.metadata.DeletedAt = "2024-01-01T00:00:00Z";
      // Multiplying by 7919 scatters the IDs so that saving order is not ID order: i = 13 gives
      // 102947 and so id-2947. 7919 shares no factor with 100000, so no ID repeats below 100000
      // records.
      ASSERT_TRUE(Srv().Storage().SaveRecord("notes", collection, "id-" + std::to_string(i * 7919 % 100000), &rec));
    }
  };
  save("a-long", 2 * kPullPage + 17, true);
  // The edge case for paging: the page is full, yet nothing follows it.
  save("b-one-page", kPullPage, false);
  save("c-gone", 3, false);
  // The three products, 0, 7919 and 15838, are below 100000, so they match the IDs made by save
  // without the remainder.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(Srv().Storage().DeleteRecord("notes", "c-gone", "id-" + std::to_string(i * 7919)));
  save("d-short", 5, false);
  // Gives the domain a clock above zero, so the lamports in the snapshot's header are compared
  // with real values too.
  ASSERT_TRUE(Srv().Sync().AppendLocalEvent("app:notes", "x", "y", "{}"));
  auto built = Srv().Server().buildAppSnapshot("notes");
  ASSERT_TRUE(built);
  // Tombstones sit at indexes 0, 7, 14 and so on, which is n / 7 rounded up, written (n + 6) / 7.
  // For n = 17 that is 23 / 7 = 3.
  ASSERT_EQ(built->Collections.at("a-long").size(), 2 * kPullPage + 17 - (2 * kPullPage + 17 + 6) / 7);
  HttpReply r = get("/api/sync/snapshot/app/notes");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("transfer-encoding"), "chunked");
  EXPECT_EQ(r.body, MarshalAppSnapshot(*built) + "\n");
  // Without records or events the clocks are zero and collections is an empty object, which the
  // streamed form must still write out.
  EXPECT_EQ(get("/api/sync/snapshot/app/nothing").body,
            R"({"domain":"app:nothing","app":"nothing","nodeId":")" + Srv().Sync().NodeID() +
                R"(","localLamport":0,"lastAppliedLamport":0,"collections":{}})" + "\n");
}

// Concurrent versions of one record, pushed in either order, end as the
// later one in canonical order; an older app snapshot never wipes them.
TEST_F(SyncRoutesTest, LaterRecordVersionWinsInAnyOrder) {
  // Node and UUID are replaced after ev. Its own UUID would be "uuid-4-r1" for both versions at
  // lamport 4, and the second push would pass for a repeat instead of a rival.
  auto version = [](std::uint64_t lamport, std::string node, std::string id, std::string title) {
    syncstate::Event e = ev("app:notes", lamport, recordOp(id, title), "items", id);
    e.NodeID = std::move(node);
    // Reads e.NodeID because node has been moved from by now.
    e.UUID = "v-" + std::to_string(lamport) + "-" + e.NodeID + "-" + id;
    return e;
  };
  // Returns a marker for a missing record or title, so a failed comparison says which of the two
  // it was.
  auto title = [&](const std::string& id) -> std::string {
    auto r = Srv().Storage().GetRecord("notes", "items", id);
    if (!r || !r->Data) return "<missing>";
    auto it = r->Data->find("title");
    return it == r->Data->end() || !it->value().is_string() ? "<no title>"
                                                            : std::string(it->value().get_string());
  };
  const syncstate::Event older = version(4, "node-b", "r1", "older");
  const syncstate::Event newer = version(4, "node-c", "r1", "newer");  // same lamport, later node
  // r1 gets its later version first, r2 further down gets its later version last; both must end up
  // with "newer".
  ASSERT_EQ(push(batch({newer})).status, 200);
  ASSERT_EQ(push(batch({older})).status, 200);
  EXPECT_EQ(title("r1"), "newer");
  ASSERT_EQ(push(batch({version(2, "node-b", "r2", "older")})).status, 200);
  ASSERT_EQ(push(batch({version(3, "node-b", "r2", "newer")})).status, 200);
  EXPECT_EQ(title("r2"), "newer");

  // An app snapshot older than both: its copies count only for records
  // without events of their own.
  const std::string snap =
      R"({"domain":"app:notes","app":"notes","nodeId":"node-a","lastAppliedLamport":1,"collections":{"items":[)" +
      recordOp("r1", "from snapshot") + "," + recordOp("r9", "only in snapshot") + "]}}";
  // The snapshot has lamport 1 and arrives last. It lists r1 with another title, does not list r2
  // at all, and brings r9, which has no event and so takes the snapshot's copy.
  ASSERT_EQ(push(batch({ev("app:notes", 1, snap)})).status, 200);
  EXPECT_EQ(title("r1"), "newer");
  EXPECT_EQ(title("r2"), "newer");
  EXPECT_EQ(title("r9"), "only in snapshot");

  // A local write holds its record against a concurrent pushed version
  // that comes before it, and gives way to one that comes after.
  const std::string token = Srv().AddApp("notes", {{"items", R"({"type":"object"})"}});
  const std::string session = Srv().CreateUserAndLogin("op", "pw-1");
  HttpReply created = Client().Do("POST", "/api/db/notes/items", R"({"data":{"title":"local"}})",
                                  testutil::TestServer::Auth(session, token));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id(created.JSON().get_object().at("id").get_string());
  // Read right after the local write, so this is the lamport of that write. The pushed versions
  // below reuse it to leave the decision to the node ID.
  const std::uint64_t lamport = Srv().Sync().State("app:notes").LastAppliedLamport;
  // With equal lamports the node IDs are compared as text: "0" sorts before this node's ID and
  // loses, "~" sorts after it and wins.
  ASSERT_EQ(push(batch({version(lamport, "0", id, "before local")})).status, 200);
  EXPECT_EQ(title(id), "local");
  ASSERT_EQ(push(batch({version(lamport, "~", id, "after local")})).status, 200);
  EXPECT_EQ(title(id), "after local");
}

}  // namespace
}  // namespace palimor::api
