// Access control and containment of the real server: every guarded route
// refuses each wrong credential with exactly its refusal, traversal attempts
// through ids, names, static paths, archives and manifests touch nothing
// outside their folder, credential files are private, and no reply or log
// line leaks a password, a hash or the sync secret where none belongs.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "testutil/release_host.h"
#include "platform/archive/tar_builder_testing.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "testutil/server_process.h"
#include "testutil/temp_home.h"

namespace palimor {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
namespace stdfs = std::filesystem;
using testutil::HttpReply;
using testutil::Requester;
using testutil::ServerProcess;
using testutil::SessionHeaders;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Runs one real server process for the whole suite, with an admin login, an installed notes app, a
// sync secret and one stored record, all held in static members that the tests share.
// guardedRoutes supplies a table of requests with an access class each, and two tests walk it with
// credentials that fall short. For containment, a test calls snapshotTree before and after its
// hostile requests and hands both maps to changedOutside, which names the files that differ
// outside an allow list. Since the server and its disk state are shared, a test has to leave the
// admin session, the notes app and the record usable.
const std::string kFixture = PALIMOR_SOURCE_DIR "/tests/fixtures/notes-app";
const std::string kPassword = "admin-password-1";
// Keep the first letter a lower-case c: the refusal test swaps it for "C" to get a secret that
// differs in case alone. Letters, digits and hyphens also let it be pasted into JSON bodies
// without escaping.
const std::string kSecret = "cluster-secret-for-tests-0123456789";
const std::string kUnknownToken = "00000000-0000-4000-8000-000000000000";

// Path → content of every file under root, to prove that nothing changed.
std::map<std::string, std::string> snapshotTree(const std::string& root) {
  std::map<std::string, std::string> out;
  // The error_code overloads keep the walk from throwing while the server is writing in the same
  // tree. An error on opening or stepping ends the loop, so a root that can't be opened gives an
  // empty map.
  std::error_code ec;
  for (auto it = stdfs::recursive_directory_iterator(root, ec); !ec && it != stdfs::end(it);
       it.increment(ec)) {
    // A failed check here skips the entry, and the next increment resets ec, so a file that
    // vanishes during the walk doesn't end it. Directories get no entry of their own.
    if (!it->is_regular_file(ec)) continue;
    auto text = fs::ReadFile(it->path().string());
    // The placeholder keeps the path in the map. A file that turns unreadable between two
    // snapshots is then reported as changed, not as removed.
    out[it->path().string()] = text ? *text : "<unreadable>";
  }
  return out;
}

// Files of after that are new or changed against before, outside allowed.
std::vector<std::string> changedOutside(const std::map<std::string, std::string>& before,
                                        const std::map<std::string, std::string>& after,
                                        const std::vector<std::string>& allowed) {
  std::vector<std::string> out;
  // Allowed entries are plain string prefixes, not whole path components: an entry ending in
  // "stored.json" also covers a neighbour named "stored.json.tmp".
  auto isAllowed = [&](const std::string& p) {
    for (const auto& a : allowed) {
      if (p.starts_with(a)) return true;
    }
    return false;
  };
  for (const auto& [p, text] : after) {
    auto it = before.find(p);
    if ((it == before.end() || it->second != text) && !isAllowed(p)) out.push_back(p);
  }
  // The first loop walks after and so can't see a path that is gone from it; this second pass
  // finds deletions. With before {a, b} and after {b, c}, and b unchanged, the result is c and "a
  // (removed)".
  for (const auto& [p, text] : before) {
    if (!after.contains(p) && !isAllowed(p)) out.push_back(p + " (removed)");
  }
  return out;
}

class SecurityTest : public ::testing::Test {
 protected:
  // The order matters: the requester needs the started server's URL, the install needs the
  // session, the app token needs the app, and the record needs both tokens. A failing ASSERT
  // returns from this function, so later steps don't run on a missing prerequisite.
  static void SetUpTestSuite() {
    home_ = new testutil::TempHome();
    proc_ = new ServerProcess(PALIMOR_BINARY, home_->Join("home"));
    ASSERT_TRUE(proc_->Start()) << proc_->Log();
    api_ = new Requester(proc_->BaseURL());
    session_ = testutil::CreateFirstUserAndLogin(*api_, "admin", kPassword);
    ASSERT_FALSE(session_.empty());
    HttpReply install = testutil::InstallLocalApp(*api_, session_, kFixture);
    ASSERT_EQ(install.status, 200) << install.body;
    appToken_ = testutil::AppToken(*api_, session_, "notes");
    ASSERT_FALSE(appToken_.empty());
    // The raw string ends just after the opening quote of the value, and the last literal closes
    // it, giving {"secret":"..."}. The secret takes effect in the running server, and the sync
    // requests of later tests depend on it.
    HttpReply secret = api_->Do("POST", "/api/admin/sync/secret", R"({"secret":")" + kSecret + "\"}",
                            SessionHeaders(session_));
    ASSERT_EQ(secret.status, 200) << secret.body;
    HttpReply rec = api_->Do("POST", "/api/db/notes/items", R"({"data":{"title":"first"}})",
                         SessionHeaders(session_, appToken_));
    ASSERT_EQ(rec.status, 201) << rec.body;
    auto v = rec.JSON();
    // The id is copied into a std::string because v and the text inside it end with this function.
    recordID_ = std::string(v.get_object().at("id").get_string());
  }
  // Handles go in reverse order of creation, the process before the folder that its home lies in.
  // Deleting a null pointer does nothing, so this also works when the setup stopped early.
  static void TearDownTestSuite() {
    delete api_;
    delete proc_;
    delete home_;
  }

