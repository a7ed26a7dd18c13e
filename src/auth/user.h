#pragma once

// Accounts and sessions as they are stored, replicated and shown.

#include <string>
#include <string_view>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::auth {

inline constexpr std::string_view kRoleAdmin = "admin";
inline constexpr std::string_view kRoleMember = "member";

// "admin" for an empty role: accounts stored or replicated before roles
// existed were all administrators. Any other unknown word is a member, so a
// value this node does not understand never grants more than the least.
std::string NormalizeRole(std::string_view role);
// True for the two role words a client may ask for.
bool IsKnownRole(std::string_view role);

// One account. Keys "username", "passwordHash", "createdAt", then "role" for
// any role but admin, in that order.
struct User {
  std::string Username;
  std::string PasswordHash;  // bcrypt text form, "$2a$10$..." (60 characters)
  std::string CreatedAt;     // RFC 3339 UTC, whole seconds, "Z"
  std::string Role = std::string(kRoleAdmin);

  bool IsAdmin() const { return Role == kRoleAdmin; }
  bool operator==(const User&) const = default;
};

// What leaves the store towards clients: never the hash.
// Keys "username", "role", "createdAt".
struct PublicUser {
  std::string Username;
  std::string CreatedAt;
  std::string Role = std::string(kRoleAdmin);

  bool IsAdmin() const { return Role == kRoleAdmin; }

  bool operator==(const PublicUser&) const = default;
};

// One login. Keys "token", "username", "createdAt", "expiresAt".
struct Session {
  std::string Token;  // version-4 UUID, 36 characters
  std::string Username;
  std::string CreatedAt;
  std::string ExpiresAt;

  bool operator==(const Session&) const = default;
};

PublicUser ToPublic(const User& u);

// Writers in the fixed key order; every key is always written.
void WriteJSON(platform::json::Writer& w, const User& u);
void WriteJSON(platform::json::Writer& w, const PublicUser& u);
void WriteJSON(platform::json::Writer& w, const Session& s);

// Readers with the usual matching rules: exact key first, else a
// case-insensitive one; unknown keys ignored; null leaves a field empty.
// A JSON null for the whole object gives an empty value. A field of the
// wrong type is an error of kind Invalid.
Result<User> DecodeUser(const platform::json::Value& v);
Result<Session> DecodeSession(const platform::json::Value& v);
// A list field: null or absent gives an empty list.
Result<std::vector<User>> DecodeUsers(const platform::json::Value* v);
Result<std::vector<Session>> DecodeSessions(const platform::json::Value* v);

}  // namespace palimor::auth
