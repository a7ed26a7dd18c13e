/*
 * Takes accounts and sessions through their life over HTTP: first account, login, use of the
 * token, logout. Beside status and body, the tests check the cookies set and the events logged in
 * the system entity domain, which entityEvents reads and opOf decodes. Some tests seed the account
 * directly through Users() instead of the route, which logs no event and so leaves the login's own
 * event alone in the log.
 */
#include <gtest/gtest.h>

#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

using testutil::HeaderList;
using testutil::HttpReply;
using testutil::TestServer;

std::vector<syncstate::Event> entityEvents(testutil::TestServer& srv) {
  return srv.Sync().EventsSince(std::string(syncstate::kSystemEntityDomain), 0);
}

// An op that does not parse becomes a default value, so an empty result is never dereferenced; the
// caller's own checks then fail on it.
json::Value opOf(const syncstate::Event& e) {
  auto v = json::Parse(e.Op);
  return v ? *v : json::Value();
}

// Inserts both strings unescaped, so they must hold no quotes or backslashes. Spaces are kept as
// given, which the trimming cases rely on.
std::string creds(std::string_view user, std::string_view pw) {
  return "{\"username\":\"" + std::string(user) + "\",\"password\":\"" + std::string(pw) + "\"}";
}

class AuthTest : public testutil::ServerFixture {};

TEST_F(AuthTest, BootstrapThenAccountsNeedASession) {
  // With no account yet, login answers 409 with or without credentials, so the bootstrap check
  // comes before the credentials are looked at.
  for (const char* body : {"{}", R"({"username":"a","password":"b"})"}) {
    SCOPED_TRACE(body);
    HttpReply r = Client().Do("POST", "/api/auth/login", body);
    EXPECT_EQ(r.status, 409);
    EXPECT_EQ(r.body, "{\"bootstrap\":true,\"error\":\"bootstrap required\"}\n");
  }

  HttpReply first = Client().Do("POST", "/api/users", creds("alice", "pw-1"));
  ASSERT_EQ(first.status, 201) << first.body;
  EXPECT_EQ(first.JSON().at("username").as_string(), "alice");
  EXPECT_TRUE(first.JSON().as_object().contains("createdAt"));
  EXPECT_FALSE(first.JSON().as_object().contains("passwordHash"));
  // Creating an account does not log it in; a separate login has to follow.
  EXPECT_TRUE(first.Headers("Set-Cookie").empty());

  // The account is logged alone, with its hash, and no whole snapshot is.
  auto events = entityEvents(Srv());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Collection, "users");
  EXPECT_EQ(events[0].RecordID, "alice");
  json::Value op = opOf(events[0]);
  EXPECT_EQ(op.at("username").as_string(), "alice");
  // "$2" opens a bcrypt hash. The event holds the hash that the reply above leaves out.
  EXPECT_TRUE(op.at("passwordHash").as_string().starts_with("$2"));
  EXPECT_TRUE(Srv().Sync().EventsSince("system", 0).empty());

  // Same route and still no session as for alice; what changed is that an account now exists,
  // which closes the open bootstrap.
  HttpReply second = Client().Do("POST", "/api/users", creds("bob", "pw-2"));
  EXPECT_EQ(second.status, 401);
  EXPECT_EQ(second.Error(), "authentication required");
}

TEST_F(AuthTest, CreateUserRefusals) {
  // Without a session the cases would stop at 401 and never reach the checks on the body.
  const std::string session = Srv().CreateUserAndLogin("alice", "pw-1");
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // prefix when ending in ": "
  };
  // Three spaces count as no password, and " alice " collides with alice because the name is
  // trimmed on creation. With both fields missing the username is reported first. The 73-byte
  // password is one over bcrypt's limit of 72.
  const Case cases[] = {
      {"blank password", creds("bob", "   "), "password is required"},
      {"both empty", "{}", "username is required"},
      {"existing", creds(" alice ", "x"), "username already exists"},
      {"not JSON", "user=bob", "invalid JSON: "},
      {"wrong type", R"({"username":5,"password":"x"})", "invalid JSON: "},
      {"body not an object", R"(["bob","pw"])", "invalid JSON: "},
      {"too long for the hasher", creds("carol", std::string(73, 'p')), "hash password: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Client().Do("POST", "/api/users", c.body, TestServer::Auth(session));
    EXPECT_EQ(r.status, 400) << r.body;
    if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.Error().starts_with(c.error)) << r.Error();
    } else {
      EXPECT_EQ(r.Error(), c.error);
    }
  }
  // Also shows that the refused requests naming bob left no account behind, since the name is
  // still free.
  HttpReply ok = Client().Do("POST", "/api/users", creds("bob", "pw-2"), TestServer::Auth(session));
  EXPECT_EQ(ok.status, 201) << ok.body;
}

