/*
 * Drives Update and CheckUpdate through a real installer, with releases published to the fixture's
 * host, and checks compareSemver on its own. Nearly every installer test starts from the notes
 * 1.0.0 install, changes what the host or the registry entry says, then updates and compares the
 * result with the state saved at install. Success is judged by the app tree, the schema files and
 * both registries together, because an update has to move all of them or none. Several tests also
 * require that no backup or leftover folder remains, after failures as well as successes.
 */
#include <gtest/gtest.h>

#include "apps/installer.h"
#include "apps/installer_testing.h"
#include "platform/fs/sync_recorder_testing.h"

namespace palimor::apps {
namespace {

namespace fs = platform::fs;

using testing::Files;
using testing::manifestJSON;
using testing::schemaJSON;
using testing::withCollections;

// Adds an installed notes app to the installer fixture. A fatal assertion inside installNotes
// returns from that helper alone, so a test that must stop there wraps the call in
// ASSERT_NO_FATAL_FAILURE.
class UpdateTest : public testing::InstallerFixture {
 protected:
  // notes 1.0.0 with collections items and tasks, installed from the host.
  void installNotes(bool isDefault = false) {
    // Collections i1 and t1 are the schema versions later tests look for, and old.txt exists only
    // in this release, so its presence tells the old tree from a new one.
    url_ = publish("notes", "1.0.0",
                   {{"app.json", withCollections("notes", "1.0.0", R"("items":"s/items.json","tasks":"s/tasks.json")")},
                    {"s/items.json", schemaJSON("i1")},
                    {"s/tasks.json", schemaJSON("t1")},
                    {"old.txt", "old"}});
    InstallRequest req = remoteRequest(url_);
    req.Default = isDefault;
    auto r = installer_->Install(req);
    ASSERT_TRUE(r) << r.error().Message();
    before_ = *r;
  }
  // Names under the apps and schemas folders that contain ".bak-"; an empty result means the
  // update cleaned up both sides.
  std::vector<std::string> backups() {
    std::vector<std::string> out;
    for (const auto& dir : {appsDir_, schemasDir_}) {
      for (const auto& n : names(dir)) {
        if (n.find(".bak-") != std::string::npos) out.push_back(n);
      }
    }
    return out;
  }