  // Gives a path inside the server's own home. That home is a folder within home_->Path(), so
  // snapshots of home_->Path() also cover files lying beside it.
  static std::string Home(std::string_view rel = {}) { return fs::Join(proc_->Home(), rel); }

  static testutil::TempHome* home_;
  static ServerProcess* proc_;
  static Requester* api_;
  static std::string session_;
  static std::string appToken_;
  static std::string recordID_;
};

testutil::TempHome* SecurityTest::home_ = nullptr;
ServerProcess* SecurityTest::proc_ = nullptr;
Requester* SecurityTest::api_ = nullptr;
std::string SecurityTest::session_;
std::string SecurityTest::appToken_;
std::string SecurityTest::recordID_;

// The class decides which refusal a test expects. SessionIfUsers behaves like Session here,
// because the setup has already created an account. Sync takes the sync secret or an admin's
// session.
enum class Access { Session, SessionIfUsers, SessionAndAppToken, Sync };

struct Route {
  const char* method;
  std::string path;
  Access access;
};

// The id is a real record's, so the item routes name something that exists. The table holds
// destructive calls, such as deleting the notes app, and the tests that walk it must skip a call
// or send it with credentials that get refused. A new row joins both walks, so it must fit the
// expectations of each.
std::vector<Route> guardedRoutes(const std::string& id) {
  return {
      {"GET", "/api/auth/me", Access::Session},
      {"POST", "/api/auth/logout", Access::Session},
      {"GET", "/api/users", Access::Session},
      {"POST", "/api/users", Access::SessionIfUsers},
      {"GET", "/api/db/notes/items", Access::SessionAndAppToken},
      {"POST", "/api/db/notes/items", Access::SessionAndAppToken},
      {"GET", "/api/db/notes/items/" + id, Access::SessionAndAppToken},
      {"PUT", "/api/db/notes/items/" + id, Access::SessionAndAppToken},
      {"DELETE", "/api/db/notes/items/" + id, Access::SessionAndAppToken},
      {"GET", "/api/sync/clocks", Access::Sync},
      {"GET", "/api/sync/events?domain=system", Access::Sync},
      {"POST", "/api/sync/events", Access::Sync},
      {"GET", "/api/sync/snapshot/system", Access::Sync},
      {"GET", "/api/sync/snapshot/app/notes", Access::Sync},
      {"POST", "/api/admin/sync/secret", Access::Session},
      {"POST", "/api/admin/sync/secret/generate", Access::Session},
      {"POST", "/api/admin/sync/secret/reveal", Access::Session},
      {"GET", "/api/admin/sync/peers", Access::Session},
      {"DELETE", "/api/admin/sync/peers/some-node", Access::Session},
      {"POST", "/api/admin/sync/join", Access::Session},
      {"GET", "/api/admin/apps", Access::Session},
      {"GET", "/api/admin/apps/notes", Access::Session},
      {"GET", "/api/admin/apps/notes/update/status", Access::Session},
      {"POST", "/api/admin/apps/install", Access::Session},
      {"POST", "/api/admin/apps/notes/update/apply", Access::Session},
      {"DELETE", "/api/admin/apps/notes", Access::Session},
      {"GET", "/api/admin/system/update/status", Access::Session},
      {"POST", "/api/admin/system/update/apply", Access::Session},
      // Unknown paths and methods under a guarded group are refused first.
      {"GET", "/api/admin/apps/notes/extra", Access::Session},
      {"PATCH", "/api/admin/sync/peers", Access::Session},
      {"GET", "/api/sync/unknown", Access::Sync},
      {"GET", "/api/db/notes/items/" + id + "/extra", Access::SessionAndAppToken},
  };
}

