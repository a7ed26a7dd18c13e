// Roles, account management, cross-site refusal and login throttling over
// HTTP against the real server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

using testutil::HeaderList;
using testutil::HttpReply;
using testutil::TestServer;

// The values are pasted in without escaping, so they must not contain quotes, backslashes or
// control characters.
std::string creds(std::string_view user, std::string_view pw) {
  return "{\"username\":\"" + std::string(user) + "\",\"password\":\"" + std::string(pw) + "\"}";
}

// Presents the session the way a browser does. Unlike TestServer::Auth with its bearer token, this
// makes the server's cross-site check apply to writes.
HeaderList cookie(std::string_view session, HeaderList more = {}) {
  more.emplace_back("Cookie", "palimor_session=" + std::string(session));
  return more;
}

std::vector<syncstate::Event> entityEvents(TestServer& srv, std::string_view kind) {
  std::vector<syncstate::Event> out;
  for (auto& e : srv.Sync().EventsSince(std::string(syncstate::kSystemEntityDomain), 0)) {
    if (e.Collection == kind) out.push_back(std::move(e));
  }
  return out;
}

// The accounts as their events leave them, by name, with their roles.
std::map<std::string, std::string> lastEventRoles(TestServer& srv) {
  // Replays the log in order: a later event overwrites an earlier one, and "deletedAt" removes the
  // name, so only the final state remains. Operations that do not parse are skipped.
  std::map<std::string, std::string> out;
  for (const auto& e : entityEvents(srv, "users")) {
    auto op = json::Parse(e.Op);
    if (!op) continue;
    if (op->as_object().contains("deletedAt")) {
      out.erase(e.RecordID);
      continue;
    }
    const auto* role = op->as_object().if_contains("role");
    // An event without a role is kept as "(none)", which tells an account written without one
    // apart from an account that has no entry at all.
    out[e.RecordID] = role ? std::string(role->as_string()) : "(none)";
  }
  return out;
}

// Starts each test with exactly two accounts: root, created without a role and thus an admin, and
// the member mia. The last-admin tests rely on root being the only admin at first.
class UsersTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    admin_ = Srv().CreateUserAndLogin("root", "root-pw");
    member_ = Srv().CreateUserAndLogin("mia", "mia-pw", "member");
  }
  std::string admin_;
  std::string member_;
};

TEST_F(UsersTest, MembersAreRefusedOnEveryAdminRouteGroup) {
  const std::string appToken = Srv().AddApp("notes", {{"items", R"({"type":"object"})"}});
  // The secret is needed only for the peer request after the loop. The sync routes in the table
  // are called without it and so fall back on the admin check.
  ASSERT_TRUE(Srv().Cluster().SetSyncSecret("cluster-secret-0123456789"));
  struct Route {
    const char* method;
    const char* path;
  };
  // The order is harmless to the admin session: DELETE /api/users/root meets the last-admin rule
  // and is refused with 409, so admin_ still works for the rows after it.
  const Route guarded[] = {
      {"GET", "/api/users"},
      {"POST", "/api/users"},
      {"DELETE", "/api/users/root"},
      {"GET", "/api/admin/apps"},
      {"POST", "/api/admin/apps/install"},
      {"GET", "/api/admin/apps/notes/extra"},
      {"GET", "/api/admin/sync/peers"},
      {"POST", "/api/admin/sync/secret/reveal"},
      {"GET", "/api/admin/system/update/status"},
      {"GET", "/api/admin/system/info"},
      {"GET", "/api/admin/apps/notes/token"},
      {"GET", "/api/admin/sync/status"},
      {"POST", "/api/admin/backup"},
      {"GET", "/api/sync/clocks"},
      {"GET", "/api/sync/events?domain=system"},
      {"POST", "/api/sync/events"},
      {"GET", "/api/sync/snapshot/system"},
      {"GET", "/api/sync/snapshot/app/notes"},
  };
  for (const auto& route : guarded) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    HttpReply m = Client().Do(route.method, route.path, "{}", TestServer::Auth(member_));
    EXPECT_EQ(m.status, 403) << m.body;
    EXPECT_EQ(m.body, "{\"error\":\"admin role required\"}\n");
    // An admin passes the check (whatever the handler then says).
    HttpReply a = Client().Do(route.method, route.path, "{}", TestServer::Auth(admin_));
    EXPECT_NE(a.status, 403) << a.body;
    EXPECT_NE(a.status, 401) << a.body;
  }
  // The sync secret is no session: a member holding it is a peer.
  HttpReply peer = Client().Get("/api/sync/clocks", {{"X-Sync-Secret", "cluster-secret-0123456789"}});
  EXPECT_EQ(peer.status, 200) << peer.body;

  // What a member may do.
  HttpReply me = Client().Get("/api/auth/me", TestServer::Auth(member_));
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(json::Marshal(me.JSON().at("user").at("role")), "\"member\"");
  const std::string& meText = me.body;
  // The order of the keys is part of the expected reply, so it is checked by position in the raw
  // text.
  EXPECT_LT(meText.find("\"username\""), meText.find("\"role\"")) << meText;
  EXPECT_LT(meText.find("\"role\""), meText.find("\"createdAt\"")) << meText;
  // Writing a record takes the session and the app's token together; the member role is enough for
  // that.
  HttpReply rec = Client().Do("POST", "/api/db/notes/items", R"({"data":{}})", TestServer::Auth(member_, appToken));
  EXPECT_EQ(rec.status, 201) << rec.body;
  // The apps it may open, without anything that grants access to them.
  HttpReply list = Client().Get("/api/apps", TestServer::Auth(member_));
  ASSERT_EQ(list.status, 200) << list.body;
  EXPECT_EQ(list.body, "{\"apps\":[{\"namespace\":\"notes\",\"name\":\"notes\",\"hasFrontend\":false,\"default\":false}]}\n");
  EXPECT_EQ(list.body.find(appToken), std::string::npos);
  EXPECT_EQ(Client().Get("/api/apps").status, 401);
  // Logout comes last because it ends the session that the requests above use.
  HttpReply out = Client().Do("POST", "/api/auth/logout", "", TestServer::Auth(member_));
  EXPECT_EQ(out.status, 204);
}

