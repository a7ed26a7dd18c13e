/*
 * Runs the admin update routes of a test server against a local HTTPS release host. SetUp prepares
 * that host and a throwaway executable before it starts the base fixture, because Options() builds
 * the update service from both. The server's shutdown hook is replaced by a counter, so a test can
 * watch an apply without losing its own process. Tests that go past the session check publish a
 * release document with host_->Set first, then call status or apply with the admin session.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "selfupdate/release_host_testing.h"
#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

using namespace std::chrono_literals;
namespace su = selfupdate;
namespace fs = platform::fs;

class SystemUpdateTest : public testutil::ServerFixture {
 protected:
  // Writing to a connection the peer has closed raises SIGPIPE, which by default kills the
  // process. Once ignored, the write fails with EPIPE instead.
  static void SetUpTestSuite() {
    ::signal(SIGPIPE, SIG_IGN);
    (void)su::testing::pki();
  }
  void SetUp() override {
    // Options() dereferences host_ and copies exe_, so both must be filled before
    // ServerFixture::SetUp() runs.
    host_ = std::make_unique<su::testing::ReleaseHost>(su::testing::pki().cert,
                                                       su::testing::pki().key);
    auto d = fs::MakeTempDir("", "sysupdate-test-");
    ASSERT_TRUE(d);
    work_ = *d;
    exe_ = work_ + "/palimor";
    // A copy of /bin/true plays the installed program, so whatever an apply does to its executable
    // stays inside work_.
    auto t = fs::ReadFile("/bin/true");
    ASSERT_TRUE(t);
    ASSERT_TRUE(fs::WriteFile(exe_, *t, 0755));
    ServerFixture::SetUp();
    session_ = Srv().CreateUserAndLogin("admin", "pw-admin");
    Srv().Server().SetShutdownFunc([this] {
      // The time is stored before the atomic counter goes up. A test that has seen the counter
      // change may therefore read the plain time_point from its own thread.
      shutdownAt_ = std::chrono::steady_clock::now();
      shutdowns_++;
    });
  }
  void TearDown() override {
    // The server goes down first, while the release host and the executable its update service
    // refers to still exist.
    ServerFixture::TearDown();
    host_.reset();
    (void)fs::RemoveAll(work_);
  }
  testutil::TestServerOptions Options() const override {
    testutil::TestServerOptions o;
    std::string url = host_->URL("/latest.json");
    std::string exe = exe_;
    o.selfUpdate = [url, exe] {
      platform::client::Options co;
      co.timeout = 10s;
      co.httpsOnly = true;
      co.caFile = su::testing::pki().ca;
      auto s = su::NewService(url, "0.2.0", std::make_shared<const platform::client::Client>(co), exe);
      return std::move(*s);
    };
    return o;
  }
  testutil::HeaderList auth() const { return testutil::TestServer::Auth(session_); }

  std::unique_ptr<su::testing::ReleaseHost> host_;
  std::string work_, exe_, session_;
  std::atomic<int> shutdowns_{0};
  std::chrono::steady_clock::time_point shutdownAt_;
};

TEST_F(SystemUpdateTest, NeedsSession) {
  EXPECT_EQ(Client().Get("/api/admin/system/update/status").status, 401);
  auto r = Client().Do("POST", "/api/admin/system/update/apply");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Error(), "authentication required");
}

TEST_F(SystemUpdateTest, StatusReportsNewerRelease) {
  host_->Set("/latest.json",
             {200, su::testing::releaseDoc("0.3.0", host_->URL("/palimor.tar.gz"))});
  auto r = Client().Get("/api/admin/system/update/status", auth());
  ASSERT_EQ(r.status, 200) << r.body;
  auto v = r.JSON();
  // The service leaves the running version to the server.
  EXPECT_EQ(v.at("currentVersion").as_string(), "0.2.0");
  EXPECT_EQ(v.at("availableVersion").as_string(), "0.3.0");
  EXPECT_TRUE(v.at("updateAvailable").as_bool());
}

TEST_F(SystemUpdateTest, FailedApplyIs500AndKeepsRunning) {
  // Without delay the shutdown is decided and run before the reply leaves.
  Srv().Server().SetShutdownFunc([this] { shutdowns_++; }, 0ms);
  host_->Set("/latest.json", {200, R"({"version":"0.3.0","downloads":{}})"});
  auto r = Client().Do("POST", "/api/admin/system/update/apply", "", auth());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.Error(), "no download available for platform");
  EXPECT_EQ(shutdowns_.load(), 0);
  // An apply that succeeds does end the process.
  host_->Set("/latest.json", {200, su::testing::releaseDoc("0.2.0", host_->URL("/palimor.tar.gz"))});
  // The published version equals the running 0.2.0 and the hook is the same one, so a count of 1
  // here shows that the zero above came from the failure, not from a hook that is never called.
  ASSERT_EQ(Client().Do("POST", "/api/admin/system/update/apply", "", auth()).status, 200);
  EXPECT_EQ(shutdowns_.load(), 1);
}

TEST_F(SystemUpdateTest, ApplyWithoutUpdateStillShutsDownAfterASecond) {
  host_->Set("/latest.json",
             {200, su::testing::releaseDoc("0.2.0", host_->URL("/palimor.tar.gz"))});
  auto start = std::chrono::steady_clock::now();
  auto r = Client().Do("POST", "/api/admin/system/update/apply", "", auth());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(r.JSON().at("restartRequired").as_bool());
  EXPECT_EQ(shutdowns_.load(), 0) << "the reply comes before the shutdown";
  // Polls for at most 50 * 50 ms = 2.5 s, enough for a one-second delay on a busy machine.
  for (int i = 0; i < 50 && shutdowns_.load() == 0; ++i) std::this_thread::sleep_for(50ms);
  ASSERT_EQ(shutdowns_.load(), 1);
  // start was taken before the request was sent, and 900 ms leaves a little slack below the full
  // second.
  EXPECT_GE(shutdownAt_ - start, 900ms);
}

}  // namespace
}  // namespace palimor::api
