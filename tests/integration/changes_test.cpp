// Change feeds of real server processes: resuming across a SIGKILL and a
// restart, and changes replicated from a second node.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "testutil/event_stream.h"
#include "testutil/http_client.h"
#include "testutil/poll.h"
#include "testutil/node.h"
#include "testutil/server_process.h"

namespace palimor {
namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;
namespace json = platform::json;
using testutil::EventStream;
using testutil::HttpReply;
using testutil::Requester;
using testutil::ServerProcess;
using testutil::SessionHeaders;

constexpr std::string_view kPassword = "correct horse";
const std::string kApp = std::string(PALIMOR_SOURCE_DIR) + "/tests/fixtures/notes-app";

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  return testutil::Eventually(cond, timeout, 50ms);
}

std::string str(const json::Value& v, std::string_view key) { return testutil::StringField(v, key); }

struct Node : testutil::Node {
  explicit Node(const std::string& name) : testutil::Node("feed-" + name) {}
  HttpReply Call(std::string_view method, std::string_view path, std::string_view b = {}) const {
    return testutil::Node::Call(method, path, b, appToken);
  }
  std::string create(std::string_view title) const {
    HttpReply r = Call("POST", "/api/db/notes/items", R"({"data":{"title":")" + std::string(title) + "\"}}");
    EXPECT_EQ(r.status, 201) << r.body;
    return str(r.JSON(), "id");
  }
  std::unique_ptr<EventStream> Stream(std::string_view query = {}) const {
    auto s = std::make_unique<EventStream>(proc->BaseURL(), "/api/changes/notes" + std::string(query),
                                           SessionHeaders(session, appToken));
    EXPECT_EQ(s->Status(), 200) << s->Body();
    return s;
  }
  // The title carried by the next event.
  static std::string nextTitle(EventStream& s, std::string* token = nullptr,
                               std::chrono::milliseconds wait = 15s) {
    auto ev = s.Next(wait);
    if (!ev) return "<none>";
    if (token) *token = ev->id;
    auto v = json::Parse(ev->data);
    if (!v) return "<bad>";
    return str(v->at("record").at("data"), "title");
  }

  std::string appToken;
};

// The first account, a session and the notes app.
void setUp(Node& n) {
  ASSERT_TRUE(n.Start());
  n.session = testutil::CreateFirstUserAndLogin(*n.req, "admin", kPassword);
  ASSERT_FALSE(n.session.empty()) << n.proc->Log();
  HttpReply r = testutil::InstallLocalApp(*n.req, n.session, kApp, "notes");
  ASSERT_TRUE(r.status == 200 || r.status == 201) << r.body;
  n.appToken = testutil::AppToken(*n.req, n.session, "notes");
  ASSERT_FALSE(n.appToken.empty());
}

TEST(ChangeFeedProcessTest, ResumesAfterSigkillAndRestart) {
  Node a("restart");
  ASSERT_NO_FATAL_FAILURE(setUp(a));
  auto live = a.Stream();
  std::vector<std::string> tokens(3);
  for (int i = 0; i < 3; ++i) a.create("before " + std::to_string(i));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Node::nextTitle(*live, &tokens[i]), "before " + std::to_string(i));

  a.proc->Kill(SIGKILL);
  EXPECT_FALSE(live->Next(5s));
  EXPECT_TRUE(live->Ended());
  ASSERT_TRUE(a.Start());
  a.create("after");
  // The client missed "before 2" and "after"; it gets exactly those.
  auto resumed = a.Stream("?since=" + tokens[1]);
  EXPECT_EQ(Node::nextTitle(*resumed), "before 2");
  EXPECT_EQ(Node::nextTitle(*resumed), "after");
  EXPECT_FALSE(resumed->Next(300ms));

  // A clean restart keeps the tokens too.
  ASSERT_EQ(a.proc->Stop(), 0);
  ASSERT_TRUE(a.Start());
  auto again = a.Stream("?since=" + tokens[2]);
  EXPECT_EQ(Node::nextTitle(*again), "after");
}

