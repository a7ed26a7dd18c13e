#include "api/server.h"
#include "platform/http/cors.h"

namespace palimor::api {

namespace {

using HandlerMethod = void (Server::*)(http::ResponseWriter&, http::Request&);
using MiddlewareMethod = void (Server::*)(http::Request&, http::ResponseWriter&,
                                          const http::Handler&);

http::Handler bind(Server* s, HandlerMethod m) {
  return [s, m](http::Request& r, http::ResponseWriter& w) { (s->*m)(w, r); };
}

http::Middleware bindMW(Server* s, MiddlewareMethod m) {
  return [s, m](http::Request& r, http::ResponseWriter& w, const http::Handler& next) {
    (s->*m)(r, w, next);
  };
}

}  // namespace

std::unique_ptr<http::Router> Server::buildRouter() {
  auto root = std::make_unique<http::Router>();
  if (devMode_) root->Use(http::NewCors(http::DevCorsOptions()));

  const http::Middleware session = bindMW(this, &Server::requireUserSessionMiddleware);
  const http::Middleware admin = bindMW(this, &Server::requireAdminSessionMiddleware);
  const http::Middleware sessionIfUsers = bindMW(this, &Server::requireUserSessionIfUsersExist);
  const http::Middleware appToken = bindMW(this, &Server::requireAppTokenMiddleware);
  const http::Middleware syncAuth = bindMW(this, &Server::requireSyncAuthMiddleware);

  root->NotFound([this](http::Request& r, http::ResponseWriter& w) { notFound(r, w); });
  root->MethodNotAllowed(
      [this](http::Request& r, http::ResponseWriter& w) { methodNotAllowed(r, w); });

  root->Get("/", bind(this, &Server::handleDefaultAppRedirect));
  root->Get("/api/health", bind(this, &Server::handleHealth));

  // Checks sit on single routes here: other paths get their 404 or 405 unchecked.
  http::Router& authR = root->Mount("/api/auth");
  authR.Post("/login", bind(this, &Server::handleLogin));
  authR.Get("/me", bind(this, &Server::handleCurrentUser), {session});
  authR.Post("/logout", bind(this, &Server::handleLogout), {session});

  http::Router& usersR = root->Mount("/api/users");
  usersR.Get("/", bind(this, &Server::handleListUsers), {admin});
  usersR.Post("/", bind(this, &Server::handleCreateUser), {sessionIfUsers});
  // A member may change its own password: the handler decides.
  usersR.Put("/{username}", bind(this, &Server::handleUpdateUser), {session});
  usersR.Delete("/{username}", bind(this, &Server::handleDeleteUser), {admin});

  http::Router& appListR = root->Mount("/api/apps");
  appListR.Get("/", bind(this, &Server::handleListOpenableApps), {session});

  // From here on the checks guard whole groups, unknown paths included.
  http::Router& dbR = root->Mount("/api/db");
  http::Router& collR = dbR.Mount("/{group}/{collection}");
  collR.Use(session);
  collR.Use(appToken);
  collR.Get("/", bind(this, &Server::handleListRecords));
  collR.Post("/", bind(this, &Server::handleCreateRecord));
  collR.Get("/{id}", bind(this, &Server::handleGetRecord));
  collR.Put("/{id}", bind(this, &Server::handleUpdateRecord));
  collR.Delete("/{id}", bind(this, &Server::handleDeleteRecord));

  // The same checks as the records of the app whose changes are followed.
  http::Router& changesR = root->Mount("/api/changes");
  changesR.Get("/{group}", bind(this, &Server::handleChanges), {session, appToken});

  http::Router& syncR = root->Mount("/api/sync");
  syncR.Use(syncAuth);
  syncR.Get("/clocks", bind(this, &Server::handleSyncClocks));
  syncR.Get("/events", bind(this, &Server::handleSyncEvents));
  syncR.Post("/events", bind(this, &Server::handleApplySyncEvents));
  syncR.Get("/snapshot/system", bind(this, &Server::handleSystemSnapshot));
  syncR.Get("/snapshot/app/{namespace}", bind(this, &Server::handleAppSnapshot));

  http::Router& adminSyncR = root->Mount("/api/admin/sync");
  adminSyncR.Use(admin);
  adminSyncR.Post("/secret", bind(this, &Server::handleSetSyncSecret));
  adminSyncR.Post("/secret/generate", bind(this, &Server::handleGenerateSyncSecret));
  adminSyncR.Post("/secret/reveal", bind(this, &Server::handleRevealSyncSecret));
  adminSyncR.Get("/peers", bind(this, &Server::handleListPeers));
  adminSyncR.Delete("/peers/{nodeId}", bind(this, &Server::handleRemovePeer));
  adminSyncR.Post("/join", bind(this, &Server::handleJoinCluster));
  adminSyncR.Get("/status", bind(this, &Server::handleSyncStatus));

  http::Router& adminAppsR = root->Mount("/api/admin/apps");
  adminAppsR.Use(admin);
  adminAppsR.Get("/", bind(this, &Server::handleListApps));
  adminAppsR.Get("/{name}", bind(this, &Server::handleGetApp));
  adminAppsR.Get("/{name}/update/status", bind(this, &Server::handleUpdateStatusApp));
  adminAppsR.Post("/install", bind(this, &Server::handleInstallApp));
  adminAppsR.Post("/{name}/update/apply", bind(this, &Server::handleApplyUpdateApp));
  adminAppsR.Delete("/{name}", bind(this, &Server::handleUninstallApp));

  http::Router& adminSystemR = root->Mount("/api/admin/system");
  adminSystemR.Use(admin);
  adminSystemR.Get("/info", bind(this, &Server::handleSystemInfo));
  adminSystemR.Get("/update/status", bind(this, &Server::handleSystemUpdateStatus));
  adminSystemR.Post("/update/apply", bind(this, &Server::handleSystemUpdateApply));

  http::Router& adminBackupR = root->Mount("/api/admin/backup");
  adminBackupR.Use(session);
  adminBackupR.Post("/", bind(this, &Server::handleBackup));

  http::Router& appsR = root->Mount("/apps");
  appsR.Get("/", bind(this, &Server::handleDefaultAppRedirect));
  http::Router& appR = appsR.Mount("/{name}");
  appR.Get("/", bind(this, &Server::handleServeAppAsset));
  appR.Get("/*", bind(this, &Server::handleServeAppAsset));

  return root;
}

void Server::notFound(http::Request& r, http::ResponseWriter& w) {
  if (tryServeAppAssetFromReferer(w, r)) return;
  writeError(w, 404, kErrNotFound);
}

void Server::methodNotAllowed(http::Request&, http::ResponseWriter& w) {
  writeError(w, 405, kErrMethodNotAllowed);
}

}  // namespace palimor::api
