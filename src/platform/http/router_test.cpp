/*
 * Checks routing by the visible reply: which handler answered, with which parameters, or which
 * guard or error handler stopped the request. The fixture builds one tree of nested routers on
 * root_, whose handlers write their own name and whose guards refuse with their tag, and serve
 * sends a single request through it. The table test compares status and body row by row; the other
 * two check the order in which middleware runs.
 */
#include "platform/http/router.h"

#include <gtest/gtest.h>

namespace palimor::platform::http {
namespace {

// Writes "name" plus the parameters it saw, so each case names its route.
Handler named(std::string name) {
  return [name](Request& r, ResponseWriter& w) {
    std::string out = name;
    // The fixed order makes the body predictable, as in "get group=notes collection=items id=abc".
    // An empty parameter is left out, so a missing one and an empty one look the same.
    for (const char* p : {"group", "collection", "id", "name", "*"}) {
      if (!r.Param(p).empty()) out += std::string(" ") + p + "=" + std::string(r.Param(p));
    }
    w.Write(out);
  };
}

// Lets a request pass if X-Pass contains the tag anywhere, so "session,app" satisfies two guards.
// A refusal names the tag, which shows the guard that stopped the request.
Middleware guard(std::string tag) {
  return [tag](Request& r, ResponseWriter& w, const Handler& next) {
    if (r.Header().Get("X-Pass").find(tag) == std::string_view::npos) {
      w.WriteHeader(401);
      w.Write("401 " + tag);
      return;
    }
    // Added before next, so the X-Trace values stand in the order the guards ran.
    w.Header().Add("X-Trace", tag);
    next(r, w);
  };
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set on the root alone, so the rows for nested paths also check that sub-routers inherit
    // these replies.
    root_.NotFound([](Request&, ResponseWriter& w) {
      w.WriteHeader(404);
      w.Write("not found");
    });
    root_.MethodNotAllowed([](Request&, ResponseWriter& w) {
      w.WriteHeader(405);
      w.Write("method not allowed");
    });
    root_.Get("/", named("root"));
    auto& auth = root_.Mount("/api/auth");
    auth.Post("/login", named("login"));
    // This guard belongs to the route, so it runs only on a match; "/api/auth/unknown" gets 404
    // without a pass.
    auth.Get("/me", named("me"), {guard("session")});
    auto& users = root_.Mount("/api/users");
    users.Get("/", named("listUsers"), {guard("session")});
    users.Post("/", named("createUser"));
    auto& db = root_.Mount("/api/db");
    // The parameters sit in the mount prefix, so they are set before this sub-router's guards and
    // handlers run.
    auto& coll = db.Mount("/{group}/{collection}");
    // Guards from Use run before the lookup, so even an unknown path below this prefix gets 401
    // first.
    coll.Use(guard("session"));
    coll.Use(guard("app"));
    coll.Get("/", named("list"));
    coll.Post("/", named("create"));
    coll.Get("/{id}", named("get"));
    coll.Delete("/{id}", named("delete"));
    auto& sync = root_.Mount("/api/sync");
    sync.Use(guard("sync"));
    sync.Get("/clocks", named("clocks"));
    auto& apps = root_.Mount("/api/admin/apps");
    apps.Use(guard("session"));
    apps.Get("/", named("listApps"));
    apps.Get("/{name}", named("getApp"));
    apps.Get("/{name}/update/status", named("status"));
    // Only POST exists here, so GET "/install" falls back to "/{name}" with name=install.
    apps.Post("/install", named("install"));
    apps.Delete("/{name}", named("uninstall"));
    auto& front = root_.Mount("/apps");
    front.Get("/", named("defaultApp"));
    auto& app = front.Mount("/{name}");
    app.Get("/", named("asset"));
    // Covers deeper paths: "/apps/x/a/b.js" gives name=x and *=a/b.js, while "/apps/x/" goes to
    // "/" above, as static segments are tried first.
    app.Get("/*", named("asset"));
  }

  ResponseWriter serve(const std::string& method, const std::string& target, const std::string& pass) {
    Request r;
    r.SetMethod(method);
    EXPECT_TRUE(r.SetTarget(target).has_value());
    // An empty pass sends no X-Pass header at all, which the guards refuse.
    if (!pass.empty()) r.MutableHeader().Set("X-Pass", pass);
    ResponseWriter w;
    root_.ServeHTTP(r, w);
    return w;
  }