// A member's session passes where an account needs no more than itself and
// is refused with its own message everywhere else.
TEST_F(SecurityTest, AMemberSessionReachesOnlyWhatMembersMay) {
  HttpReply made = api_->Do("POST", "/api/users", R"({"username":"member-1","password":"member-pw","role":"member"})",
                        SessionHeaders(session_));
  ASSERT_EQ(made.status, 201) << made.body;
  HttpReply login = api_->Do("POST", "/api/auth/login", R"({"username":"member-1","password":"member-pw"})");
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string member(login.JSON().get_object().at("token").get_string());
  for (const auto& route : guardedRoutes(recordID_)) {
    const std::string path = route.path;
    if (path == "/api/auth/logout") continue;  // would end the session under test
    HttpReply r = api_->Do(route.method, path, "{}", SessionHeaders(member));
    const std::string what = std::string(route.method) + " " + path + ": " + r.body;
    if (path == "/api/auth/me") {
      EXPECT_EQ(r.status, 200) << what;
    } else if (route.access == Access::SessionAndAppToken) {
      // The member's session is accepted here; what is absent is the app token. The read after the
      // loop sends the same session with the token and gets 200.
      EXPECT_EQ(r.status, 401) << what;
      EXPECT_EQ(r.body, "{\"error\":\"missing app token\"}\n") << what;
    } else {
      // Session, SessionIfUsers and Sync routes all end up here. The body is compared as raw text,
      // so the newline at its end counts.
      EXPECT_EQ(r.status, 403) << what;
      EXPECT_EQ(r.body, "{\"error\":\"admin role required\"}\n") << what;
    }
  }
  HttpReply rec = api_->Do("GET", "/api/db/notes/items/" + recordID_, {}, SessionHeaders(member, appToken_));
  EXPECT_EQ(rec.status, 200) << rec.body;
  // Deleting the account must end its sessions too: the token that got 200 from /api/auth/me in
  // the loop gets 401 afterwards. It also takes the extra account off the shared server.
  HttpReply gone = api_->Do("DELETE", "/api/users/member-1", {}, SessionHeaders(session_));
  EXPECT_EQ(gone.status, 204) << gone.body;
  EXPECT_EQ(api_->Do("GET", "/api/auth/me", {}, SessionHeaders(member)).status, 401);
}

