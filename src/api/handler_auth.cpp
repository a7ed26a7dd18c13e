#include "api/server.h"
#include "api/system_entity.h"
#include "api/util.h"
#include "auth/store.h"
#include "platform/http/cookie.h"

namespace palimor::api {

namespace {

// Body of login and of account creation; missing keys stay empty.
struct credentialsRequest {
  std::string username;
  std::string password;
};

Result<credentialsRequest> decodeCredentials(http::Request& r) {
  ASSIGN_OR_RETURN_RAW(json::Value body, decodeJSONBody(r));
  credentialsRequest req;
  RETURN_IF_ERROR_RAW(readBodyString(body, "username", req.username));
  RETURN_IF_ERROR_RAW(readBodyString(body, "password", req.password));
  return req;
}

void writePublicUser(json::Writer& jw, const auth::PublicUser& u) { auth::WriteJSON(jw, u); }

}  // namespace

void Server::handleLogin(http::ResponseWriter& w, http::Request& r) {
  auto req = decodeCredentials(r);
  if (!req) {
    writeError(w, 400, req.error().Message());
    return;
  }
  if (!users_->HasUsers()) {
    writeJSONWith(w, 409, [](json::Writer& jw) {
      // An ad-hoc object: keys in sorted order like every map reply.
      jw.BeginObject();
      jw.Key("bootstrap");
      jw.Bool(true);
      jw.Key("error");
      jw.String(kErrBootstrapRequired);
      jw.EndObject();
    });
    return;
  }
  auto user = users_->Authenticate(req->username, req->password);
  if (!user) {
    writeError(w, 401, kErrInvalidCredentials);
    return;
  }
  auto hold = holdEntities();
  auto session = users_->CreateSession(user->Username);
  if (!session) {
    writeServerError(w, session.error());
    return;
  }
  if (auto e = recordEntityEvent(kEntitySessions, session->Token); !e) {
    writeServerError(w, e.error());
    return;
  }
  setSessionCookie(w, session->Token);
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("token");
    jw.String(session->Token);
    jw.Key("user");
    writePublicUser(jw, *user);
    jw.EndObject();
  });
}

void Server::handleCurrentUser(http::ResponseWriter& w, http::Request& r) {
  auto session = sessionFromRequest(r);
  if (!session) {
    writeError(w, 401, kErrAuthRequired);
    return;
  }
  auto user = users_->PublicUser(session->Username);
  if (!user) {
    writeError(w, 500, kErrUserMissing);
    return;
  }
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("user");
    writePublicUser(jw, *user);
    jw.EndObject();
  });
}

void Server::handleLogout(http::ResponseWriter& w, http::Request& r) {
  const std::string token = sessionTokenFromRequest(r);
  if (token.empty()) {
    writeError(w, 401, kErrAuthRequired);
    return;
  }
  auto hold = holdEntities();
  // Only a session that was held is logged as ended: unknown tokens cost nothing.
  const bool held = users_->RawSession(token).has_value();
  if (auto d = users_->DeleteSession(token); !d) {
    writeServerError(w, d.error());
    return;
  }
  if (auto e = held ? recordEntityEvent(kEntitySessions, token) : Result<void>(); !e) {
    writeServerError(w, e.error());
    return;
  }
  http::Cookie c;
  c.name = kSessionCookie;
  c.path = "/";
  c.maxAge = -1;  // "Max-Age=0": drop it now
  c.httpOnly = true;
  c.sameSite = http::SameSite::Lax;
  http::SetCookie(w, c);
  w.WriteHeader(204);
}

void Server::handleListUsers(http::ResponseWriter& w, http::Request&) {
  const auto list = users_->ListUsers();
  writeJSONWith(w, 200, [&](json::Writer& jw) {
    jw.BeginObject();
    jw.Key("users");
    jw.BeginArray();
    for (const auto& u : list) writePublicUser(jw, u);
    jw.EndArray();
    jw.EndObject();
  });
}

void Server::handleCreateUser(http::ResponseWriter& w, http::Request& r) {
  auto req = decodeCredentials(r);
  if (!req) {
    writeError(w, 400, req.error().Message());
    return;
  }
  auto hold = holdEntities();
  auto user = users_->CreateUser(req->username, req->password);
  if (!user) {
    writeError(w, 400, user.error().Message());
    return;
  }
  if (auto e = recordEntityEvent(kEntityUsers, user->Username); !e) {
    writeServerError(w, e.error());
    return;
  }
  writeJSONWith(w, 201, [&](json::Writer& jw) { writePublicUser(jw, *user); });
}

}  // namespace palimor::api
