/*
 * Builds the server's whole route tree and its two fallback replies. A routeTable pairs a router
 * with the full prefix that leads to it, so each handler method it registers also gets a metrics
 * slot under its complete pattern. Checks are attached in two ways: as a list on a single route,
 * or with Use on a mounted group, where they also run for paths and methods the group does not
 * have. At request time the checks run first, then the wrapper marks the slot and calls the
 * handler method on the Server.
 */
#include "api/server.h"
#include "api/request_metrics.h"
#include "platform/http/cors.h"

namespace palimor::api {

namespace {

using HandlerMethod = void (Server::*)(http::ResponseWriter&, http::Request&);
using MiddlewareMethod = void (Server::*)(http::Request&, http::ResponseWriter&,
                                          const http::Handler&);

// Unlabelled routes (counted as unmatched by the request metrics).
[[maybe_unused]] http::Handler bind(Server* s, HandlerMethod m) {
  // Handler methods take the writer first, while http::Handler takes the request first, so the
  // arguments swap here.
  return [s, m](http::Request& r, http::ResponseWriter& w) { (s->*m)(w, r); };
}

http::Middleware bindMW(Server* s, MiddlewareMethod m) {
  return [s, m](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    (s->*m)(r, w, next);
  };
}

// Registers routes on a router under its full prefix, each labelled with
// its pattern for the request metrics.
class routeTable {
 public:
  routeTable(Server* s, http::Router& r, std::string prefix, requestMetrics& m)
      : s_(s), r_(r), prefix_(std::move(prefix)), m_(m) {}
  // The prefix grows with each mount: "/api/db" and then "/{group}/{collection}" give
  // "/api/db/{group}/{collection}", although the inner router is only told its own part.
  routeTable Mount(std::string_view p) { return {s_, r_.Mount(p), prefix_ + std::string(p), m_}; }
  void Use(http::Middleware mw) { r_.Use(std::move(mw)); }
  void Get(std::string_view p, HandlerMethod h, std::vector<http::Middleware> mw = {}) { add("GET", p, h, std::move(mw)); }
  void Post(std::string_view p, HandlerMethod h, std::vector<http::Middleware> mw = {}) { add("POST", p, h, std::move(mw)); }
  void Put(std::string_view p, HandlerMethod h, std::vector<http::Middleware> mw = {}) { add("PUT", p, h, std::move(mw)); }
  void Delete(std::string_view p, HandlerMethod h, std::vector<http::Middleware> mw = {}) { add("DELETE", p, h, std::move(mw)); }
  // Ready-made handlers go straight to the router and get no slot, so their requests are counted
  // under slot 0.
  void Get(std::string_view p, http::Handler h, std::vector<http::Middleware> mw = {}) { r_.Get(p, std::move(h), std::move(mw)); }
  void Post(std::string_view p, http::Handler h, std::vector<http::Middleware> mw = {}) { r_.Post(p, std::move(h), std::move(mw)); }