  std::string url_;
  // The entry as it stood right after the install, so tests can compare token and path, or find
  // the old tree once an update has failed.
  Metadata before_;
};

// The trees an install or update swaps in are flushed with their file
// system right before the journal records the commit (the last rename,
// of the schemas, flushes only the schemas folder).
TEST_F(UpdateTest, SwappedTreesAreFlushedBeforeTheCommit) {
  // Takes the list of flushed paths in order, finds the first flush of apps.json.tmp, and walks
  // back from it to the nearest journal write. The path flushed just before that write must be the
  // apps folder. For example, apps folder, .swap-X.tmp, apps.json.tmp passes, while .swap-X.tmp,
  // apps folder, apps.json.tmp does not.
  auto flushBeforeCommit = [&](const fs::SyncRecorder& rec) {
    const std::vector<std::string> paths = rec.Paths();
    auto registry = std::find(paths.begin(), paths.end(), fs::Join(appsDir_, "apps.json.tmp"));
    ASSERT_NE(registry, paths.end());
    // A reverse iterator made from registry points at the element before it, so the search starts
    // with the last flush ahead of the registry write and meets the latest journal write first.
    auto commit = std::find_if(std::make_reverse_iterator(registry), paths.rend(), [&](const std::string& p) {
      return p.starts_with(fs::Join(appsDir_, ".swap-")) && p.ends_with(".tmp");
    });
    ASSERT_NE(commit, paths.rend());
    // In reverse order commit + 1 is the earlier flush; without this check a journal write at the
    // very front of the list would make the next line read past the end.
    ASSERT_NE(commit + 1, paths.rend());
    EXPECT_EQ(*(commit + 1), appsDir_);
  };
  {
    SCOPED_TRACE("install");
    fs::SyncRecorder rec;
    ASSERT_NO_FATAL_FAILURE(installNotes());
    flushBeforeCommit(rec);
  }
  {
    SCOPED_TRACE("update");
    // A recorder of its own: the search stops at the first apps.json.tmp, so the install's flushes
    // in the same list would be checked in place of the update's.
    fs::SyncRecorder rec;
    auto r = installer_->Update("notes", UpdateRequest{});
    ASSERT_TRUE(r) << r.error().Message();
    flushBeforeCommit(rec);
  }
}

TEST_F(UpdateTest, SameVersionIsFetchedAgainAndKeepsTokenAndFolder) {
  installNotes();
  // Read before the update so that the count must rise by exactly one: equal version numbers don't
  // let the update skip the download.
  const int hits = host_.Hits("/notes/1.0.0.tar.gz");
  // The same version, with new content: the update applies it anyway.
  publish("notes", "1.0.0",
          {{"app.json", withCollections("notes", "1.0.0", R"("items":"s/items.json","tasks":"s/tasks.json")")},
           {"s/items.json", schemaJSON("i2")},
           {"s/tasks.json", schemaJSON("t1")},
           {"new.txt", "new"}});
  auto r = installer_->Update("notes", UpdateRequest{});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(host_.Hits("/notes/1.0.0.tar.gz"), hits + 1);
  EXPECT_EQ(r->AppToken, before_.AppToken);
  EXPECT_EQ(r->Path, before_.Path);
  EXPECT_EQ(read(fs::Join(r->Path, "new.txt")), "new");
  // Only the items schema changed from i1 to i2, which shows that the schemas are registered again
  // even when the version stays 1.0.0.
  EXPECT_EQ(schemaRegistry_->Version("notes", "items"), "i2");
  EXPECT_EQ(backups(), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpdateTest, SourcesAndUpdateChecks) {
  installNotes();
  // A request source of type local becomes the stored source.
  const std::string local = localSource(
      "notes-local", {{"app.json", withCollections("notes", "1.1.0", R"("items":"s/items.json","tasks":"s/tasks.json")")},
                      {"s/items.json", schemaJSON("i1")},
                      {"s/tasks.json", schemaJSON("t1")}});
  UpdateRequest req;
  req.Source = InstallSource{"local", "", local};
  // The padded, capitalised name must still find notes: Update trims and lowercases it first.
  auto r = installer_->Update(" Notes ", req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->AppVersion, "1.1.0");
  EXPECT_EQ(registry_->Get("notes")->Source->Type, "local");
  auto check = installer_->CheckUpdate("notes");
  ASSERT_FALSE(check);
  EXPECT_EQ(check.error().Message(), "app notes uses source type local which does not support update checks");
  EXPECT_TRUE(FindValidationError(check.error()));

  // An entry without a stored source needs one in the request.
  Metadata m = *registry_->Get("notes");
  // Written straight to the registry, since an install always leaves a source behind in these
  // tests.
  m.Source.reset();
  ASSERT_TRUE(registry_->Update(m));
  auto unknown = installer_->Update("notes", UpdateRequest{});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Message(), "app notes cannot be updated because its source is unknown");
  EXPECT_TRUE(FindValidationError(unknown.error()));
  // With the type left empty, a URL is enough for the source to be stored as remote. The host has
  // only 1.0.0 while the entry says 1.1.0, so this also shows that Update accepts a lower version.
  req.Source = InstallSource{"", url_, ""};
  ASSERT_TRUE(installer_->Update("notes", req));
  EXPECT_EQ(registry_->Get("notes")->Source->Type, "remote");

  // A stored source that no longer validates is the server's problem.
  m = *registry_->Get("notes");
  m.Source = InstallSource{"ftp", "", ""};
  ASSERT_TRUE(registry_->Update(m));
  auto stored = installer_->Update("notes", UpdateRequest{});
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().Message(), "stored source is invalid: unsupported source type \"ftp\"");
  // The same kind of mistake in a request would be the caller's; here the caller sent no source,
  // so the error must not be marked as validation.
  EXPECT_FALSE(FindValidationError(stored.error()));

