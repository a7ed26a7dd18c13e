#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/scope/scope.h"
#include "syncstate/manager.h"

namespace palimor::syncstate {
namespace {

namespace fs = platform::fs;

class CompactionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "compaction-");
    ASSERT_TRUE(d) << d.error().Message();
    root_ = *d;
    base_ = fs::Join(root_, "sync");
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }

  std::unique_ptr<Manager> open() {
    auto m = NewManager(base_, "me");
    EXPECT_TRUE(m) << m.error().Message();
    if (!m) return nullptr;
    // Only the compactions a test asks for.
    (*m)->SetCompactionPolicy({.minDeadBytes = std::uint64_t{1} << 40});
    return std::move(*m);
  }
  std::string logPath(std::string_view file) const { return fs::Join({base_, "events", file}); }
  std::uint64_t sizeOf(std::string_view file) const {
    auto r = fs::ReadFile(logPath(file));
    return r ? r->size() : 0;
  }
  static void put(Manager& m, const std::string& domain, const std::string& collection, const std::string& id,
                  const std::string& op) {
    auto e = m.AppendLocalEvent(domain, collection, id, op);
    ASSERT_TRUE(e) << e.error().Message();
  }
  // collection/record id → op of the newest event held; with once, a
  // target held twice (a superseded event left) is a failure.
  static std::map<std::string, std::string> byTarget(const std::vector<Event>& events, bool once = true) {
    std::map<std::string, std::string> out;
    for (const auto& e : events) {
      auto [it, fresh] = out.insert_or_assign(e.Collection + "/" + e.RecordID, e.Op);
      if (once) {
        EXPECT_TRUE(fresh) << "twice: " << e.RecordID;
      }
    }
    return out;
  }

  std::string root_;
  std::string base_;
};

// Bodies are read from the log when they are sent, not kept in memory: a
// change of the bytes in the file shows in what is read back.
TEST_F(CompactionTest, EventBodiesAreReadFromTheLog) {
  auto m = open();
  put(*m, "app:n", "c", "r1", R"({"v":"aaaa"})");
  auto text = fs::ReadFile(logPath("app_n.jsonl"));
  ASSERT_TRUE(text);
  std::string changed = *text;
  changed.replace(changed.find("aaaa"), 4, "bbbb");
  ASSERT_TRUE(fs::WriteFile(logPath("app_n.jsonl"), changed, 0600));
  auto got = m->EventsSince("app:n", 0);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Op, R"({"v":"bbbb"})");
}

TEST_F(CompactionTest, DropsSupersededEventsAndKeepsNewestAndTombstones) {
  auto m = open();
  for (int i = 0; i < 50; ++i) {
    put(*m, "app:n", "items", "r" + std::to_string(i % 5), R"({"v":)" + std::to_string(i) + "}");
  }
  put(*m, "app:n", "items", "gone", R"({"v":1})");
  put(*m, "app:n", "items", "gone", R"({"deleted":true})");
  // Whole-domain events give way only to later whole-domain events; record
  // events older than a snapshot still win over it and stay.
  put(*m, "app:n", "", "", R"({"snapshot":1})");
  put(*m, "app:n", "other", "before", R"({"v":1})");
  put(*m, "app:n", "", "", R"({"snapshot":2})");
  const auto before = m->Stats("app:n");
  EXPECT_EQ(before.events, 55u);
  EXPECT_GT(before.deadBytes, 0u);

  ASSERT_TRUE(m->Compact());
  const std::map<std::string, std::string> want = {
      {"items/r0", R"({"v":45})"}, {"items/r1", R"({"v":46})"},          {"items/r2", R"({"v":47})"},
      {"items/r3", R"({"v":48})"}, {"items/r4", R"({"v":49})"},          {"items/gone", R"({"deleted":true})"},
      {"/", R"({"snapshot":2})"},  {"other/before", R"({"v":1})"},
  };
  EXPECT_EQ(byTarget(m->EventsSince("app:n", 0)), want);
  const auto after = m->Stats("app:n");
  EXPECT_EQ(after.deadBytes, 0u);
  EXPECT_EQ(after.bytes, sizeOf("app_n.jsonl"));
  EXPECT_LT(after.bytes * 4, before.bytes);
  // Clocks go on from where they were, and a restart reads the same.
  EXPECT_EQ(m->State("app:n"), (DomainState{55, 55}));
  put(*m, "app:n", "items", "r0", R"({"v":"next"})");
  m.reset();
  m = open();
  auto again = byTarget(m->EventsSince("app:n", 0), false);
  EXPECT_EQ(again.at("items/r0"), R"({"v":"next"})");
  EXPECT_EQ(again.size(), want.size());
  EXPECT_EQ(m->State("app:n"), (DomainState{56, 56}));

  // An older event of a record arriving now is still known as superseded:
  // logged without being applied.
  int applied = 0;
  Event old{"app:n", "items", "r1", R"({"v":"old"})", 3, "peer", "late"};
  ASSERT_TRUE(m->ApplyRemoteEvents("app:n", {old}, [&](const Event&) -> Result<void> {
    ++applied;
    return {};
  }));
  EXPECT_EQ(applied, 0);
}

