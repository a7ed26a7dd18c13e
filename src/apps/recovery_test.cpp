// What the next start makes of an install, update or uninstall that ended
// dead at some step, as under a kill: each app is whole or absent, start-up
// verification passes, and nothing the installer did not make is deleted.

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "apps/installer.h"
#include "apps/installer_testing.h"
#include "apps/loader.h"
#include "apps/pending_op.h"

namespace palimor::apps {
namespace {

namespace fs = platform::fs;

using testing::Files;
using testing::manifestJSON;
using testing::schemaJSON;
using testing::withCollections;

Files notesV1() {
  return {{"app.json", withCollections("notes", "1.0.0", R"("items":"s/items.json","tasks":"s/tasks.json")")},
          {"s/items.json", schemaJSON("i1")},
          {"s/tasks.json", schemaJSON("t1")},
          {"web/index.html", "v1"},
          {"old.txt", "old"}};
}

Files notesV2() {
  return {{"app.json", withCollections("notes", "2.0.0", R"("items":"s/items.json")")},
          {"s/items.json", schemaJSON("i2")},
          {"web/index.html", "v2"}};
}

class RecoveryTest : public testing::InstallerFixture {
 protected:
  // A new process over the same home: everything in memory is lost.
  void restart() {
    installer_.reset();
    auto reg = LoadRegistry(appsDir_);
    ASSERT_TRUE(reg) << reg.error().Message();
    registry_ = std::move(*reg);
    auto sreg = schemas::LoadRegistry(schemasDir_);
    ASSERT_TRUE(sreg) << "start-up would fail: " << sreg.error().Message();
    schemaRegistry_ = std::move(*sreg);
    auto inst = NewInstaller(appsDir_, schemasDir_, registry_.get(), schemaRegistry_.get());
    ASSERT_TRUE(inst) << inst.error().Message();
    installer_ = std::move(*inst);
    installer_->SetFetcher(NewArchiveFetcher(nullptr));
  }

  void stopAt(const std::string& step) {
    installer_->setStopForTesting([step](std::string_view s) { return s == step; });
  }

  // A node from before the swap journal left only the markers: the same
  // state without the journal.
  void dropJournals() {
    for (const auto& n : names(appsDir_)) {
      if (n.starts_with(kJournalPrefix)) {
        ASSERT_TRUE(fs::RemoveAll(fs::Join(appsDir_, n)));
      }
    }
  }

  // Staging folders, backups, markers and journals: none may outlive a start.
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& dir : {appsDir_, schemasDir_}) {
      for (const auto& n : names(dir)) {
        if (n.starts_with(kStagingPrefix) || n.starts_with(kJournalPrefix) || n.find(".bak-") != std::string::npos) {
          out.push_back(n);
        }
        if (fs::Exists(fs::Join({dir, n, std::string(kPendingMarker)}))) out.push_back(n + "/" + std::string(kPendingMarker));
      }
    }
    return out;
  }

  // The installed app agrees with its entry on disk and in the schema registry.
  void expectWhole(const std::string& ns, const std::string& version) {
    auto e = registry_->Get(ns);
    ASSERT_TRUE(e) << ns << " is gone";
    EXPECT_EQ(e->AppVersion, version);
    auto m = LoadManifest(fs::Join(e->Path, "app.json"));
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(m->AppVersion, version);
    for (const auto& c : e->Collections) {
      EXPECT_TRUE(fs::Exists(fs::Join({schemasDir_, ns, c + ".schema.json"}))) << c;
      EXPECT_NE(schemaRegistry_->Version(ns, c), "") << c << " not registered";
    }
  }

  void expectAbsentAndInstallable(const std::string& src) {
    EXPECT_FALSE(registry_->Get("notes"));
    EXPECT_FALSE(fs::Exists(fs::Join(appsDir_, "notes")));
    EXPECT_FALSE(fs::Exists(fs::Join(schemasDir_, "notes")));
    EXPECT_EQ(schemaRegistry_->Version("notes", "items"), "");
    auto again = installer_->Install(localRequest(src));
    ASSERT_TRUE(again) << "reinstall: " << again.error().Message();
  }
};