TEST_F(UsersTest, CreateWithRole) {
  struct Case {
    const char* name;
    std::string body;
    int status;
    std::string role;  // or the error
  };
  // A missing role and a null one both mean admin. Names are matched exactly, so "Admin" is
  // refused like an unknown role, while a number already fails when the body is decoded and gets
  // the JSON error instead.
  const Case cases[] = {
      {"default", creds("a1", "pw"), 201, "admin"},
      {"member", R"({"username":"m1","password":"pw","role":"member"})", 201, "member"},
      {"admin", R"({"username":"a2","password":"pw","role":"admin"})", 201, "admin"},
      {"null role", R"({"username":"a3","password":"pw","role":null})", 201, "admin"},
      {"unknown role", R"({"username":"x","password":"pw","role":"owner"})", 400, "role must be admin or member"},
      {"role in capitals", R"({"username":"x","password":"pw","role":"Admin"})", 400, "role must be admin or member"},
      {"role not a string", R"({"username":"x","password":"pw","role":1})", 400, "invalid JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Client().Do("POST", "/api/users", c.body, TestServer::Auth(admin_));
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status == 201) {
      EXPECT_EQ(r.JSON().at("role").as_string(), c.role);
    } else {
      // Only the start is compared, because the parser's own message follows "invalid JSON: ".
      EXPECT_TRUE(r.Error().starts_with(c.role)) << r.Error();
    }
  }
  // If the account had no event, operator[] would yield an empty string and the comparison would
  // fail, so this also proves that the event exists.
  EXPECT_EQ(lastEventRoles(Srv())["m1"], "member") << "each account change is replicated";
  EXPECT_EQ(lastEventRoles(Srv())["a1"], "(none)") << "admins are written as before roles";
}

TEST(UsersBootstrapTest, TheFirstAccountIsAlwaysAnAdmin) {
  // Uses a bare server because the UsersTest fixture already creates accounts. With none present
  // the request needs no session, and the role it asks for is overridden: a first account that was
  // a member would leave nobody able to manage the others.
  TestServer srv;
  HttpReply r = srv.Client().Do("POST", "/api/users", R"({"username":"first","password":"pw","role":"member"})");
  ASSERT_EQ(r.status, 201) << r.body;
  EXPECT_EQ(r.JSON().at("role").as_string(), "admin");
}