// A page cursor names a place in canonical order, not an event: pages read
// across compactions return every event that is still live exactly once.
TEST_F(CompactionTest, PagingAcrossCompactionsReturnsEveryLiveEventOnce) {
  auto m = open();
  for (int i = 0; i < 300; ++i) put(*m, "app:n", "c", "r" + std::to_string(i % 40), std::to_string(i));
  std::map<std::string, std::string> seen;  // uuid → op
  std::set<std::string> uuids;
  Manager::PageCursor cursor;
  int pages = 0;
  for (bool more = true; more; ++pages) {
    auto [events, m2] = m->EventsPage("app:n", cursor, 7);
    more = m2;
    for (const auto& e : events) {
      EXPECT_TRUE(uuids.insert(e.UUID).second) << "twice: " << e.UUID;
      seen[e.Collection + "/" + e.RecordID] = e.Op;
    }
    if (!events.empty()) cursor = {events.back().Lamport, events.back().NodeID, events.back().UUID};
    // Writes and compactions between pages, some of them over records the
    // pages have passed and some over records still ahead.
    if (more && pages % 3 == 0) {
      for (int i = 0; i < 5; ++i) {
        put(*m, "app:n", "c", "r" + std::to_string((pages * 7 + i) % 40), "\"p" + std::to_string(pages) + "\"");
      }
      ASSERT_TRUE(m->Compact());
    }
  }
  // What the reader ends with is the newest of every record.
  EXPECT_EQ(seen, byTarget(m->EventsSince("app:n", 0)));
  EXPECT_EQ(seen.size(), 40u);
}

// Appends that race a compaction land in the new file, none lost.
TEST_F(CompactionTest, AppendsDuringCompactionAreKept) {
  auto m = open();
  std::atomic<bool> done{false};
  std::map<std::string, std::string> last;  // written by the writer only
  std::thread writer([&] {
    for (int i = 0; i < 3000; ++i) {
      std::string id = "r" + std::to_string(i % 50);
      std::string op = std::to_string(i);
      auto e = m->AppendLocalEvent("app:n", "c", id, op);
      EXPECT_TRUE(e);
      if (!e) break;
      last["c/" + id] = op;
    }
    done = true;
  });
  int runs = 0;
  while (!done) {
    ASSERT_TRUE(m->Compact());
    ++runs;
  }
  writer.join();
  ASSERT_TRUE(m->Compact());
  EXPECT_GT(runs, 1);
  EXPECT_EQ(byTarget(m->EventsSince("app:n", 0)), last);
  m.reset();
  m = open();
  EXPECT_EQ(byTarget(m->EventsSince("app:n", 0)), last);
}

TEST_F(CompactionTest, ExpiredNewestEventsGoAndTheirTargetIsForgotten) {
  auto m = open();
  put(*m, "system:entities", "sessions", "old", R"({"end":1})");
  put(*m, "system:entities", "sessions", "live", R"({"end":9})");
  put(*m, "system:entities", "users", "old", R"({"end":1})");
  m->SetExpiry("system:entities", "sessions",
               [](const Event& e) { return e.Op.find(R"("end":1)") != std::string::npos; });
  ASSERT_TRUE(m->Compact());
  auto left = byTarget(m->EventsSince("system:entities", 0));
  EXPECT_EQ(left, (std::map<std::string, std::string>{{"sessions/live", R"({"end":9})"},
                                                       {"users/old", R"({"end":1})"}}));
  // Nothing is held for the expired session any more: an older copy of it
  // arriving later is taken in again.
  Event copy{"system:entities", "sessions", "old", R"({"end":1})", 1, "peer", "copy"};
  EXPECT_FALSE(m->IsSuperseded(copy));
}

// Records whose store a stop cut short come back at start even when their
// log was compacted meanwhile; a compaction cut short leaves the old log.
TEST_F(CompactionTest, RestoreAtStartAndStrayCompactionFilesSurvive) {
  auto m = open();
  for (int i = 0; i < 10; ++i) {
    auto e = m->AppendRecordEvent("app:n", "c", "r" + std::to_string(i % 2), std::to_string(i));
    ASSERT_TRUE(e);
    if (i < 8) m->RecordStored(*e);
  }
  ASSERT_TRUE(m->CheckpointStored());
  ASSERT_TRUE(m->Compact());
  m.reset();
  ASSERT_TRUE(fs::WriteFile(logPath("app_n.jsonl.compact"), "{half a line", 0600));
  m = open();
  auto unstored = m->UnstoredRecordEvents();
  ASSERT_EQ(unstored.size(), 2u);
  EXPECT_EQ(unstored[0].Op, "8");
  EXPECT_EQ(unstored[1].Op, "9");
  EXPECT_FALSE(fs::Exists(logPath("app_n.jsonl.compact")));
}