 private:
  void add(std::string_view method, std::string_view p, HandlerMethod h, std::vector<http::Middleware> mw) {
    // A group's "/" is labelled without the trailing slash: under "/api/users" it becomes
    // "/api/users". With an empty prefix "/" stays as it is, so the label is never empty.
    std::string pattern = p == "/" && !prefix_.empty() ? prefix_ : prefix_ + std::string(p);
    const int slot = m_.Slot(method, std::move(pattern));
    // The lambda must hold the Server pointer itself. Capturing this would leave it pointing at a
    // routeTable that is a local of buildRouter, gone before the first request.
    Server* s = s_;
    r_.Handle(method, p,
              [s, h, slot](http::Request& r, http::ResponseWriter& w) {
                // Runs inside the route's checks. A request that a check answers without calling
                // next never gets here and is counted as unmatched.
                requestMetrics::Enter(slot);
                (s->*h)(w, r);
              },
              std::move(mw));
  }
  Server* s_;
  http::Router& r_;
  std::string prefix_;
  requestMetrics& m_;
};

}  // namespace

// Reads devMode_ and dereferences requestMetrics_, so NewServer sets both before it calls this.
// The handlers keep this, so the router must not be used after the Server is gone.
std::unique_ptr<http::Router> Server::buildRouter() {
  auto root = std::make_unique<http::Router>();
  // Sits on the root so that a preflight OPTIONS is answered before any session check or method
  // lookup. devMode_ is read once, here: changing it later has no effect on the built router.
  if (devMode_) root->Use(http::NewCors(http::DevCorsOptions()));

  const http::Middleware session = bindMW(this, &Server::requireUserSessionMiddleware);
  const http::Middleware admin = bindMW(this, &Server::requireAdminSessionMiddleware);
  const http::Middleware sessionIfUsers = bindMW(this, &Server::requireUserSessionIfUsersExist);
  const http::Middleware appToken = bindMW(this, &Server::requireAppTokenMiddleware);
  const http::Middleware syncAuth = bindMW(this, &Server::requireSyncAuthMiddleware);

  routeTable top(this, *root, "", *requestMetrics_);
  root->NotFound([this](http::Request& r, http::ResponseWriter& w) { notFound(r, w); });
  root->MethodNotAllowed(
      [this](http::Request& r, http::ResponseWriter& w) { methodNotAllowed(r, w); });

  top.Get("/", &Server::handleDefaultAppRedirect);
  top.Get("/api/health", &Server::handleHealth);

  // Checks sit on single routes here: other paths get their 404 or 405 unchecked.
  routeTable authR = top.Mount("/api/auth");
  authR.Post("/login", &Server::handleLogin);
  authR.Get("/me", &Server::handleCurrentUser, {session});
  authR.Post("/logout", &Server::handleLogout, {session});

  routeTable usersR = top.Mount("/api/users");
  usersR.Get("/", &Server::handleListUsers, {admin});
  usersR.Post("/", &Server::handleCreateUser, {sessionIfUsers});
  // A member may change its own password: the handler decides.
  usersR.Put("/{username}", &Server::handleUpdateUser, {session});
  usersR.Delete("/{username}", &Server::handleDeleteUser, {admin});

  routeTable appListR = top.Mount("/api/apps");
  appListR.Get("/", &Server::handleListOpenableApps, {session});

  // From here on the checks guard whole groups, unknown paths included.
  routeTable dbR = top.Mount("/api/db");
  routeTable collR = dbR.Mount("/{group}/{collection}");
  collR.Use(session);
  // Must come after the session check: a request with a valid app token but no session has to get
  // 401 "authentication required", not an answer about the token.
  collR.Use(appToken);
  collR.Get("/", &Server::handleListRecords);
  collR.Post("/", &Server::handleCreateRecord);
  collR.Get("/{id}", &Server::handleGetRecord);
  collR.Put("/{id}", &Server::handleUpdateRecord);
  collR.Delete("/{id}", &Server::handleDeleteRecord);

  // The same checks as the records of the app whose changes are followed.
  routeTable changesR = top.Mount("/api/changes");
  // Given on the route and not through Use, so another path under this prefix gets its 404 without
  // a check.
  changesR.Get("/{group}", &Server::handleChanges, {session, appToken});

  routeTable syncR = top.Mount("/api/sync");
  // Accepts either the configured sync secret or a user session, so both another node and a
  // logged-in user can get through.
  syncR.Use(syncAuth);
  syncR.Get("/clocks", &Server::handleSyncClocks);
  syncR.Get("/events", &Server::handleSyncEvents);
  syncR.Post("/events", &Server::handleApplySyncEvents);
  syncR.Get("/snapshot/system", &Server::handleSystemSnapshot);
  syncR.Get("/snapshot/app/{namespace}", &Server::handleAppSnapshot);

  routeTable adminSyncR = top.Mount("/api/admin/sync");
  adminSyncR.Use(admin);
  adminSyncR.Post("/secret", &Server::handleSetSyncSecret);
  adminSyncR.Post("/secret/generate", &Server::handleGenerateSyncSecret);
  adminSyncR.Post("/secret/reveal", &Server::handleRevealSyncSecret);
  adminSyncR.Get("/peers", &Server::handleListPeers);
  adminSyncR.Delete("/peers/{nodeId}", &Server::handleRemovePeer);
  adminSyncR.Post("/join", &Server::handleJoinCluster);
  adminSyncR.Get("/status", &Server::handleSyncStatus);

  routeTable adminAppsR = top.Mount("/api/admin/apps");
  adminAppsR.Use(admin);
  adminAppsR.Get("/", &Server::handleListApps);
  adminAppsR.Get("/{name}", &Server::handleGetApp);
  adminAppsR.Get("/{name}/token", &Server::handleGetAppToken);
  adminAppsR.Get("/{name}/update/status", &Server::handleUpdateStatusApp);
  // "install" is fixed for POST only. GET /api/admin/apps/install falls through to "/{name}" and
  // looks for an app called "install".
  adminAppsR.Post("/install", &Server::handleInstallApp);
  adminAppsR.Post("/{name}/update/apply", &Server::handleApplyUpdateApp);
  adminAppsR.Delete("/{name}", &Server::handleUninstallApp);

  routeTable adminSystemR = top.Mount("/api/admin/system");
  adminSystemR.Use(admin);
  adminSystemR.Get("/info", &Server::handleSystemInfo);
  adminSystemR.Get("/update/status", &Server::handleSystemUpdateStatus);
  adminSystemR.Post("/update/apply", &Server::handleSystemUpdateApply);

  routeTable adminBackupR = top.Mount("/api/admin/backup");
  adminBackupR.Use(admin);
  adminBackupR.Post("/", &Server::handleBackup);

  routeTable appsR = top.Mount("/apps");
  appsR.Get("/", &Server::handleDefaultAppRedirect);
  routeTable appR = appsR.Mount("/{name}");
  appR.Get("/", &Server::handleServeAppAsset);
  appR.Get("/*", &Server::handleServeAppAsset);

  return root;
}

// An app page may ask for a file by a path outside its own /apps/ prefix, so the Referer is tried
// before giving up. A true result means the reply is already written and nothing may be added.
// Either way the request counts as unmatched, since no slot was entered.
void Server::notFound(http::Request& r, http::ResponseWriter& w) {
  if (tryServeAppAssetFromReferer(w, r)) return;
  writeError(w, 404, kErrNotFound);
}

// Sends no Allow header; the tests expect it to be absent.
void Server::methodNotAllowed(http::Request&, http::ResponseWriter& w) {
  writeError(w, 405, kErrMethodNotAllowed);
}

}  // namespace palimor::api
