/*
 * Answers the login, logout, current-user and account requests. A handler decodes and checks its
 * input, asks the account store users_ to act, and logs the change so that peers receive it. Those
 * that change accounts or sessions take holdEntities() before the store call and keep it until
 * they return, so the change and its event stay together. Login and the check of a current
 * password share loginThrottle_, keyed by user name and client address.
 */
#include "api/server.h"
#include "api/system_entity.h"
#include "api/util.h"
#include "auth/store.h"
#include "platform/http/cookie.h"
#include "platform/json/bind.h"

namespace palimor::api {

namespace {

// A string field that may be absent: nullopt for a missing or null key.
Result<std::optional<std::string>> optionalBodyString(const json::Value& body, std::string_view key) {
  // The object test comes first because the lookups after it need an object. A key set to null
  // counts as absent, while an empty string counts as given.
  if (!body.is_object() || json::FindField(body.get_object(), key) == nullptr ||
      json::FindField(body.get_object(), key)->is_null()) {
    // readBodyString reports a body that is not an object.
    std::string ignored;
    // For {} this passes and nullopt is returned; for a body such as [1] it returns the error.
    RETURN_IF_ERROR_RAW(readBodyString(body, key, ignored));
    return std::optional<std::string>();
  }
  std::string out;
  RETURN_IF_ERROR_RAW(readBodyString(body, key, out));
  return std::optional<std::string>(std::move(out));
}

// Body of login and of account creation; missing keys stay empty.
struct credentialsRequest {
  // Not trimmed or checked here; an empty name or password is left for the account store to judge.
  std::string username;
  std::string password;
  // Optional, so that account creation can tell a role left out from one that was sent.
  std::optional<std::string> role;  // account creation only
};

// Stops at the first field that fails, and that field's error becomes the reply. The role is
// decoded for a login too, so a malformed one fails the login although its value is not used
// there.
Result<credentialsRequest> decodeCredentials(http::Request& r) {
  ASSIGN_OR_RETURN_RAW(json::Value body, decodeJSONBody(r));
  credentialsRequest req;
  RETURN_IF_ERROR_RAW(readBodyString(body, "username", req.username));
  RETURN_IF_ERROR_RAW(readBodyString(body, "password", req.password));
  ASSIGN_OR_RETURN_RAW(req.role, optionalBodyString(body, "role"));
  return req;
}

void writePublicUser(json::Writer& jw, const auth::PublicUser& u) { auth::WriteJSON(jw, u); }

// The address part of "ip:port" or "[v6]:port": one client, whatever port it uses.
std::string_view clientAddress(std::string_view remote) {
  // For "[a:b]:80" the bracket closes at 4, and substr(1, 3) gives "a:b". Without a closing
  // bracket the text is used whole. The result is a view into the argument, which must outlive it.
  if (remote.starts_with("[")) {
    auto close = remote.find(']');
    return close == std::string_view::npos ? remote : remote.substr(1, close - 1);
  }
  // "host:80" has one colon and yields "host". When the first and last colon differ, as in a bare
  // v6 address, there is no port to cut off.
  auto colon = remote.rfind(':');
  if (colon == std::string_view::npos || remote.find(':') != colon) return remote;
  return remote.substr(0, colon);
}

// The {username} of the path, decoded also where the router kept it escaped.
std::string usernameParam(const http::Request& r) {
  // An empty RawPath means the parameter is already decoded, and decoding it twice would alter a
  // name containing "%". Otherwise "a%2Fb" becomes "a/b" here. A name that fails to decode is used
  // as it stands.
  std::string raw(r.Param("username"));
  if (r.RawPath().empty()) return raw;
  auto decoded = http::DecodePath(raw);
  return decoded ? *decoded : raw;
}

constexpr std::string_view kErrNothingToChange = "password or role is required";

// The two known messages are compared before the kind, so they keep their own status, 404 or 409,
// whatever kind the error has. Anything unrecognised is treated as a server error.
void writeAccountError(http::ResponseWriter& w, const Error& e) {
  if (e.Message() == auth::kErrUserNotFound) {
    writeError(w, 404, e.Message());
  } else if (e.Message() == auth::kErrLastAdmin) {
    writeError(w, 409, e.Message());
  } else if (e.Is(Kind::Validation)) {
    writeError(w, 400, e.Message());
  } else {
    writeServerError(w, e);
  }
}

}  // namespace

// The order matters: missing accounts, then the throttle, then the password, then the session.
// Each step answers and returns before the next one has any effect.
void Server::handleLogin(http::ResponseWriter& w, http::Request& r) {
  auto req = decodeCredentials(r);
  if (!req) {
    writeError(w, 400, req.error().Message());
    return;
  }
  // With no accounts no login can succeed, so the client is told to create the first one. This
  // comes before the throttle, so such attempts are not counted.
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
  const std::string_view client = clientAddress(r.RemoteAddr());
  // Asked before the password is checked: while the wait lasts, even the right password gets 429.
  // Retry-After must be set before the error is written, as headers go out ahead of the body.
  if (auto wait = loginThrottle_->RetryAfter(req->username, client); wait.count() > 0) {
    w.Header().Set("Retry-After", std::to_string(wait.count()));
    writeError(w, 429, kErrTooManyLogins);
    return;
  }
  auto user = users_->Authenticate(req->username, req->password);
  if (!user && user.error().Is(Kind::Busy)) {
    writeServerError(w, user.error());  // nothing was checked: no failure to count
    return;
  }
  // An unknown user and a wrong password get the same reply, so it does not reveal which names
  // exist.
  if (!user) {
    loginThrottle_->Failed(req->username, client);
    writeError(w, 401, kErrInvalidCredentials);
    return;
  }
  loginThrottle_->Succeeded(req->username, client);
  // Taken after the password check, so that other account changes are not held up by it.
  auto hold = holdEntities();
  auto session = users_->CreateSession(user->Username);
  if (!session) {
    writeServerError(w, session.error());
    return;
  }
  // Logged before the cookie and the token are sent, so a client is not handed a session whose
  // event failed.
  if (auto e = recordEntityEvent(kEntitySessions, session->Token); !e) {
    writeServerError(w, e.error());
    return;
  }
  // The token goes out both as a cookie and in the body, and the cookie has to be set before the
  // body is written.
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
  // The session is valid but its account is gone, which is reported as an inconsistency in the
  // store and not as a missing login.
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
  // Takes the bare token without requiring a live session: an unknown or expired one still gets
  // its cookie cleared and a 204.
  const std::string token = sessionTokenFromRequest(r);
  if (token.empty()) {
    writeError(w, 401, kErrAuthRequired);
    return;
  }
  auto hold = holdEntities();
  // Only a session that was held is logged as ended: unknown tokens cost nothing.
  const bool held = users_->RawSession(token).has_value();
  // The session had to be looked up before this call, which removes it.
  if (auto d = users_->DeleteSession(token); !d) {
    writeServerError(w, d.error());
    return;
  }
  // When no session was held, the empty Result counts as success and nothing is logged.
  if (auto e = held ? recordEntityEvent(kEntitySessions, token) : Result<void>(); !e) {
    writeServerError(w, e.error());
    return;
  }
  // Browsers replace a cookie only when name and path match, so both must equal those it was set
  // with.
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
  // Applies to the bootstrap request as well, although its role is not used afterwards.
  if (req->role && !auth::IsKnownRole(*req->role)) {
    writeError(w, 400, auth::kErrRoleInvalid);
    return;
  }
  // Without a session this is the bootstrap account, which runs the site: always an admin.
  const bool bootstrap = r.Value<auth::Session>(kSessionContextKey) == nullptr;
  // A role takes effect only when a session is present and the role was sent. A signed-in caller
  // who leaves it out creates an admin.
  const std::string role = !bootstrap && req->role ? *req->role : std::string(auth::kRoleAdmin);
  auto hold = holdEntities();
  auto user = users_->CreateUser(req->username, req->password, role);
  // Busy is the server's condition and not the client's mistake, so it is kept apart from the 400
  // below.
  if (!user && user.error().Is(Kind::Busy)) {
    writeServerError(w, user.error());
    return;
  }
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


void Server::handleUpdateUser(http::ResponseWriter& w, http::Request& r) {
  auto caller = requestUser(r);
  if (!caller) {
    writeError(w, 401, kErrAuthRequired);
    return;
  }
  const std::string target = usernameParam(r);
  // Decides both what a member may do and whether the current password has to be checked.
  const bool self = caller->Username == target;
  auto body = decodeJSONBody(r);
  if (!body) {
    writeError(w, 400, body.error().Message());
    return;
  }
  auth::UserChange change;
  std::optional<std::string> current;
  // Pairs each key with the variable it fills; all three are optional strings, so one loop serves.
  // Absent and null keys leave nullopt, and the first malformed one ends the request.
  for (auto [key, out] : {std::pair{"password", &change.password}, std::pair{"role", &change.role},
                          std::pair{"currentPassword", &current}}) {
    auto v = optionalBodyString(*body, key);
    if (!v) {
      writeError(w, 400, v.error().Message());
      return;
    }
    *out = std::move(*v);
  }
  // A member may only change its own password, and proves it knows the old one.
  if (!caller->IsAdmin() && (!self || change.role || !change.password)) {
    // A member is refused here for another account, for any role, and also for a body without a
    // password, so {} gives a member 403 and an admin the 400 below.
    writeError(w, 403, kErrAdminRequired);
    return;
  }
  if (!change.password && !change.role) {
    writeError(w, 400, kErrNothingToChange);
    return;
  }
  if (change.role && !auth::IsKnownRole(*change.role)) {
    writeError(w, 400, auth::kErrRoleInvalid);
    return;
  }
  // A member must always give the current password. An admin changing their own is checked only if
  // they sent one, and an admin changing someone else's is not asked.
  if (self && change.password && (current || !caller->IsAdmin())) {
    // Counted with the logins: a session must not become a way around their limit.
    const std::string_view client = clientAddress(r.RemoteAddr());
    if (auto wait = loginThrottle_->RetryAfter(target, client); wait.count() > 0) {
      w.Header().Set("Retry-After", std::to_string(wait.count()));
      writeError(w, 429, kErrTooManyLogins);
      return;
    }
    // A password left out is checked as an empty string. Busy returns before the failure is
    // counted, as in the login.
    if (auto ok = users_->Authenticate(target, current.value_or("")); !ok) {
      if (ok.error().Is(Kind::Busy)) {
        writeServerError(w, ok.error());
        return;
      }
      loginThrottle_->Failed(target, client);
      writeError(w, 401, kErrInvalidCredentials);
      return;
    }
  }
  // May be null, hence the test before its token is used below.
  const auto* session = r.Value<auth::Session>(kSessionContextKey);
  auto hold = holdEntities();
  // Listed under the hold and before the update, because sessions the update ends can't be found
  // afterwards, yet their end must be logged.
  const std::vector<std::string> before = sessionTokensOf(target);
  // The caller's own token is passed only for a change to their own account, to tell the session
  // in use from the others.
  auto user = users_->UpdateUser(target, change, self && session ? session->Token : std::string());
  if (!user) {
    writeAccountError(w, user.error());
    return;
  }
  if (auto e = recordAccountEvents(target, before); !e) {
    writeServerError(w, e.error());
    return;
  }
  writeJSONWith(w, 200, [&](json::Writer& jw) { writePublicUser(jw, *user); });
}

// Deleting the last admin is refused by the store and answered with 409 through writeAccountError.
void Server::handleDeleteUser(http::ResponseWriter& w, http::Request& r) {
  const std::string target = usernameParam(r);
  auto hold = holdEntities();
  // Must come before DeleteUser, since afterwards there is no account left to list sessions for.
  const std::vector<std::string> before = sessionTokensOf(target);
  if (auto d = users_->DeleteUser(target); !d) {
    writeAccountError(w, d.error());
    return;
  }
  // Logs the account together with the sessions it had, so that peers drop both.
  if (auto e = recordAccountEvents(target, before); !e) {
    writeServerError(w, e.error());
    return;
  }
  w.WriteHeader(204);
}

}  // namespace palimor::api
