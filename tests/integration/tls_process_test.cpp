// The real server with PALIMOR_TLS_CERT and PALIMOR_TLS_KEY: it speaks HTTPS,
// the session cookie of a login is Secure, and SIGHUP swaps the certificate
// without a restart.

#include <gtest/gtest.h>

#include <csignal>
#include <chrono>
#include <string>

#include "platform/http/tls_testing.h"
#include "platform/json/json.h"
#include "testutil/poll.h"
#include "testutil/server_process.h"
#include "testutil/temp_home.h"

namespace palimor {
namespace {

using platform::http::testing::TestPKI;

// A server process with a certificate from a test authority "ca1".
class TLSProcessTest : public ::testing::Test {
 protected:
  TestPKI pki;
  testutil::TempHome home;
  testutil::ServerProcess proc{PALIMOR_BINARY, home.Join("home")};
};

TEST_F(TLSProcessTest, HTTPSLoginCookieIsSecureAndSighupReloads) {
  ASSERT_TRUE(pki.Issue("ca1"));
  proc.SetEnv("PALIMOR_TLS_CERT", pki.Path("cert.pem"));
  proc.SetEnv("PALIMOR_TLS_KEY", pki.Path("key.pem"));
  proc.SetTLS(pki.Path("ca1.pem"));
  ASSERT_TRUE(proc.Start()) << proc.Log();
  ASSERT_TRUE(proc.BaseURL().starts_with("https://"));

  testutil::Requester api(proc.BaseURL(), std::chrono::seconds(10), pki.Path("ca1.pem"));
  const std::string creds = R"({"username":"admin","password":"admin-password-1"})";
  ASSERT_EQ(api.Do("POST", "/api/users", creds).status, 201);
  auto login = api.Do("POST", "/api/auth/login", creds);
  ASSERT_EQ(login.status, 200) << login.body;
  std::string cookie = login.Header("Set-Cookie");
  EXPECT_NE(cookie.find("; Secure"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;

  // A new pair in the same files, then SIGHUP: new connections get it.
  ASSERT_TRUE(pki.Issue("ca2"));
  ASSERT_EQ(::kill(proc.Pid(), SIGHUP), 0);
  testutil::Requester fresh(proc.BaseURL(), std::chrono::seconds(2), pki.Path("ca2.pem"));
  int status = 0;
  testutil::Eventually([&] { return (status = fresh.Do("GET", "/api/auth/me").status) != 0; },
                       std::chrono::seconds(10));
  EXPECT_EQ(status, 401) << proc.Log();
  EXPECT_TRUE(proc.Running());
  EXPECT_EQ(proc.Stop(), 0) << proc.Log();
}

// Over HTTPS the page's origin is https: a cookie write from it passes, the
// same host named with http is another origin.
TEST_F(TLSProcessTest, CookieWritesCompareTheHTTPSOrigin) {
  ASSERT_TRUE(pki.Issue("ca1"));
  proc.SetEnv("PALIMOR_TLS_CERT", pki.Path("cert.pem"));
  proc.SetEnv("PALIMOR_TLS_KEY", pki.Path("key.pem"));
  proc.SetTLS(pki.Path("ca1.pem"));
  ASSERT_TRUE(proc.Start()) << proc.Log();
  testutil::Requester api(proc.BaseURL(), std::chrono::seconds(10), pki.Path("ca1.pem"));
  const std::string creds = R"({"username":"admin","password":"admin-password-1"})";
  ASSERT_EQ(api.Do("POST", "/api/users", creds).status, 201);
  auto login = api.Do("POST", "/api/auth/login", creds);
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string cookie = "palimor_session=" + testutil::CookieValue(login, "palimor_session");
  const std::string hostPort = proc.BaseURL().substr(std::string("https://").size());

  auto same = api.Do("POST", "/api/users", R"({"username":""})", {{"Cookie", cookie}, {"Origin", proc.BaseURL()}});
  EXPECT_EQ(same.status, 400) << same.body;
  auto plain = api.Do("POST", "/api/users", R"({"username":""})",
                      {{"Cookie", cookie}, {"Origin", "http://" + hostPort}});
  EXPECT_EQ(plain.status, 403) << plain.body;
  EXPECT_EQ(proc.Stop(), 0) << proc.Log();
}

}  // namespace
}  // namespace palimor