TEST_F(RecoveryTest, InstallStoppedAtEachStep) {
  struct Case {
    std::string step;
    bool committed;
  };
  // "before <step>": the journal names a rename that was never made.
  const std::vector<Case> cases = {{"app staged", false},         {"schemas staged", false},
                                   {"marked", false},             {"before app placed", false},
                                   {"app placed", false},         {"before schemas placed", false},
                                   {"schemas placed", false},     {"commit recorded", false},
                                   {"committed", true}};
  for (const bool olderNode : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.step + (olderNode ? " (markers only)" : ""));
      const std::string src = localSource("notes", notesV1());
      stopAt(c.step);
      ASSERT_FALSE(installer_->Install(localRequest(src)));
      if (olderNode) {
        ASSERT_NO_FATAL_FAILURE(dropJournals());
      }
      // The schema loader also reads staging folders; they must be forgotten.
      std::vector<std::string> staged;
      for (const auto& n : names(schemasDir_)) {
        if (n.starts_with(kStagingPrefix)) staged.push_back(n);
      }
      ASSERT_NO_FATAL_FAILURE(restart());
      auto verified = NewLoader(registry_.get()).Verify();
      EXPECT_TRUE(verified) << verified.error().Message();
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      for (const auto& n : staged) EXPECT_EQ(schemaRegistry_->Version(n, "items"), "") << n;
      if (c.committed) {
        expectWhole("notes", "1.0.0");
        EXPECT_EQ(read(fs::Join(appsDir_, "notes/web/index.html")), "v1");
      } else {
        expectAbsentAndInstallable(src);
      }
      ASSERT_TRUE(installer_->Uninstall("notes"));
    }
  }
}

TEST_F(RecoveryTest, InstallOverForeignSchemaFolderStopped) {
  // A schema folder without an app is moved aside, not merged; it comes
  // back when the install does not complete.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(schemasDir_, "notes")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(schemasDir_, "notes/items.schema.json"), schemaJSON("foreign"), 0644));
  const std::string src = localSource("notes", notesV1());
  stopAt("schemas moved aside");
  ASSERT_FALSE(installer_->Install(localRequest(src)));
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_FALSE(registry_->Get("notes"));
  EXPECT_FALSE(fs::Exists(fs::Join(appsDir_, "notes")));
  EXPECT_EQ(read(fs::Join(schemasDir_, "notes/items.schema.json")), schemaJSON("foreign"));
  EXPECT_EQ(schemaRegistry_->Version("notes", "items"), "foreign");

  installer_->setStopForTesting(nullptr);
  ASSERT_TRUE(installer_->Install(localRequest(src)));
  expectWhole("notes", "1.0.0");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RecoveryTest, UpdateStoppedAtEachStep) {
  struct Case {
    std::string step;
    bool sameRelease;  // the entry reads the same before and after
    bool committed;
  };
  const std::vector<Case> cases = {
      {"app staged", false, false},          {"schemas staged", false, false}, {"marked", false, false},
      {"before app moved aside", false, false}, {"app moved aside", false, false},
      {"before app placed", false, false},   {"app placed", false, false},
      {"before schemas moved aside", false, false}, {"schemas moved aside", false, false},
      {"before schemas placed", false, false}, {"schemas placed", false, false},
      {"commit recorded", false, false},     {"committed", false, true},
      {"app moved aside", true, false},      {"schemas moved aside", true, false}, {"schemas placed", true, false},
      {"commit recorded", true, false},
  };
  for (const bool olderNode : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.step + (c.sameRelease ? " (same release)" : "") + (olderNode ? " (markers only)" : ""));
      const std::string src = localSource("notes", notesV1());
      ASSERT_TRUE(installer_->Install(localRequest(src)));
      // The next release at the same source; the same one again has other
      // files but an entry that reads the same.
      Files next = notesV1();
      next["web/index.html"] = "v1 again";
      (void)localSource("notes", c.sameRelease ? next : notesV2());
      stopAt(c.step);
      ASSERT_FALSE(installer_->Update("notes", UpdateRequest{}));
      if (olderNode) {
        ASSERT_NO_FATAL_FAILURE(dropJournals());
      }
      ASSERT_NO_FATAL_FAILURE(restart());

      auto verified = NewLoader(registry_.get()).Verify();
      EXPECT_TRUE(verified) << verified.error().Message();
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      if (c.sameRelease) {
        // Either tree is right, as long as it is whole and its schemas are in.
        expectWhole("notes", "1.0.0");
      } else if (c.committed) {
        expectWhole("notes", "2.0.0");
        EXPECT_EQ(read(fs::Join(appsDir_, "notes/web/index.html")), "v2");
        EXPECT_FALSE(fs::Exists(fs::Join(schemasDir_, "notes/tasks.schema.json")));
      } else {
        expectWhole("notes", "1.0.0");
        EXPECT_EQ(read(fs::Join(appsDir_, "notes/old.txt")), "old");
        EXPECT_EQ(schemaRegistry_->Version("notes", "items"), "i1");
        EXPECT_EQ(schemaRegistry_->Version("notes", "tasks"), "t1");
      }
      installer_->setStopForTesting(nullptr);
      ASSERT_TRUE(installer_->Uninstall("notes"));
    }
  }
}