TEST_F(UsersTest, ChangeAccounts) {
  ASSERT_TRUE(Srv().Users().CreateUser("other", "other-pw", "member"));
  struct Case {
    const char* name;
    const std::string* session;
    const char* target;
    std::string body;
    int status;
    std::string error;  // "" for success
  };
  // The rows share one server and run in order. Demoting root must come before other is promoted,
  // or root would not be the last admin, and mia's successful password change must come last
  // because earlier rows still give mia-pw as the current password. Wrong current passwords count
  // towards the login throttle, so new rows must keep the failures for one account below five.
  const Case cases[] = {
      {"member sets another's password", &member_, "other", R"({"password":"x"})", 403, "admin role required"},
      {"member sets its role", &member_, "mia", R"({"role":"admin"})", 403, "admin role required"},
      {"member sets its role to what it is", &member_, "mia", R"({"role":"member","password":"x","currentPassword":"mia-pw"})", 403, "admin role required"},
      {"member asks nothing", &member_, "mia", "{}", 403, "admin role required"},
      {"member without current password", &member_, "mia", R"({"password":"new"})", 401, "invalid credentials"},
      {"member with a wrong current password", &member_, "mia", R"({"password":"new","currentPassword":"no"})", 401, "invalid credentials"},
      {"member to an unknown account", &member_, "ghost", R"({"password":"x","currentPassword":"mia-pw"})", 403, "admin role required"},
      {"admin asks nothing", &admin_, "other", "{}", 400, "password or role is required"},
      {"admin with an unknown role", &admin_, "other", R"({"role":"boss"})", 400, "role must be admin or member"},
      {"admin with a blank password", &admin_, "other", R"({"password":" "})", 400, "password is required"},
      {"admin with a wrong own current password", &admin_, "root", R"({"password":"x","currentPassword":"no"})", 401, "invalid credentials"},
      {"admin to an unknown account", &admin_, "ghost", R"({"role":"member"})", 404, "user not found"},
      {"admin with a body that is no JSON", &admin_, "other", "role=admin", 400, "invalid JSON: "},
      {"admin demotes the last admin", &admin_, "root", R"({"role":"member"})", 409, "the last admin cannot be removed"},
      {"admin promotes", &admin_, "other", R"({"role":"admin"})", 200, ""},
      {"admin sets a password", &admin_, "other", R"({"password":"set-by-admin"})", 200, ""},
      {"member changes its own password", &member_, "mia", R"({"password":"mia-new","currentPassword":"mia-pw"})", 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Exactly one users event is expected for a success and none for a refusal. Sessions ended by
    // a password change are logged in another collection and do not disturb the count.
    const auto before = entityEvents(Srv(), "users").size();
    HttpReply r = Client().Do("PUT", std::string("/api/users/") + c.target, c.body, TestServer::Auth(*c.session));
    EXPECT_EQ(r.status, c.status) << r.body;
    const auto after = entityEvents(Srv(), "users").size();
    if (c.error.empty()) {
      EXPECT_EQ(r.JSON().at("username").as_string(), c.target);
      EXPECT_EQ(after, before + 1) << "replicated";
    } else {
      // A member gets the same 403 for ghost as for other, so the reply does not reveal which
      // accounts exist; only an admin is told 404.
      EXPECT_TRUE(r.Error().starts_with(c.error)) << r.Error();
      EXPECT_EQ(after, before) << "a refusal changes nothing";
    }
  }
  // other began as a member. Its latest event carries no role, which is how the promotion to admin
  // shows in the log.
  EXPECT_EQ(lastEventRoles(Srv())["other"], "(none)");
  EXPECT_TRUE(Srv().Users().Authenticate("other", "set-by-admin"));
  EXPECT_TRUE(Srv().Users().Authenticate("mia", "mia-new"));

  // With a second admin the first may step down; then the second is the last.
  HttpReply down = Client().Do("PUT", "/api/users/root", R"({"role":"member"})", TestServer::Auth(admin_));
  EXPECT_EQ(down.status, 200) << down.body;
  // The token itself is still valid, so the answer is 403 and not 401: the role is looked up anew
  // for each request.
  EXPECT_EQ(Client().Get("/api/users", TestServer::Auth(admin_)).status, 403) << "a demotion counts at once";
  // Calls the store directly, without a handler in between, to show that the store itself enforces
  // the rule. After root stepped down, other is the only admin.
  EXPECT_EQ(Srv().Users().DeleteUser("other").error().Message(), "the last admin cannot be removed");
}

TEST_F(UsersTest, DeleteAccounts) {
  ASSERT_TRUE(Srv().Users().CreateUser("second", "pw"));
  // The target is the member's own account: unlike a password change, deletion is closed to
  // members even for themselves.
  HttpReply member = Client().Do("DELETE", "/api/users/mia", "", TestServer::Auth(member_));
  EXPECT_EQ(member.status, 403);
  EXPECT_EQ(member.Error(), "admin role required");

  HttpReply gone = Client().Do("DELETE", "/api/users/mia", "", TestServer::Auth(admin_));
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_TRUE(gone.body.empty());
  EXPECT_EQ(Client().Get("/api/auth/me", TestServer::Auth(member_)).status, 401) << "its sessions ended";
  EXPECT_FALSE(lastEventRoles(Srv()).contains("mia")) << "replicated";
  // Deleting twice is not silently accepted; the second attempt reports that the account is gone.
  EXPECT_EQ(Client().Do("DELETE", "/api/users/mia", "", TestServer::Auth(admin_)).status, 404);

  // The admin may delete itself while another admin remains, not after.
  ASSERT_TRUE(Srv().Users().Authenticate("second", "pw"));
  // Despite its name, this variable holds the session of the account third. The admins are now
  // root, second and third: root deletes itself, third deletes second, and third is then refused
  // as the last one.
  const std::string second = Srv().CreateUserAndLogin("third", "pw");
  EXPECT_EQ(Client().Do("DELETE", "/api/users/root", "", TestServer::Auth(admin_)).status, 204);
  EXPECT_EQ(Client().Do("DELETE", "/api/users/second", "", TestServer::Auth(second)).status, 204);
  HttpReply last = Client().Do("DELETE", "/api/users/third", "", TestServer::Auth(second));
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(last.body, "{\"error\":\"the last admin cannot be removed\"}\n");
}

TEST_F(UsersTest, PasswordChangeEndsTheAccountsOtherSessions) {
  HttpReply again = Client().Do("POST", "/api/auth/login", creds("mia", "mia-pw"));
  ASSERT_EQ(again.status, 200);
  // mia now has two sessions, member_ from SetUp and this one, so the test can tell the caller's
  // session from the others.
  const std::string otherDevice(again.JSON().at("token").as_string());

  HttpReply r = Client().Do("PUT", "/api/users/mia", R"({"password":"mia-2","currentPassword":"mia-pw"})",
                            TestServer::Auth(member_));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Client().Get("/api/auth/me", TestServer::Auth(member_)).status, 200) << "the caller's stays";
  EXPECT_EQ(Client().Get("/api/auth/me", TestServer::Auth(otherDevice)).status, 401);

  // An admin's change ends every session of that account, the admin's own untouched.
  HttpReply set = Client().Do("PUT", "/api/users/mia", R"({"password":"mia-3"})", TestServer::Auth(admin_));
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(Client().Get("/api/auth/me", TestServer::Auth(member_)).status, 401);
  EXPECT_EQ(Client().Get("/api/auth/me", TestServer::Auth(admin_)).status, 200);
  const auto sessions = entityEvents(Srv(), "sessions");
  // A session's events use its token as RecordID. The search runs from the end because an earlier
  // event for the same token records the login; only the latest one shows whether the session was
  // ended.
  auto ended = std::find_if(sessions.rbegin(), sessions.rend(),
                            [&](const syncstate::Event& e) { return e.RecordID == member_; });
  ASSERT_NE(ended, sessions.rend());
  EXPECT_NE(ended->Op.find("deletedAt"), std::string::npos) << "the ended sessions leave the replicated state";
}