  Router root_;
};

TEST_F(RouterTest, Table) {
  struct Case {
    const char* method;
    const char* target;
    const char* pass;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", "", 200, "root"},
      {"POST", "/api/auth/login", "", 200, "login"},
      {"GET", "/api/auth/login", "", 405, "method not allowed"},
      {"GET", "/api/auth/login/", "", 404, "not found"},  // no other trailing-slash variant
      {"GET", "/api/auth/unknown", "", 404, "not found"},  // route-only guards: no check
      {"GET", "/api/auth/me", "", 401, "401 session"},
      {"HEAD", "/api/auth/me", "session", 405, "method not allowed"},
      {"GET", "/api/users", "session", 200, "listUsers"},
      {"GET", "/api/users/", "session", 200, "listUsers"},
      {"POST", "/api/users", "", 200, "createUser"},
      {"GET", "/api/users//", "session", 404, "not found"},
      {"GET", "/api/db/notes/items", "session,app", 200, "list group=notes collection=items"},
      {"GET", "/api/db/notes/items/", "session,app", 200, "list group=notes collection=items"},
      {"GET", "/api/db/notes/items/abc", "session,app", 200, "get group=notes collection=items id=abc"},
      {"PUT", "/api/db/notes/items", "session,app", 405, "method not allowed"},
      {"GET", "/api/db/notes/items", "app", 401, "401 session"},
      {"GET", "/api/db/notes/items", "session", 401, "401 app"},
      {"GET", "/api/db/notes/items/a/b", "", 401, "401 session"},  // guard before 404
      {"GET", "/api/db/notes/items/a/b", "session,app", 404, "not found"},
      {"GET", "/api/db/notes", "", 404, "not found"},
      {"GET", "/api/db/notes/items/a%2Fb", "session,app", 200, "get group=notes collection=items id=a%2Fb"},
      {"GET", "/api/db/caf%C3%A9/items", "session,app", 200, "list group=caf\xC3\xA9 collection=items"},
      {"GET", "/api/db/caf%c3%a9/items", "session,app", 200, "list group=caf%c3%a9 collection=items"},
      {"GET", "/api/sync/clocks", "sync", 200, "clocks"},
      {"FOO", "/api/sync/clocks", "", 405, "method not allowed"},  // unknown method before guards
      {"get", "/nowhere", "", 405, "method not allowed"},
      {"POST", "/api/sync/clocks", "", 401, "401 sync"},
      {"GET", "/api/admin/apps/install", "session", 200, "getApp name=install"},  // param fallback
      {"POST", "/api/admin/apps/install", "session", 200, "install"},
      {"GET", "/api/admin/apps/x/update/status", "session", 200, "status name=x"},
      {"GET", "/api/admin/apps/unknown/extra", "", 401, "401 session"},
      {"GET", "/api/admin/apps/unknown/extra", "session", 404, "not found"},
      {"PUT", "/api/admin/apps/x", "session", 405, "method not allowed"},
      {"GET", "/apps", "", 200, "defaultApp"},
      {"GET", "/apps/", "", 200, "defaultApp"},
      {"GET", "/apps/x", "", 200, "asset name=x"},
      {"GET", "/apps/x/", "", 200, "asset name=x"},
      {"GET", "/apps/x/a/b.js", "", 200, "asset name=x *=a/b.js"},
      {"HEAD", "/apps/x/", "", 405, "method not allowed"},
      {"GET", "/nowhere", "", 404, "not found"},
  };
  for (const auto& c : cases) {
    // Names the failing row; EXPECT checks let the rows after it still run.
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto w = serve(c.method, c.target, c.pass);
    EXPECT_EQ(w.Status(), c.status);
    EXPECT_EQ(w.Body(), c.body);
  }
}

TEST_F(RouterTest, MiddlewareRunsInOrder) {
  auto w = serve("GET", "/api/db/notes/items/1", "session,app");
  // Both guards passed, in the order of their Use calls.
  EXPECT_EQ(w.Header().Values("X-Trace"), (std::vector<std::string_view>{"session", "app"}));
}

// FOO isn't a known method and "/a" exists, so the 405 comes from the method check in route, and
// X-Root shows that the middleware ran before it. No MethodNotAllowed handler is set, so the
// default answers.
TEST(RouterRootTest, RootMiddlewareRunsBeforeUnknownMethodCheck) {
  Router r;
  r.Use([](Request& req, ResponseWriter& w, const Handler& next) {
    w.Header().Set("X-Root", "1");
    if (req.Method() == "OPTIONS") {
      w.WriteHeader(200);
      return;
    }
    next(req, w);
  });
  r.Get("/a", [](Request&, ResponseWriter& w) { w.Write("a"); });
  Request req;
  req.SetMethod("FOO");
  ASSERT_TRUE(req.SetTarget("/a").has_value());
  ResponseWriter w;
  r.ServeHTTP(req, w);
  EXPECT_EQ(w.Status(), 405);
  EXPECT_EQ(w.Header().Get("X-Root"), "1");
}

}  // namespace
}  // namespace palimor::platform::http
