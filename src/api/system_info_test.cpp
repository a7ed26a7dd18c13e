/*
 * Runs the admin system info and app token routes against a test server. SetUp logs an admin in
 * and adds one app, and keeps the session and app token that the tests send as headers. The tests
 * then create and delete records over the record API and compare what the admin routes report with
 * what was done.
 */
#include <gtest/gtest.h>

#include <string>

#include "platform/fs/fs.h"
#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

namespace fs = platform::fs;

constexpr std::string_view kItems = R"({"type":"object","properties":{"title":{"type":"string"}}})";

class SystemInfoTest : public testutil::ServerFixture {
 protected:
  // The base SetUp comes first, because the lines after it use the fixture's server.
  void SetUp() override {
    ServerFixture::SetUp();
    session_ = Srv().CreateUserAndLogin("admin", "pw-admin");
    // Both collections share one schema; "tags" never gets a record, so its count can be checked
    // at zero.
    token_ = Srv().AddApp("notes", {{"items", std::string(kItems)}, {"tags", std::string(kItems)}});
  }
  std::string session_, token_;
};

TEST_F(SystemInfoTest, NeedsSession) {
  auto r = Client().Get("/api/admin/system/info");
  EXPECT_EQ(r.status, 401);
  EXPECT_EQ(r.Error(), "authentication required");
}

// Counts are of live records: a deleted one leaves its tombstone on disk
// but not in the figure. The home's bytes include a file put there.
TEST_F(SystemInfoTest, VersionUptimeDiskAndLiveRecordCounts) {
  // The record calls carry the session and the app token, while the info call below sends the
  // session alone.
  const auto headers = testutil::TestServer::Auth(session_, token_);
  std::string id;
  // id ends up as the last of three records; deleting that one leaves the two expected below.
  for (int i = 0; i < 3; i++) {
    auto c = Client().Do("POST", "/api/db/notes/items", R"({"data":{"title":"n"}})", headers);
    ASSERT_EQ(c.status, 201) << c.body;
    id = std::string(c.JSON().as_object().at("id").as_string());
  }
  ASSERT_EQ(Client().Do("DELETE", "/api/db/notes/items/" + id, {}, headers).status, 204);
  ASSERT_TRUE(fs::WriteFile(Srv().Home().Join("ballast"), std::string(100000, 'x'), 0600));

  auto r = Client().Get("/api/admin/system/info", testutil::TestServer::Auth(session_));
  ASSERT_EQ(r.status, 200) << r.body;
  const auto v = r.JSON().as_object();
  EXPECT_FALSE(v.at("version").as_string().empty());
  EXPECT_FALSE(v.at("startedAt").as_string().empty());
  EXPECT_GE(v.at("uptimeSeconds").to_number<std::int64_t>(), 0);
  // A lower bound, as other files in the home count too.
  EXPECT_GE(v.at("homeBytes").to_number<std::int64_t>(), 100000);
  const auto& apps = v.at("apps").as_array();
  ASSERT_EQ(apps.size(), 1u) << r.body;
  EXPECT_EQ(apps[0].at("namespace").as_string(), "notes");
  const auto& counts = apps[0].at("records").as_object();
  EXPECT_EQ(counts.at("items").to_number<std::int64_t>(), 2) << r.body;
  // An empty collection must still be listed: at() throws when the key is absent.
  EXPECT_EQ(counts.at("tags").to_number<std::int64_t>(), 0) << r.body;
}

// The token an admin is handed is the one the record API takes.
TEST_F(SystemInfoTest, AdminGetsTheAppTokenTheRecordApiTakes) {
  const auto admin = testutil::TestServer::Auth(session_);
  auto t = Client().Get("/api/admin/apps/notes/token", admin);
  ASSERT_EQ(t.status, 200) << t.body;
  const std::string token(t.JSON().as_object().at("token").as_string());
  EXPECT_EQ(token, token_);
  // This sends the fetched token rather than token_, so the reply itself is shown to work.
  EXPECT_EQ(Client().Get("/api/db/notes/items", testutil::TestServer::Auth(session_, token)).status, 200);
  auto missing = Client().Get("/api/admin/apps/nope/token", admin);
  EXPECT_EQ(missing.status, 404);
}

}  // namespace
}  // namespace palimor::api