TEST_F(UsersTest, SnapshotForAnAdminSessionHoldsNoSecrets) {
  ASSERT_TRUE(Srv().Cluster().SetSyncSecret("cluster-secret-0123456789"));
  HttpReply admin = Client().Get("/api/sync/snapshot/system", TestServer::Auth(admin_));
  ASSERT_EQ(admin.status, 200) << admin.body;
  // "$2a$" is the prefix of a bcrypt hash, so its absence means that no password hash is shown.
  // The next check does the same for session tokens, using the caller's own as the sample.
  EXPECT_EQ(admin.body.find("$2a$"), std::string::npos) << admin.body;
  EXPECT_EQ(admin.body.find(admin_), std::string::npos) << admin.body;
  // Both accounts are still listed, so the secrets were left out of the records and not the
  // records out of the reply.
  EXPECT_EQ(admin.JSON().at("users").as_array().size(), 2u);
  HttpReply events = Client().Get("/api/sync/events?domain=system%3Aentities", TestServer::Auth(admin_));
  ASSERT_EQ(events.status, 200) << events.body;
  // Without this check an empty event list would satisfy the two searches below and prove nothing.
  EXPECT_FALSE(events.JSON().at("events").as_array().empty());
  EXPECT_EQ(events.body.find("$2a$"), std::string::npos);
  EXPECT_EQ(events.body.find(admin_), std::string::npos);

  // A peer still gets everything it must copy.
  HttpReply peer = Client().Get("/api/sync/snapshot/system", {{"X-Sync-Secret", "cluster-secret-0123456789"}});
  ASSERT_EQ(peer.status, 200);
  EXPECT_NE(peer.body.find("$2a$"), std::string::npos);
  EXPECT_NE(peer.body.find(admin_), std::string::npos);
  HttpReply peerEvents =
      Client().Get("/api/sync/events?domain=system%3Aentities", {{"X-Sync-Secret", "cluster-secret-0123456789"}});
  EXPECT_NE(peerEvents.body.find(admin_), std::string::npos);
}