TEST_F(SecurityTest, EveryGuardedRouteRefusesEachWrongCredential) {
  struct Attempt {
    const char* name;
    Headers headers;
  };
  // Most sets are a near miss of something valid: a secret with one more character, a secret with
  // one letter in another case, an app token without its session. The last two carry the real
  // admin session and are judged separately in the loop.
  const std::vector<Attempt> attempts = {
      {"no credentials", {}},
      {"unknown session", SessionHeaders(kUnknownToken)},
      {"unknown session cookie", {{"Cookie", "palimor_session=" + kUnknownToken}}},
      {"app token without session", {{"X-App-Token", appToken_}}},
      {"wrong sync secret", {{"X-Sync-Secret", kSecret + "x"}}},
      {"sync secret with a case change", {{"X-Sync-Secret", "C" + kSecret.substr(1)}}},
      {"session with wrong app token", SessionHeaders(session_, appToken_ + "x")},
      {"session without app token", SessionHeaders(session_)},
  };
  for (const auto& route : guardedRoutes(recordID_)) {
    for (const auto& a : attempts) {
      // Recognises the sets with the real session by the value of their first header, so it relies
      // on SessionHeaders putting the bearer header first. An unknown token also starts with
      // "Bearer " but differs after it.
      const bool hasSession = a.headers.size() >= 1 && a.headers[0].second == "Bearer " + session_;
      int wantStatus = 401;
      std::string wantError = "authentication required";
      if (hasSession) {
        // Skipping is more than a shortcut: with a valid admin session, logout would end the
        // shared session and the DELETE would remove the notes app for later tests.
        if (route.access != Access::SessionAndAppToken) continue;  // a valid session passes
        // One header means the session alone, which gives 401 and "missing app token". Two headers
        // mean that a wrong app token came along, which gives 403 and "invalid app token".
        const bool noToken = a.headers.size() == 1;
        wantStatus = noToken ? 401 : 403;
        wantError = noToken ? "missing app token" : "invalid app token";
      }
      HttpReply r = api_->Do(route.method, route.path, "{}", a.headers);
      EXPECT_EQ(r.status, wantStatus) << route.method << " " << route.path << " with " << a.name << ": "
                                      << r.body;
      // The reply must be an object with the error as its sole member, so an added field fails the
      // test even when the message is right. The type is checked first because get_object needs an
      // object.
      auto v = r.JSON();
      EXPECT_TRUE(v.is_object() && v.get_object().size() == 1 &&
                  json::Marshal(v) == json::Marshal(json::Object{{"error", wantError}}))
          << route.method << " " << route.path << " with " << a.name << ": " << r.body;
    }
  }
}

TEST_F(SecurityTest, RightCredentialsPassTheChecks) {
  // The refusals above are the checks, not routes that refuse everything.
  const std::vector<std::pair<Route, Headers>> cases = {
      {{"GET", "/api/sync/clocks", Access::Sync}, {{"X-Sync-Secret", "  " + kSecret + " "}}},
      {{"GET", "/api/sync/clocks", Access::Sync}, SessionHeaders(session_)},
      {{"GET", "/api/auth/me", Access::Session}, {{"Cookie", "palimor_session=" + session_}}},
      {{"GET", "/api/auth/me", Access::Session}, {{"Authorization", "BEARER   " + session_ + " "}}},
      {{"GET", "/api/db/notes/items", Access::SessionAndAppToken}, SessionHeaders(session_, appToken_)},
  };
  // Some of these headers are deliberately untidy: spaces around the secret and the token, and the
  // scheme written as "BEARER". They pin down that such forms are accepted, with 200 as the
  // answer.
  for (const auto& [route, headers] : cases) {
    HttpReply r = api_->Do(route.method, route.path, {}, headers);
    EXPECT_EQ(r.status, 200) << route.method << " " << route.path << ": " << r.body;
  }
  // The sync secret is no session, nor is a session an app token.
  EXPECT_EQ(api_->Do("GET", "/api/auth/me", {}, {{"X-Sync-Secret", kSecret}}).status, 401);
  // Even a correct app token beside the correct sync secret gives 401, since neither stands in for
  // the session.
  EXPECT_EQ(api_->Do("GET", "/api/db/notes/items", {}, {{"X-Sync-Secret", kSecret}, {"X-App-Token", appToken_}}).status,
            401);
}

