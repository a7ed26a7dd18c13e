/*
 * Checks who gets through to which route, and with what status, error text and headers. AccessTest
 * starts each test with one app, its token and one logged-in user; DevModeTest starts a server
 * with devMode on to see the cross-origin headers. Most tests are tables of requests sent through
 * the fixture's client, where the expected error tells which check answered first. Two tests call
 * the Server's middleware and cookie methods directly, to see what a client could not: the session
 * stored in the request and the exact cookie text.
 */
#include <gtest/gtest.h>

#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

using testutil::HeaderList;
using testutil::HttpReply;
using testutil::TestServer;

constexpr const char* kObjectSchema = R"({"type":"object","version":"1"})";

class AccessTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    // Goes first because the lines below already use the fixture's server.
    ServerFixture::SetUp();
    appToken_ = Srv().AddApp("notes", {{"items", kObjectSchema}});
    session_ = Srv().CreateUserAndLogin("alice", "secret-pw");
  }
  std::string appToken_;
  std::string session_;
};

TEST_F(AccessTest, SessionTokenSources) {
  struct Case {
    const char* name;
    std::string authorization;  // "" = no header
    std::string cookie;         // "" = no header
    int want;
  };
  const std::string t = session_;
  // A Bearer header decides alone: with an unknown token the reply is 401 even beside a good
  // cookie. Any other scheme, such as Basic, counts as no token and the cookie is tried. The
  // scheme is matched without regard to case, and blanks around the token are dropped, the
  // no-break space included.
  const Case cases[] = {
      {"bearer", "Bearer " + t, "", 200},
      {"lower-case scheme", "bearer " + t, "", 200},
      {"upper-case scheme, extra blanks", "BEARER   " + t + " ", "", 200},
      {"no-break space after the token", "Bearer " + t + "\u00a0", "", 200},
      {"basic scheme falls back to the cookie", "Basic abc", "palimor_session=" + t, 200},
      {"cookie only, value trimmed", "", "a=1; palimor_session=" + t, 200},
      {"first session cookie wins", "", "palimor_session=" + t + "; palimor_session=nope", 200},
      {"header wins even when unknown", "Bearer unknown", "palimor_session=" + t, 401},
      {"scheme without token", "Bearer", "", 401},
      {"nothing", "", "", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HeaderList h;
    // An empty string leaves the header out altogether; it does not send a blank one.
    if (!c.authorization.empty()) h.emplace_back("Authorization", c.authorization);
    if (!c.cookie.empty()) h.emplace_back("Cookie", c.cookie);
    HttpReply r = Client().Get("/api/auth/me", h);
    EXPECT_EQ(r.status, c.want) << r.body;
    if (c.want == 401) {
      EXPECT_EQ(r.Error(), "authentication required");
    }
  }
}

TEST_F(AccessTest, RecordRouteChecksInOrder) {
  // Must exist so that its case gets as far as comparing tokens and ends in 403. "ghost" is never
  // added and stops earlier, with 404.
  Srv().AddApp("other", {});

  struct Case {
    const char* name;
    std::string method;
    std::string path;
    HeaderList headers;
    int status;
    const char* error;
  };
  // The order shown is session (401), token present (401), app known (404), token belongs to that
  // app (403), and only then path and method (404 or 405). "/api/db/notes" has one segment where
  // the group needs two, so no check runs and it is a plain 404.
  const Case cases[] = {
      {"token without session", "GET", "/api/db/notes/items", TestServer::Auth("", appToken_), 401,
       "authentication required"},
      {"session without token", "GET", "/api/db/notes/items", TestServer::Auth(session_), 401,
       "missing app token"},
      {"blank token", "GET", "/api/db/notes/items",
       {{"Authorization", "Bearer " + session_}, {"X-App-Token", "   "}}, 401, "missing app token"},
      {"wrong token", "GET", "/api/db/notes/items", TestServer::Auth(session_, "nope"), 403,
       "invalid app token"},
      {"token of another app", "GET", "/api/db/other/items", TestServer::Auth(session_, appToken_),
       403, "invalid app token"},
      {"unknown app", "GET", "/api/db/ghost/items", TestServer::Auth(session_, appToken_), 404,
       "app namespace not found"},
      {"unknown path under the group, no session", "GET", "/api/db/notes/items/a/b", {}, 401,
       "authentication required"},
      {"wrong method under the group, no session", "PATCH", "/api/db/notes/items", {}, 401,
       "authentication required"},
      {"wrong method with credentials", "PATCH", "/api/db/notes/items",
       TestServer::Auth(session_, appToken_), 405, "method not allowed"},
      {"group without collection", "GET", "/api/db/notes", {}, 404, "not found"},
      {"all credentials, token trimmed", "GET", "/api/db/notes/items",
       {{"Authorization", "Bearer " + session_}, {"X-App-Token", " " + appToken_ + " "}}, 200,
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Client().Do(c.method, c.path, "", c.headers);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error != nullptr) {
      EXPECT_EQ(r.Error(), c.error);
    }
    // Holds for errors as well as for the 200: replies are JSON closed by a newline, including the
    // router's own 404 and 405.
    EXPECT_EQ(r.Header("Content-Type"), "application/json");
    EXPECT_TRUE(r.body.ends_with("\n"));
  }
}

TEST_F(AccessTest, GroupChecksBeforeLookup) {
  struct Case {
    const char* name;
    std::string method;
    std::string path;
    bool withSession;
    int status;
    const char* error;
  };
  // Group checks hide whether a path exists: without a session the same unknown admin path gives
  // 401, with one 404. A method the router does not know at all, like FOO, is refused with 405
  // before any group check, whereas PATCH in the test above is known and meets the session check
  // first. HEAD has no error to compare because its reply carries no body.
  const Case cases[] = {
      {"admin unknown path, no session", "GET", "/api/admin/apps/unknown/extra", false, 401,
       "authentication required"},
      {"admin unknown path, session", "GET", "/api/admin/apps/unknown/extra", true, 404, "not found"},
      {"admin wrong method, no session", "PUT", "/api/admin/apps", false, 401,
       "authentication required"},
      {"admin wrong method, session", "PUT", "/api/admin/apps", true, 405, "method not allowed"},
      {"static segment lacks method: parameter route", "GET", "/api/admin/apps/install", true, 404,
       "app not found"},
      {"admin sync guarded", "GET", "/api/admin/sync/nothing", false, 401,
       "authentication required"},
      {"admin system guarded", "GET", "/api/admin/system/nothing", false, 401,
       "authentication required"},
      {"sync guarded", "GET", "/api/sync/nothing", false, 401, "authentication required"},
      {"auth unknown path unchecked", "GET", "/api/auth/unknown", false, 404, "not found"},
      {"auth wrong method unchecked", "GET", "/api/auth/login", false, 405, "method not allowed"},
      {"HEAD is not GET", "HEAD", "/api/auth/me", true, 405, nullptr},
      {"users wrong method unchecked", "DELETE", "/api/users", false, 405, "method not allowed"},
      {"users list needs a session", "GET", "/api/users", false, 401, "authentication required"},
      {"users trailing slash", "GET", "/api/users/", true, 200, nullptr},
      {"users other trailing form", "GET", "/api/users//", true, 404, "not found"},
      {"nowhere", "GET", "/nowhere", false, 404, "not found"},
      {"unknown method before the group check", "FOO", "/api/sync/clocks", false, 405,
       "method not allowed"},
      {"unknown method before not-found", "FOO", "/nowhere", false, 405, "method not allowed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The 404 and 405 cases under /api/admin rely on alice's session passing the admin check too.
    HttpReply r = Client().Do(c.method, c.path, "", c.withSession ? TestServer::Auth(session_) : HeaderList{});
    EXPECT_EQ(r.status, c.status) << r.body;
    if (c.error != nullptr) {
      EXPECT_EQ(r.Error(), c.error);
    }
    EXPECT_TRUE(r.Header("Allow").empty());
  }
}

TEST_F(AccessTest, SyncSecretOrSession) {
  // Only 401 means the check refused. Any other status shows the request got past it, whatever the
  // handler then answered.
  const auto passed = [](const HttpReply& r) { return r.status != 401; };
  // No secret configured: the header alone is not enough.
  EXPECT_FALSE(passed(Client().Get("/api/sync/clocks", {{"X-Sync-Secret", ""}})));
  EXPECT_TRUE(passed(Client().Get("/api/sync/clocks", TestServer::Auth(session_))));

  // Changes the server for the rest of the test, so the cases without a secret have to come before
  // it.
  ASSERT_TRUE(Srv().Cluster().SetSyncSecret("s3cret"));
  // Blanks around the secret are dropped, but its case counts: "S3CRET" is refused below.
  EXPECT_TRUE(passed(Client().Get("/api/sync/clocks", {{"X-Sync-Secret", " s3cret "}})));
  HttpReply wrong = Client().Get("/api/sync/clocks", {{"X-Sync-Secret", "S3CRET"}});
  EXPECT_EQ(wrong.status, 401);
  EXPECT_EQ(wrong.Error(), "authentication required");
  // A wrong secret still lets a session through.
  HeaderList both = TestServer::Auth(session_);
  both.emplace_back("X-Sync-Secret", "wrong");
  EXPECT_TRUE(passed(Client().Get("/api/sync/clocks", both)));
}

// Calls the middleware with a next handler of its own. If next is not run, or finds no session in
// the request, seen stays null and the ASSERT stops the test before it is dereferenced.
TEST_F(AccessTest, SessionStoredInContext) {
  http::Request r;
  r.MutableHeader().Set("Authorization", "Bearer " + session_);
  http::ResponseWriter w;
  const auth::Session* seen = nullptr;
  Srv().Server().requireUserSessionMiddleware(r, w, [&](http::Request& req, http::ResponseWriter&) {
    seen = req.Value<auth::Session>(kSessionContextKey);
  });
  ASSERT_NE(seen, nullptr);
  EXPECT_EQ(seen->Token, session_);
  EXPECT_EQ(seen->Username, "alice");
}

TEST_F(AccessTest, AppCookies) {
  http::ResponseWriter w;
  Srv().Server().setAppTokenCookie(w, "notes", "q9X-_a");
  Srv().Server().setAppNamespaceCookie(w, "notes");
  // Compared in the order written: one cookie from the token call, two from the namespace call.
  // The first two are limited to the app's path and readable by its scripts. The active-app cookie
  // has Path=/, so the browser also sends it with requests outside /apps/notes, and is HttpOnly.
  const std::vector<std::string_view> want = {
      "palimor_app_token=q9X-_a; Path=/apps/notes; SameSite=Lax",
      "palimor_app_namespace=notes; Path=/apps/notes; SameSite=Lax",
      "palimor_active_app_namespace=notes; Path=/; HttpOnly; SameSite=Lax",
  };
  EXPECT_EQ(w.Header().Values("Set-Cookie"), want);

  http::ResponseWriter none;
  // An empty token or an empty app name writes no cookie at all, not one with a blank value or a
  // broken path.
  Srv().Server().setAppTokenCookie(none, "notes", "");
  Srv().Server().setAppTokenCookie(none, "", "tok");
  Srv().Server().setAppNamespaceCookie(none, "");
  EXPECT_TRUE(none.Header().Values("Set-Cookie").empty());

  http::Request r;
  // The value is trimmed, and cookies before it are skipped.
  r.MutableHeader().Add("Cookie", "x=1; palimor_active_app_namespace= notes ");
  EXPECT_EQ(Server::resolveAppNameFromCookies(r), "notes");
  EXPECT_EQ(Server::resolveAppNameFromCookies(http::Request()), "");
}

class DevModeTest : public testutil::ServerFixture {
 protected:
  // The option has to be set before the server is built, because buildRouter decides then whether
  // to add the cross-origin layer.
  testutil::TestServerOptions Options() const override {
    testutil::TestServerOptions o;
    o.devMode = true;
    return o;
  }
};

const HeaderList kPreflight = {{"Origin", "http://localhost:5173"},
                               {"Access-Control-Request-Method", "POST"},
                               {"Access-Control-Request-Headers", "X-App-Token"}};

TEST_F(DevModeTest, PreflightFromLoopbackAnswered) {
  // The path needs a session and an app token and neither is sent, so the 200 shows that the
  // preflight is answered ahead of both checks.
  HttpReply r = Client().Do("OPTIONS", "/api/db/notes/items", "", kPreflight);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Access-Control-Allow-Origin"), "http://localhost:5173");
  EXPECT_EQ(r.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(r.Header("Access-Control-Max-Age"), "300");

  // An ordinary request gets the headers and is routed on.
  HttpReply g = Client().Get("/api/auth/me", {{"Origin", "http://localhost:8080"}});
  // The 401 comes from the session check and still carries the header, so a page in development
  // can read the error. The origin is echoed back with its own port, 8080 here and 5173 above.
  EXPECT_EQ(g.status, 401);
  EXPECT_EQ(g.Header("Access-Control-Allow-Origin"), "http://localhost:8080");

  HttpReply foreign = Client().Get("/api/auth/me", {{"Origin", "http://example.com"}});
  EXPECT_TRUE(foreign.Header("Access-Control-Allow-Origin").empty());
}

// The same preflight without devMode is an ordinary OPTIONS request. The login path has only POST,
// so it ends in 405 without cross-origin headers.
TEST_F(AccessTest, NoCrossOriginLayerOutsideDevMode) {
  HttpReply r = Client().Do("OPTIONS", "/api/auth/login", "", kPreflight);
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.Error(), "method not allowed");
  EXPECT_TRUE(r.Header("Access-Control-Allow-Origin").empty());
}

}  // namespace
}  // namespace palimor::api