  EXPECT_EQ(installer_->Update("tasks", UpdateRequest{}).error().Message(), "app tasks not found");
  EXPECT_EQ(installer_->Update("  ", UpdateRequest{}).error().Message(), "namespace is required");
}

TEST_F(UpdateTest, DefaultMark) {
  installNotes(/*isDefault=*/true);
  ASSERT_TRUE(installer_->Update("notes", UpdateRequest{}));
  EXPECT_TRUE(registry_->Get("notes")->Default);
  UpdateRequest clear;
  // Default has three states in a request: unset keeps the mark, as the update above shows, and an
  // explicit false removes it.
  clear.Default = false;
  ASSERT_TRUE(installer_->Update("notes", clear));
  EXPECT_FALSE(registry_->Get("notes")->Default);
  EXPECT_FALSE(registry_->Default());
}

TEST_F(UpdateTest, DroppedCollectionIsForgotten) {
  installNotes();
  publish("notes", "2.0.0", {{"app.json", withCollections("notes", "2.0.0", R"("items":"s/items.json")")},
                             {"s/items.json", schemaJSON("i2")}});
  auto r = installer_->Update("notes", UpdateRequest{});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Collections, std::vector<std::string>{"items"});
  // An empty version is how the schema registry answers for a collection it doesn't hold.
  EXPECT_EQ(schemaRegistry_->Version("notes", "tasks"), "");
  EXPECT_EQ(names(fs::Join(schemasDir_, "notes")), std::vector<std::string>{"items.schema.json"});
  EXPECT_FALSE(fs::Exists(fs::Join(r->Path, "old.txt")));  // the old tree is gone, not merged
}

