// Logins against a real server process: password hashing runs on its own
// few threads, so a pile of logins waiting for them leaves every other
// request answered, and a pile beyond the hash queue's bound is refused
// with 503 at once instead of holding request threads.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/json/json.h"
#include "testutil/poll.h"
#include "testutil/server_process.h"
#include "testutil/temp_home.h"

namespace palimor {
namespace {

using testutil::HttpReply;
using testutil::Requester;
using testutil::ServerProcess;
using testutil::SessionHeaders;

const std::string kPassword = "admin-password-1";
const std::string kLogin = R"({"username":"admin","password":")" + kPassword + R"("})";

// A node with hashThreads hash threads and hashQueue waiting places, its
// admin session and the notes app.
struct Node {
  Node(int hashThreads, int hashQueue)
      : proc(PALIMOR_BINARY, home.Join("home")), metricsPort(testutil::FreePort()) {
    proc.SetEnv("PALIMOR_HASH_THREADS", std::to_string(hashThreads));
    proc.SetEnv("PALIMOR_HASH_QUEUE", std::to_string(hashQueue));
    proc.SetEnv("PALIMOR_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort));
  }
  void Setup() {
    ASSERT_TRUE(proc.Start()) << proc.Log();
    api = std::make_unique<Requester>(proc.BaseURL(), std::chrono::seconds(60));
    session = testutil::CreateFirstUserAndLogin(*api, "admin", kPassword);
    ASSERT_FALSE(session.empty()) << proc.Log();
  }
  // A sample of the metrics listener, -1 when absent.
  double Metric(const std::string& name) const {
    Requester scraper("http://127.0.0.1:" + std::to_string(metricsPort));
    HttpReply r = scraper.Do("GET", "/metrics");
    const std::size_t at = r.body.find("\n" + name + " ");
    return at == std::string::npos ? -1.0 : std::stod(r.body.substr(at + name.size() + 2));
  }

  testutil::TempHome home;
  ServerProcess proc;
  std::uint16_t metricsPort;
  std::unique_ptr<Requester> api;
  std::string session;
};

// Concurrent logins from their own clients; each reply lands in its slot.
struct LoginFlood {
  LoginFlood(const std::string& base, int n) : replies(static_cast<std::size_t>(n)) {
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([this, base, i] {
        Requester r(base, std::chrono::seconds(60));
        replies[static_cast<std::size_t>(i)] = r.Do("POST", "/api/auth/login", kLogin);
        ++done;
      });
    }
  }
  void Join() {
    for (auto& t : threads) t.join();
  }
  std::vector<HttpReply> replies;
  std::vector<std::thread> threads;
  std::atomic<int> done{0};
};

// With one hash thread, 24 logins take a second or more of bcrypt; while
// several of them wait, a session check, a record read and the health
// check are all answered, and afterwards every login has succeeded.
TEST(LoginLoadTest, RequestsAreAnsweredWhileLoginsWaitForHashing) {
  Node n(1, 64);
  n.Setup();
  HttpReply install = testutil::InstallLocalApp(*n.api, n.session, PALIMOR_SOURCE_DIR "/tests/fixtures/notes-app");
  ASSERT_EQ(install.status, 200) << install.body;
  const std::string appToken = testutil::AppToken(*n.api, n.session, "notes");
  HttpReply created = n.api->Do("POST", "/api/db/notes/items", R"({"data":{"title":"kept"}})",
                                SessionHeaders(n.session, appToken));
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string id = created.JSON().as_object().at("id").as_string().c_str();

  constexpr int kLogins = 24;
  LoginFlood flood(n.proc.BaseURL(), kLogins);
  ASSERT_TRUE(testutil::Eventually([&] { return n.Metric("palimor_password_hashes_waiting") >= 4; }))
      << "the logins never queued up";

  HttpReply me = n.api->Do("GET", "/api/auth/me", {}, SessionHeaders(n.session));
  HttpReply rec = n.api->Do("GET", "/api/db/notes/items/" + id, {}, SessionHeaders(n.session, appToken));
  HttpReply health = n.api->Do("GET", "/api/health");
  const int loginsDone = flood.done.load();
  EXPECT_EQ(me.status, 200) << me.body;
  EXPECT_NE(rec.body.find("kept"), std::string::npos) << rec.status << " " << rec.body;
  EXPECT_EQ(health.status, 200) << health.body;
  EXPECT_LT(loginsDone, kLogins) << "the other requests waited for the logins";

  flood.Join();
  for (const HttpReply& r : flood.replies) EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(n.Metric("palimor_password_hashes_waiting"), 0);
  EXPECT_EQ(n.Metric("palimor_password_hashes_refused_total"), 0);
}

// Beyond the queue's bound a login is refused at once with 503 and
// Retry-After; those admitted still succeed, and once the flood is over the
// node logs in again as before.
TEST(LoginLoadTest, LoginsBeyondTheHashQueueAreRefusedWith503) {
  Node n(1, 2);
  n.Setup();
  constexpr int kLogins = 40;
  LoginFlood flood(n.proc.BaseURL(), kLogins);
  flood.Join();
  int ok = 0, refused = 0;
  for (const HttpReply& r : flood.replies) {
    if (r.status == 200) {
      ++ok;
    } else {
      ASSERT_EQ(r.status, 503) << r.body;
      EXPECT_EQ(r.Header("Retry-After"), "1");
      EXPECT_NE(r.body.find("too many password checks waiting"), std::string::npos) << r.body;
      ++refused;
    }
  }
  EXPECT_GE(ok, 1);
  EXPECT_GE(refused, 1);
  EXPECT_EQ(n.Metric("palimor_password_hashes_refused_total"), refused);

  HttpReply again = n.api->Do("POST", "/api/auth/login", kLogin);
  EXPECT_EQ(again.status, 200) << again.body;
  // Refusals are not failed logins: a wrong password still gets its own answer.
  HttpReply wrong = n.api->Do("POST", "/api/auth/login", R"({"username":"admin","password":"nope"})");
  EXPECT_EQ(wrong.status, 401) << wrong.body;
}

}  // namespace
}  // namespace palimor