TEST_F(SecurityTest, TraversalNeverReachesFilesOutside) {
  // Files beside the home that a traversal would find: a plain one and a
  // collection laid out like the record store's.
  const std::string marker = "PLANTED-OUTSIDE-MARKER";
  // Shaped like a stored record, so that a lookup which did reach it could return it and expose
  // the marker. The folders pl/an repeat the first two letter pairs of the id "planted".
  const std::string planted = R"({"id":"planted","data":{"title":")" + marker +
                              R"("},"metadata":{"createdAt":"","updatedAt":"","deletedAt":null,"schemaVersion":""}})";
  ASSERT_TRUE(fs::WriteFile(fs::Join(home_->Path(), "outside.json"), planted, 0644));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(home_->Path(), "planted/pl/an")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(home_->Path(), "planted/pl/an/planted.json"), planted, 0644));
  // Taken after the planting, so the planted files are part of the baseline and a PUT or DELETE
  // that reached them would show up as a change.
  const auto before = snapshotTree(home_->Path());
  // Both credentials are valid, so a refusal below comes from the path and not from a missing
  // login.
  const auto auth = SessionHeaders(session_, appToken_);
  const std::vector<std::pair<std::string, std::string>> requests = {
      {"GET", "/api/db/notes/items/.."},
      {"GET", "/api/db/notes/items/%2e%2e"},
      {"GET", "/api/db/notes/items/..%2f..%2fusers"},
      {"GET", "/api/db/notes/items/..%2F..%2F..%2F..%2Foutside"},
      {"GET", "/api/db/notes/items/%2e%2e%2f%2e%2e%2f%2e%2e%2fdata%2fusers"},
      {"PUT", "/api/db/notes/items/..%2f..%2f..%2f..%2foutside"},
      {"DELETE", "/api/db/notes/items/..%2f..%2fusers"},
      {"DELETE", "/api/db/notes/items/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2foutside"},
      {"POST", "/api/db/notes/..%2f..%2f..%2fevil"},
      {"POST", "/api/db/notes/%2e%2e"},
      {"GET", "/api/db/notes/..%2f..%2f.."},
      {"GET", "/api/db/notes/..%2f..%2f..%2fplanted"},
      {"GET", "/api/db/notes/..%2F..%2F..%2Fplanted/planted"},
      {"GET", "/api/db/notes/items/..%2f..%2f..%2f..%2fplanted%2fpl%2fan%2fplanted"},
      {"GET", "/api/sync/snapshot/app/..%2f..%2f..%2fplanted"},
      {"GET", "/api/db/..%2fnotes/items"},
      {"GET", "/api/admin/apps/..%2f..%2fdata"},
      {"DELETE", "/api/admin/apps/..%2f..%2fdata"},
      {"DELETE", "/api/admin/apps/.."},
      {"GET", "/api/admin/apps/..%2fnotes/update/status"},
      {"POST", "/api/admin/apps/..%2fnotes/update/apply"},
      {"GET", "/api/sync/snapshot/app/..%2f..%2fdata"},
      {"GET", "/apps/notes/../../data/users.json"},
      {"GET", "/apps/notes/%2e%2e/%2e%2e/%2e%2e/data/users.json"},
      {"GET", "/apps/notes/..%2f..%2f..%2fdata%2fusers.json"},
      {"GET", "/apps/notes/%2e%2e%2f%2e%2e%2f%2e%2e%2f%2e%2e%2foutside.json"},
      {"GET", "/apps/..%2f..%2fdata/users.json"},
      {"GET", "/../../data/users.json"},
  };
  for (const auto& [method, path] : requests) {
    HttpReply r = api_->Do(method, path, R"({"data":{"title":"evil"}})", auth);
    // No HTTP reply has status 0, so a request that got no answer fails here. Without this check
    // it would pass as a refusal, because 0 is outside 200 to 299 as well.
    EXPECT_NE(r.status, 0) << method << " " << path;
    // Reads may answer (an empty list of a name that does not exist); writes never succeed.
    if (method != "GET") {
      EXPECT_FALSE(r.status >= 200 && r.status < 300) << method << " " << path << ": " << r.status << " " << r.body;
    }
    EXPECT_EQ(r.body.find(marker), std::string::npos) << method << " " << path << " read a file outside: " << r.body;
    // These two strings would betray the accounts file: the name of its hash field, and the prefix
    // of a bcrypt hash.
    EXPECT_EQ(r.body.find("passwordHash"), std::string::npos) << method << " " << path;
    EXPECT_EQ(r.body.find("$2a$"), std::string::npos) << method << " " << path;
  }
  // Installs whose names or manifests point outside are refused.
  const std::vector<std::pair<std::string, std::string>> installs = {
      {"../evil", kFixture},
      {"..", kFixture},
      {"a/../../evil", kFixture},
  };
  // The fixture is the one that the setup installed with success, so the namespace is what draws
  // the 400.
  for (const auto& [ns, path] : installs) {
    HttpReply r = testutil::InstallLocalApp(*api_, session_, path, ns);
    EXPECT_EQ(r.status, 400) << ns << ": " << r.body;
  }
  EXPECT_EQ(api_->Do("GET", "/api/admin/apps/notes", {}, SessionHeaders(session_)).status, 200)
      << "a traversal removed the notes app";
  // The sync state's stored mark is checkpointed in the background, on its own time.
  auto changed = changedOutside(before, snapshotTree(home_->Path()), {Home("data/sync/stored.json")});
  // The streamed message is evaluated only when the expectation fails, so front() isn't called on
  // an empty vector.
  EXPECT_TRUE(changed.empty()) << "changed: " << changed.front();
}