// A power loss can take a feed line that was written but not flushed while
// the record and its event are durable. The record's stored mark passes it
// only with the feed flushed, so such a record is still behind the mark at
// the next start, which hands its change to the feed again; a change whose
// line did survive is not sent twice.
TEST(ChangeFeedProcessTest, AChangeWhoseLineAPowerLossTookIsSentAtStart) {
  Node a("power");
  ASSERT_NO_FATAL_FAILURE(setUp(a));
  auto live = a.Stream();
  std::vector<std::string> tokens(3);
  for (int i = 0; i < 3; ++i) a.create("n" + std::to_string(i));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Node::nextTitle(*live, &tokens[i]), "n" + std::to_string(i));
  live.reset();
  const std::string feedLog = fs::Join(a.home, "feed/notes.log");
  const std::string storedMarks = fs::Join(a.home, "data/sync/stored.json");
  // The lamport of the last change's event.
  std::uint64_t lastLamport = 0;
  {
    auto events = fs::ReadFile(fs::Join(a.home, "data/sync/events/app_notes.jsonl"));
    ASSERT_TRUE(events);
    for (std::string_view rest = *events; !rest.empty();) {
      std::string_view line = rest.substr(0, rest.find('\n'));
      rest.remove_prefix(std::min(rest.size(), line.size() + 1));
      if (line.find(R"("title":"n2")") == std::string_view::npos) continue;
      auto e = json::Parse(line);
      ASSERT_TRUE(e);
      lastLamport = e->at("lamport").to_number<std::uint64_t>();
    }
  }
  ASSERT_GT(lastLamport, 0u);
  struct Case {
    std::string name;
    bool lineLost;
    std::string since;                // the token the client resumes from
    std::vector<std::string> titles;  // what it gets
  };
  const Case cases[] = {
      {"line kept, mark behind", false, tokens[2], {}},
      {"line lost, mark behind", true, tokens[1], {"n2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(a.proc->Stop(), 0);
    if (c.lineLost) {
      auto text = fs::ReadFile(feedLog);
      ASSERT_TRUE(text);
      std::string cut = text->substr(0, text->size() - 1);
      cut.resize(cut.rfind('\n') + 1);
      ASSERT_TRUE(fs::WriteFile(feedLog, cut, 0644));
    }
    ASSERT_TRUE(fs::WriteFile(storedMarks, R"({"app:notes":)" + std::to_string(lastLamport - 1) + "}", 0600));
    ASSERT_TRUE(a.Start());
    auto resumed = a.Stream("?since=" + c.since);
    for (const auto& t : c.titles) EXPECT_EQ(Node::nextTitle(*resumed), t);
    EXPECT_FALSE(resumed->Next(500ms)) << "sent twice";
  }
}

TEST(ChangeFeedProcessTest, ReplicatedChangesReachTheOtherNodesFeed) {
  Node a("a"), b("b");
  ASSERT_NO_FATAL_FAILURE(setUp(a));
  HttpReply gen = a.Call("POST", "/api/admin/sync/secret/generate");
  ASSERT_EQ(gen.status, 200) << gen.body;
  const std::string secret = str(gen.JSON(), "secret");

  ASSERT_TRUE(b.Start());
  b.session = testutil::CreateFirstUserAndLogin(*b.req, "operator", kPassword);
  ASSERT_FALSE(b.session.empty());
  ASSERT_EQ(b.Call("POST", "/api/admin/sync/secret", R"({"secret":")" + secret + "\"}").status, 200);
  HttpReply joined = b.Call("POST", "/api/admin/sync/join",
                        R"({"peer":")" + a.proc->BaseURL() + R"(","address":")" + b.proc->BaseURL() + "\"}");
  ASSERT_EQ(joined.status, 200) << joined.body;
  b.session = a.session;  // the accounts came from A
  b.appToken = a.appToken;
  ASSERT_TRUE(eventually([&] { return b.Call("GET", "/api/db/notes/items").status == 200; })) << b.proc->Log();

  auto onB = b.Stream();
  auto onA = a.Stream();
  const std::string id = a.create("written on a");
  EXPECT_EQ(Node::nextTitle(*onA), "written on a");
  // Replication on a loaded machine can take a while.
  ASSERT_EQ(Node::nextTitle(*onB, nullptr, 60s), "written on a") << b.proc->Log();

  HttpReply upd = b.Call("PUT", "/api/db/notes/items/" + id, R"({"data":{"title":"edited on b"}})");
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(Node::nextTitle(*onB), "edited on b");
  EXPECT_EQ(Node::nextTitle(*onA, nullptr, 60s), "edited on b") << a.proc->Log();
}

}  // namespace
}  // namespace palimor
