/*
 * Sends list requests to a test server and checks their sorting, filtering, limits, cursors,
 * refusals and behaviour while other writes go on. The fixture registers one app and logs a user
 * in, and the helpers send both tokens with their requests. Records enter either through the API,
 * which picks id and stamps, or straight into storage, where the test picks them. One helper reads
 * a single page and another follows its cursors to the end, so the same expectation can be held
 * against one reply and against many small ones.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>
#include <vector>

#include "platform/url/url.h"
#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

using testutil::HttpReply;
using testutil::TestServer;

// Asks only for an object, so tests can store whatever keys they need; its version is what the
// plain list reply gives back as schemaVersion.
constexpr const char* kAny = R"({"type":"object","version":"1"})";

class ListQueryTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    appToken_ = Srv().AddApp("notes", {{"items", kAny}});
    session_ = Srv().CreateUserAndLogin("alice", "secret-pw");
  }
  HttpReply call(std::string_view method, std::string_view path, std::string_view body = {}) {
    return Client().Do(method, path, body, TestServer::Auth(session_, appToken_));
  }
  // The data is pasted into the body as it stands, so it must be the text of a JSON value.
  std::string create(std::string_view data) {
    HttpReply r = call("POST", "/api/db/notes/items", "{\"data\":" + std::string(data) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return std::string(r.JSON().at("id").as_string());
  }
  // A record saved as a replicated apply would save it, with chosen stamps.
  void put(std::string id, std::string created, std::string updated, std::string_view data,
           bool deleted = false) {
    storage::Record rec;
    rec.ID = id;
    // The parse result is used without a check, so the text given must be a valid JSON object.
    rec.Data = json::Parse(data)->get_object();
    rec.metadata.CreatedAt = std::move(created);
    rec.metadata.UpdatedAt = std::move(updated);
    // Read back from the metadata because the parameter has already been moved from; a tombstone's
    // two stamps are thus equal.
    if (deleted) rec.metadata.DeletedAt = rec.metadata.UpdatedAt;
    // A failed ASSERT leaves only this helper, not the test that called it, which goes on and
    // reports its own mismatches too.
    ASSERT_TRUE(Srv().Storage().SaveRecord("notes", "items", id, &rec));
  }
  // The ids of one page and its next cursor ("" for null).
  std::pair<std::vector<std::string>, std::string> page(std::string_view query) {
    // The query goes out as given, so callers must escape values that hold reserved characters, as
    // the where tests do.
    HttpReply r = call("GET", "/api/db/notes/items?" + std::string(query));
    EXPECT_EQ(r.status, 200) << query << ": " << r.body;
    std::vector<std::string> ids;
    json::Value v = r.JSON();
    if (!v.is_object()) return {};
    // A paged reply holds exactly records and next; unlike the plain list it carries no
    // schemaVersion.
    EXPECT_EQ(v.get_object().size(), 2u) << r.body;
    for (const auto& rec : v.at("records").as_array()) ids.emplace_back(rec.at("id").as_string());
    const json::Value& next = v.at("next");
    return {ids, next.is_null() ? "" : std::string(next.as_string())};
  }
  // Every id over all pages of a query.
  std::vector<std::string> all(std::string_view query) {
    std::vector<std::string> out;
    std::string cursor;
    // The bound turns a cursor that never runs out into a test failure instead of a hang.
    for (int guard = 0; guard < 10000; ++guard) {
      // The first request must leave the cursor out altogether, since an empty one is answered
      // with 400.
      auto [ids, next] =
          page(std::string(query) + (cursor.empty() ? "" : "&cursor=" + platform::url::QueryEscape(cursor)));
      out.insert(out.end(), ids.begin(), ids.end());
      if (next.empty()) return out;
      cursor = next;
    }
    ADD_FAILURE() << "paging did not end";
    return out;
  }

  std::string appToken_;
  std::string session_;
};

TEST_F(ListQueryTest, RequestsWithoutQueryParametersKeepTheirReply) {
  create(R"({"n":1})");
  create(R"({"n":2})");
  HttpReply plain = call("GET", "/api/db/notes/items");
  ASSERT_EQ(plain.status, 200);
  json::Object o = plain.JSON().get_object();
  ASSERT_EQ(o.size(), 2u);
  // The position of the key is checked as well as its presence: records comes first in the reply.
  EXPECT_EQ(o.begin()->key(), "records");
  EXPECT_EQ(o.at("records").as_array().size(), 2u);
  EXPECT_EQ(o.at("schemaVersion").as_string(), "1");
  // Parameters of no meaning here leave the reply as it was.
  EXPECT_EQ(call("GET", "/api/db/notes/items?limits=3&x").body, plain.body);
}

// A descending sort is the exact reverse of the ascending one, ties included: "a" and "d" were
// created at the same instant, so createdAt ends with a, d and -createdAt starts with d, a.
TEST_F(ListQueryTest, SortOrdersWithTiesByID) {
  put("b", "2026-01-02T00:00:00Z", "2026-01-05T00:00:00Z", "{}");
  put("a", "2026-01-03T00:00:00Z", "2026-01-04T00:00:00Z", "{}");
  put("c", "2026-01-01T00:00:00Z", "2026-01-06T00:00:00Z", "{}");
  // The same instant in another zone ties with "a" and sorts after it by id.
  put("d", "2026-01-03T02:00:00+02:00", "2026-01-03T00:00:00Z", "{}");
  // Its updatedAt is the earliest of all, so this tombstone would lead the updatedAt order if
  // deleted records were listed.
  put("gone", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "{}", true);
  struct Case {
    const char* sort;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"id", {"a", "b", "c", "d"}},
      {"-id", {"d", "c", "b", "a"}},
      {"createdAt", {"c", "b", "a", "d"}},
      {"-createdAt", {"d", "a", "b", "c"}},
      {"updatedAt", {"d", "a", "b", "c"}},
      {"-updatedAt", {"c", "b", "a", "d"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort);
    // With one record per page the tie between "a" and "d" falls on a page boundary, so the cursor
    // has to tell them apart by more than the time. The next line checks the same order in a
    // single reply.
    EXPECT_EQ(all(std::string("limit=1&sort=") + c.sort), c.want);
    EXPECT_EQ(page(std::string("sort=") + c.sort).first, c.want);
  }
  // limit alone sorts by id; a full last page still says there is no next one.
  auto [ids, next] = page("limit=4");
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "d"}));
  EXPECT_EQ(next, "");
}

TEST_F(ListQueryTest, WhereMatchesTopLevelKeysByJSONEquality) {
  put("r1", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z",
      R"({"tag":"x","n":1,"o":{"a":1,"b":[1,2]},"z":null})");
  put("r2", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", R"({"tag":"x","n":2})");
  put("r3", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", R"({"tag":"y","n":1.0,"deep":{"tag":"x"}})");
  struct Case {
    const char* where;
    std::vector<std::string> want;
  };
  // Numbers match by value, not by spelling: 1e0 finds both r1, stored as 1, and r3, stored as
  // 1.0, while the string "1" finds neither. Only top-level keys are looked at, so tag x skips r3,
  // which has it under deep.
  const Case cases[] = {
      {R"({})", {"r1", "r2", "r3"}},
      {R"({"tag":"x"})", {"r1", "r2"}},
      {R"({"tag":"x","n":1})", {"r1"}},
      {R"({"n":1e0})", {"r1", "r3"}},
      {R"({"o":{"b":[1,2],"a":1}})", {"r1"}},  // key order does not matter
      {R"({"o":{"a":1}})", {}},               // nested values compare whole
      {R"({"z":null})", {"r1"}},              // an absent key is not null
      {R"({"n":"1"})", {}},
      {R"({"tag":"y","deep":{"tag":"x"}})", {"r3"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.where);
    // A limit of one makes the filter hold across pages: records that do not match must neither
    // fill a page nor end the walk early.
    EXPECT_EQ(all("limit=1&where=" + platform::url::QueryEscape(c.where)), c.want);
  }
}

TEST_F(ListQueryTest, BadParametersAnswer400NamingThem) {
  put("a", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "{}");
  put("b", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "{}");
  // Made without a sort, so this cursor belongs to the default order by id. The last case below
  // sends it with -id and must be refused.
  const std::string idCursor = page("limit=1").second;
  ASSERT_FALSE(idCursor.empty());
  struct Case {
    std::string query;
    std::string word;
  };
  // The escaped where values are [1], which is valid JSON but no object, and {x, which is no JSON
  // at all.
  const Case cases[] = {
      {"limit=0", "limit"},       {"limit=1001", "limit"},      {"limit=", "limit"},
      {"limit=5x", "limit"},      {"limit=-1", "limit"},        {"sort=name", "sort"},
      {"sort=--id", "sort"},      {"sort=", "sort"},            {"where=%5B1%5D", "where"},
      {"where=%7Bx", "where"},    {"where=", "where"},          {"cursor=zz", "cursor"},
      {"cursor=", "cursor"},      {"cursor=" + idCursor + "&sort=-id", "cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    HttpReply r = call("GET", "/api/db/notes/items?" + c.query);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_NE(r.Error().find(c.word), std::string::npos) << r.Error();
  }
  // The same cursor works under its own order and leads on to "b", which shows that the refusal
  // above came from the changed sort and not from a broken cursor.
  EXPECT_EQ(page("limit=1&cursor=" + idCursor).first, std::vector<std::string>{"b"});
}

TEST_F(ListQueryTest, IndexFollowsEveryWriteAfterItIsBuilt) {
  const std::string a = create(R"({"t":"a"})");
  const std::string b = create(R"({"t":"b"})");
  // This filtered list comes before the update and the delete, so the lists after them show
  // whether later writes are followed.
  EXPECT_EQ(page("where=" + platform::url::QueryEscape(R"({"t":"a"})")).first, std::vector<std::string>{a});
  ASSERT_EQ(call("PUT", "/api/db/notes/items/" + a, R"({"data":{"t":"c"}})").status, 200);
  ASSERT_EQ(call("DELETE", "/api/db/notes/items/" + b).status, 204);
  EXPECT_EQ(page("where=" + platform::url::QueryEscape(R"({"t":"a"})")).first, std::vector<std::string>{});
  // The update moved the record from one value of t to another, so it has to leave the first
  // result and appear in the second.
  EXPECT_EQ(page("where=" + platform::url::QueryEscape(R"({"t":"c"})")).first, std::vector<std::string>{a});
  EXPECT_EQ(page("limit=10").first, std::vector<std::string>{a});
  // A whole-app replacement (snapshot apply, uninstall) starts the index over.
  ASSERT_TRUE(Srv().Storage().RemoveNamespace("notes"));
  EXPECT_EQ(page("limit=10").first, std::vector<std::string>{});
  // Saved straight to storage, not through a handler, so the lists must follow writes at that
  // level too.
  put("z", "2026-01-01T00:00:00Z", "2026-01-01T00:00:00Z", "{}");
  EXPECT_EQ(page("limit=10").first, std::vector<std::string>{"z"});
}

// Records present for the whole walk come exactly once, whatever is
// created, updated and deleted meanwhile.
TEST_F(ListQueryTest, PagingUnderConcurrentWritesReturnsEachRecordOnce) {
  std::vector<std::string> before;
  // At seven a page these 120 records need at least 18 pages, which gives the writer many chances
  // to get between two of them.
  for (int i = 0; i < 120; ++i) before.push_back(create("{\"i\":" + std::to_string(i) + "}"));
  // None of these orders rests on updatedAt, the stamp that the writer's updates change during the
  // walk; ids and creation times stay put.
  for (const char* sort : {"id", "-createdAt", "-id"}) {
    SCOPED_TRACE(sort);
    std::atomic<bool> stop{false};
    // Each round adds a record, updates the next of the first 120 in turn, and on even rounds
    // deletes what it added. New records thus come and go while odd rounds leave theirs behind for
    // the following sorts.
    std::thread writer([&] {
      for (int n = 0; !stop; ++n) {
        std::string id = create("{\"w\":" + std::to_string(n) + "}");
        call("PUT", "/api/db/notes/items/" + before[n % before.size()], R"({"data":{"u":1}})");
        if (n % 2 == 0) call("DELETE", "/api/db/notes/items/" + id);
      }
    });
    std::vector<std::string> seen = all(std::string("limit=7&sort=") + sort);
    stop = true;
    // The thread must be joined before it goes out of scope, as destroying a joinable std::thread
    // ends the process.
    writer.join();
    std::map<std::string, int> count;
    for (const auto& id : seen) ++count[id];
    // A record added during the walk may be seen or missed, but never twice. For those made
    // beforehand the next loop also catches a miss, since count gives 0 for an id not seen.
    for (const auto& [id, n] : count) EXPECT_EQ(n, 1) << id;
    for (const auto& id : before) EXPECT_EQ(count[id], 1) << id;
  }
}

}  // namespace
}  // namespace palimor::api
