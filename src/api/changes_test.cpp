/*
 * Checks the change stream of an app: writes through the record routes must come out as events, in
 * order, and a client must be able to resume after an event id. The tests open streams with
 * EventStream, make writes with call and create, and compare the events with what the writes
 * answered. Refused streams are checked for their status and JSON error.
 */
#include <gtest/gtest.h>

#include "testutil/event_stream.h"
#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

using testutil::EventStream;
using testutil::HttpReply;
using testutil::TestServer;

// Sets no rule on fields, so the tests can write whatever object they like.
constexpr const char* kAny = R"({"type":"object","version":"1"})";

class ChangesTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    appToken_ = Srv().AddApp("notes", {{"items", kAny}, {"tags", kAny}});
    session_ = Srv().CreateUserAndLogin("alice", "secret-pw");
  }
  HttpReply call(std::string_view method, std::string_view path, std::string_view body = {}) {
    return Client().Do(method, path, body, TestServer::Auth(session_, appToken_));
  }
  // The query is appended as it stands and must bring its own question mark. Extra headers follow
  // the session and app token.
  std::unique_ptr<EventStream> stream(std::string_view query = {},
                                      testutil::HeaderList extra = {}) {
    auto headers = TestServer::Auth(session_, appToken_);
    headers.insert(headers.end(), extra.begin(), extra.end());
    return std::make_unique<EventStream>(Srv().BaseURL(), "/api/changes/notes" + std::string(query), headers);
  }
  // The data is inserted as raw JSON. The parsed reply is returned so that it can be compared with
  // the record in the event.
  json::Value create(std::string_view coll, std::string_view data) {
    HttpReply r = call("POST", "/api/db/notes/" + std::string(coll), "{\"data\":" + std::string(data) + "}");
    EXPECT_EQ(r.status, 201) << r.body;
    return r.JSON();
  }

  std::string appToken_;
  std::string session_;
};

TEST_F(ChangesTest, EveryWriteArrivesAsOneEventInOrder) {
  auto all = stream();
  ASSERT_EQ(all->Status(), 200);
  EXPECT_EQ(all->Header("Content-Type"), "text/event-stream");
  EXPECT_EQ(all->Header("Cache-Control"), "no-cache");
  // Both streams are opened before the first write, so that they see all of the writes without a
  // resume token.
  auto tags = stream("?collection=tags");

  json::Value item = create("items", R"({"title":"a"})");
  const std::string id(item.at("id").as_string());
  json::Value tag = create("tags", R"({"name":"red"})");
  HttpReply upd = call("PUT", "/api/db/notes/items/" + id, R"({"data":{"title":"b"}})");
  ASSERT_EQ(upd.status, 200);
  ASSERT_EQ(call("DELETE", "/api/db/notes/items/" + id).status, 204);

  // Three expected records for four events: the delete answers 204 without a record, so the event
  // at index 3 is checked by its id and deletedAt instead.
  std::vector<json::Value> want = {item, tag, upd.JSON()};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < 4; ++i) {
    auto ev = all->Next();
    ASSERT_TRUE(ev) << "event " << i;
    EXPECT_EQ(ev->event, "change");
    auto data = json::Parse(ev->data);
    ASSERT_TRUE(data) << ev->data;
    const json::Object& o = data->get_object();
    // Exactly collection, id and record; a further member would fail here.
    ASSERT_EQ(o.size(), 3u);
    EXPECT_EQ(o.at("collection").as_string(), i == 1 ? "tags" : "items");
    if (i < 3) {
      EXPECT_EQ(o.at("record"), want[i]);  // the record exactly as the write answered it
    } else {
      EXPECT_EQ(o.at("id").as_string(), id);
      EXPECT_TRUE(o.at("record").at("metadata").at("deletedAt").is_string());  // the tombstone
    }
    ids.push_back(ev->id);
  }
  auto onlyTag = tags->Next();
  ASSERT_TRUE(onlyTag);
  // An event keeps its id under a filter, so an id from one stream can be matched with the other.
  EXPECT_EQ(onlyTag->id, ids[1]);
  // The other three writes are already done, so a short silence shows that the filter held them
  // back.
  EXPECT_FALSE(tags->Next(std::chrono::milliseconds(200)));

  // since= resumes after a token; a reconnecting client's Last-Event-ID wins over it.
  auto resumed = stream("?since=" + ids[0], {{"Last-Event-ID", ids[2]}});
  // The header names ids[2], so ids[3] comes next. Had since= won, the answer would be ids[1].
  auto next = resumed->Next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->id, ids[3]);
  auto fromSince = stream("?since=" + ids[0]);
  auto first = fromSince->Next();
  ASSERT_TRUE(first);
  // Resuming starts strictly after the given id; ids[0] itself is not sent again.
  EXPECT_EQ(first->id, ids[1]);
}

TEST_F(ChangesTest, TheRecordChecksApplyAndUnknownTokensAnswer410) {
  struct Case {
    const char* name;
    testutil::HeaderList headers;
    std::string path;
    int status;
    std::string error;
  };
  // The last row passes the session, app and token checks and fails on the resume token alone. The
  // unknown app answers 404 although the token sent is valid for notes.
  const Case cases[] = {
      {"no session", {{"X-App-Token", appToken_}}, "/api/changes/notes", 401, "authentication required"},
      {"no app token", {{"Authorization", "Bearer " + session_}}, "/api/changes/notes", 401, "missing app token"},
      {"wrong app token", TestServer::Auth(session_, "nope"), "/api/changes/notes", 403, "invalid app token"},
      {"unknown app", TestServer::Auth(session_, appToken_), "/api/changes/other", 404, "app namespace not found"},
      {"unknown token", TestServer::Auth(session_, appToken_), "/api/changes/notes?since=abc-1", 410,
       "resume token expired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built directly, because stream() would add valid credentials to the cases that must lack
    // them.
    EventStream s(Srv().BaseURL(), c.path, c.headers);
    EXPECT_EQ(s.Status(), c.status) << s.Body();
    auto v = json::Parse(s.Body());
    ASSERT_TRUE(v && v->is_object()) << s.Body();
    EXPECT_EQ(v->at("error").as_string(), c.error);
  }
}

}  // namespace
}  // namespace palimor::api
