/*
 * Checks what GET /api/apps answers without a session, to a member and to an admin. The fixture
 * registers two apps, and the list must show one of them in the same words to both accounts.
 */
#include <gtest/gtest.h>

#include <string>

#include "apps/registry.h"
#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

class AppListTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    ServerFixture::SetUp();
    admin_ = Srv().CreateUserAndLogin("root", "root-pw");
    member_ = Srv().CreateUserAndLogin("mia", "mia-pw", "member");
    (void)Srv().AddApp("backend-only", {});
    apps::Metadata m;
    m.Name = "Notes";
    m.AppVersion = "1.2.0";
    m.Namespace = "notes";
    m.Path = Srv().Home().Join("apps/notes");
    m.HasFrontend = true;
    // Token, source and path get real values here so that a leak of them would change the body
    // compared below.
    m.AppToken = "secret-token-of-notes";
    m.Source = apps::InstallSource{};
    m.Source->Type = "local";
    m.Source->Path = "/srv/apps/notes";
    ASSERT_TRUE(Srv().Apps().Add(m));
  }
  std::string admin_, member_;
};

// A member's list names the apps with a frontend and nothing an admin keeps
// to itself (token, source, install path).
TEST_F(AppListTest, EveryAccountSeesTheAppsItMayOpen) {
  EXPECT_EQ(Client().Get("/api/apps").status, 401);
  for (const auto& session : {member_, admin_}) {
    auto r = Client().Get("/api/apps", testutil::TestServer::Auth(session));
    ASSERT_EQ(r.status, 200) << r.body;
    // Comparing the whole text, final newline included, also proves that backend-only is left out.
    EXPECT_EQ(r.body, R"([{"namespace":"notes","name":"Notes","appVersion":"1.2.0","default":false}]
)");
  }
}

}  // namespace
}  // namespace palimor::api
