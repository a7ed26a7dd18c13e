/*
 * Drives the admin app routes over HTTP with a logged-in session and checks the reply, the
 * registry behind it and the logged events together. SetUp writes a small app folder, which
 * installBody names as a local source. The event helpers narrow the system entity domain to the
 * apps collection, so tests can compare counts around a call and see whether it logged anything.
 */
#include <gtest/gtest.h>

#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

using testutil::HttpReply;
using testutil::TestServer;

class AppsAdminTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    session_ = Srv().CreateUserAndLogin("alice", "pw-1");
    // A local app folder to install from.
    Srv().Home().WriteFile("src/todo/app.json",
                           R"({"name":"todo","appVersion":"1.0.0","schemaVersion":"1.0.0",)"
                           R"("collections":{"items":"schemas/items.schema.json"}})");
    Srv().Home().WriteFile("src/todo/schemas/items.schema.json",
                           R"({"type":"object","version":"1.0.0"})");
  }
  HttpReply call(std::string_view method, std::string_view path, std::string_view body = {}) {
    return Client().Do(method, path, body, TestServer::Auth(session_));
  }
  // Joins the text without JSON escaping, so the namespace and the home path must hold no quotes
  // or backslashes.
  std::string installBody(std::string_view ns) {
    return "{\"namespace\":\"" + std::string(ns) + "\",\"source\":{\"type\":\"local\",\"path\":\"" +
           Srv().Home().Join("src/todo") + "\"}}";
  }
  // Reads the log from its start and keeps its order, so back() is the newest app event. Other
  // collections share the domain, hence the filter.
  std::vector<syncstate::Event> appEvents() {
    std::vector<syncstate::Event> out;
    for (auto& e : Srv().Sync().EventsSince(std::string(syncstate::kSystemEntityDomain), 0)) {
      if (e.Collection == "apps") out.push_back(std::move(e));
    }
    return out;
  }
  std::size_t systemEvents() { return appEvents().size(); }

  std::string session_;
};

TEST_F(AppsAdminTest, ListAndGetHideTheToken) {
  HttpReply empty = call("GET", "/api/admin/apps");
  EXPECT_EQ(empty.status, 200);
  // With no apps the reply is an empty array, not null.
  EXPECT_EQ(empty.body, "[]\n");

  const std::string token = Srv().AddApp("notes", {});
  ASSERT_FALSE(token.empty());
  // The list must answer the same way with a trailing slash, and the single app must hide its
  // token too.
  for (const char* path : {"/api/admin/apps", "/api/admin/apps/", "/api/admin/apps/notes"}) {
    SCOPED_TRACE(path);
    HttpReply r = call("GET", path);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body.find("appToken"), std::string::npos) << r.body;
    // Searching for the value as well catches a token that leaks under another key.
    EXPECT_EQ(r.body.find(token), std::string::npos);
  }
  EXPECT_EQ(call("GET", "/api/admin/apps/notes").JSON().at("namespace").as_string(), "notes");
  // The registry keeps its own copy of the token.
  EXPECT_EQ(Srv().Apps().Get("notes")->AppToken, token);

  HttpReply unknown = call("GET", "/api/admin/apps/ghost");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.Error(), "app not found");
}

TEST_F(AppsAdminTest, InstallUpdateUninstall) {
  // Counts are compared with this start value: install makes it +1, update +2, and uninstall +3.
  // The refused update in between must add nothing, or the last count would be +4.
  const std::size_t before = systemEvents();
  HttpReply inst = call("POST", "/api/admin/apps/install", installBody("todo"));
  ASSERT_EQ(inst.status, 200) << inst.body;
  EXPECT_EQ(inst.JSON().at("namespace").as_string(), "todo");
  EXPECT_EQ(inst.body.find("appToken"), std::string::npos);
  ASSERT_TRUE(Srv().Apps().Get("todo"));
  EXPECT_EQ(Srv().Apps().Get("todo")->AppToken.size(), 43u);
  EXPECT_EQ(systemEvents(), before + 1);

  // The app's own event carries it (with its token, for the peers).
  auto ev = appEvents().back();
  EXPECT_EQ(ev.RecordID, "todo");
  auto op = json::Parse(ev.Op);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->at("namespace").as_string(), "todo");
  // The event has to carry the very token the registry stores, although the HTTP reply leaves it
  // out.
  EXPECT_EQ(op->at("appToken").as_string(), Srv().Apps().Get("todo")->AppToken);

  // An empty body is accepted here, while a malformed one is refused below. The install route
  // differs: it answers 400 to an empty body.
  HttpReply upd = call("POST", "/api/admin/apps/todo/update/apply", "");
  EXPECT_EQ(upd.status, 200) << upd.body;
  EXPECT_EQ(upd.body.find("appToken"), std::string::npos);
  EXPECT_EQ(systemEvents(), before + 2);

  HttpReply badUpd = call("POST", "/api/admin/apps/todo/update/apply", "{nope");
  EXPECT_EQ(badUpd.status, 400);
  EXPECT_TRUE(badUpd.Error().starts_with("invalid JSON: ")) << badUpd.Error();

  HttpReply del = call("DELETE", "/api/admin/apps/todo");
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(del.body.empty());
  EXPECT_FALSE(Srv().Apps().Get("todo"));
  EXPECT_EQ(systemEvents(), before + 3);
  // Uninstalling appends an event marked deletedAt; the earlier events stay in the log, which is
  // why the count still grows.
  EXPECT_TRUE(json::Parse(appEvents().back().Op)->as_object().contains("deletedAt"));
}

TEST_F(AppsAdminTest, InstallerErrorsMapToStatus) {
  // One refused request and its expected answer. An error ending in a colon and a space is matched
  // as a prefix, because the text after it comes from a lower layer; any other must match in full.
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
    std::string error;  // prefix when ending in ": "
  };
  // Two rows show the order of the steps: "Bad_NS!" comes back as "bad_ns!", so the namespace is
  // lowercased before it is checked, and a body of null parses as JSON and fails later, on the
  // absent source.
  const Case cases[] = {
      {"validation message without context", "POST", "/api/admin/apps/install",
       installBody("Bad_NS!"), 400, "invalid namespace \"bad_ns!\""},
      {"other failures carry the full text", "POST", "/api/admin/apps/install",
       R"({"namespace":"x","source":{"type":"local","path":"/nonexistent/palimor-app"}})", 500,
       "fetch repo: "},
      {"install body not JSON", "POST", "/api/admin/apps/install", "", 400, "invalid JSON: "},
      {"install body null is an empty request", "POST", "/api/admin/apps/install", "null", 400,
       "source.url is required for remote source"},
      {"uninstall unknown", "DELETE", "/api/admin/apps/ghost", "", 400, "app ghost not found"},
  };
  const std::size_t before = systemEvents();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = call(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.Error().starts_with(c.error)) << r.Error();
    } else {
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  // Checked once after the loop: none of the refused requests may have logged an app event.
  EXPECT_EQ(systemEvents(), before);
}

}  // namespace
}  // namespace palimor::api