// ---- cross-site writes ----

class CrossSiteTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    session_ = Srv().CreateUserAndLogin("root", "root-pw");
    // Dropping the scheme leaves the authority, from which the table builds origins that match the
    // server or differ from it in a single part.
    host_ = Client().BaseURL().substr(std::string("http://").size());
  }
  std::string session_;
  std::string host_;  // "127.0.0.1:port"
};

TEST_F(CrossSiteTest, CookieWritesFromAnotherOriginAreRefused) {
  const std::string self = "http://" + host_;
  const std::string port = host_.substr(host_.find(':') + 1);
  struct Case {
    const char* name;
    const char* method;
    HeaderList headers;
    bool refused;
  };
  const Case cases[] = {
      {"same origin", "POST", cookie(session_, {{"Origin", self}}), false},
      {"same origin in capitals", "POST", cookie(session_, {{"Origin", "HTTP://127.0.0.1:" + port}}), false},
      {"another port", "POST", cookie(session_, {{"Origin", "http://127.0.0.1:1"}}), true},
      {"another host", "DELETE", cookie(session_, {{"Origin", "http://localhost:" + port}}), true},
      {"another scheme", "PUT", cookie(session_, {{"Origin", "https://" + host_}}), true},
      {"opaque origin", "POST", cookie(session_, {{"Origin", "null"}}), true},
      {"no Origin, cross-site fetch", "POST", cookie(session_, {{"Sec-Fetch-Site", "cross-site"}}), true},
      {"no Origin, same-site fetch", "POST", cookie(session_, {{"Sec-Fetch-Site", "same-site"}}), true},
      {"no Origin, same-origin fetch", "POST", cookie(session_, {{"Sec-Fetch-Site", "same-origin"}}), false},
      {"no Origin, no fetch metadata", "POST", cookie(session_), false},
      {"a read from another origin", "GET", cookie(session_, {{"Origin", "http://evil.example"}}), false},
      {"bearer token", "POST", {{"Authorization", "Bearer " + session_}, {"Origin", "http://evil.example"}}, false},
      {"behind a TLS proxy", "POST",
       cookie(session_, {{"Origin", "https://" + host_}, {"X-Forwarded-Proto", "https"}}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A create with a body the handler refuses: passing the check shows as 400.
    const std::string path = std::string(c.method) == "POST" ? "/api/users" : "/api/users/nobody";
    // The other methods aim at an account that does not exist, so a request that passes the check
    // changes no data either.
    HttpReply r = Client().Do(c.method, path, R"({"username":""})", c.headers);
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << r.body;
      EXPECT_EQ(r.body, "{\"error\":\"cross-site request refused\"}\n");
    } else {
      // The handler's own answer differs by method, so passing is defined by what must not appear:
      // the cross-site message, or a 401, which would mean that the cookie was not recognised.
      EXPECT_NE(r.Error(), "cross-site request refused") << r.status;
      EXPECT_NE(r.status, 401);
    }
  }
  // An app-token call carries the cookie too and stays unaffected.
  const std::string token = Srv().AddApp("notes", {{"items", R"({"type":"object"})"}});
  // The X-App-Token header alone lifts the check, because a form or link on another site cannot
  // set it.
  HttpReply rec = Client().Do("POST", "/api/db/notes/items", R"({"data":{}})",
                              cookie(session_, {{"X-App-Token", token}, {"Origin", "http://evil.example"}}));
  EXPECT_EQ(rec.status, 201) << rec.body;
  // Logout by cookie is a write as well.
  HttpReply out = Client().Do("POST", "/api/auth/logout", "", cookie(session_, {{"Origin", "http://evil.example"}}));
  EXPECT_EQ(out.status, 403);
  // The session still answers, so the refused logout did not end it.
  EXPECT_EQ(Client().Get("/api/auth/me", TestServer::Auth(session_)).status, 200);
}

class CrossSiteDevTest : public testutil::ServerFixture {
 protected:
  testutil::TestServerOptions Options() const override {
    testutil::TestServerOptions o;
    // In dev mode the server consults its dev CORS rules before it compares the origin with its
    // own address.
    o.devMode = true;
    return o;
  }
};

TEST_F(CrossSiteDevTest, LoopbackDevOriginsPass) {
  const std::string session = Srv().CreateUserAndLogin("root", "root-pw");
  // Both requests use port 5173, so only the host decides. A 400 is the handler rejecting the
  // empty username, which means that the cross-site check let the request through.
  HttpReply dev = Client().Do("POST", "/api/users", R"({"username":""})",
                              cookie(session, {{"Origin", "http://localhost:5173"}}));
  EXPECT_EQ(dev.status, 400) << dev.body;
  HttpReply other = Client().Do("POST", "/api/users", R"({"username":""})",
                                cookie(session, {{"Origin", "http://evil.example:5173"}}));
  EXPECT_EQ(other.status, 403) << other.body;
}

// ---- login throttling ----

// One request on a fresh connection from a chosen loopback source address.
HttpReply loginFrom(const std::string& baseURL, const char* sourceIP, std::string_view body) {
  // Uses raw sockets because the source address has to be chosen with bind. The reply carries only
  // status and body; its headers are not filled in.
  const std::string hostPort = baseURL.substr(std::string("http://").size());
  const int port = std::stoi(hostPort.substr(hostPort.find(':') + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  ::inet_pton(AF_INET, sourceIP, &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<std::uint16_t>(port));
  dst.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  HttpReply out;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ADD_FAILURE() << "connect from " << sourceIP;
    ::close(fd);
    return out;
  }
  // "Connection: close" makes the server end the connection after its reply, and the read loop
  // below needs that to see the end of the data.
  std::string req = "POST /api/auth/login HTTP/1.1\r\nHost: " + hostPort +
                    "\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                    std::string(body);
  (void)!::write(fd, req.data(), req.size());
  std::string raw;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  // In "HTTP/1.1 200 OK" the status code is the three characters from offset 9. A shorter reply
  // leaves the status unset instead of making stoi throw.
  if (raw.size() > 12) out.status = std::stoi(raw.substr(9, 3));
  auto end = raw.find("\r\n\r\n");
  if (end != std::string::npos) out.body = raw.substr(end + 4);
  return out;
}

class ThrottleTest : public testutil::ServerFixture {};

TEST_F(ThrottleTest, FailedLoginsWaitAndDouble) {
  ASSERT_TRUE(Srv().Users().CreateUser("alice", "right-pw"));
  // The fifth failure is still answered with 401. The lock it causes is felt by the next request.
  for (int i = 0; i < 5; ++i) {
    HttpReply r = Client().Do("POST", "/api/auth/login", creds("alice", "wrong"));
    ASSERT_EQ(r.status, 401) << "attempt " << i + 1 << ": " << r.body;
  }
  // Locked for this address: even the right password waits.
  HttpReply locked = Client().Do("POST", "/api/auth/login", creds("alice", "right-pw"));
  EXPECT_EQ(locked.status, 429);
  EXPECT_EQ(locked.body, "{\"error\":\"too many failed logins\"}\n");
  EXPECT_EQ(locked.Header("Retry-After"), "1");

  // The owner on another address is never locked out by these guesses.
  HttpReply owner = loginFrom(Client().BaseURL(), "127.0.0.2", creds("alice", "right-pw"));
  EXPECT_EQ(owner.status, 200) << owner.body;

  // Once the wait is over, one more failure doubles it.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  HttpReply next;
  // The first attempt that is not refused is itself the further failure. This works only because
  // attempts answered with 429 do not lengthen the wait; the deadline keeps the test from hanging
  // if they ever did.
  do {
    next = Client().Do("POST", "/api/auth/login", creds("alice", "wrong"));
  } while (next.status == 429 && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(next.status, 401);
  HttpReply doubled = Client().Do("POST", "/api/auth/login", creds("alice", "wrong"));
  EXPECT_EQ(doubled.status, 429);
  // The first wait was one second, so the sixth counted failure brings two.
  EXPECT_EQ(doubled.Header("Retry-After"), "2");

  // A session's current-password check counts with the logins.
  const std::string session = Srv().CreateUserAndLogin("bob", "bob-pw", "member");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Client().Do("PUT", "/api/users/bob", R"({"password":"x","currentPassword":"no"})",
                          TestServer::Auth(session)).status, 401);
  }
  HttpReply put = Client().Do("POST", "/api/auth/login", creds("bob", "bob-pw"));
  EXPECT_EQ(put.status, 429);

  // Unknown names are throttled the same way, so guessing which exist gains nothing.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Client().Do("POST", "/api/auth/login", creds("ghost", "x")).status, 401);
  // After five failures the sixth attempt is refused, the same limit as for alice, who does exist.
  EXPECT_EQ(Client().Do("POST", "/api/auth/login", creds("ghost", "x")).status, 429);
}

TEST_F(ThrottleTest, ASuccessResetsThePair) {
  ASSERT_TRUE(Srv().Users().CreateUser("alice", "right-pw"));
  // Four failures are one short of the limit. Three rounds make twelve in all, so without a reset
  // by each success the second round would already meet a 429.
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 4; ++i) ASSERT_EQ(Client().Do("POST", "/api/auth/login", creds("alice", "no")).status, 401);
    ASSERT_EQ(Client().Do("POST", "/api/auth/login", creds("alice", "right-pw")).status, 200) << "round " << round;
  }
}