TEST_F(AuthTest, LoginSetsCookieAndRecordsSession) {
  ASSERT_TRUE(Srv().Users().CreateUser("alice", "pw-1"));
  HttpReply r = Client().Do("POST", "/api/auth/login", creds("alice", "pw-1"));
  ASSERT_EQ(r.status, 200) << r.body;
  const std::string token(r.JSON().at("token").as_string());
  EXPECT_EQ(token.size(), 36u);
  EXPECT_EQ(r.JSON().at("user").at("username").as_string(), "alice");
  EXPECT_FALSE(r.JSON().at("user").as_object().contains("passwordHash"));
  // Comparing the full list proves that exactly one cookie is set. Max-Age is in seconds: 30 days
  // of 86400 make 2592000.
  EXPECT_EQ(r.Headers("Set-Cookie"),
            std::vector<std::string>{"palimor_session=" + token +
                                     "; Path=/; Max-Age=2592000; HttpOnly; SameSite=Lax"});

  // The login's one event carries that session only.
  auto events = entityEvents(Srv());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Collection, "sessions");
  EXPECT_EQ(events[0].RecordID, token);
  EXPECT_EQ(opOf(events[0]).at("username").as_string(), "alice");

  // The same token must work in both forms, as a cookie here and as a bearer header below.
  HttpReply me = Client().Get("/api/auth/me", {{"Cookie", "palimor_session=" + token}});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.JSON().at("user").at("username").as_string(), "alice");

  HttpReply users = Client().Get("/api/users", TestServer::Auth(token));
  ASSERT_EQ(users.status, 200);
  ASSERT_EQ(users.JSON().at("users").as_array().size(), 1u);
  EXPECT_FALSE(users.JSON().at("users").at(0).as_object().contains("passwordHash"));
}

TEST_F(AuthTest, LoginRefusals) {
  ASSERT_TRUE(Srv().Users().CreateUser("alice", "pw-1"));
  const auto before = entityEvents(Srv()).size();
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string error;
  };
  // A wrong password and an unknown user get the same answer, so the reply does not tell which
  // names exist. Unlike creation, login does not trim " alice". The number 1e400 exceeds a double,
  // yet the body still parses and fails on the password with 401, not 400.
  const Case cases[] = {
      {"wrong password", creds("alice", "nope"), 401, "invalid credentials"},
      {"unknown user", creds("mallory", "pw-1"), 401, "invalid credentials"},
      {"username is not trimmed", creds(" alice", "pw-1"), 401, "invalid credentials"},
      {"empty", "{}", 401, "invalid credentials"},
      {"huge number under an unknown key", R"({"username":"alice","password":"nope","n":1e400})", 401,
       "invalid credentials"},
      {"not JSON", "x", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Client().Do("POST", "/api/auth/login", c.body);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(r.Error(), c.error);
    }
    if (c.status == 400) {
      EXPECT_TRUE(r.Error().starts_with("invalid JSON: ")) << r.Error();
    }
    EXPECT_TRUE(r.Headers("Set-Cookie").empty());
  }
  // Failed logins must leave no trace in the log.
  EXPECT_EQ(entityEvents(Srv()).size(), before);
}

TEST_F(AuthTest, LogoutEndsTheBearerSession) {
  const std::string bearer = Srv().CreateUserAndLogin("alice", "pw-1");
  HttpReply second = Client().Do("POST", "/api/auth/login", creds("alice", "pw-1"));
  const std::string cookie(second.JSON().at("token").as_string());

  // The request carries two live sessions at once, to show which one logout ends: the bearer's,
  // not the cookie's.
  HeaderList h = TestServer::Auth(bearer);
  h.emplace_back("Cookie", "palimor_session=" + cookie);
  HttpReply out = Client().Do("POST", "/api/auth/logout", "", h);
  EXPECT_EQ(out.status, 204);
  EXPECT_TRUE(out.body.empty());
  // Max-Age=0 makes the browser drop its cookie, although the session that cookie named lives on
  // at the server, as the 200 below shows.
  EXPECT_EQ(out.Headers("Set-Cookie"),
            std::vector<std::string>{"palimor_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax"});

  EXPECT_EQ(Client().Get("/api/auth/me", TestServer::Auth(bearer)).status, 401);
  EXPECT_EQ(Client().Get("/api/auth/me", {{"Cookie", "palimor_session=" + cookie}}).status, 200);

  // The logout logs the ended session's tombstone.
  auto events = entityEvents(Srv());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().Collection, "sessions");
  EXPECT_EQ(events.back().RecordID, bearer);
  EXPECT_TRUE(opOf(events.back()).as_object().contains("deletedAt"));

  // Logout itself needs a session, so a bare call is refused.
  EXPECT_EQ(Client().Do("POST", "/api/auth/logout", "").status, 401);

}

}  // namespace
}  // namespace palimor::api