// Holds the flushes of a compaction (its new file, the moved push marks):
// the k-th waits until k are let through.
struct compactionFlushGate {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline int entered = 0;
  static inline int allowed = 0;
  static void observe(std::string_view path) {
    if (!path.ends_with(".compact") && !path.ends_with("pushed.json.tmp")) return;
    std::unique_lock lock(mu);
    const int k = ++entered;
    cv.notify_all();
    cv.wait(lock, [k] { return allowed >= k; });
  }
  static void allow(int n) {
    std::lock_guard lock(mu);
    allowed = n;
    cv.notify_all();
  }
  static bool waitEntered(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(20), [n] { return entered >= n; });
  }
};

// Runs fn on a thread kept in threads; true when it returns within a
// generous while.
bool completes(std::vector<std::thread>& threads, const std::function<void()>& fn) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads.emplace_back([fn, done] {
    fn();
    done->store(true);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done->load() && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done->load();
}

// A compaction's flushes hold up no writer of another log; writers of its
// own log go on too, but for the last few lines and the rename. What was
// appended meanwhile is kept, and the push mark still ends where the peer
// stopped.
TEST_F(CompactionTest, WritersGoOnWhileACompactionFlushes) {
  auto m = open();
  std::map<std::string, std::string> last;
  for (int i = 0; i < 200; ++i) {
    last["c/r" + std::to_string(i % 10)] = std::to_string(i);
    put(*m, "app:n", "c", "r" + std::to_string(i % 10), std::to_string(i));
  }
  auto [sent, mark] = m->UnpushedEvents("peer", "app:n");
  ASSERT_TRUE(m->MarkPushed("peer", mark));
  std::set<std::string> after;  // ops appended past the mark
  int other = 0;
  Result<void> compacted;
  std::vector<std::thread> threads;  // the compaction first
  compactionFlushGate::entered = compactionFlushGate::allowed = 0;
  fs::SetSyncObserver(&compactionFlushGate::observe);
  platform::ScopeExit release([&] {
    compactionFlushGate::allow(1 << 30);
    for (auto& t : threads) t.join();
    fs::SetSyncObserver(nullptr);
  });
  threads.emplace_back([&] { compacted = m->Compact(); });
  auto appendOther = [&] { put(*m, "app:other", "c", "x" + std::to_string(other++), "{}"); };
  auto appendOwn = [&](std::string op) {
    return [&m, &last, &after, op] {
      put(*m, "app:n", "c", "r" + op, "\"" + op + "\"");
      last["c/r" + op] = "\"" + op + "\"";
      after.insert("\"" + op + "\"");
    };
  };
  // 1: the new file's bulk; 2: the moved marks; 3: the last lines, sealed.
  for (int held = 1; held <= 3; ++held) {
    SCOPED_TRACE("flush " + std::to_string(held));
    ASSERT_TRUE(compactionFlushGate::waitEntered(held));
    EXPECT_TRUE(completes(threads, appendOther));
    if (held < 3) {
      EXPECT_TRUE(completes(threads, appendOwn("own" + std::to_string(held))));
    }
    compactionFlushGate::allow(held);
  }
  // One that meets the sealed file waits for the rename, then lands in the new file.
  threads.emplace_back(appendOwn("sealed"));
  release.Dismiss();
  for (auto& t : threads) t.join();
  fs::SetSyncObserver(nullptr);
  ASSERT_TRUE(compacted) << compacted.error().Message();
  EXPECT_EQ(m->Stats("app:n").compactions, 1u);
  EXPECT_EQ(byTarget(m->EventsSince("app:n", 0)), last);
  EXPECT_EQ(m->EventsSince("app:other", 0).size(), 3u);
  std::set<std::string> unpushed;
  for (const auto& e : m->UnpushedEvents("peer", "app:n").first) unpushed.insert(e.Op);
  EXPECT_EQ(unpushed, after);
  m.reset();
  m = open();
  EXPECT_EQ(byTarget(m->EventsSince("app:n", 0)), last);
  unpushed.clear();
  for (const auto& e : m->UnpushedEvents("peer", "app:n").first) unpushed.insert(e.Op);
  EXPECT_EQ(unpushed, after);
  EXPECT_EQ(after.size(), 3u);
}

// The background compactor starts by itself once a log's superseded bytes
// pass the marks.
TEST_F(CompactionTest, BackgroundCompactionStartsPastTheMarks) {
  auto m = open();
  m->SetCompactionPolicy({.minDeadBytes = 4096, .deadPercent = 50});
  for (int i = 0; i < 400; ++i) put(*m, "app:n", "c", "r" + std::to_string(i % 4), std::to_string(i));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (m->Stats("app:n").compactions == 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const auto s = m->Stats("app:n");
  EXPECT_GT(s.compactions, 0u);
  EXPECT_LT(s.events, 400u);
  EXPECT_EQ(byTarget(m->EventsSince("app:n", 0), false).at("c/r3"), "399");
}

}  // namespace
}  // namespace palimor::syncstate