TEST_F(RecoveryTest, UninstallStoppedAtEachStep) {
  struct Case {
    std::string step;
    bool committed;
  };
  const std::vector<Case> cases = {
      {"before app moved aside", false}, {"app moved aside", false}, {"before schemas moved aside", false},
      {"schemas moved aside", false},    {"commit recorded", false}, {"committed", true}};
  for (const bool olderNode : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.step + (olderNode ? " (markers only)" : ""));
      const std::string src = localSource("notes", notesV1());
      ASSERT_TRUE(installer_->Install(localRequest(src)));
      stopAt(c.step);
      ASSERT_FALSE(installer_->Uninstall("notes"));
      if (olderNode) {
        ASSERT_NO_FATAL_FAILURE(dropJournals());
      }
      ASSERT_NO_FATAL_FAILURE(restart());
      auto verified = NewLoader(registry_.get()).Verify();
      EXPECT_TRUE(verified) << verified.error().Message();
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      if (c.committed) {
        expectAbsentAndInstallable(src);
      } else {
        expectWhole("notes", "1.0.0");
      }
      ASSERT_TRUE(installer_->Uninstall("notes"));
    }
  }
}

std::vector<std::string> gFlushed;  // paths flushed since the last rename

// Before every rename the journal on disk already names it, and its file
// and folder entry were flushed after the previous rename.
TEST_F(RecoveryTest, EachRenameIsJournalledAndFlushedBeforeItIsMade) {
  ASSERT_TRUE(installer_->Install(localRequest(localSource("notes", notesV1()))));
  (void)localSource("notes", notesV2());
  std::vector<std::string> checked;
  installer_->setStopForTesting([&](std::string_view step) {
    if (!step.starts_with("before ")) return false;
    checked.emplace_back(step);
    std::string journal;
    for (const auto& n : names(appsDir_)) {
      if (n.starts_with(kJournalPrefix) && n.ends_with(".json")) journal = fs::Join(appsDir_, n);
    }
    auto j = readJournal(journal);
    EXPECT_TRUE(j && !j->steps.empty() && !j->commit) << step;
    if (j && !j->steps.empty()) {
      const swapStep& last = j->steps.back();
      const std::string from = fs::Join(last.schemaSide ? schemasDir_ : last.dir, last.from);
      EXPECT_NE(last.kind, swapStep::Kind::Stage) << step;
      EXPECT_TRUE(fs::Exists(from)) << step << ": the journal's next rename was already made";
    }
    const auto flushed = [&](const std::string& p) {
      return std::find(gFlushed.begin(), gFlushed.end(), p) != gFlushed.end();
    };
    EXPECT_TRUE(flushed(journal + ".tmp")) << step << ": journal data not flushed";
    EXPECT_TRUE(flushed(fs::Clean(appsDir_))) << step << ": journal entry not flushed";
    gFlushed.clear();
    return false;
  });
  gFlushed.clear();
  fs::SetSyncObserver([](std::string_view path) { gFlushed.emplace_back(path); });
  auto updated = installer_->Update("notes", UpdateRequest{});
  fs::SetSyncObserver(nullptr);
  ASSERT_TRUE(updated) << updated.error().Message();
  EXPECT_EQ(checked, (std::vector<std::string>{"before app moved aside", "before app placed",
                                               "before schemas moved aside", "before schemas placed"}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RecoveryTest, BackupLeftByAnUnmarkedUpdateIsMovedBack) {
  // A process that stopped right after moving the live folders aside.
  ASSERT_TRUE(installer_->Install(localRequest(localSource("notes", notesV1()))));
  ASSERT_EQ(std::rename(fs::Join(appsDir_, "notes").c_str(), fs::Join(appsDir_, "notes.bak-100").c_str()), 0);
  ASSERT_EQ(std::rename(fs::Join(schemasDir_, "notes").c_str(), fs::Join(schemasDir_, "notes.bak-100").c_str()), 0);
  ASSERT_NO_FATAL_FAILURE(restart());
  auto verified = NewLoader(registry_.get()).Verify();
  EXPECT_TRUE(verified) << verified.error().Message();
  expectWhole("notes", "1.0.0");
  EXPECT_EQ(schemaRegistry_->Version("notes.bak-100", "items"), "");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(RecoveryTest, FetchCutShortIsSweptAtStart) {
  // A kill while a release was being unpacked, before any operation step.
  const std::string fetch = fs::Join(appsDir_, std::string(kFetchPrefix) + "a1B2c3");
  for (const auto& [rel, content] : notesV1()) {
    const std::string p = fs::Join({fetch, "repo", rel});
    ASSERT_TRUE(fs::MkdirAll(parentDir(p)));
    ASSERT_TRUE(fs::WriteFile(p, content, 0644));
  }
  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(names(tmp_), std::vector<std::string>{});
}

TEST_F(RecoveryTest, FoldersTheInstallerDidNotMakeAreKept) {
  const std::string notesSrc = localSource("notes", notesV1());
  for (const char* ns : {"notes", "tasks", "docs"}) ASSERT_TRUE(installer_->Install(localRequest(notesSrc, ns)));
  // An unmarked folder without an entry and a stray backup beside a live app.
  ASSERT_TRUE(fs::MkdirAll(fs::Join(appsDir_, "mine")));
  ASSERT_TRUE(fs::WriteFile(fs::Join(appsDir_, "mine/keep.txt"), "mine", 0644));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(schemasDir_, "mine")));
  ASSERT_TRUE(fs::MkdirAll(fs::Join(appsDir_, "notes.bak-7")));
  // Markers planted by an app's own files: one naming another app as its
  // backup, one claiming the folder for another namespace, one claiming an
  // update with nothing to go back to.
  ASSERT_TRUE(writePendingMarker(fs::Join(appsDir_, "tasks"), {"install", "tasks", "x", "tasks", "notes", "", ""}));
  ASSERT_TRUE(writePendingMarker(fs::Join(appsDir_, "notes"), {"uninstall", "ghost", "y", "notes", "", "", ""}));
  ASSERT_TRUE(writePendingMarker(fs::Join(appsDir_, "docs"), {"update", "docs", "z", "docs", "docs.bak-1", "", "{}"}));

  ASSERT_NO_FATAL_FAILURE(restart());
  EXPECT_EQ(read(fs::Join(appsDir_, "mine/keep.txt")), "mine");
  EXPECT_TRUE(fs::IsDir(fs::Join(schemasDir_, "mine")));
  EXPECT_TRUE(fs::IsDir(fs::Join(appsDir_, "notes.bak-7")));
  for (const char* ns : {"notes", "tasks", "docs"}) expectWhole(ns, "1.0.0");
  auto verified = NewLoader(registry_.get()).Verify();
  EXPECT_TRUE(verified) << verified.error().Message();
  // The unmarked folder still blocks an install under its name.
  auto r = installer_->Install(localRequest(notesSrc, "mine"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "app directory already exists for mine");
}

}  // namespace
}  // namespace palimor::apps