// An unknown username costs a bcrypt comparison like a wrong password does.
TEST_F(ThrottleTest, UnknownUsernamesTakeAsLongAsKnownOnes) {
  ASSERT_TRUE(Srv().Users().CreateUser("alice", "right-pw"));
  auto timed = [&](const std::string& body) {
    auto t0 = std::chrono::steady_clock::now();
    HttpReply r = Client().Do("POST", "/api/auth/login", body);
    auto d = std::chrono::steady_clock::now() - t0;
    // A throttled reply would come back without a password comparison and distort the timing, so
    // anything but 401 fails the test.
    EXPECT_EQ(r.status, 401) << r.body;
    return std::chrono::duration<double, std::milli>(d).count();
  };
  std::vector<double> known, unknown;
  for (int i = 0; i < 9; ++i) {
    // Interleaved, so a busy moment of the machine falls on both.
    known.push_back(timed(creds("alice", "wrong")));
    // Each unknown name is used once, so none of them comes near the throttle.
    unknown.push_back(timed(creds("nobody-" + std::to_string(i), "wrong")));
    // A success keeps the known pair below the throttle.
    if (i % 4 == 3) {
      // Runs after i = 3 and i = 7, so alice never has more than four failures in a row. These
      // logins are outside timed() and do not enter the samples.
      ASSERT_EQ(Client().Do("POST", "/api/auth/login", creds("alice", "right-pw")).status, 200);
    }
  }
  // The vector is taken by value because nth_element reorders it. With nine samples index 4 is the
  // middle one, and a single slow request does not move it much, as it would a mean.
  auto median = [](std::vector<double> v) {
    std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
    return v[v.size() / 2];
  };
  const double k = median(known), u = median(unknown);
  std::printf("[timing] median failed login: known %.1f ms, unknown %.1f ms\n", k, u);
  // The two bounds together keep the medians within a factor of two. With known at 60 ms, unknown
  // must lie between 30 and 120 ms; a reply that skipped the bcrypt work would fall far below
  // that.
  EXPECT_LT(u, 2 * k);
  EXPECT_LT(k, 2 * u);
}

}  // namespace
}  // namespace palimor::api
