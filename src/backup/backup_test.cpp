#include "backup/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <thread>

#include "platform/archive/archive.h"
#include "platform/fs/fs.h"
#include "testutil/temp_home.h"

namespace palimor::backup {
namespace {

namespace fs = platform::fs;
using namespace std::chrono_literals;

// The files of a written archive: name → content.
std::map<std::string, std::string> unpack(const std::string& path) {
  std::map<std::string, std::string> out;
  auto bytes = fs::ReadFile(path);
  EXPECT_TRUE(bytes);
  auto r = platform::archive::Reader::Open(platform::archive::StringSource(*bytes));
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  if (!r) return out;
  while (true) {
    auto e = (*r)->Next();
    EXPECT_TRUE(e);
    if (!e || !*e) break;
    if ((*e)->type != platform::archive::EntryType::File) continue;
    std::string content;
    char buf[4096];
    while (true) {
      auto n = (*r)->Read(buf, sizeof buf);
      if (!n || *n == 0) break;
      content.append(buf, *n);
    }
    out[(*e)->name] = content;  // a later entry replaces an earlier one, as on unpacking
  }
  return out;
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.WriteFile("data/users.json", "[]");
    home_.WriteFile("data/sync/node.json", R"({"nodeId":"n1"})");
    home_.WriteFile("data/sync/state.json", "{}");
    // The last line is still being appended: it is not part of the copy.
    home_.WriteFile("data/sync/events/app_notes.jsonl",
                    "{\"domain\":\"app:notes\"}\n{\"domain\":\"app:no");
    home_.WriteFile("data/notes/items/ab/cd/abcd.json", R"({"id":"abcd"})");
    home_.WriteFile("data/notes/items/ab/cd/abcd.json.tmp", "half");
    home_.WriteFile("apps/apps.json", "[]");
    home_.WriteFile("apps/notes/index.html", "<h1>notes</h1>");
    // A release being fetched is scratch; a staged tree a journal may name is not.
    home_.WriteFile("apps/.staging-fetch.Ab12Cd/repo/app.json", "{}");
    home_.WriteFile("apps/.staging-notes-1f2e/index.html", "moved aside");
    home_.WriteFile(std::string(kSpoolDir) + "/backup.tar.gz", "an earlier backup");
    out_ = outDir_.Join("out.tar.gz");
  }
  Result<Stats> write(const Options& o) {
    fs::UniqueFd fd(::open(out_.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    EXPECT_TRUE(fd);
    return Write(o, fd.get());
  }
  Options opts() {
    Options o;
    o.home = home_.Path();
    o.gate = &gate_;
    o.nodeID = "n1";
    o.version = "9.9.9";
    return o;
  }

  testutil::TempHome home_;
  testutil::TempHome outDir_;
  syncstate::WriteGate gate_;
  std::string out_;
};

TEST_F(BackupTest, WholeLinesOfLogsNoIdentityNoLeftovers) {
  auto st = write(opts());
  ASSERT_TRUE(st) << st.error().Message();
  auto files = unpack(out_);
  EXPECT_EQ(files["data/sync/events/app_notes.jsonl"], "{\"domain\":\"app:notes\"}\n");
  EXPECT_EQ(files["data/notes/items/ab/cd/abcd.json"], R"({"id":"abcd"})");
  EXPECT_EQ(files["data/users.json"], "[]");
  EXPECT_EQ(files["data/sync/state.json"], "{}");
  EXPECT_EQ(files["apps/apps.json"], "[]");
  EXPECT_EQ(files["apps/notes/index.html"], "<h1>notes</h1>");
  EXPECT_EQ(files["apps/.staging-notes-1f2e/index.html"], "moved aside");
  for (const char* left : {"data/sync/node.json", "data/notes/items/ab/cd/abcd.json.tmp",
                           ".backup-spool/backup.tar.gz", "apps/.staging-fetch.Ab12Cd/repo/app.json"}) {
    EXPECT_FALSE(files.contains(left)) << left;
  }
  EXPECT_NE(files[std::string(kManifestName)].find("\"nodeId\": \"n1\""), std::string::npos)
      << files[std::string(kManifestName)];
  EXPECT_EQ(st->attempts, 1);
}

// A writer that stays inside the gate: every try to hold writes out gives
// up after its time-out, the gate opens again each time, and the backup
// reports the home busy instead of stalling writers.
TEST_F(BackupTest, WriterThatNeverLeavesMakesItBusy) {
  gate_.Enter();
  Options o = opts();
  o.closeTimeout = 5ms;
  o.closeTries = 3;
  auto st = write(o);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(ErrBusy)) << st.error().Message();
  // Open again: another writer gets in at once.
  std::thread other([this] {
    syncstate::WriteGate::Scope in(gate_);
  });
  other.join();
  gate_.Leave();
  EXPECT_TRUE(write(opts()));
}

// A thread inside the gate enters again while a closer waits for it: the
// nested entry must not wait for the closer, or neither would ever go on.
TEST(WriteGateTest, NestedEntryWhileClosing) {
  syncstate::WriteGate gate;
  gate.Enter();
  bool closed = false;
  std::thread closer([&] { closed = gate.TryClose(30s); });
  gate.Enter();
  gate.Leave();
  gate.Leave();
  closer.join();
  EXPECT_TRUE(closed);
  gate.Open();
  syncstate::WriteGate::Scope again(gate);
}

}  // namespace
}  // namespace palimor::backup
