/*
 * Drives record creation, update and deletion through the HTTP API and checks the reply, the
 * stored record and the app's event log against each other. The fixture registers one app with a
 * loose and a strict collection and logs a user in. Beyond plain results the tests pin what
 * refused writes leave behind, how deletion turns into a tombstone, which files are flushed before
 * a reply, and that parallel updates of one record are neither lost nor logged out of order. Event
 * counts start from an empty log in each test, so they include the record a test creates for its
 * own use.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/sync_recorder_testing.h"
#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

using testutil::HttpReply;
using testutil::TestServer;

// This schema and the next differ only in version, so swapping them changes the stamp on new
// records but not which data is accepted.
constexpr const char* kItemsV1 = R"({"type":"object","version":"1"})";
constexpr const char* kItemsV2 = R"({"type":"object","version":"2"})";
// The strict schema: it lets tests provoke a refusal both by leaving title out on creation and by
// merging in a title of the wrong type.
constexpr const char* kTitled =
    R"({"type":"object","version":"3","required":["title"],"properties":{"title":{"type":"string"}}})";

// Text that does not parse marks the test as failed and yields a default value, so the caller's
// comparison still runs instead of reading an absent result.
json::Value parse(std::string_view s) {
  auto v = json::Parse(s);
  EXPECT_TRUE(v) << s;
  return v ? *v : json::Value();
}

class RecordsTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    appToken_ = Srv().AddApp("notes", {{"items", kItemsV1}, {"titled", kTitled}});
    session_ = Srv().CreateUserAndLogin("alice", "secret-pw");
  }

  HttpReply call(std::string_view method, std::string_view path, std::string_view body = {}) {
    return Client().Do(method, path, body, TestServer::Auth(session_, appToken_));
  }
  // Creates a record and returns the reply's JSON.
  json::Object create(std::string_view collection, std::string_view data) {
    // The data is pasted in as text, so it must be a JSON value. A reply that is no object gives
    // back an empty one.
    HttpReply r = call("POST", "/api/db/notes/" + std::string(collection),
                       "{\"data\":" + std::string(data) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    auto v = r.JSON();
    return v.is_object() ? v.get_object() : json::Object();
  }
  // Reads the app's events from the start. Setting up the app and the user adds none here, which
  // is why the first record created is event 0.
  std::vector<syncstate::Event> appEvents() { return Srv().Sync().EventsSince("app:notes", 0); }

  std::string appToken_;
  std::string session_;
};

TEST_F(RecordsTest, CreateStampsAndRecordsEvent) {
  HttpReply r = call("POST", "/api/db/notes/items", R"({"data":{}})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  json::Object rec = r.JSON().get_object();
  const std::string id(rec.at("id").as_string());
  // The id has the text form of a version 4 UUID: 36 characters, with the version digit at index
  // 14, after 8 and 4 hex digits and their two dashes.
  EXPECT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  const json::Object& meta = rec.at("metadata").as_object();
  // One timestamp serves both fields on creation.
  EXPECT_EQ(meta.at("createdAt"), meta.at("updatedAt"));
  EXPECT_TRUE(meta.at("deletedAt").is_null());
  EXPECT_EQ(meta.at("schemaVersion").as_string(), "1");
  EXPECT_EQ(rec.at("data").as_object().size(), 0u);

  auto events = appEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Collection, "items");
  EXPECT_EQ(events[0].RecordID, id);
  // The event carries the whole record, the same JSON as the reply, and the GET below must return
  // it once more.
  EXPECT_EQ(parse(events[0].Op), json::Value(rec));

  HttpReply got = call("GET", "/api/db/notes/items/" + id);
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.JSON(), json::Value(rec));

  // Keys besides "data" are ignored, whatever they hold.
  EXPECT_EQ(call("POST", "/api/db/notes/items", R"({"note":1e400,"data":{"a":1}})").status, 201);
}

TEST_F(RecordsTest, CreateFailures) {
  struct Case {
    const char* name;
    std::string collection;
    std::string body;
    std::string error;  // exact, or a prefix when ending in ": "
  };
  // A null data counts as absent, while an array is an error of its own. The whole body has to be
  // valid JSON, so a stray comma under an unused key is refused, yet a number out of range matters
  // only inside data: the create test sends one under note and gets 201.
  const Case cases[] = {
      {"no schema", "nothing", R"({"data":{}})", "schema for notes/nothing not found"},
      {"schema refuses", "titled", R"({"data":{"x":1}})",
       "schema validation failed: (root): title is required"},
      {"no data", "items", "{}", "data field is required"},
      {"null data", "items", R"({"data":null})", "data field is required"},
      {"data not an object", "items", R"({"data":[]})", "invalid JSON: "},
      {"number out of range in data", "items", R"({"data":{"n":1e400}})", "invalid JSON: number 1e400 out of range"},
      {"bad syntax under another key", "items", R"({"data":{},"x":[1,}})", "invalid JSON: "},
      {"empty body", "items", "", "invalid JSON: "},
      {"not JSON", "items", "hello", "invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = call("POST", "/api/db/notes/" + c.collection, c.body);
    EXPECT_EQ(r.status, 400) << r.body;
    // Where the message ends in the parser's own words, only the fixed part before them is
    // compared.
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.Error().starts_with(c.error)) << r.Error();
    } else {
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  // Nothing was stored and nothing was recorded.
  EXPECT_TRUE(appEvents().empty());
  // Listing a collection that has no schema is no error: it gives an empty list and an empty
  // schemaVersion. The raw body is compared, so key order and the closing newline count too.
  HttpReply list = call("GET", "/api/db/notes/nothing");
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(list.body, "{\"records\":[],\"schemaVersion\":\"\"}\n");
}

TEST_F(RecordsTest, BodyCutAtOneMebibyte) {
  const std::string head = "{\"data\":{\"s\":\"";
  const std::string tail = "\"}}";
  // The wrapping takes 17 bytes, 14 before the string and 3 after it, so this fill brings the body
  // to exactly the limit.
  const std::size_t fill = kMaxBodyBytes - head.size() - tail.size();
  HttpReply exact = call("POST", "/api/db/notes/items", head + std::string(fill, 'x') + tail);
  EXPECT_EQ(exact.status, 201) << exact.body.substr(0, 200);
  // With one byte more the closing brace falls beyond the limit. The text that is left no longer
  // parses, so the client sees a JSON error with status 400 rather than one about size.
  HttpReply longer = call("POST", "/api/db/notes/items", head + std::string(fill + 1, 'x') + tail);
  EXPECT_EQ(longer.status, 400);
  EXPECT_TRUE(longer.Error().starts_with("invalid JSON: ")) << longer.Error();
}

TEST_F(RecordsTest, EscapesInReplies) {
  HttpReply r = call("POST", "/api/db/notes/items", R"({"data":{"s":"<b>&"}})");
  ASSERT_EQ(r.status, 201);
  // The raw body is searched because parsing it would turn the escapes back into the plain
  // characters and hide the difference.
  EXPECT_NE(r.body.find(R"("s":"\u003cb\u003e\u0026")"), std::string::npos) << r.body;
}

TEST_F(RecordsTest, UpdateMergesTopLevelKeys) {
  json::Object rec = create("items", R"({"a":1,"b":{"x":1},"c":"keep","arr":[1,2]})");
  const std::string id(rec.at("id").as_string());
  // Covers the four outcomes of a merge: a is replaced, b and arr are replaced whole so that x and
  // the old items are gone, d is stored as null, and c, which is not sent, stays.
  HttpReply r = call("PUT", "/api/db/notes/items/" + id,
                     R"({"data":{"a":2,"b":{"y":2},"d":null,"arr":[3]}})");
  ASSERT_EQ(r.status, 200) << r.body;
  json::Object updated = r.JSON().get_object();
  EXPECT_EQ(json::Value(updated.at("data")),
            parse(R"({"a":2,"b":{"y":2},"c":"keep","d":null,"arr":[3]})"));
  // An update must carry the stored metadata over, so the creation time stays the same and the
  // record does not count as deleted.
  const json::Object& before = rec.at("metadata").as_object();
  const json::Object& after = updated.at("metadata").as_object();
  EXPECT_EQ(after.at("createdAt"), before.at("createdAt"));
  EXPECT_TRUE(after.at("deletedAt").is_null());

  HttpReply got = call("GET", "/api/db/notes/items/" + id);
  EXPECT_EQ(got.JSON(), json::Value(updated));
  // The first event is the creation and the second the update. The latter holds the merged record,
  // not just the keys that were sent.
  auto events = appEvents();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(parse(events[1].Op), json::Value(updated));
}

TEST_F(RecordsTest, SchemaVersionKeptAfterSchemaChange) {
  const std::string id(create("items", R"({"a":1})").at("id").as_string());
  // From here on the collection is at version 2, while the record above was stamped under version
  // 1.
  Srv().PutSchema("notes", "items", kItemsV2);

  HttpReply upd = call("PUT", "/api/db/notes/items/" + id, R"({"data":{"a":2}})");
  ASSERT_EQ(upd.status, 200);
  EXPECT_EQ(upd.JSON().at("metadata").at("schemaVersion").as_string(), "1");

  json::Object fresh = create("items", "{}");
  EXPECT_EQ(fresh.at("metadata").at("schemaVersion").as_string(), "2");
  HttpReply list = call("GET", "/api/db/notes/items");
  // The list names the collection's current version even though one of its two records still bears
  // the older one.
  EXPECT_EQ(list.JSON().at("schemaVersion").as_string(), "2");
  EXPECT_EQ(list.JSON().at("records").as_array().size(), 2u);
}

TEST_F(RecordsTest, UpdateFailures) {
  const std::string id(create("titled", R"({"title":"t"})").at("id").as_string());
  struct Case {
    const char* name;
    std::string path;
    std::string body;
    int status;
    std::string error;
  };
  // In the first case a body that is no JSON still gets 404, since the record is looked up before
  // the body is read. In the last the body has a title, but the merged record is what gets
  // checked, and there 5 has replaced "t".
  const Case cases[] = {
      {"missing record, body not even JSON", "/api/db/notes/titled/nope", "garbage", 404,
       "record not found"},
      {"no data", "/api/db/notes/titled/" + id, "{}", 400, "data field is required"},
      {"merge breaks the schema", "/api/db/notes/titled/" + id, R"({"data":{"title":5}})", 400,
       "schema validation failed: title: Invalid type. Expected: string, given: integer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = call("PUT", c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(r.Error(), c.error);
  }
  // Only the creation is in the log; a refused update leaves no event.
  EXPECT_EQ(appEvents().size(), 1u);
}

TEST_F(RecordsTest, SoftDeleteTwice) {
  const std::string id(create("items", R"({"a":1})").at("id").as_string());
  const std::string path = "/api/db/notes/items/" + id;

  HttpReply del = call("DELETE", path);
  EXPECT_EQ(del.status, 204);
  // A 204 reply has neither a body nor a Content-Type.
  EXPECT_TRUE(del.body.empty());
  EXPECT_TRUE(del.Header("Content-Type").empty());

  // A tombstone answers like a record that never was, for reading, updating and deleting alike; an
  // update cannot bring it back.
  HttpReply again = call("DELETE", path);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Error(), "record not found");
  EXPECT_EQ(call("GET", path).status, 404);
  EXPECT_EQ(call("PUT", path, R"({"data":{}})").status, 404);
  EXPECT_EQ(call("GET", "/api/db/notes/items").JSON().at("records").as_array().size(), 0u);

  // Peers learn of it by the tombstone.
  auto events = appEvents();
  // One event for the creation and one for the first delete: the second delete and the refused
  // update logged nothing.
  ASSERT_EQ(events.size(), 2u);
  json::Value op = parse(events[1].Op);
  const json::Object& meta = op.at("metadata").as_object();
  ASSERT_TRUE(meta.at("deletedAt").is_string());
  // Deletion stamps both fields with the same time, and the tombstone keeps the record's last
  // data, as the check below shows.
  EXPECT_EQ(meta.at("deletedAt"), meta.at("updatedAt"));
  EXPECT_EQ(op.at("data"), parse(R"({"a":1})"));

  // A snapshot leaves tombstones out but still names the collection, which is why at() finds it,
  // empty.
  auto snap = Srv().Server().buildAppSnapshot("notes");
  ASSERT_TRUE(snap);
  EXPECT_TRUE(snap->Collections.at("items").empty());
}

// The event is the commit point of a write: when it cannot be logged,
// nothing is stored that would never reach the peers.
TEST_F(RecordsTest, FailedEventAppendStoresNothing) {
  // A directory where the app's log file belongs makes every append fail.
  ASSERT_TRUE(platform::fs::MkdirAll(Srv().DataDir() + "/sync/events/app_notes.jsonl"));
  HttpReply r = call("POST", "/api/db/notes/items", R"({"data":{"a":1}})");
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(r.Error().empty());
  // Looks into storage itself, so a record that was saved but merely not reported would be found.
  auto list = Srv().Storage().ListRecords("notes", "items");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
}

// A write's one flush before its reply is its event's log line (shared with
// concurrent writers); the record file and its folders wait for the flush
// that lets the stored mark pass them.
TEST_F(RecordsTest, WritesFlushOnlyTheirEventBeforeTheReply) {
  // Created before any recorder exists, so the flush of this write is not counted below.
  const std::string id(create("items", "{}").at("id").as_string());
  const std::string log = Srv().DataDir() + "/sync/events/app_notes.jsonl";
  const std::string records = Srv().DataDir() + "/notes/";
  // The PUT and the DELETE use the same record, so the delete has to come last.
  struct Case {
    const char* method;
    std::string path;
    const char* body;
    int status;
  } cases[] = {{"POST", "/api/db/notes/items", R"({"data":{"a":1}})", 201},
               {"PUT", "/api/db/notes/items/" + id, R"({"data":{"a":2}})", 200},
               {"DELETE", "/api/db/notes/items/" + id, "", 204}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    // A new recorder for each request, in place before the call, so its counts belong to that one
    // write.
    platform::fs::SyncRecorder rec;
    EXPECT_EQ(call(c.method, c.path, c.body).status, c.status);
    // Exactly one: none would mean a reply sent before its event was flushed, and two would mean a
    // needless wait.
    EXPECT_EQ(rec.Count(log), 1u);
    for (const std::string& p : rec.Paths()) EXPECT_FALSE(p.starts_with(records)) << p;
  }
}

// Every acknowledged update survives, and events follow the saves.
TEST_F(RecordsTest, ParallelUpdatesOfOneRecordAllKept) {
  const std::string id(create("items", "{}").at("id").as_string());
  // Each writer sends a key of its own, k0 to k49, so an update lost to another one shows up as a
  // missing key.
  constexpr int kWriters = 50;
  // Sized up front so that each thread writes only its own element; this needs no lock, and the
  // vector never grows while they run.
  std::vector<int> statuses(kWriters, 0);
  {
    // The jthreads join when this block ends, so the statuses and the record are read only after
    // all writers are done.
    std::vector<std::jthread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        // Each thread has a client of its own, so the requests can overlap instead of sharing one
        // client.
        testutil::HttpClient client(Srv().BaseURL());
        HttpReply r = client.Do("PUT", "/api/db/notes/items/" + id,
                                "{\"data\":{\"k" + std::to_string(i) + "\":" + std::to_string(i) + "}}",
                                TestServer::Auth(session_, appToken_));
        statuses[i] = r.status;
      });
    }
  }
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(statuses[i], 200) << "writer " << i;

  HttpReply got = call("GET", "/api/db/notes/items/" + id);
  const json::Value final = got.JSON();
  const json::Object& data = final.at("data").as_object();
  // One key per writer and nothing else, as the record started out with empty data.
  EXPECT_EQ(data.size(), static_cast<std::size_t>(kWriters));
  for (int i = 0; i < kWriters; ++i) {
    EXPECT_TRUE(data.contains("k" + std::to_string(i))) << "k" << i << " lost";
  }

  auto events = appEvents();
  ASSERT_EQ(events.size(), static_cast<std::size_t>(kWriters + 1));
  for (std::size_t i = 0; i < events.size(); ++i) {
    // Event 0 is the creation with no keys, and each update adds one, so event i must hold exactly
    // i keys. Two updates merged from the same stored state, or events logged in another order
    // than the saves, would break the row.
    EXPECT_EQ(parse(events[i].Op).at("data").as_object().size(), i) << "event " << i;
  }
  // The last event must equal the stored record; otherwise a peer that applies the events in order
  // would end up with different data.
  EXPECT_EQ(parse(events.back().Op), final);
}

}  // namespace
}  // namespace palimor::api
