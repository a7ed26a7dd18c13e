#pragma once

// Accounts and sessions as they are stored, replicated and shown.

#include <string>
#include <vector>

#include "platform/error/error.h"
#include "platform/json/json.h"

namespace palimor::auth {

// One account. Keys "username", "passwordHash", "createdAt", in that order.
struct User {
  std::string Username;
  std::string PasswordHash;  // bcrypt text form, "$2a$10$..." (60 characters)
  std::string CreatedAt;     // RFC 3339 UTC, whole seconds, "Z"

  bool operator==(const User&) const = default;
};

// What leaves the store towards clients: never the hash.
struct PublicUser {
  std::string Username;
  std::string CreatedAt;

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