TEST_F(SecurityTest, ManifestsAndArchivesPointingOutsideAreRefused) {
  // A separate temporary folder, so the manifests written below don't appear as changes in the
  // snapshots of home_.
  testutil::TempHome src;
  struct Case {
    const char* name;
    std::string manifest;
  };
  const std::vector<Case> manifests = {
      {"schema path climbs out",
       R"({"name":"m1","appVersion":"1.0.0","schemaVersion":"1.0.0","collections":{"items":"../../../../../../etc/passwd"}})"},
      {"absolute schema path",
       R"({"name":"m2","appVersion":"1.0.0","schemaVersion":"1.0.0","collections":{"items":"/etc/passwd"}})"},
      {"collection name climbs out",
       R"({"name":"m3","appVersion":"1.0.0","schemaVersion":"1.0.0","collections":{"../../data/evil":"s.json"}})"},
      {"collection name is ..",
       R"({"name":"m4","appVersion":"1.0.0","schemaVersion":"1.0.0","collections":{"..":"s.json"}})"},
      {"static frontend climbs out",
       R"({"name":"m5","appVersion":"1.0.0","frontend":{"type":"static","path":"../../../data"}})"},
      {"static frontend absolute",
       R"({"name":"m6","appVersion":"1.0.0","frontend":{"type":"Static","path":"/"}})"},
  };
  const auto before = snapshotTree(home_->Path());
  for (const auto& c : manifests) {
    const std::string dir = src.Join(c.name);
    ASSERT_TRUE(fs::MkdirAll(dir).has_value());
    ASSERT_TRUE(fs::WriteFile(dir + "/app.json", c.manifest, 0644).has_value());
    // A valid schema lies beside each manifest. The cases with a bad collection name refer to it,
    // so they can't be refused merely because the schema is absent.
    ASSERT_TRUE(fs::WriteFile(dir + "/s.json", R"({"type":"object"})", 0644).has_value());
    HttpReply r = testutil::InstallLocalApp(*api_, session_, dir);
    EXPECT_EQ(r.status, 400) << c.name << ": " << r.body;
  }

  // A remote release whose archive entries climb out of the app folder.
  namespace tb = platform::archive::testing;
  // Serves the archives over HTTP. Each one begins with a proper app folder and app.json, so the
  // last entry is the one under test; type '5' is a directory, '0' a regular file and '2' a
  // symbolic link.
  testutil::ReleaseHost host;
  const std::vector<std::pair<const char*, std::vector<tb::TarEntry>>> archives = {
      {"dot-dot entry", {{"app/", '5'}, {"app/app.json", '0', R"({"name":"t1","appVersion":"1.0.0"})"},
                         {"app/../../../../evil.txt", '0', "evil"}}},
      {"absolute entry", {{"app/", '5'}, {"app/app.json", '0', R"({"name":"t2","appVersion":"1.0.0"})"},
                          {"/tmp/palimor-evil.txt", '0', "evil"}}},
      {"symlink entry", {{"app/", '5'}, {"app/app.json", '0', R"({"name":"t3","appVersion":"1.0.0"})"},
                         {"app/link", '2', "", 0777, "../../../../"}}},
  };
  // The index gives each case its own pair of URLs. For i = 0, /m0.json is the release description
  // whose download field points to /a0.tar.gz, and the install request names the former.
  for (std::size_t i = 0; i < archives.size(); ++i) {
    const std::string tgz = "/a" + std::to_string(i) + ".tar.gz";
    const std::string meta = "/m" + std::to_string(i) + ".json";
    host.Set(tgz, {200, tb::BuildTar(archives[i].second)});
    host.Set(meta, {200, R"({"version":"1.0.0","download":")" + host.URL(tgz) + "\"}"});
    HttpReply r = api_->Do("POST", "/api/admin/apps/install",
                       R"({"source":{"type":"remote","url":")" + host.URL(meta) + "\"}}",
                       SessionHeaders(session_));
    EXPECT_NE(r.status, 0) << archives[i].first;
    // An entry may be refused, or land inside the app's own folder.
    if (r.status == 200) {
      auto v = r.JSON();
      std::string ns(v.get_object().at("namespace").get_string());
      EXPECT_EQ(api_->Do("DELETE", "/api/admin/apps/" + ns, {}, SessionHeaders(session_)).status, 204);
    }
  }
  // This path lies outside home_, where the snapshots can't see it, so it needs a check of its
  // own.
  EXPECT_FALSE(fs::Exists("/tmp/palimor-evil.txt"));
  EXPECT_FALSE(fs::Exists(fs::Join(home_->Path(), "evil.txt")));
  // Only the app registry, the schema folders and the event logs may change.
  auto changed = changedOutside(before, snapshotTree(home_->Path()),
                                {Home("apps/"), Home("schemas/"), Home("data/sync/")});
  EXPECT_TRUE(changed.empty()) << "changed: " << changed.front();
}

