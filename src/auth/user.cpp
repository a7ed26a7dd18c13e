/*
 * Converts accounts and sessions to and from JSON and applies the role rules on the way in.
 * Decoders stop at the first field error and pass it on; the list decoders hand the single-object
 * ones to a shared helper. Stored accounts and public ones have separate writers, with ToPublic as
 * the step that drops the password hash.
 */
#include "auth/user.h"

#include <vector>

#include "platform/json/bind.h"

namespace palimor::auth {

namespace json = platform::json;

// The match is exact, so "Admin" becomes a member.
std::string NormalizeRole(std::string_view role) {
  if (role.empty() || role == kRoleAdmin) return std::string(kRoleAdmin);
  return std::string(kRoleMember);
}

// An empty role is not known here, although NormalizeRole turns it into admin, so a check of
// requested roles has to run before normalizing.
bool IsKnownRole(std::string_view role) { return role == kRoleAdmin || role == kRoleMember; }

// The values are matched by position, and all are strings: reordering PublicUser's fields would
// still compile but mix them up.
PublicUser ToPublic(const User& u) { return PublicUser{u.Username, u.CreatedAt, u.Role}; }

void WriteJSON(json::Writer& w, const User& u) {
  w.BeginObject();
  w.Key("username");
  w.String(u.Username);
  w.Key("passwordHash");
  w.String(u.PasswordHash);
  w.Key("createdAt");
  w.String(u.CreatedAt);
  // Left out for admins: files and snapshots of all-admin sites stay as they
  // were, and a reader without roles sees what it always saw.
  if (!u.IsAdmin()) {
    // DecodeUser reads the missing key as an empty role, which NormalizeRole turns back into
    // admin, so the round trip keeps the role.
    w.Key("role");
    w.String(u.Role);
  }
  w.EndObject();
}

void WriteJSON(json::Writer& w, const PublicUser& u) {
  w.BeginObject();
  w.Key("username");
  w.String(u.Username);
  w.Key("role");
  w.String(u.Role);
  w.Key("createdAt");
  w.String(u.CreatedAt);
  w.EndObject();
}

void WriteJSON(json::Writer& w, const Session& s) {
  w.BeginObject();
  w.Key("token");
  w.String(s.Token);
  w.Key("username");
  w.String(s.Username);
  w.Key("createdAt");
  w.String(s.CreatedAt);
  w.Key("expiresAt");
  w.String(s.ExpiresAt);
  w.EndObject();
}

Result<User> DecodeUser(const json::Value& v) {
  User u;
  ASSIGN_OR_RETURN_RAW(const json::Object* o, json::AsObject(v, "auth.User"));
  if (o == nullptr) return u;
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "username", u.Username));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "passwordHash", u.PasswordHash));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "createdAt", u.CreatedAt));
  std::string role;
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "role", role));
  // The stored word passes through a local, so only "admin" or "member" reaches the User; "editor"
  // would arrive as "member".
  u.Role = NormalizeRole(role);
  return u;
}

// Times stay as text and are not compared with the clock, so an expired session decodes like any
// other.
Result<Session> DecodeSession(const json::Value& v) {
  Session s;
  ASSIGN_OR_RETURN_RAW(const json::Object* o, json::AsObject(v, "auth.Session"));
  if (o == nullptr) return s;
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "token", s.Token));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "username", s.Username));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "createdAt", s.CreatedAt));
  RETURN_IF_ERROR_RAW(json::ReadString(*o, "expiresAt", s.ExpiresAt));
  return s;
}

Result<std::vector<User>> DecodeUsers(const json::Value* v) {
  return json::DecodeList<User>(v, "users", "[]auth.User", DecodeUser);
}

Result<std::vector<Session>> DecodeSessions(const json::Value* v) {
  return json::DecodeList<Session>(v, "sessions", "[]auth.Session", DecodeSession);
}

}  // namespace palimor::auth
