/*
 * Tests snapshots and the events made from them against a server fixture with real stores and a
 * sync log. Most cases change a store directly, which logs nothing, then call one Server method
 * and look at the resulting snapshot or events. The clock cases need no server and run JSON text
 * through the parsers.
 */
#include <gtest/gtest.h>

#include <map>

#include "api/sync_remote_client.h"
#include "api/system_entity.h"
#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

class SnapshotTest : public testutil::ServerFixture {};

// With nothing stored or logged, both clocks are 0 and collections is an empty object, not a
// missing key. The blanks around the name are gone from the domain but stay in app.
TEST_F(SnapshotTest, AppSnapshotOfEmptyAndBlankNamespace) {
  auto snap = Srv().Server().buildAppSnapshot(" notes ");
  ASSERT_TRUE(snap) << snap.error().Message();
  EXPECT_EQ(MarshalAppSnapshot(*snap),
            "{\"domain\":\"app:notes\",\"app\":\" notes \",\"nodeId\":\"" + Srv().Sync().NodeID() +
                "\",\"localLamport\":0,\"lastAppliedLamport\":0,\"collections\":{}}");
}

TEST_F(SnapshotTest, AppSnapshotListsLiveRecordsPerCollection) {
  storage::Record live;
  live.Data = json::Object{{"a", 1}};
  ASSERT_TRUE(Srv().Storage().SaveRecord("notes", "items", "r1", &live));
  // A record marked as deleted is stored beside the live one, to show that listing leaves it out.
  storage::Record dead;
  dead.metadata.DeletedAt = "2024-01-01T00:00:00Z";
  ASSERT_TRUE(Srv().Storage().SaveRecord("notes", "items", "r2", &dead));
  // A record without data still counts as live.
  storage::Record other;
  ASSERT_TRUE(Srv().Storage().SaveRecord("notes", "tags", "t1", &other));

  auto snap = Srv().Server().buildAppSnapshot("notes");
  ASSERT_TRUE(snap);
  ASSERT_EQ(snap->Collections.size(), 2u);
  ASSERT_EQ(snap->Collections.at("items").size(), 1u);
  EXPECT_EQ(snap->Collections.at("items")[0].ID, "r1");
  EXPECT_EQ(snap->Collections.at("tags").size(), 1u);

  // The wire form decodes back to the same content.
  const std::string wire = MarshalAppSnapshot(*snap);
  auto parsed = json::Parse(wire);
  ASSERT_TRUE(parsed);
  auto back = DecodeAppSnapshot(*parsed, wire);
  ASSERT_TRUE(back) << back.error().Message();
  // Comparing text covers all fields at once, since key order is fixed and collections are sorted
  // by name.
  EXPECT_EQ(MarshalAppSnapshot(*back), MarshalAppSnapshot(*snap));
}

TEST_F(SnapshotTest, SystemEventCarriesClocksBeforeItself) {
  // Upsert and remove act on the cluster store alone, so the system domain ends up with just the
  // two snapshot events.
  ASSERT_TRUE(Srv().Cluster().UpsertPeer(cluster::Peer{"node-b", "http://127.0.0.1:1", ""}));
  ASSERT_TRUE(Srv().Server().recordSystemSnapshotEvent());
  ASSERT_TRUE(Srv().Cluster().RemovePeer("node-b"));
  ASSERT_TRUE(Srv().Server().recordSystemSnapshotEvent());
  auto events = Srv().Sync().EventsSince("system", 0);
  ASSERT_EQ(events.size(), 2u);
  auto first = json::Parse(events[0].Op);
  auto second = json::Parse(events[1].Op);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->at("peers").as_array().size(), 1u);
  // Empty lists must appear as [], since a missing key would make at() throw.
  EXPECT_EQ(second->at("peers"), json::Array());
  EXPECT_EQ(second->at("apps"), json::Array());
  // The snapshot is taken before its event gets a clock: an event with Lamport 2 carries a
  // lastAppliedLamport of 1.
  EXPECT_EQ(second->at("lastAppliedLamport").to_number<std::uint64_t>(), events[1].Lamport - 1);

  auto decoded = DecodeSystemSnapshot(*first, events[0].Op);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  ASSERT_EQ(decoded->Peers.size(), 1u);
  EXPECT_EQ(decoded->Peers[0].NodeID, "node-b");
  EXPECT_EQ(MarshalSystemSnapshot(*decoded), events[0].Op);
}