TEST_F(SecurityTest, CredentialFilesArePrivate) {
  // Every file that holds a password hash, a session, an app token or the
  // sync secret: the accounts, the cluster config, the app registry, and the
  // event logs (system snapshots carry all of them).
  std::vector<std::string> files = {Home("data/users.json"), Home("data/sync/config.json"),
                                    Home("apps/apps.json")};
  // The log names are read from disk instead of being listed here, so each file found there is
  // checked. They come without their folder, which is put in front below.
  auto logs = fs::ReadDirNames(Home("data/sync/events"));
  ASSERT_TRUE(logs.has_value());
  for (const auto& name : *logs) {
    files.push_back(Home("data/sync/events/" + name));
  }
  for (const auto& f : files) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0) << f;
    // The mask drops the file type bits that stat returns in the same field. The comparison is
    // exact: 0640 fails, and so does 0400.
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
}

TEST_F(SecurityTest, NoSecretInRepliesOrLogs) {
  // The system snapshot carries the password hashes, which gives the test the real hash to search
  // for in the other replies.
  auto snap = api_->Do("GET", "/api/sync/snapshot/system", {}, {{"X-Sync-Secret", kSecret}}).JSON();
  ASSERT_TRUE(snap.is_object());
  const std::string hash(snap.get_object().at("users").get_array()[0].get_object().at("passwordHash").get_string());
  // Makes sure that a real bcrypt hash of cost 10 was read. Some other text in its place would be
  // found nowhere, and the searches below would prove nothing.
  ASSERT_TRUE(hash.starts_with("$2a$10$"));
  const std::vector<std::string> secrets = {kPassword, hash, kSecret, appToken_};
  const Headers auth = SessionHeaders(session_);
  // Replies that may not carry any of them, failures included.
  const std::vector<std::tuple<std::string, std::string, std::string, Headers>> requests = {
      {"POST", "/api/auth/login", R"({"username":"admin","password":")" + kPassword + "x\"}", {}},
      {"POST", "/api/auth/login", R"({"username":"admin","password":")" + kPassword + "\"}", {}},
      {"POST", "/api/users", R"({"username":"admin","password":")" + kPassword + "\"}", auth},
      {"POST", "/api/users", R"({"username":"","password":")" + kPassword + "\"}", auth},
      {"GET", "/api/users", "", auth},
      {"GET", "/api/auth/me", "", auth},
      {"GET", "/api/admin/apps", "", auth},
      {"GET", "/api/admin/apps/notes", "", auth},
      {"GET", "/api/admin/sync/peers", "", auth},
      {"POST", "/api/admin/sync/secret/reveal", R"({"password":")" + kPassword + "x\"}", auth},
      {"POST", "/api/admin/sync/join", R"({"peer":"http://127.0.0.1:1","address":"http://127.0.0.1:2"})", auth},
      {"GET", "/api/sync/clocks", "", {{"X-Sync-Secret", kSecret + "x"}}},
      {"GET", "/api/db/notes/items", "", SessionHeaders(session_, appToken_ + "x")},
  };
  for (const auto& [method, path, body, headers] : requests) {
    HttpReply r = api_->Do(method, path, body, headers);
    // Headers are joined to the body so that one search covers both, cookies included.
    std::string all = r.body;
    for (const auto& [k, v] : r.headers) all += k + ": " + v + "\n";
    for (const auto& s : secrets) {
      // Prints just the first six characters, so a failing run doesn't write the whole secret into
      // the test output.
      EXPECT_EQ(all.find(s), std::string::npos) << method << " " << path << " leaks " << s.substr(0, 6) << "…";
    }
  }
  // The replies that the Parts define to carry a secret do.
  HttpReply reveal = api_->Do("POST", "/api/admin/sync/secret/reveal", R"({"password":")" + kPassword + "\"}", auth);
  EXPECT_EQ(reveal.status, 200);
  EXPECT_NE(reveal.body.find(kSecret), std::string::npos);

  // Read after the requests above, so it covers what they logged, and also the login and the
  // secret change of the suite setup, which ran in the same process.
  const std::string log = proc_->Log();
  for (const auto& s : secrets) {
    EXPECT_EQ(log.find(s), std::string::npos) << "the server log holds " << s.substr(0, 6) << "…";
  }
  EXPECT_EQ(log.find(session_), std::string::npos) << "the server log holds a session token";
}

}  // namespace
}  // namespace palimor
