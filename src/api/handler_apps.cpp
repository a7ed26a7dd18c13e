#include "api/server.h"
#include "api/system_entity.h"
#include "apps/installer.h"
#include "apps/registry.h"

namespace palimor::api {

namespace {

// What leaves these endpoints never carries the app's token.
apps::Metadata hideToken(apps::Metadata m) {
  m.AppToken.clear();
  return m;
}

void writeApp(http::ResponseWriter& w, int status, const apps::Metadata& m) {
  const apps::Metadata shown = hideToken(m);
  writeJSONWith(w, status, [&](json::Writer& jw) { apps::WriteMetadata(jw, shown); });
}

}  // namespace

void Server::writeInstallerError(http::ResponseWriter& w, const Error& err) {
  if (auto v = apps::FindValidationError(err)) {
    writeError(w, 400, v->Message());
    return;
  }
  writeServerError(w, err);
}

void Server::handleListApps(http::ResponseWriter& w, http::Request&) {
  const auto list = apps_->List();
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginArray();
    for (const auto& m : list) apps::WriteMetadata(jw, hideToken(m));
    jw.EndArray();
  });
}

void Server::handleListOpenableApps(http::ResponseWriter& w, http::Request&) {
  const auto list = apps_ != nullptr ? apps_->List() : std::vector<apps::Metadata>{};
  // Only what a visitor's page needs to link to an app: no tokens, paths or sources.
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("apps");
    jw.BeginArray();
    for (const auto& m : list) {
      jw.BeginObject();
      jw.Key("namespace");
      jw.String(m.Namespace);
      jw.Key("name");
      jw.String(m.Name);
      jw.Key("hasFrontend");
      jw.Bool(m.HasFrontend && m.Frontend.has_value());
      jw.Key("default");
      jw.Bool(m.Default);
      jw.EndObject();
    }
    jw.EndArray();
    jw.EndObject();
  });
}

// The console's data browser reads an app's records as the app does, with
// its token. An admin can already copy every record through the sync
// snapshot, so handing it the token opens nothing new.
void Server::handleGetAppToken(http::ResponseWriter& w, http::Request& r) {
  auto app = apps_->Get(r.Param("name"));
  if (!app) {
    writeError(w, 404, kErrAppNotFound);
    return;
  }
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("token");
    jw.String(app->AppToken);
    jw.EndObject();
  });
}

void Server::handleGetApp(http::ResponseWriter& w, http::Request& r) {
  const std::string_view name = r.Param("name");
  if (name.empty()) {
    writeError(w, 400, kErrNameRequired);
    return;
  }
  auto app = apps_->Get(name);
  if (!app) {
    writeError(w, 404, kErrAppNotFound);
    return;
  }
  writeApp(w, 200, *app);
}

void Server::handleUpdateStatusApp(http::ResponseWriter& w, http::Request& r) {
  const std::string_view name = r.Param("name");
  if (name.empty()) {
    writeError(w, 400, kErrNameRequired);
    return;
  }
  auto status = installer_->CheckUpdate(name);
  if (!status) {
    writeInstallerError(w, status.error());
    return;
  }
  writeJSONWith(w, 200, [&](json::Writer& jw) { apps::WriteUpdateStatus(jw, *status); });
}

// The reply to an install or update: the installer's error, or the app once
// the change is recorded for the peers.
void Server::replyChangedApp(http::ResponseWriter& w, const Result<apps::Metadata>& app) {
  if (!app) {
    writeInstallerError(w, app.error());
    return;
  }
  if (auto e = recordEntityEvent(kEntityApps, app->Namespace); !e) {
    writeServerError(w, e.error());
    return;
  }
  writeApp(w, 200, *app);
}

void Server::handleInstallApp(http::ResponseWriter& w, http::Request& r) {
  auto body = decodeJSONBody(r);
  if (!body) {
    writeError(w, 400, body.error().Message());
    return;
  }
  // A JSON null decodes to an empty request, which the installer refuses.
  auto req = body->is_null() ? Result<apps::InstallRequest>(apps::InstallRequest{})
                             : apps::DecodeInstallRequest(*body);
  if (!req) {
    writeError(w, 400, req.error().Wrap("invalid JSON").Message());
    return;
  }
  auto hold = holdEntities();
  replyChangedApp(w, installer_->Install(*req));
}

void Server::handleApplyUpdateApp(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.Param("name"));
  if (name.empty()) {
    writeError(w, 400, kErrNameRequired);
    return;
  }
  auto body = decodeOptionalJSONBody(r);
  if (!body) {
    writeError(w, 400, body.error().Message());
    return;
  }
  apps::UpdateRequest req;
  if (body->has_value()) {
    auto decoded = apps::DecodeUpdateRequest(**body);
    if (!decoded) {
      writeError(w, 400, decoded.error().Wrap("invalid JSON").Message());
      return;
    }
    req = std::move(*decoded);
  }
  auto hold = holdEntities();
  replyChangedApp(w, installer_->Update(name, req));
}

void Server::handleUninstallApp(http::ResponseWriter& w, http::Request& r) {
  const std::string name(r.Param("name"));
  if (name.empty()) {
    writeError(w, 400, kErrNameRequired);
    return;
  }
  auto hold = holdEntities();
  if (auto removed = installer_->Uninstall(name); !removed) {
    writeInstallerError(w, removed.error());
    return;
  }
  if (auto e = recordEntityEvent(kEntityApps, name); !e) {
    writeServerError(w, e.error());
    return;
  }
  w.WriteHeader(204);
}

}  // namespace palimor::api