// A store change whose event a kill cut off, and a logged entity the store
// no longer holds, are logged at the next start; a second pass logs nothing.
TEST_F(SnapshotTest, ReconcileLogsWhatTheStoresHoldAndNothingTwice) {
  const std::string domain(syncstate::kSystemEntityDomain);
  ASSERT_TRUE(Srv().Users().CreateUser("ann", "pw"));  // no event
  ASSERT_TRUE(Srv().Cluster().UpsertPeer(cluster::Peer{"n-1", "http://127.0.0.1:1", ""}));
  ASSERT_TRUE(Srv().Server().recordEntityEvent(kEntityPeers, "n-1"));
  ASSERT_TRUE(Srv().Cluster().RemovePeer("n-1"));  // its tombstone lost
  Srv().AddApp("notes", {});                        // registered without event
  ASSERT_TRUE(Srv().Server().ReconcileSystemEntities());

  std::map<std::string, std::string> newest;
  // Later events overwrite earlier ones of the same target, so for the peer n-1 the tombstone must
  // have replaced the live event.
  for (const auto& e : Srv().Sync().EventsSince(domain, 0)) newest[e.Collection + "/" + e.RecordID] = e.Op;
  ASSERT_TRUE(newest.contains("users/ann"));
  EXPECT_NE(newest["users/ann"].find("passwordHash"), std::string::npos);
  EXPECT_TRUE(newest["peers/n-1"].starts_with("{\"deletedAt\":")) << newest["peers/n-1"];
  EXPECT_NE(newest["apps/notes"].find("\"namespace\":\"notes\""), std::string::npos);

  // The first pass brought log and stores into line, so a second one must leave the event count as
  // it is.
  const auto count = Srv().Sync().EventsSince(domain, 0).size();
  ASSERT_TRUE(Srv().Server().ReconcileSystemEntities());
  EXPECT_EQ(Srv().Sync().EventsSince(domain, 0).size(), count);
}

TEST(SnapshotClocksTest, ReadAsExactUnsignedIntegers) {
  struct Case {
    const char* name;
    std::string clock;  // the text of "localLamport"
    bool ok;
    std::uint64_t want;
  };
  // 9007199254740993 is 2^53 + 1, which a double would turn into 9007199254740992, so the exact
  // result proves the text was read. The largest value is 2^64 - 1, and one more must fail rather
  // than wrap to 0.
  const Case cases[] = {
      {"small", "5", true, 5},
      {"above 2^53", "9007199254740993", true, 9007199254740993ull},
      {"largest", "18446744073709551615", true, 18446744073709551615ull},
      {"null leaves zero", "null", true, 0},
      {"fraction form", "5.0", false, 0},
      {"exponent form", "5e0", false, 0},
      {"negative", "-1", false, 0},
      {"past the largest", "18446744073709551616", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The second clock is a plain 2, which shows that a null first clock doesn't end the reading
    // early.
    const std::string sys = R"({"domain":"system","localLamport":)" + c.clock + R"(,"lastAppliedLamport":2})";
    auto s = ParseSystemSnapshot(sys);
    ASSERT_EQ(s.has_value(), c.ok) << (s ? "" : s.error().Message());
    if (c.ok) {
      EXPECT_EQ(s->LocalLamport, c.want);
      EXPECT_EQ(s->LastAppliedLamport, 2u);
    } else {
      EXPECT_TRUE(s.error().Is(Kind::Invalid));
    }
    // The key in capitals checks that clocks are matched without regard to case.
    // lastAppliedLamport is left out, which is no error.
    const std::string app = R"({"domain":"app:n","app":"n","LOCALLAMPORT":)" + c.clock + "}";
    auto a = ParseAppSnapshot(app);
    ASSERT_EQ(a.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(a->LocalLamport, c.want);
    }
  }
}

TEST_F(SnapshotTest, RecordRecorderFillsInRecord) {
  // A null record must come back as an error, before anything is logged.
  EXPECT_EQ(Srv().Server().recordAppSnapshotEvent("notes", "items", "r1", nullptr).error().Message(),
            "record is required for snapshot event");
  storage::Record r;  // no id, no data
  // The caller's own record is filled in, and the blanks around the namespace don't reach the
  // event's domain.
  ASSERT_TRUE(Srv().Server().recordAppSnapshotEvent(" notes ", "items", "r1", &r));
  EXPECT_EQ(r.ID, "r1");
  ASSERT_TRUE(r.Data);
  auto events = Srv().Sync().EventsSince("app:notes", 0);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].RecordID, "r1");
  // Equal text shows that ID and Data were filled in before the op was marshalled.
  EXPECT_EQ(events[0].Op, storage::MarshalRecord(r));
}

}  // namespace
}  // namespace palimor::api