// Items registers first and succeeds with i2, then tasks fails, so the rollback has to undo a
// registration that already took effect as well as put the files back.
TEST_F(UpdateTest, FailedSecondRegistrationRestoresTheOldVersion) {
  installNotes();
  publish("notes", "2.0.0",
          {{"app.json", withCollections("notes", "2.0.0", R"("items":"s/items.json","tasks":"s/tasks.json")")},
           {"s/items.json", schemaJSON("i2")},
           {"s/tasks.json", "true"}});  // compiles, but the registry takes objects only
  auto r = installer_->Update("notes", UpdateRequest{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("register schema tasks: ")) << r.error().Message();
  EXPECT_EQ(read(fs::Join(before_.Path, "old.txt")), "old");
  EXPECT_EQ(LoadManifest(fs::Join(before_.Path, "app.json"))->AppVersion, "1.0.0");
  EXPECT_EQ(read(fs::Join(schemasDir_, "notes/items.schema.json")), schemaJSON("i1"));
  EXPECT_EQ(read(fs::Join(schemasDir_, "notes/tasks.schema.json")), schemaJSON("t1"));
  // The version in memory must return to i1 too; restoring only the file would leave the registry
  // validating against i2.
  EXPECT_EQ(schemaRegistry_->Version("notes", "items"), "i1");
  EXPECT_EQ(schemaRegistry_->Version("notes", "tasks"), "t1");
  EXPECT_EQ(registry_->Get("notes")->AppVersion, "1.0.0");
  EXPECT_EQ(backups(), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpdateTest, RefusalsBeforeAnyBackup) {
  installNotes();
  {
    SCOPED_TRACE("bad manifest");
    publish("notes", "2.0.0", {{"app.json", manifestJSON("notes", "2.0")}});
    auto r = installer_->Update("notes", UpdateRequest{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "manifest appVersion must be semver (x.y.z): 2.0");
    EXPECT_TRUE(FindValidationError(r.error()));
  }
  {
    SCOPED_TRACE("missing app directory");
    // A valid release replaces the bad one, so the refusal can come only from the missing folder
    // and not from the manifest.
    publish("notes", "2.0.1", {{"app.json", manifestJSON("notes", "2.0.1")}});
    ASSERT_TRUE(fs::RemoveAll(before_.Path));
    auto r = installer_->Update("notes", UpdateRequest{});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "app directory for notes not found");
    EXPECT_FALSE(FindValidationError(r.error()));
  }
  EXPECT_EQ(read(fs::Join(schemasDir_, "notes/items.schema.json")), schemaJSON("i1"));
  EXPECT_EQ(backups(), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(UpdateTest, CheckUpdate) {
  installNotes();
  struct Case {
    const char* name;
    std::string installed;
    std::string release;
    bool available;
  };
  const Case cases[] = {
      {"numbers not text", "1.9.3", "1.10.0", true},
      {"equal", "1.2.0", "1.2.0", false},
      {"older release", "1.2.0", "1.1.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Metadata m = *registry_->Get("notes");
    // Only the entry's version is changed, with no install behind it, because CheckUpdate compares
    // that value with the release on offer.
    m.AppVersion = c.installed;
    ASSERT_TRUE(registry_->Update(m));
    // The release published last is the one on offer, even when an earlier round published a
    // higher one: the third round gets 1.1.9 after 1.10.0 and 1.2.0.
    publish("notes", c.release, {{"app.json", manifestJSON("notes", c.release)}});
    auto st = installer_->CheckUpdate("  Notes ");
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(st->Namespace, "notes");
    EXPECT_EQ(st->CurrentVersion, c.installed);
    EXPECT_EQ(st->AvailableVersion, c.release);
    EXPECT_EQ(st->UpdateAvailable, c.available);
    EXPECT_EQ(st->Notes, "release " + c.release);
    EXPECT_EQ(st->DownloadURL, host_.URL("/notes/" + c.release + ".tar.gz"));
  }
  // The entry is at 1.2.0 after the loop, so v1.3.0 would count as newer if the leading v were
  // accepted; it is refused instead of being read as a number.
  host_.Set("/notes/latest.json", {200, R"({"version":"v1.3.0","download":"http://h/x.tar.gz"})"});
  EXPECT_EQ(installer_->CheckUpdate("notes").error().Message(), "release version \"v1.3.0\" is not semver");
  host_.Set("/notes/latest.json", {200, R"({"download":"http://h/x.tar.gz"})"});
  EXPECT_EQ(installer_->CheckUpdate("notes").error().Message(), "release metadata missing version");
  EXPECT_EQ(installer_->CheckUpdate("tasks").error().Message(), "app tasks not found");
}

TEST(CompareSemver, Numbers) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  // Exactly three parts count: a missing one is 0, so 1.2 equals 1.2.0, and a fourth is ignored. A
  // part without leading digits is also 0, as in x.1.0, and text after the digits is dropped, so
  // 3-rc reads as 3. Leading zeros must not make a part look longer and therefore larger, and
  // between negative parts the one with more magnitude is the smaller.
  const Case cases[] = {
      {"1.2", "1.2.0", 0},      {"2.0.0", "10.0.0", -1}, {"1.10.0", "1.9.9", 1}, {"1.2.3.4", "1.2.3", 0},
      {" 1.2.3", "1.2.3", 0},  {"x.1.0", "0.1.0", 0},   {"1.2.3-rc", "1.2.3", 0}, {"", "0.0.0", 0},
      {"1.2.10", "1.2.9", 1},
      // Parts past any integer's range still order by value.
      {"9223372036854775808.0.0", "9223372036854775807.0.0", 1},
      {"99999999999999999999.0.0", "99999999999999999998.0.0", 1},
      {"1.0.18446744073709551616", "1.0.18446744073709551617", -1},
      {"1.0.00000000000000000000000000001", "1.0.1", 0},
      {"1.99999999999999999999999999999.0", "2.0.0", -1},
      {"-99999999999999999999.0.0", "-99999999999999999998.0.0", -1},
      {"-1.0.0", "0.0.0", -1}, {"-0.0.0", "0.0.0", 0}, {"+2.0.0", "2.0.0", 0},
  };
  // Expectations here don't stop the loop, so one run reports each failing pair.
  for (const auto& c : cases) EXPECT_EQ(compareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
}

}  // namespace
}  // namespace palimor::apps
