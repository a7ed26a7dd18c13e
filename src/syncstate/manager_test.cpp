#include "syncstate/manager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <tuple>
#include <cstdlib>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/fs/sync_recorder_testing.h"
#include "platform/json/json.h"
#include "platform/scope/scope.h"
#include "testutil/seed.h"

namespace palimor::syncstate {
namespace {

namespace fs = platform::fs;

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto d = fs::MakeTempDir("", "syncstate-");
    ASSERT_TRUE(d) << d.error().Message();
    root_ = *d;
    base_ = fs::Join(root_, "sync");
  }
  void TearDown() override { (void)fs::RemoveAll(root_); }

  std::unique_ptr<Manager> open(std::string_view nodeID = "") {
    auto m = NewManager(base_, nodeID);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? std::move(*m) : nullptr;
  }
  std::string path(std::string_view rel) const { return fs::Join(base_, rel); }
  std::string read(std::string_view rel) const {
    auto r = fs::ReadFile(path(rel));
    return r ? *r : "<missing>";
  }
  void write(std::string_view rel, std::string_view text) const {
    ASSERT_TRUE(fs::MkdirAll(fs::Join(base_, "events")));
    ASSERT_TRUE(fs::WriteFile(path(rel), text, 0600));
  }
  static std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  static mode_t modeOf(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  static std::string line(const Event& e) {
    auto l = EncodeEvent(e);
    return (l ? *l : std::string("<bad>")) + "\n";
  }

  std::string root_;
  std::string base_;
};

// Counts calls per UUID, optionally failing on one.
struct Recorder {
  std::vector<std::string> applied;
  std::string failOn;
  ApplyFunc Func() {
    return [this](const Event& e) -> Result<void> {
      if (e.UUID == failOn) return Fail(Error::New("boom"));
      applied.push_back(e.UUID);
      return {};
    };
  }
};

Event remote(std::string domain, std::uint64_t lamport, std::string node, std::string uuid) {
  return Event{std::move(domain), "", "", R"({"v":1})", lamport, std::move(node), std::move(uuid)};
}

Event recordEvent(std::string domain, std::uint64_t lamport, std::string node, std::string uuid,
                  std::string collection, std::string id, std::string op = R"({"v":1})") {
  return Event{std::move(domain), std::move(collection), std::move(id), std::move(op),
               lamport, std::move(node), std::move(uuid)};
}

TEST_F(ManagerTest, FreshDirectoryMakesNodeIDAndKeepsIt) {
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->NodeID().size(), 36u);
  EXPECT_EQ(read("node.json"), "{\n  \"nodeId\": \"" + m->NodeID() + "\"\n}");
  EXPECT_EQ(modeOf(path("node.json")), 0644u);
  EXPECT_TRUE(fs::IsDir(path("events")));
  EXPECT_EQ(fs::ReadDirNames(path("events"))->size(), 0u);
  EXPECT_FALSE(fs::Exists(path("state.json")));
  EXPECT_TRUE(m->Clocks().empty());

  std::string id = m->NodeID();
  m.reset();
  EXPECT_EQ(open()->NodeID(), id);
  // A provided id wins, trimmed, and is stored.
  EXPECT_EQ(open("  given-id \n")->NodeID(), "given-id");
  EXPECT_EQ(open()->NodeID(), "given-id");
}

TEST_F(ManagerTest, NodeFileContents) {
  struct Case {
    const char* name;
    const char* content;
    const char* kept;  // null: a new id replaces it
  };
  constexpr Case cases[] = {
      {"stored id as is", R"({"nodeId": " abc "})", " abc "},
      {"key case folded", R"({"NODEID":"xyz"})", "xyz"},
      {"empty id", R"({"nodeId":""})", nullptr},
      {"not json", "{nodeId", nullptr},
      {"empty file", "", nullptr},
      {"wrong type", R"({"nodeId":7})", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::MkdirAll(base_));
    ASSERT_TRUE(fs::WriteFile(path("node.json"), c.content, 0644));
    auto m = open();
    ASSERT_TRUE(m);
    if (c.kept != nullptr) {
      EXPECT_EQ(m->NodeID(), c.kept);
      EXPECT_EQ(read("node.json"), c.content);
    } else {
      EXPECT_EQ(m->NodeID().size(), 36u);
      EXPECT_NE(read("node.json").find(m->NodeID()), std::string::npos);
    }
  }
}

TEST_F(ManagerTest, ConstructionErrors) {
  auto blank = NewManager(" \t", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "base path is required");

  // The base path is a file.
  ASSERT_TRUE(fs::WriteFile(base_, "x", 0644));
  auto notDir = NewManager(base_, "");
  ASSERT_FALSE(notDir);
  EXPECT_TRUE(notDir.error().Message().starts_with("create sync directory: ")) << notDir.error().Message();
  ASSERT_TRUE(fs::RemoveAll(base_));

  ASSERT_TRUE(fs::MkdirAll(base_));
  ASSERT_TRUE(fs::WriteFile(path("events"), "x", 0644));
  auto noEvents = NewManager(base_, "");
  ASSERT_FALSE(noEvents);
  EXPECT_TRUE(noEvents.error().Message().starts_with("create events dir: ")) << noEvents.error().Message();
  ASSERT_TRUE(fs::RemoveAll(path("events")));

  ASSERT_TRUE(fs::WriteFile(path("state.json"), "{\"system\": 3}", 0644));
  auto badState = NewManager(base_, "");
  ASSERT_FALSE(badState);
  EXPECT_TRUE(badState.error().Message().starts_with("decode state: ")) << badState.error().Message();

  // A zero-byte state file is accepted.
  ASSERT_TRUE(fs::WriteFile(path("state.json"), "", 0644));
  EXPECT_TRUE(NewManager(base_, ""));
}

TEST_F(ManagerTest, LocalAppendsRaiseClocksAndPersist) {
  auto m = open("me");
  auto e1 = m->AppendLocalEvent("app:notes", "items", "r1", R"({ "id": "r1" })");
  ASSERT_TRUE(e1) << e1.error().Message();
  EXPECT_EQ(e1->Lamport, 1u);
  EXPECT_EQ(e1->NodeID, "me");
  EXPECT_EQ(e1->UUID.size(), 36u);
  EXPECT_EQ(m->State("app:notes"), (DomainState{1, 1}));
  auto e2 = m->AppendLocalEvent("app:notes", "", "", "null");
  ASSERT_TRUE(e2);
  EXPECT_EQ(e2->Lamport, 2u);

  EXPECT_EQ(read("events/app_notes.jsonl"),
            R"({"domain":"app:notes","collection":"items","recordId":"r1","op":{"id":"r1"},"lamport":1,"nodeId":"me","uuid":")" +
                e1->UUID + "\"}\n" + R"({"domain":"app:notes","op":null,"lamport":2,"nodeId":"me","uuid":")" +
                e2->UUID + "\"}\n");
  EXPECT_EQ(modeOf(path("events/app_notes.jsonl")), 0600u);
  // No clock file per event: a start reads the clocks back from the log.
  EXPECT_FALSE(fs::Exists(path("state.json")));

  // The events come back after a restart.
  std::vector<Event> before = m->EventsSince("app:notes", 0);
  m.reset();
  auto again = open();
  EXPECT_EQ(again->NodeID(), "me");
  EXPECT_EQ(again->Clocks(), (ClockMap{{"app:notes", {2, 2}}}));
  auto after = again->EventsSince("app:notes", 0);
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0].Op, R"({"id":"r1"})");
  EXPECT_EQ(after[1].UUID, before[1].UUID);
  EXPECT_EQ(again->AppendLocalEvent("app:notes", "", "", "1")->Lamport, 3u);
}

TEST_F(ManagerTest, LocalAppendArgumentErrorsChangeNothing) {
  auto m = open();
  auto noOp = m->AppendLocalEvent("system", "", "", "");
  ASSERT_FALSE(noOp);
  EXPECT_EQ(noOp.error().Message(), "op is required");
  auto blank = m->AppendLocalEvent(" \n", "", "", "");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Message(), "domain is required");
  EXPECT_TRUE(m->Clocks().empty());
  EXPECT_EQ(fs::ReadDirNames(path("events"))->size(), 0u);
  EXPECT_FALSE(m->LocalEventSignal().TryTake());
}

TEST_F(ManagerTest, LocalClockStopsAtTheHighestReadableValue) {
  // Whatever clock the peers drove the domain to, nothing is ever logged
  // that the next start could not read back.
  auto m = open("me");
  Recorder rec;
  ASSERT_TRUE(m->ApplyRemoteEvents("system", {remote("system", kMaxLamport - 2, "peer", "u1")}, rec.Func()));
  auto last = m->AppendLocalEvent("system", "", "", "{}");
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->Lamport, kMaxLamport);
  auto refused = m->AppendLocalEvent("system", "", "", "{}");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "domain system: clock exhausted");
  m.reset();
  auto again = open();
  ASSERT_NE(again, nullptr);
  EXPECT_EQ(again->EventsSince("system", 0).size(), 2u);
}

// An event is held only once its line is in the log: a failed write leaves
// no event to send that a restart would not know, and no clock used up.
TEST_F(ManagerTest, FailedLogWriteLeavesNothingBehind) {
  auto m = open();
  // A directory where the log file should be makes the open fail.
  ASSERT_TRUE(fs::MkdirAll(path("events/system.jsonl")));
  auto e = m->AppendLocalEvent("system", "", "", "{}");
  ASSERT_FALSE(e);
  EXPECT_TRUE(e.error().Message().starts_with("open events file: ")) << e.error().Message();
  EXPECT_EQ(m->State("system"), (DomainState{0, 0}));
  EXPECT_TRUE(m->EventsSince("system", 0).empty());

  // An op that is not JSON cannot be encoded: refused before anything.
  auto bad = m->AppendLocalEvent("app:x", "", "", "{oops");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("marshal event: ")) << bad.error().Message();
  EXPECT_TRUE(m->EventsSince("app:x", 0).empty());

  // Once the way is clear, the next append opens the log afresh.
  ASSERT_TRUE(fs::RemoveAll(path("events/system.jsonl")));
  auto ok = m->AppendLocalEvent("system", "", "", "{}");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Lamport, 1u);
  EXPECT_EQ(lines(read("events/system.jsonl")).size(), 1u);
  EXPECT_EQ(modeOf(path("events/system.jsonl")), 0600u);
}

// Log files stay open between appends: after a reset the appends must land
// in new files, and domains sharing a file must each keep their lines.
TEST_F(ManagerTest, AppendsReachTheLogAcrossResetAndSharedFiles) {
  auto m = open("me");
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(m->AppendLocalEvent("app:a/b", "c", "r", "{}"));
    ASSERT_TRUE(m->AppendLocalEvent("app:a_b", "c", "r", "{}"));
  }
  ASSERT_TRUE(m->ResetAllDomains());
  ASSERT_TRUE(m->AppendLocalEvent("app:a/b", "c", "r", R"({"after":1})"));
  ASSERT_TRUE(m->AppendLocalEvent("app:a_b", "c", "r", R"({"after":2})"));
  EXPECT_EQ(lines(read("events/app_a_b.jsonl")).size(), 2u);
  EXPECT_EQ(modeOf(path("events/app_a_b.jsonl")), 0600u);

  m.reset();
  m = open("me");
  auto ab = m->EventsSince("app:a/b", 0);
  auto a_b = m->EventsSince("app:a_b", 0);
  ASSERT_EQ(ab.size(), 1u);
  ASSERT_EQ(a_b.size(), 1u);
  EXPECT_EQ(ab[0].Op, R"({"after":1})");
  EXPECT_EQ(a_b[0].Op, R"({"after":2})");
  EXPECT_EQ(m->State("app:a/b"), (DomainState{1, 1}));
}

TEST_F(ManagerTest, SignalHoldsOneMessage) {
  auto m = open();
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(m->AppendLocalEvent("system", "", "", "{}"));
  Signal& s = m->LocalEventSignal();
  EXPECT_EQ(&s, &m->LocalEventSignal());
  EXPECT_TRUE(s.TryTake());
  EXPECT_FALSE(s.TryTake());

  // Applying remote events never signals.
  Recorder rec;
  ASSERT_TRUE(m->ApplyRemoteEvents("system", {remote("system", 50, "peer", "p1")}, rec.Func()));
  EXPECT_FALSE(s.TryTake());
}

TEST(SignalTest, WaitWakesOnNotifyAndOnStop) {
  Signal s;
  std::stop_source stop;
  EXPECT_FALSE(s.WaitFor(stop.get_token(), std::chrono::milliseconds(10)));

  std::jthread notifier([&s] { s.Notify(); });
  EXPECT_TRUE(s.WaitFor(stop.get_token(), std::chrono::seconds(10)));
  notifier.join();

  std::jthread stopper([&stop] { stop.request_stop(); });
  EXPECT_FALSE(s.Wait(stop.get_token()));
}

TEST_F(ManagerTest, ApplyClockAndSkipRules) {
  auto m = open("me");
  Recorder rec;

  // Fresh domain, one event of lamport 3.
  auto st = m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 3, "peer", "p3", "items", "r1")}, rec.Func());
  ASSERT_TRUE(st) << st.error().Message();
  EXPECT_EQ(*st, (DomainState{4, 3}));
  EXPECT_EQ(rec.applied, (std::vector<std::string>{"p3"}));
  EXPECT_EQ(lines(read("events/app_a.jsonl")).size(), 1u);

  // Equal to LastAppliedLamport but unseen (another record): applied and
  // logged. A seen UUID with a higher lamport is skipped.
  rec.applied.clear();
  st = m->ApplyRemoteEvents(
      "app:a", {recordEvent("app:a", 3, "peer", "other", "items", "r2"), remote("app:a", 9, "peer", "p3")},
      rec.Func());
  ASSERT_TRUE(st);
  EXPECT_EQ(rec.applied, (std::vector<std::string>{"other"}));
  // The batch's highest lamport lifts the local clock; the mark stays.
  EXPECT_EQ(*st, (DomainState{10, 3}));
  EXPECT_EQ(lines(read("events/app_a.jsonl")).size(), 2u);

  // Lamport 0 stands before all history: never applied, never logged.
  st = m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 0, "peer", "zero", "items", "r3")}, rec.Func());
  ASSERT_TRUE(st);
  EXPECT_EQ(rec.applied, (std::vector<std::string>{"other"}));
  EXPECT_EQ(lines(read("events/app_a.jsonl")).size(), 2u);

  // After a local append (1,1), a peer's concurrent lamport-1 write of
  // another record is applied, not lost.
  ASSERT_TRUE(m->AppendLocalEvent("app:b", "items", "mine", "{}"));
  st = m->ApplyRemoteEvents("app:b", {recordEvent("app:b", 1, "peer", "b1", "items", "theirs")}, rec.Func());
  ASSERT_TRUE(st);
  EXPECT_EQ(rec.applied, (std::vector<std::string>{"other", "b1"}));
  EXPECT_EQ(*st, (DomainState{2, 1}));
  EXPECT_EQ(m->EventsSince("app:b", 0).size(), 2u);
}

// Paged, what is due goes earliest taken in first, whatever the lamports,
// within both bounds; each page's mark covers it alone. Before a restart the
// arrivals are listed, after it they are found in the log.
TEST_F(ManagerTest, UnpushedEventsComeInPagesByArrival) {
  struct Case {
    std::size_t limit, bytes, perPage;
  };
  Recorder rec;
  std::vector<std::string> want;
  auto walk = [&](Manager& m, const std::string& peer, const Case& c) {
    std::vector<std::string> got;
    for (bool more = true; more;) {
      auto [page, mark] = m.UnpushedEvents(peer, "app:a", c.limit, c.bytes, &more);
      ASSERT_LE(page.size(), c.perPage);
      if (more) {
        EXPECT_EQ(page.size(), c.perPage);
      }
      // Lamports fall as events came in: canonical order is arrival reversed.
      for (auto e = page.rbegin(); e != page.rend(); ++e) got.push_back(e->UUID);
      ASSERT_TRUE(m.MarkPushed(peer, mark));
    }
    EXPECT_EQ(got, want);
    EXPECT_TRUE(m.UnpushedEvents(peer, "app:a").first.empty());
  };
  std::vector<Case> cases;
  {
    auto m = open("me");
    for (const char* p : {"p0", "p1", "p2", "p3", "q0", "q1", "q2", "q3"}) m->StartPushMarks(p);
    for (int i = 0; i < 10; ++i) {
      const std::string id = "e" + std::to_string(i);
      ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 20 - i, "c", id, "items", id)}, rec.Func()));
      want.push_back(id);
    }
    const std::size_t line = read("events/app_a.jsonl").find('\n') + 1;
    cases = {{3, SIZE_MAX, 3}, {SIZE_MAX, 2 * line + 2, 2}, {4, 3 * line + 3, 3}, {5, 1, 1}};
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(i);
      walk(*m, "p" + std::to_string(i), cases[i]);
    }
  }
  // After a restart they are found in the log rather than listed.
  auto m = open("me");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    walk(*m, "q" + std::to_string(i), cases[i]);
  }
}

// What a peer has not been sent goes by the order events were taken in, not
// by their lamports; the mark of what it has survives a restart and a
// compaction, and taking something in wakes the relay.
TEST_F(ManagerTest, UnpushedEventsGoByArrivalAcrossRestartsAndCompactions) {
  auto uuids = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.UUID);
    return out;
  };
  using list = std::vector<std::string>;
  Recorder rec;
  {
    auto m = open("me");
    ASSERT_TRUE(m->AppendLocalEvent("app:a", "items", "before", "{}"));
  }
  std::string localUUID;
  {
    auto m = open("me");
    // Never pushed to: only what came since this start.
    auto [none, start] = m->UnpushedEvents("peer-b", "app:a");
    EXPECT_TRUE(none.empty());
    ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 5, "c", "c5", "items", "r1")}, rec.Func()));
    EXPECT_TRUE(m->RemoteEventSignal().TryTake());
    auto [first, mark] = m->UnpushedEvents("peer-b", "app:a");
    EXPECT_EQ(uuids(first), list{"c5"});
    ASSERT_TRUE(m->MarkPushed("peer-b", mark));
    EXPECT_TRUE(m->UnpushedEvents("peer-b", "app:a").first.empty());
    // Lamport 1 lies below everything held, yet it is new here; so is a
    // local write. Both wait for peer-b, in canonical order.
    ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 1, "c", "c1", "items", "r2")}, rec.Func()));
    EXPECT_TRUE(m->RemoteEventSignal().TryTake());
    auto local = m->AppendLocalEvent("app:a", "items", "r3", "{}");
    ASSERT_TRUE(local);
    localUUID = local->UUID;
    // The node stops before they are pushed.
    EXPECT_EQ(uuids(m->UnpushedEvents("peer-b", "app:a").first), (list{"c1", localUUID}));
    // The same event again takes nothing in and wakes nobody.
    ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 1, "c", "c1", "items", "r2")}, rec.Func()));
    EXPECT_FALSE(m->RemoteEventSignal().TryTake());
  }

  auto m = open("me");
  // What arrived before the stop and never reached the peer is still due;
  // a peer never pushed to gets nothing from before the start.
  auto [due, dueMark] = m->UnpushedEvents("peer-b", "app:a");
  EXPECT_EQ(uuids(due), (list{"c1", localUUID}));
  EXPECT_TRUE(m->UnpushedEvents("peer-c", "app:a").first.empty());
  ASSERT_TRUE(m->MarkPushed("peer-b", dueMark));
  EXPECT_TRUE(m->UnpushedEvents("peer-b", "app:a").first.empty());

  // Superseded lines go before and after the mark; the mark moves with the
  // lines that stay.
  auto r1 = m->AppendLocalEvent("app:a", "items", "r1", "{}");  // c5's record, before the mark
  auto x = m->AppendLocalEvent("app:a", "items", "r4", "{}");
  auto y = m->AppendLocalEvent("app:a", "items", "r4", R"({"v":2})");
  ASSERT_TRUE(r1 && x && y);
  auto [before, beforeMark] = m->UnpushedEvents("peer-b", "app:a");
  EXPECT_EQ(uuids(before), (list{r1->UUID, x->UUID, y->UUID}));
  ASSERT_TRUE(m->Compact());
  auto [after, afterMark] = m->UnpushedEvents("peer-b", "app:a");
  EXPECT_EQ(uuids(after), (list{r1->UUID, y->UUID}));
  // A mark taken before the compaction is dropped: its events go again.
  ASSERT_TRUE(m->MarkPushed("peer-b", beforeMark));
  EXPECT_EQ(uuids(m->UnpushedEvents("peer-b", "app:a").first), (list{r1->UUID, y->UUID}));
  ASSERT_TRUE(m->MarkPushed("peer-b", afterMark));
  EXPECT_TRUE(m->UnpushedEvents("peer-b", "app:a").first.empty());

  // The moved mark holds after a restart; a reset forgets it.
  m.reset();
  m = open("me");
  EXPECT_TRUE(m->UnpushedEvents("peer-b", "app:a").first.empty());
  ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 2, "c", "c2", "items", "r5")}, rec.Func()));
  EXPECT_EQ(uuids(m->UnpushedEvents("peer-b", "app:a").first), list{"c2"});
  ASSERT_TRUE(m->ResetAllDomains());
  ASSERT_TRUE(m->AppendLocalEvent("app:a", "items", "r6", "{}"));
  EXPECT_EQ(m->UnpushedEvents("peer-b", "app:a").first.size(), 1u);  // since start, as for a new peer
}

// Where pushes to a peer start is kept from the first time it is asked
// for, so what arrives after it stays due across restarts and compactions
// even when no push ever got through; a log made later goes from its first
// line.
TEST_F(ManagerTest, PushMarksStartOnceAndHoldUntilAPushGetsThrough) {
  auto uuids = [](const std::vector<Event>& events) {
    std::vector<std::string> out;
    for (const Event& e : events) out.push_back(e.UUID);
    return out;
  };
  using list = std::vector<std::string>;
  Recorder rec;
  {
    auto m = open("me");
    ASSERT_TRUE(m->AppendLocalEvent("app:a", "items", "r0", "{}"));
  }
  std::string newLog;
  {
    auto m = open("me");
    // Before the peer is seen: it pulls that itself.
    EXPECT_TRUE(m->UnpushedEvents("peer-b", "app:a").first.empty());
    // A concurrent writer's older event, and the first line of a new log;
    // every push fails, then the node is killed.
    ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 1, "c", "c1", "items", "r1")}, rec.Func()));
    auto n1 = m->AppendLocalEvent("app:n", "items", "n1", "{}");
    ASSERT_TRUE(n1);
    newLog = n1->UUID;
  }
  {
    auto m = open("me");
    EXPECT_EQ(uuids(m->UnpushedEvents("peer-b", "app:a").first), list{"c1"});
    EXPECT_EQ(uuids(m->UnpushedEvents("peer-b", "app:n").first), list{newLog});
  }
  auto m = open("me");
  auto later = m->AppendLocalEvent("app:a", "items", "r0", R"({"v":2})");  // supersedes the first line
  ASSERT_TRUE(later);
  ASSERT_TRUE(m->Compact());
  EXPECT_EQ(uuids(m->UnpushedEvents("peer-b", "app:a").first), (list{"c1", later->UUID}));
  // A peer first seen now: what came since this start.
  EXPECT_EQ(uuids(m->UnpushedEvents("peer-c", "app:a").first), list{later->UUID});
  EXPECT_TRUE(m->UnpushedEvents("peer-c", "app:n").first.empty());
  m.reset();
  m = open("me");
  EXPECT_EQ(uuids(m->UnpushedEvents("peer-b", "app:a").first), (list{"c1", later->UUID}));
  EXPECT_EQ(uuids(m->UnpushedEvents("peer-c", "app:a").first), list{later->UUID});
  auto [due, mark] = m->UnpushedEvents("peer-b", "app:n");
  EXPECT_EQ(uuids(due), list{newLog});
  ASSERT_TRUE(m->MarkPushed("peer-b", mark));
  EXPECT_TRUE(m->UnpushedEvents("peer-b", "app:n").first.empty());
}

TEST_F(ManagerTest, PullCursorsSurviveARestartButNotAReset) {
  {
    auto m = open("me");
    ASSERT_TRUE(m->SavePullCursor("http://a", "app:notes", 9007199254740993ull));
    ASSERT_TRUE(m->SavePullCursor("http://a", "system", 4));
    ASSERT_TRUE(m->SavePullCursor("http://a", "system", 2));  // never lowered
    ASSERT_TRUE(m->SavePullCursor("http://b", "system", 7));
  }
  {
    auto m = open("me");
    EXPECT_EQ(m->PullCursor("http://a", "app:notes"), 9007199254740993ull);
    EXPECT_EQ(m->PullCursor("http://a", "system"), 4u);
    EXPECT_EQ(m->PullCursor("http://b", "system"), 7u);
    EXPECT_EQ(m->PullCursor("http://c", "system"), 0u);
    ASSERT_TRUE(m->ResetAllDomains());
    EXPECT_EQ(m->PullCursor("http://a", "system"), 0u);
  }
  EXPECT_EQ(open("me")->PullCursor("http://b", "system"), 0u);
  // A damaged file costs a pull from 0, not the start.
  ASSERT_TRUE(fs::WriteFile(path("cursors.json"), "{not json", 0644));
  auto m = open("me");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->PullCursor("http://b", "system"), 0u);
}

TEST_F(ManagerTest, OwnLatestEventEchoedBackBumpsLocalClock) {
  auto m = open("me");
  Event last;
  for (int i = 0; i < 5; ++i) last = *m->AppendLocalEvent("system", "", "", "{}");
  ASSERT_TRUE(fs::WriteFile(path("state.json"), "marker", 0644));
  Recorder rec;
  auto st = m->ApplyRemoteEvents("system", {last}, rec.Func());
  ASSERT_TRUE(st);
  EXPECT_TRUE(rec.applied.empty());
  EXPECT_EQ(*st, (DomainState{6, 5}));
  EXPECT_NE(read("state.json"), "marker");
  EXPECT_EQ(lines(read("events/system.jsonl")).size(), 5u);
}

TEST_F(ManagerTest, ApplyFiltersDomainAndEmptyBatchWritesNothing) {
  auto m = open();
  Recorder rec;
  auto st = m->ApplyRemoteEvents("app:a", {}, rec.Func());
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (DomainState{0, 0}));
  EXPECT_FALSE(fs::Exists(path("state.json")));

  st = m->ApplyRemoteEvents("app:a", {remote("app:b", 4, "p", "x"), remote("app:a ", 5, "p", "y"),
                                      remote("app:a", 2, "p", "z")},
                            rec.Func());
  ASSERT_TRUE(st);
  EXPECT_EQ(rec.applied, (std::vector<std::string>{"z"}));
  EXPECT_EQ(*st, (DomainState{3, 2}));
  EXPECT_TRUE(m->EventsSince("app:b", 0).empty());

  auto none = m->ApplyRemoteEvents("app:a", {}, nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "apply callback is required");
}

TEST_F(ManagerTest, ApplyFailureKeepsEarlierEvents) {
  auto m = open();
  Recorder rec;
  rec.failOn = "e2";
  auto st = m->ApplyRemoteEvents(
      "system", {remote("system", 3, "p", "e3"), remote("system", 1, "p", "e1"), remote("system", 2, "p", "e2")},
      rec.Func());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(), "boom");
  EXPECT_EQ(rec.applied, (std::vector<std::string>{"e1"}));
  EXPECT_EQ(m->State("system"), (DomainState{2, 1}));
  EXPECT_EQ(lines(read("events/system.jsonl")).size(), 1u);
  EXPECT_EQ(m->EventsSince("system", 0).size(), 1u);

  // The state file is not left ahead of what the batch recorded.
  m.reset();
  m = open();
  EXPECT_EQ(m->State("system"), (DomainState{2, 1}));
}

// A crash after a batch's last log line must restart with the clocks the
// batch ended with: the state file written before it holds them.
TEST_F(ManagerTest, CrashBeforeBatchStateWriteRestartsWithTheSameClocks) {
  struct Case {
    const char* name;
    bool localFirst;  // a local append before the batch
  };
  const Case cases[] = {{"fresh domain", false}, {"after a local append", true}};
  const std::vector<Event> batch = {recordEvent("app:a", 4, "peer", "u4", "items", "r4"),
                                    recordEvent("app:a", 9, "peer", "u9", "items", "r9"),
                                    recordEvent("app:a", 6, "peer", "u6", "items", "r6")};
  const std::string crashAt = "u9";  // the last event in canonical order
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(root_));
    const std::string crashBase = fs::Join(root_, "crash");
    auto m = open("me");
    if (c.localFirst) {
      ASSERT_TRUE(m->AppendLocalEvent("app:a", "items", "mine", "{}"));
    }

    // What is on disk while the last event is applied, plus its log line.
    bool copied = false;
    ApplyFunc apply = [&](const Event& e) -> Result<void> {
      if (e.UUID != crashAt) return {};
      for (const std::string rel : {"node.json", "state.json", "events/app_a.jsonl"}) {
        auto text = fs::ReadFile(path(rel));
        if (!text) return Fail(text.error());
        if (rel == "events/app_a.jsonl") *text += line(e);
        RETURN_IF_ERROR_RAW(fs::MkdirAll(fs::Join(crashBase, "events")));
        RETURN_IF_ERROR_RAW(fs::WriteFile(fs::Join(crashBase, rel), *text, 0600));
      }
      copied = true;
      return {};
    };
    auto st = m->ApplyRemoteEvents("app:a", batch, apply);
    ASSERT_TRUE(st) << st.error().Message();
    ASSERT_TRUE(copied);
    const ClockMap want = m->Clocks();
    m.reset();

    auto crashed = NewManager(crashBase, "");
    ASSERT_TRUE(crashed) << crashed.error().Message();
    EXPECT_EQ((*crashed)->Clocks(), want);
    // And so does a start after the batch.
    EXPECT_EQ(open("me")->Clocks(), want);
  }
}

// A pulled page costs one flush of its log and none of the clocks or the
// cursor (their writes ride on the next flush of the file system), and a
// start still finds both.
TEST_F(ManagerTest, PulledPageFlushesOnlyItsLog) {
  auto m = open("me");
  Recorder rec;
  ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 2, "peer", "u2", "items", "r2")}, rec.Func()));
  fs::SyncRecorder flushes;
  const std::vector<Event> page = {recordEvent("app:a", 4, "peer", "u4", "items", "r4"),
                                   recordEvent("app:a", 7, "peer", "u7", "items", "r7")};
  ASSERT_TRUE(m->ApplyRemoteEvents("app:a", page, rec.Func()));
  ASSERT_TRUE(m->SavePullCursor("http://peer", "app:a", 7, fs::FlushMode::Deferred));
  EXPECT_EQ(flushes.Paths(), std::vector<std::string>{path("events/app_a.jsonl")});
  const ClockMap want = m->Clocks();
  EXPECT_EQ(want.at("app:a"), (DomainState{8, 7}));
  m.reset();
  m = open("me");
  EXPECT_EQ(m->Clocks(), want);
  EXPECT_EQ(m->PullCursor("http://peer", "app:a"), 7u);
}

TEST_F(ManagerTest, EqualLamportsApplyInNodeThenUUIDOrder) {
  auto m = open("me");
  Recorder rec;
  // Sorted, the batch is u0 (1), then u2, u9 (node na), u1 (node nb) at 2.
  // Each whole-domain event comes after the one before, so all apply in
  // that order and u1 is the one that stays.
  std::vector<Event> batch = {remote("d", 2, "nb", "u1"), remote("d", 2, "na", "u9"), remote("d", 2, "na", "u2"),
                              remote("d", 1, "nz", "u0")};
  ASSERT_TRUE(m->ApplyRemoteEvents("d", batch, rec.Func()));
  EXPECT_EQ(rec.applied, (std::vector<std::string>{"u0", "u2", "u9", "u1"}));
  EXPECT_EQ(m->State("d"), (DomainState{3, 2}));
}

TEST_F(ManagerTest, EventsSinceIsOrderedAndStrict) {
  // Logged out of order and with equal lamports, as two nodes would have them.
  Event a = remote("d", 3, "nb", "u1"), b = remote("d", 3, "na", "u9"), c = remote("d", 3, "na", "u2"),
        d = remote("d", 1, "nz", "u0"), e = remote("d", 7, "na", "u5");
  write("events/d.jsonl", line(e) + line(a) + line(b) + line(c) + line(d));
  auto m = open();
  auto uuids = [](const std::vector<Event>& v) {
    std::vector<std::string> out;
    for (const auto& x : v) out.push_back(x.UUID);
    return out;
  };
  EXPECT_EQ(uuids(m->EventsSince("d", 0)), (std::vector<std::string>{"u0", "u2", "u9", "u1", "u5"}));
  EXPECT_EQ(uuids(m->EventsSince("d", 1)), (std::vector<std::string>{"u2", "u9", "u1", "u5"}));
  EXPECT_EQ(uuids(m->EventsSince("d", 3)), (std::vector<std::string>{"u5"}));
  EXPECT_TRUE(m->EventsSince("d", 7).empty());
  EXPECT_TRUE(m->EventsSince("unknown", 0).empty());

  // A local append lands after everything; a remote one is served in order.
  auto local = m->AppendLocalEvent("d", "", "", "{}");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->Lamport, 8u);
  EXPECT_EQ(uuids(m->EventsSince("d", 6)), (std::vector<std::string>{"u5", local->UUID}));
}

TEST_F(ManagerTest, LoadMergesStateFileWithLogs) {
  struct Case {
    const char* name;
    std::uint64_t highestLogged;
    DomainState want;
  };
  constexpr Case cases[] = {
      {"log ahead of state file", 5, {5, 5}},
      {"state file ahead of log", 1, {2, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(base_));
    write("state.json", R"({"system": {"localLamport": 2, "lastAppliedLamport": 2}})");
    write("events/system.jsonl", line(remote("system", c.highestLogged, "p", "a")) + line(remote("system", 1, "p", "b")));
    auto m = open();
    EXPECT_EQ(m->State("system"), c.want);
  }
}

TEST_F(ManagerTest, LoadFilesEventsByTheirOwnDomain) {
  Event inSystemLog = remote("app:notes", 4, "p", "n1");
  Event slash = remote("app:a/b", 2, "p", "s1");
  Event under = remote("app:a_b", 3, "p", "u1");
  write("events/system.jsonl", line(remote("system", 1, "p", "s0")) + "\n  \n" + line(inSystemLog));
  write("events/app_a_b.jsonl", line(slash) + line(under));
  write("events/notes.txt", line(remote("ignored", 9, "p", "x")));
  write("events/old.jsonl.bak", line(remote("ignored", 9, "p", "y")));
  ASSERT_TRUE(fs::MkdirAll(path("events/sub.jsonl")));
  auto m = open();

  EXPECT_EQ(m->EventsSince("app:notes", 0), (std::vector<Event>{inSystemLog}));
  EXPECT_EQ(m->State("app:notes"), (DomainState{4, 4}));
  EXPECT_EQ(m->EventsSince("app:a/b", 0), (std::vector<Event>{slash}));
  EXPECT_EQ(m->EventsSince("app:a_b", 0), (std::vector<Event>{under}));
  EXPECT_EQ(m->State("app:a/b"), (DomainState{2, 2}));
  EXPECT_EQ(m->State("app:a_b"), (DomainState{3, 3}));
  EXPECT_TRUE(m->EventsSince("ignored", 0).empty());

  // Appends for both domains go to the shared file and stay apart on reload.
  ASSERT_TRUE(m->AppendLocalEvent("app:a/b", "", "", "1"));
  ASSERT_TRUE(m->AppendLocalEvent("app:a_b", "", "", "2"));
  EXPECT_EQ(lines(read("events/app_a_b.jsonl")).size(), 4u);
  m.reset();
  auto again = open();
  EXPECT_EQ(again->EventsSince("app:a/b", 0).size(), 2u);
  EXPECT_EQ(again->EventsSince("app:a_b", 0).size(), 2u);
  EXPECT_EQ(again->Clocks().size(), 4u);
}

TEST_F(ManagerTest, LoadKeepsDuplicateLinesButSeesTheUUIDOnce) {
  Event e = remote("system", 2, "p", "dup");
  write("events/system.jsonl", line(e) + line(e));
  auto m = open();
  EXPECT_EQ(m->EventsSince("system", 0).size(), 2u);
  Recorder rec;
  Event again = e;
  again.Lamport = 10;
  ASSERT_TRUE(m->ApplyRemoteEvents("system", {again}, rec.Func()));
  EXPECT_TRUE(rec.applied.empty());
}

TEST_F(ManagerTest, BadLinesStopTheStart) {
  std::string good = line(remote("system", 1, "p", "a"));
  std::string logPath = path("events/system.jsonl");
  struct Case {
    const char* name;
    std::string content;
    std::string prefix;
  };
  const Case cases[] = {
      {"invalid json in the middle", good + "{not json}\n" + good,
       "decode event in " + logPath + ": invalid character 'n' looking for beginning of object key string"},
      {"wrong type with line feed at the end", good + "{\"lamport\":\"x\"}\n", "decode event in " + logPath + ": "},
      {"line over 4 MiB", good + "{\"op\":\"" + std::string(4 * 1024 * 1024, 'x') + "\"}\n" + good,
       "scan events: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write("events/system.jsonl", c.content);
    auto m = NewManager(base_, "");
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().Message().starts_with(c.prefix)) << m.error().Message();
    // Nothing is cut from a file that fails.
    EXPECT_EQ(read("events/system.jsonl").size(), c.content.size());
  }
}

TEST_F(ManagerTest, LongLinesUpToTheLimitLoad) {
  Event big = remote("system", 1, "p", "big");
  big.Op = "\"" + std::string(3 * 1024 * 1024, 'x') + "\"";
  write("events/system.jsonl", "\r\n" + line(big) + line(remote("system", 2, "p", "b")));
  auto m = open();
  ASSERT_TRUE(m);
  auto all = m->EventsSince("system", 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].Op.size(), big.Op.size());
}

TEST_F(ManagerTest, TornLastLineIsCutAndStartProceeds) {
  std::string good = line(remote("system", 1, "p", "a"));
  std::string whole = line(remote("system", 2, "p", "b"));
  write("events/system.jsonl", good + whole.substr(0, whole.size() / 2));
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_EQ(read("events/system.jsonl"), good);
  EXPECT_EQ(m->State("system"), (DomainState{1, 1}));

  // The log stays appendable and loads again.
  ASSERT_TRUE(m->AppendLocalEvent("system", "", "", "{}"));
  m.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->EventsSince("system", 0).size(), 2u);
}

TEST_F(ManagerTest, WholeLastLineWithoutLineFeedCountsAndIsEnded) {
  std::string good = line(remote("system", 1, "p", "a"));
  std::string last = line(remote("system", 2, "p", "b"));
  last.pop_back();
  write("events/system.jsonl", good + last + "\r");
  auto m = open();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->EventsSince("system", 0).size(), 2u);
  ASSERT_TRUE(m->AppendLocalEvent("system", "", "", "{}"));
  m.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->EventsSince("system", 0).size(), 3u);
}

TEST_F(ManagerTest, BlankUnterminatedTailIsEndedBeforeTheNextAppend) {
  std::string good = line(remote("system", 1, "p", "a"));
  for (std::string tail : {"\f", " \t", "\r"}) {
    SCOPED_TRACE(tail);
    write("events/system.jsonl", good + tail);
    auto m = open();
    ASSERT_TRUE(m);
    ASSERT_TRUE(m->AppendLocalEvent("system", "", "", "{}"));
    m.reset();
    auto again = open();
    ASSERT_TRUE(again);
    EXPECT_EQ(again->EventsSince("system", 0).size(), 2u);
  }
}

TEST_F(ManagerTest, LargeLogLoadsInOrderAndReportsTheFirstBadLine) {
  // Enough lines to be read in several blocks and decoded in parts.
  constexpr int kLines = 30000;
  std::string text;
  for (int i = 1; i <= kLines; ++i) text += line(remote("system", i, "p", "u" + std::to_string(i)));
  write("events/system.jsonl", text);
  {
    auto m = open();
    ASSERT_TRUE(m);
    auto all = m->EventsSince("system", 0);
    ASSERT_EQ(all.size(), static_cast<std::size_t>(kLines));
    for (int i = 0; i < kLines; ++i) ASSERT_EQ(all[i].UUID, "u" + std::to_string(i + 1));
    EXPECT_EQ(m->State("system"), (DomainState{kLines, kLines}));
  }

  // Two bad lines far apart, at line starts: the earlier one is named.
  std::string bad = text;
  bad.insert(bad.find('\n', bad.size() * 97 / 100) + 1, "{x}\n");
  bad.insert(bad.find('\n', bad.size() * 88 / 100) + 1, "{\"a\" 1}\n");
  write("events/system.jsonl", bad);
  auto failed = NewManager(base_, "");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(),
            "decode event in " + path("events/system.jsonl") + ": invalid character '1' after object key");
}

// A log of several MiB is scanned in parts by several threads: whatever
// the lines and wherever the parts split them, the index must be what
// reading the lines one by one gives. Lines of random length (one longer
// than a part), blank and CRLF lines, a few out of canonical order, many
// superseded, repeated UUIDs, ids of every form, two domains in one file
// and a last line without its line feed.
TEST_F(ManagerTest, LogScannedInPartsIndexesLikeLineByLine) {
  auto rng = testutil::SeededRng("parallel load");
  auto pick = [&rng](std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(rng); };
  const std::string nodes[] = {"6f1c2a70-0d4e-4f7a-9b1e-2c3d4e5f6a7b", "n2", "8a9b0c1d-2e3f-4a5b-8c7d-9e0f1a2b3c4d"};
  struct written {
    Event e;
    std::size_t bytes = 0;  // of its line, with the line feed (a CR does not count)
    bool crlf = false;
    bool blankAfter = false;
  };
  std::vector<written> all;
  std::uint64_t lamport = 0;
  std::size_t size = 0;
  // Enough parts that several threads scan them.
  while (size < (std::size_t{10} << 20)) {
    const bool other = pick(20) == 0;  // the second domain, same file
    Event e;
    e.Domain = other ? "app:b" : "app:a";
    // Whole-domain events now and then; records from a small pool, so that
    // most are superseded later.
    if (pick(50) != 0) {
      e.Collection = pick(2) == 0 ? "items" : "c";
      if (pick(2) == 0) {
        e.RecordID = "r" + std::to_string(pick(3000)) + std::string(pick(40), 'k');
      } else {
        // Ids in UUID form are held as words: ones that differ in either.
        char u[40];
        std::snprintf(u, sizeof u, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(pick(40)),
                      static_cast<unsigned long long>(pick(40)));
        e.RecordID = u;
      }
    }
    e.Lamport = pick(25) == 0 && lamport > 10 ? lamport - pick(10) : ++lamport;  // some out of order
    e.NodeID = nodes[pick(3)];
    if (!all.empty() && pick(200) == 0) {
      e.UUID = all[pick(all.size())].e.UUID;  // a repeat: indexed, seen once
    } else if (pick(10) == 0) {
      e.UUID = "id-" + std::to_string(all.size());
    } else {
      char u[40];
      std::snprintf(u, sizeof u, "%08llx-0000-4000-8000-%012llx", static_cast<unsigned long long>(pick(1u << 31)),
                    static_cast<unsigned long long>(all.size()));
      e.UUID = u;
    }
    // One line longer than a part, which parts then start inside of.
    const bool huge = size > (std::size_t{13} << 18) && size < (std::size_t{7} << 19) &&
                      std::none_of(all.begin(), all.end(), [](const written& w) { return w.e.Op.size() > 1000000; });
    const std::size_t body = huge ? (std::size_t{3} << 19) : pick(2) == 0 ? pick(60) : pick(1500);
    e.Op = "\"" + std::string(body, 'o') + "\"";
    written w{e, EncodeEvent(e)->size() + 1, pick(30) == 0, pick(100) == 0};
    size += w.bytes + (w.crlf ? 1 : 0) + (w.blankAfter ? 3 : 0);
    all.push_back(std::move(w));
  }
  all.back().e.Op = "\"" + std::string(20000, 'o') + "\"";  // room to give back below
  auto render = [&all] {
    std::string text;
    for (written& w : all) {
      w.bytes = EncodeEvent(w.e)->size() + 1;
      text += *EncodeEvent(w.e);
      text += w.crlf ? "\r\n" : "\n";
      if (w.blankAfter) text += "  \n";
    }
    return text;
  };
  std::string text = render();
  // Lines that start right at a part's first byte, and right after it: the
  // parts split the file at size / parts * i, and the size stays the same
  // (what a line before grows by, the last line gives back).
  const std::size_t parts = (text.size() + (std::size_t{1} << 20) - 1) >> 20;
  auto lineStarts = [&all](const std::string& t) {
    std::vector<std::size_t> out;
    for (std::size_t at = 0, k = 0; k < all.size(); ++k) {
      out.push_back(at);
      at = t.find('\n', at) + 1 + (all[k].blankAfter ? 3 : 0);
    }
    return out;
  };
  for (std::size_t i : {std::size_t{1}, std::size_t{2}}) {
    const std::size_t want = text.size() / parts * i + (i - 1);
    const std::vector<std::size_t> starts = lineStarts(text);
    const auto k =
        static_cast<std::size_t>(std::upper_bound(starts.begin(), starts.end(), want) - starts.begin()) - 1;
    ASSERT_GT(k, 0u);
    if (starts[k] == want) continue;
    // Line k holds want: line k - 1 grows so that line k starts there.
    const std::size_t delta = want - starts[k];
    all[k - 1].e.Op.insert(1, delta, 'o');
    all.back().e.Op.erase(1, delta);
    const std::size_t before = text.size();
    text = render();
    ASSERT_EQ(text.size(), before);
    ASSERT_EQ(lineStarts(text)[k], want);
  }
  text.pop_back();  // the last line without its line feed
  if (text.back() == '\r') text.pop_back();
  write("events/app_a.jsonl", text);

  // What reading the lines one by one gives.
  std::map<std::string, std::vector<Event>> byDomain;
  for (const written& w : all) byDomain[w.e.Domain].push_back(w.e);
  auto m = open("me");
  ASSERT_TRUE(m);
  for (auto& [domain, events] : byDomain) {
    SCOPED_TRACE(domain);
    std::vector<std::size_t> order(events.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return EventLess(events[a], events[b]); });
    std::vector<Event> sorted;
    for (std::size_t i : order) sorted.push_back(events[i]);
    auto loaded = m->EventsSince(domain, 0);
    ASSERT_EQ(loaded.size(), sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      ASSERT_EQ(loaded[i].UUID, sorted[i].UUID) << "at " << i;
      ASSERT_EQ(loaded[i].Lamport, sorted[i].Lamport) << "at " << i;
      ASSERT_EQ(loaded[i].Op, sorted[i].Op) << "at " << i;
    }
    // The newest per target, and the bytes of everything older.
    std::map<std::pair<std::string, std::string>, Event> newest;
    for (const Event& e : sorted) newest[{e.Collection, e.RecordID}] = e;
    std::vector<Event> records;
    for (const auto& [key, e] : newest) {
      if (!key.second.empty()) records.push_back(e);
    }
    SortEvents(records);
    auto held = m->NewestPerTarget(domain);
    ASSERT_EQ(held.size(), records.size());
    for (std::size_t i = 0; i < records.size(); ++i) ASSERT_EQ(held[i].UUID, records[i].UUID) << "at " << i;
  }
  std::uint64_t dead = 0;
  {
    std::map<std::pair<std::string, std::pair<std::string, std::string>>, Event> newest;
    for (const written& w : all) {
      auto& n = newest[{w.e.Domain, {w.e.Collection, w.e.RecordID}}];
      if (n.UUID.empty() || !EventLess(w.e, n)) n = w.e;
    }
    for (const written& w : all) {
      if (EventLess(w.e, newest[{w.e.Domain, {w.e.Collection, w.e.RecordID}}])) dead += w.bytes;
    }
  }
  EXPECT_EQ(m->Stats("app:a").deadBytes, dead);
  // Every UUID counts as seen, whatever its form: none applies again.
  Recorder rec;
  std::vector<Event> again;
  std::uint64_t highest = 0;
  for (const written& w : all) {
    if (w.e.Domain != "app:a") continue;
    again.push_back(w.e);
    highest = std::max(highest, w.e.Lamport);
  }
  EXPECT_EQ(m->State("app:a").LastAppliedLamport, highest);
  ASSERT_TRUE(m->ApplyRemoteEvents("app:a", again, rec.Func()));
  EXPECT_TRUE(rec.applied.empty());
}

TEST_F(ManagerTest, SeenUUIDsAreExactText) {
  auto m = open();
  Recorder rec;
  std::string lower = "0f8fad5b-d9cb-469f-a165-70867728950e";
  std::string upper = "0F8FAD5B-D9CB-469F-A165-70867728950E";
  ASSERT_TRUE(m->ApplyRemoteEvents("d", {remote("d", 1, "p", lower), remote("d", 2, "p", "short")}, rec.Func()));
  // Same letters in another case, or another odd text, are other events.
  ASSERT_TRUE(m->ApplyRemoteEvents("d",
                                   {remote("d", 3, "p", lower), remote("d", 4, "p", "short"), remote("d", 5, "p", upper),
                                    remote("d", 6, "p", "short2")},
                                   rec.Func()));
  EXPECT_EQ(rec.applied, (std::vector<std::string>{lower, "short", upper, "short2"}));
}

TEST_F(ManagerTest, ResetAllDomainsForgetsEverything) {
  auto m = open("me");
  ASSERT_TRUE(m->AppendLocalEvent("system", "", "", "{}"));
  ASSERT_TRUE(m->AppendLocalEvent("app:n", "c", "r", "{}"));
  write("events/readme.txt", "x");
  ASSERT_TRUE(fs::MkdirAll(path("events/keep")));
  ASSERT_TRUE(m->LocalEventSignal().TryTake());

  ASSERT_TRUE(m->ResetAllDomains());
  EXPECT_EQ(*fs::ReadDirNames(path("events")), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(read("state.json"), "{}");
  EXPECT_TRUE(m->Clocks().empty());
  EXPECT_TRUE(m->EventsSince("system", 0).empty());
  EXPECT_EQ(m->NodeID(), "me");
  EXPECT_FALSE(m->LocalEventSignal().TryTake());

  // Events seen before the reset can be applied again.
  Recorder rec;
  auto st = m->ApplyRemoteEvents("system", {remote("system", 1, "p", "x")}, rec.Func());
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, (DomainState{2, 1}));
}

TEST_F(ManagerTest, ConcurrentAppliesOfOneBatchLogEachEventOnce) {
  auto m = open("me");
  std::vector<Event> batch;
  for (int i = 1; i <= 40; ++i) batch.push_back(remote("app:a", i, "peer", "u" + std::to_string(i)));

  std::mutex callsMu;
  std::map<std::string, int> calls;
  ApplyFunc apply = [&](const Event& e) -> Result<void> {
    {
      std::lock_guard lock(callsMu);
      ++calls[e.UUID];
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
    // Calling back into the manager from apply must not deadlock.
    (void)m->State("app:a");
    return {};
  };
  std::atomic<int> failures{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&] {
        if (!m->ApplyRemoteEvents("app:a", batch, apply)) ++failures;
      });
    }
    // Local appends to the same domain run alongside.
    threads.emplace_back([&] {
      for (int i = 0; i < 20; ++i) {
        if (!m->AppendLocalEvent("app:a", "", "", "{}")) ++failures;
      }
    });
  }
  EXPECT_EQ(failures.load(), 0);
  for (const auto& [uuid, n] : calls) EXPECT_EQ(n, 1) << uuid;

  auto logged = lines(read("events/app_a.jsonl"));
  std::map<std::string, int> perUUID;
  for (const auto& l : logged) ++perUUID[DecodeEvent(l)->UUID];
  for (const auto& [uuid, n] : perUUID) EXPECT_EQ(n, 1) << uuid;
  EXPECT_EQ(m->EventsSince("app:a", 0).size(), logged.size());

  // The clocks stay above every logged event.
  std::uint64_t highest = 0;
  for (const auto& e : m->EventsSince("app:a", 0)) highest = std::max(highest, e.Lamport);
  DomainState s = m->State("app:a");
  EXPECT_GE(s.LocalLamport, highest);
  EXPECT_GE(s.LastAppliedLamport, highest);
  std::map<std::uint64_t, int> localLamports;
  for (const auto& e : m->EventsSince("app:a", 0)) {
    if (e.NodeID == "me") {
      EXPECT_EQ(++localLamports[e.Lamport], 1) << e.Lamport;
    }
  }
  EXPECT_EQ(localLamports.size(), 20u);
}

// Writes events the way the API does: a record event replaces one record; an
// app's whole-domain event replaces all its records with those of its op
// ({"collection/id": value, ...}); a system event replaces the system state.
struct FakeStore {
  std::mutex mu;  // applies of a batch may run on several threads
  std::map<std::string, std::string> records;
  std::string system;
  std::vector<std::string> calls;  // UUIDs in call order
  ApplyFunc Func() {
    return [this](const Event& e) -> Result<void> {
      std::lock_guard lock(mu);
      calls.push_back(e.UUID);
      if (e.Domain == "system") {
        system = e.Op;
      } else if (!e.RecordID.empty()) {
        records[e.Collection + "/" + e.RecordID] = e.Op;
      } else {
        records.clear();
        auto v = platform::json::Parse(e.Op);
        if (!v || !v->is_object()) return Fail(Error::New("bad snapshot"));
        for (const auto& [k, val] : v->get_object()) records[std::string(k)] = platform::json::Marshal(val);
      }
      return {};
    };
  }
};

TEST_F(ManagerTest, LaterEventOfARecordWins) {
  const Event held = recordEvent("app:a", 5, "nb", "h5", "items", "k");
  struct Case {
    const char* name;
    Event incoming;
    bool applied;
  };
  const std::vector<Case> cases = {
      {"older lamport", recordEvent("app:a", 4, "nz", "x1", "items", "k"), false},
      {"same lamport, lower node", recordEvent("app:a", 5, "na", "x2", "items", "k"), false},
      {"same lamport and node, lower uuid", recordEvent("app:a", 5, "nb", "h4", "items", "k"), false},
      {"same lamport and node, higher uuid", recordEvent("app:a", 5, "nb", "h6", "items", "k"), true},
      {"later lamport", recordEvent("app:a", 6, "na", "x3", "items", "k"), true},
      {"other record, older lamport", recordEvent("app:a", 1, "na", "x4", "items", "j"), true},
      {"same id in another collection", recordEvent("app:a", 1, "na", "x5", "tags", "k"), true},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    base_ = fs::Join(root_, "case" + std::to_string(i));
    auto m = open("me");
    Recorder rec;
    ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {held}, rec.Func()));
    rec.applied.clear();
    EXPECT_EQ(m->IsSuperseded(c.incoming), !c.applied);
    auto st = m->ApplyRemoteEvents("app:a", {c.incoming}, rec.Func());
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(rec.applied, c.applied ? std::vector<std::string>{c.incoming.UUID} : std::vector<std::string>{});
    // Logged and seen either way; the mark never goes down.
    EXPECT_EQ(lines(read("events/app_a.jsonl")).size(), 2u);
    EXPECT_EQ(st->LastAppliedLamport, std::max<std::uint64_t>(5, c.incoming.Lamport));
    rec.applied.clear();
    ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {c.incoming}, rec.Func()));
    EXPECT_TRUE(rec.applied.empty());
  }
}

// Record ids, collections and UUIDs of every length around what the index
// keeps inline, read back from a log long enough to be indexed in parallel.
TEST_F(ManagerTest, RecordIndexAfterLoadHoldsIdsOfEveryLength) {
  constexpr int kRecords = 5000;
  auto pad = [](std::string s, std::size_t len) {
    s.resize(std::max(len, s.size()), 'x');
    return s;
  };
  std::vector<Event> held;
  std::string text;
  for (int i = 0; i < kRecords; ++i) {
    const std::string n = std::to_string(i);
    held.push_back(recordEvent("app:a", 10 + static_cast<std::uint64_t>(i % 3), "p", pad("u" + n, 30 + i % 12),
                               pad("c", static_cast<std::size_t>(i % 7 + 5)), pad("r" + n, 36 + i % 9)));
    text += line(held.back());
  }
  write("events/app_a.jsonl", text);
  auto m = open("me");
  for (const Event& h : held) {
    SCOPED_TRACE(h.RecordID);
    Event e = h;
    e.UUID = h.UUID.substr(0, h.UUID.size() - 1);  // sorts before h
    ASSERT_TRUE(m->IsSuperseded(e));
    e.UUID = h.UUID + "~";
    ASSERT_FALSE(m->IsSuperseded(e));
    e.Lamport = h.Lamport - 1;
    ASSERT_TRUE(m->IsSuperseded(e));
    e.RecordID += "y";  // another record
    ASSERT_FALSE(m->IsSuperseded(e));
  }
  // Every loaded UUID counts as seen: a batch of them applies nothing.
  Recorder rec;
  ASSERT_TRUE(m->ApplyRemoteEvents("app:a", held, rec.Func()));
  EXPECT_TRUE(rec.applied.empty());
  EXPECT_EQ(m->EventsSince("app:a", 0).size(), static_cast<std::size_t>(kRecords));
}

TEST_F(ManagerTest, LocalAndLoggedEventsHoldTheirRecordAcrossRestart) {
  auto m = open("me");
  ASSERT_TRUE(m->AppendLocalEvent("app:a", "items", "k", R"("local")"));  // (1, me)
  Recorder rec;
  ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 1, "aa", "older", "items", "k")}, rec.Func()));
  EXPECT_TRUE(rec.applied.empty());

  m.reset();
  m = open("me");
  ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 1, "ab", "older2", "items", "k")}, rec.Func()));
  EXPECT_TRUE(rec.applied.empty());
  ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 1, "zz", "newer", "items", "k")}, rec.Func()));
  EXPECT_EQ(rec.applied, (std::vector<std::string>{"newer"}));

  // The remote winner, read back from the log, holds the record as well.
  m.reset();
  m = open("me");
  ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 1, "zy", "older3", "items", "k")}, rec.Func()));
  EXPECT_EQ(rec.applied, (std::vector<std::string>{"newer"}));
  EXPECT_EQ(m->EventsSince("app:a", 0).size(), 5u);
}

TEST_F(ManagerTest, WholeDomainEventsGiveWayOnlyToLaterOnes) {
  auto m = open("me");
  FakeStore store;
  auto apply = [&](const std::string& domain, const Event& e) {
    auto st = m->ApplyRemoteEvents(domain, {e}, store.Func());
    ASSERT_TRUE(st) << st.error().Message();
  };

  // System: an older snapshot is logged but not applied; a record id
  // changes nothing, a system event always covers the whole domain.
  apply("system", recordEvent("system", 4, "n", "s4", "", "", R"("four")"));
  apply("system", recordEvent("system", 3, "n", "s3", "c", "id", R"("three")"));
  EXPECT_EQ(store.system, R"("four")");
  apply("system", recordEvent("system", 5, "n", "s5", "", "", R"("five")"));
  EXPECT_EQ(store.system, R"("five")");
  EXPECT_EQ(m->EventsSince("system", 0).size(), 3u);

  // App: a snapshot is the base; each record's own newest event wins over
  // it in any order, and an older snapshot is not applied.
  store.calls.clear();
  apply("app:a", recordEvent("app:a", 5, "n", "snap5", "", "", R"({"items/k1":"s5","items/k2":"s5"})"));
  apply("app:a", recordEvent("app:a", 4, "n", "k1at4", "items", "k1", R"("r4")"));
  apply("app:a", recordEvent("app:a", 3, "n", "snap3", "", "", R"({})"));
  apply("app:a", recordEvent("app:a", 2, "n", "k1at2", "items", "k1", R"("r2")"));
  apply("app:a", recordEvent("app:a", 8, "n", "k2at8", "items", "k2", R"("r8")"));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"snap5", "k1at4", "k2at8"}));
  EXPECT_EQ(store.records, (std::map<std::string, std::string>{{"items/k1", R"("r4")"}, {"items/k2", R"("r8")"}}));
  EXPECT_EQ(m->EventsSince("app:a", 0).size(), 5u);

  // A later snapshot replaces the base; the records' newest events are
  // written again over its copies (older ones as well: the snapshot's copy
  // may lack what a concurrent writer did before it).
  store.calls.clear();
  apply("app:a", recordEvent("app:a", 7, "n", "snap7", "", "",
                             R"({"items/k1":"s7","items/k2":"s7","items/k3":"s7"})"));
  EXPECT_EQ(store.calls, (std::vector<std::string>{"snap7", "k1at4", "k2at8"}));
  EXPECT_EQ(store.records, (std::map<std::string, std::string>{
                               {"items/k1", R"("r4")"}, {"items/k2", R"("r8")"}, {"items/k3", R"("s7")"}}));
  EXPECT_EQ(m->State("app:a"), (DomainState{9, 8}));
}

TEST_F(ManagerTest, AnyOrderOfArrivalEndsInTheSameState) {
  // Concurrent writers n1..n3 with overlapping lamports, one app snapshot
  // between record versions, and equal-lamport system snapshots.
  const std::vector<Event> all = {
      recordEvent("app:a", 1, "n1", "a1", "items", "k1", R"("v1a")"),
      recordEvent("app:a", 3, "n2", "a2", "items", "k1", R"("v1b")"),
      recordEvent("app:a", 3, "n1", "a3", "items", "k1", R"("v1c")"),
      recordEvent("app:a", 2, "n2", "a4", "items", "k2", R"("v2a")"),
      recordEvent("app:a", 6, "n3", "a5", "items", "k2", R"("v2b")"),
      recordEvent("app:a", 4, "n1", "a6", "items", "k3", R"("v3a")"),
      recordEvent("app:a", 5, "n2", "s1", "", "", R"({"items/k1":"snapK1","items/k6":"snapK6"})"),
      recordEvent("app:a", 4, "n3", "s0", "", "", R"({"items/k7":"old"})"),
      recordEvent("app:a", 2, "n1", "a7", "items", "k4", R"("v4a")"),
      recordEvent("app:a", 7, "n1", "a8", "items", "k5", R"("v5")"),
      recordEvent("system", 1, "n1", "y1", "", "", R"("sysA")"),
      recordEvent("system", 2, "n2", "y2", "", "", R"("sysB")"),
      recordEvent("system", 2, "n1", "y3", "", "", R"("sysC")"),
  };
  struct Outcome {
    std::map<std::string, std::string> records;
    std::string system;
    DomainState app, sys;
    std::vector<std::string> logged;
    bool operator==(const Outcome&) const = default;
  };
  // One by one, and in runs applied side by side with a shared flush.
  ApplyOptions options;
  auto run = [&](const std::vector<std::vector<Event>>& batches, int n) {
    base_ = fs::Join(root_, "order" + std::to_string(n) + (options.flushStores ? "-runs" : ""));
    auto m = open("me");
    FakeStore store;
    for (const auto& b : batches) {
      for (const std::string domain : {"app:a", "system"}) {
        auto st = m->ApplyRemoteEvents(domain, b, store.Func(), options);
        EXPECT_TRUE(st) << st.error().Message();
      }
    }
    Outcome o{store.records, store.system, m->State("app:a"), m->State("system"), {}};
    for (const std::string domain : {"app:a", "system"}) {
      for (const auto& e : m->EventsSince(domain, 0)) o.logged.push_back(e.UUID);
    }
    return o;
  };

  // Records: their newest events, then the newest snapshot's copies of
  // those without events (k6); the older snapshot's k7 is gone.
  const Outcome expected{{{"items/k1", R"("v1b")"},
                          {"items/k2", R"("v2b")"},
                          {"items/k3", R"("v3a")"},
                          {"items/k4", R"("v4a")"},
                          {"items/k5", R"("v5")"},
                          {"items/k6", R"("snapK6")"}},
                         R"("sysB")",
                         DomainState{8, 7},
                         DomainState{3, 2},
                         {"a1", "a7", "a4", "a3", "a2", "a6", "s0", "s1", "a5", "a8", "y1", "y3", "y2"}};
  for (bool runs : {false, true}) {
    SCOPED_TRACE(runs ? "in runs" : "one by one");
    options = runs ? ApplyOptions{4, [] { return Result<void>{}; }} : ApplyOptions{};
    EXPECT_EQ(run({all}, 0), expected);
    std::vector<std::vector<Event>> reversed;
    for (auto it = all.rbegin(); it != all.rend(); ++it) reversed.push_back({*it});
    EXPECT_EQ(run(reversed, 1), expected);
    std::mt19937 rng(7);
    for (int n = 2; n < 12; ++n) {
      std::vector<Event> shuffled = all;
      std::shuffle(shuffled.begin(), shuffled.end(), rng);
      std::vector<std::vector<Event>> batches;
      for (std::size_t i = 0; i < shuffled.size();) {
        std::size_t len = std::min<std::size_t>(shuffled.size() - i, 1 + rng() % 4);
        batches.emplace_back(shuffled.begin() + i, shuffled.begin() + i + len);
        i += len;
      }
      EXPECT_EQ(run(batches, n), expected) << "shuffle " << n;
    }
  }
}

std::uint64_t testSeed() {
  static const std::uint64_t seed = [] {
    const char* v = std::getenv("PALIMOR_TEST_SEED");
    const std::uint64_t s = v != nullptr ? std::strtoull(v, nullptr, 10) : std::random_device{}();
    std::printf("seed %llu (PALIMOR_TEST_SEED=%llu replays it)\n", static_cast<unsigned long long>(s),
                static_cast<unsigned long long>(s));
    return s;
  }();
  return seed;
}

// Pages of many record events, with versions of one record inside a page and
// across pages, equal lamports of several nodes and events sent twice: runs
// applied side by side end exactly as one by one, each record with its
// newest version in canonical order.
TEST_F(ManagerTest, RecordRunsAppliedSideBySideEndAsOneByOne) {
  std::mt19937_64 rng(testSeed());
  std::vector<Event> all;
  const std::vector<std::string> nodes = {"n1", "n2", "n3"};
  for (int i = 0; i < 4000; ++i) {
    const std::string collection = rng() % 4 == 0 ? "tags" : "items";
    all.push_back(recordEvent("app:a", 1 + rng() % 1500, nodes[rng() % nodes.size()], "u" + std::to_string(i),
                              collection, "k" + std::to_string(rng() % 300), "\"v" + std::to_string(i) + "\""));
  }
  std::vector<std::vector<Event>> pages;
  for (std::size_t i = 0; i < all.size();) {
    // Some pages longer than a run, some of a single event.
    const std::size_t len = std::min<std::size_t>(all.size() - i, rng() % 3 == 0 ? 1 + rng() % 1500 : 1 + rng() % 200);
    pages.emplace_back(all.begin() + i, all.begin() + i + len);
    if (rng() % 4 == 0) pages.back().push_back(all[rng() % (i + len)]);  // sent again
    i += len;
  }
  // Newest per record in canonical order.
  std::map<std::string, const Event*> newest;
  for (const Event& e : all) {
    const Event*& n = newest[e.Collection + "/" + e.RecordID];
    if (n == nullptr || std::tie(n->Lamport, n->NodeID, n->UUID) < std::tie(e.Lamport, e.NodeID, e.UUID)) n = &e;
  }
  std::map<std::string, std::string> want;
  for (const auto& [k, e] : newest) want[k] = e->Op;

  struct Outcome {
    std::map<std::string, std::string> records;
    DomainState state;
    std::vector<std::string> logged;
    bool operator==(const Outcome&) const = default;
  };
  std::atomic<int> flushes{0};
  auto run = [&](const ApplyOptions& options, const std::string& name) {
    base_ = fs::Join(root_, name);
    auto m = open("me");
    // Every logged event stays for the comparison.
    m->SetCompactionPolicy({.minDeadBytes = std::uint64_t{1} << 40});
    FakeStore store;
    for (const auto& page : pages) {
      auto st = m->ApplyRemoteEvents("app:a", page, store.Func(), options);
      EXPECT_TRUE(st) << st.error().Message();
    }
    Outcome o{store.records, m->State("app:a"), {}};
    for (const auto& e : m->EventsSince("app:a", 0)) o.logged.push_back(e.UUID);
    return o;
  };
  const Outcome one = run({}, "one");
  EXPECT_EQ(one.records, want);
  EXPECT_EQ(one.logged.size(), all.size());
  const Outcome runs = run({4, [&] {
                              flushes.fetch_add(1);
                              return Result<void>{};
                            }},
                           "runs");
  EXPECT_EQ(runs, one);
  // One shared flush a page at most; a page whose events all lose to ones already applied
  // writes nothing and needs none.
  EXPECT_GE(flushes.load(), 1);
  EXPECT_LE(flushes.load(), static_cast<int>(pages.size()));
}

// A failed apply in a run logs only the events before it in canonical
// order; a failed flush of the stores logs none; the stores are flushed
// before any line of the run is logged; the batch sent again finishes.
TEST_F(ManagerTest, RecordRunFailureLogsOnlyWhatCameBefore) {
  const std::vector<Event> batch = {
      recordEvent("app:a", 4, "p", "k1b", "items", "k1", R"("k1 new")"),
      recordEvent("app:a", 1, "p", "k1a", "items", "k1", R"("k1 old")"),
      recordEvent("app:a", 2, "p", "k2", "items", "k2"),
      recordEvent("app:a", 3, "p", "k3", "items", "k3"),
      recordEvent("app:a", 5, "p", "k4", "items", "k4"),
  };
  struct Case {
    const char* name;
    std::string failApply;  // uuid
    bool failFlush;
    std::vector<std::string> logged;
  };
  const std::vector<Case> cases = {
      {"apply fails", "k3", false, {"k1a", "k2"}},
      // k1a's record is written by k1b's apply: it fails with it.
      {"apply of a record's last version fails", "k1b", false, {}},
      {"flush fails", "", true, {}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    base_ = fs::Join(root_, "case" + std::to_string(i));
    auto m = open("me");
    FakeStore store;
    bool failing = true;
    std::size_t loggedAtFlush = 99;
    ApplyFunc apply = [&, inner = store.Func()](const Event& e) -> Result<void> {
      if (failing && e.UUID == c.failApply) return Fail(Error::New("boom"));
      return inner(e);
    };
    ApplyOptions options{4, [&]() -> Result<void> {
                           loggedAtFlush = m->EventsSince("app:a", 0).size();
                           if (failing && c.failFlush) return Fail(Error::New("disk gone"));
                           return {};
                         }};
    auto st = m->ApplyRemoteEvents("app:a", batch, apply, options);
    ASSERT_FALSE(st);
    EXPECT_EQ(loggedAtFlush, 0u);
    std::vector<std::string> logged;
    for (const auto& e : m->EventsSince("app:a", 0)) logged.push_back(e.UUID);
    EXPECT_EQ(logged, c.logged);
    // No clock is left past what was logged.
    EXPECT_EQ(m->State("app:a").LocalLamport, c.logged.empty() ? 0u : 3u);

    failing = false;
    st = m->ApplyRemoteEvents("app:a", batch, apply, options);
    ASSERT_TRUE(st) << st.error().Message();
    EXPECT_EQ(m->EventsSince("app:a", 0).size(), batch.size());
    EXPECT_EQ(store.records["items/k1"], R"("k1 new")");
    EXPECT_EQ(*st, (DomainState{6, 5}));
  }
}

// Only the latest arrivals are listed one by one; a peer whose mark lies
// before them still gets exactly the events that arrived since.
TEST_F(ManagerTest, ArrivalsPastTheListedOnesStillReachEveryPeer) {
  auto m = open("me");
  FakeStore store;
  constexpr int kEvents = 40000, kPage = 5000;
  std::vector<Manager::PushMark> marks;  // after each page
  for (int p = 0; p < kEvents / kPage; ++p) {
    std::vector<Event> page;
    for (int i = p * kPage; i < (p + 1) * kPage; ++i) {
      page.push_back(recordEvent("app:a", i + 1, "peer", "e" + std::to_string(i), "items", "k" + std::to_string(i)));
    }
    ASSERT_TRUE(m->ApplyRemoteEvents("app:a", page, store.Func(), {2, [] { return Result<void>{}; }}));
    marks.push_back(m->UnpushedEvents("probe", "app:a").second);
  }
  // A concurrent writer's late event, below everything held.
  ASSERT_TRUE(m->ApplyRemoteEvents("app:a", {recordEvent("app:a", 1, "other", "late", "items", "z")}, store.Func()));
  for (std::size_t p : {std::size_t{0}, std::size_t{3}, marks.size() - 1}) {
    SCOPED_TRACE("after page " + std::to_string(p));
    const std::string peer = "peer-" + std::to_string(p);
    ASSERT_TRUE(m->MarkPushed(peer, marks[p]));
    std::vector<std::string> want{"late"};
    for (int i = static_cast<int>(p + 1) * kPage; i < kEvents; ++i) want.push_back("e" + std::to_string(i));
    std::vector<std::string> got;
    for (const auto& e : m->UnpushedEvents(peer, "app:a").first) got.push_back(e.UUID);
    ASSERT_EQ(got, want);
  }
  // A peer never pushed to: everything since start.
  EXPECT_EQ(m->UnpushedEvents("new", "app:a").first.size(), static_cast<std::size_t>(kEvents + 1));
}

// Holds every flush of an event log until opened, counting them.
struct logFlushGate {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline bool open = true;
  static inline int flushes = 0;
  static void observe(std::string_view path) {
    if (!path.ends_with(".jsonl")) return;
    std::unique_lock lock(mu);
    ++flushes;
    cv.notify_all();
    cv.wait(lock, [] { return open; });
  }
  static void set(bool isOpen) {
    std::lock_guard lock(mu);
    open = isOpen;
    cv.notify_all();
  }
  static int count() {
    std::lock_guard lock(mu);
    return flushes;
  }
};

template <class Pred>
bool pollUntil(Pred done, int tries = 2000) {
  for (int i = 0; i < tries; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// No append returns before the flush that covers its line. Appends that find
// no flush under way covering them start one, up to kFlushesInFlight at once;
// those that arrive while that many run all share the next one.
TEST_F(ManagerTest, GroupCommitAcknowledgesOnlyAfterItsFlush) {
  auto m = open("me");
  logFlushGate::flushes = 0;
  logFlushGate::set(false);
  fs::SetSyncObserver(&logFlushGate::observe);
  std::atomic<int> returned{0};
  auto append = [&](int i) {
    auto e = m->AppendRecordEvent("app:notes", "items", "r" + std::to_string(i), "{}");
    EXPECT_TRUE(e) << e.error().Message();
    returned.fetch_add(1);
  };
  constexpr int kInFlight = static_cast<int>(Manager::kFlushesInFlight);
  std::vector<std::jthread> writers;
  for (int i = 0; i < kInFlight; ++i) {
    writers.emplace_back(append, i);
    ASSERT_TRUE(pollUntil([i] { return logFlushGate::count() == i + 1; }));
  }
  constexpr int kJoiners = 8;
  for (int i = kInFlight; i < kInFlight + kJoiners; ++i) writers.emplace_back(append, i);
  // Every joiner's line is written, yet none is acknowledged, nor flushed.
  ASSERT_TRUE(pollUntil([&] { return lines(read("events/app_notes.jsonl")).size() == kInFlight + kJoiners; }));
  EXPECT_EQ(returned.load(), 0);
  EXPECT_EQ(logFlushGate::count(), kInFlight);
  logFlushGate::set(true);
  writers.clear();
  fs::SetSyncObserver(nullptr);
  EXPECT_EQ(returned.load(), kInFlight + kJoiners);
  EXPECT_EQ(logFlushGate::count(), kInFlight + 1);
}

// Holds back the flushes of the log files named closed, and counts every
// flush of a log file by name.
struct fileFlushGate {
  static inline std::mutex mu;
  static inline std::condition_variable cv;
  static inline std::set<std::string> closed;
  static inline std::map<std::string, int> flushes;
  static void observe(std::string_view path) {
    if (!path.ends_with(".jsonl")) return;
    const std::string name(path.substr(path.rfind('/') + 1));
    std::unique_lock lock(mu);
    ++flushes[name];
    cv.notify_all();
    cv.wait(lock, [&] { return !closed.contains(name); });
  }
  static void close(const std::string& name) {
    std::lock_guard lock(mu);
    closed.insert(name);
  }
  static void open(const std::string& name) {
    std::lock_guard lock(mu);
    closed.erase(name);
    cv.notify_all();
  }
  static int count(const std::string& name) {
    std::lock_guard lock(mu);
    return flushes[name];
  }
};

// Overlapping flushes that end out of order: a later one done first counts
// for nothing until every earlier one is done, as an earlier one may hold
// the mark of a file whose lines the later one covers.
TEST_F(ManagerTest, GroupCommitWaitsForEarlierFlushesThatEndLater) {
  auto m = open("me");
  fileFlushGate::flushes.clear();
  fileFlushGate::close("app_c.jsonl");
  fileFlushGate::close("app_a.jsonl");
  fileFlushGate::close("app_b.jsonl");
  fs::SetSyncObserver(&fileFlushGate::observe);
  std::atomic<int> returned{0};
  auto append = [&](std::string domain) {
    auto e = m->AppendRecordEvent(domain, "items", "r", "{}");
    EXPECT_TRUE(e) << e.error().Message();
    returned.fetch_add(1);
  };
  constexpr int kInFlight = static_cast<int>(Manager::kFlushesInFlight);
  std::vector<std::jthread> writers;
  // Whatever fails, the writers get through before they are joined.
  platform::ScopeExit release([] {
    fileFlushGate::open("app_c.jsonl");
    fileFlushGate::open("app_a.jsonl");
    fileFlushGate::open("app_b.jsonl");
  });
  // As many flushes as may run, each held on app_c.
  for (int i = 0; i < kInFlight; ++i) {
    writers.emplace_back(append, "app:c");
    ASSERT_TRUE(pollUntil([i] { return fileFlushGate::count("app_c.jsonl") == i + 1; }));
  }
  // Two lines wait for a flush slot; both are then taken by one flush, held
  // on the first of their files. One of the two writers runs it, the other
  // only waits.
  for (const std::string d : {"a", "b"}) {
    writers.emplace_back(append, "app:" + d);
    ASSERT_TRUE(pollUntil([&] { return read("events/app_" + d + ".jsonl").ends_with("\n"); }));
  }
  fileFlushGate::open("app_c.jsonl");
  auto heldOn = [] { return fileFlushGate::count("app_a.jsonl") + fileFlushGate::count("app_b.jsonl"); };
  ASSERT_TRUE(pollUntil([&] { return returned.load() == kInFlight && heldOn() == 1; }));
  // A later line starts a flush of its own, which gets through at once.
  writers.emplace_back(append, "app:d");
  ASSERT_TRUE(pollUntil([] { return fileFlushGate::count("app_d.jsonl") == 1; }));
  // Neither it nor the waiting writer is acknowledged while that flush is held:
  // given a while, nobody returns.
  EXPECT_FALSE(pollUntil([&] { return returned.load() > kInFlight; }, 40));
  EXPECT_EQ(heldOn(), 1);
  fileFlushGate::open("app_a.jsonl");
  fileFlushGate::open("app_b.jsonl");
  writers.clear();
  fs::SetSyncObserver(nullptr);
  EXPECT_EQ(returned.load(), kInFlight + 3);
  EXPECT_EQ(fileFlushGate::count("app_a.jsonl"), 1);
  EXPECT_EQ(fileFlushGate::count("app_b.jsonl"), 1);
  EXPECT_EQ(fileFlushGate::count("app_d.jsonl"), 1);
}

TEST_F(ManagerTest, AppendsAreFlushedUnlessSyncIsOff) {
  auto m = open("me");
  for (bool on : {true, false}) {
    SCOPED_TRACE(on ? "sync on" : "sync off");
    fs::SetSyncEnabled(on);
    fs::SyncRecorder rec;
    ASSERT_TRUE(m->AppendLocalEvent("system", "", "", "{}"));
    ASSERT_TRUE(m->AppendRecordEvent("app:notes", "items", "r1", "{}"));
    fs::SetSyncEnabled(true);
    EXPECT_EQ(rec.Count(path("events/system.jsonl")), on ? 1u : 0u);
    EXPECT_EQ(rec.Count(path("events/app_notes.jsonl")), on ? 1u : 0u);
  }
}

// A record event is the commit point of its record: one whose record was
// not reported stored comes back at the next start, the newest per record.
TEST_F(ManagerTest, RecordEventsNotReportedStoredComeBackAtStart) {
  auto m = open("me");
  auto r1 = m->AppendRecordEvent("app:notes", "items", "r1", R"({"v":1})");
  auto r2 = m->AppendRecordEvent("app:notes", "items", "r2", R"({"v":2})");
  auto r1b = m->AppendRecordEvent("app:notes", "items", "r1", R"({"v":3})");
  ASSERT_TRUE(r1 && r2 && r1b);
  m->RecordStored(*r1);  // r2 and the second r1 are cut short by a kill
  EXPECT_TRUE(m->UnstoredRecordEvents().empty());
  m.reset();

  auto again = open();
  std::vector<Event> unstored = again->UnstoredRecordEvents();
  EXPECT_EQ(unstored, (std::vector<Event>{*r2, *r1b}));
  for (const Event& e : unstored) again->RecordStored(e);
  again.reset();
  // Stored again, they are no longer handed back.
  EXPECT_TRUE(open()->UnstoredRecordEvents().empty());
}

// Record files are not flushed before the reply, so the stored mark may
// pass a record only after a flush of the records' file system; when that
// flush fails the record stays behind the mark and is handed back at start.
TEST_F(ManagerTest, StoredMarkPassesRecordsOnlyAfterTheirFlush) {
  const std::string records = fs::Join(root_, "records");
  ASSERT_TRUE(fs::MkdirAll(records));
  auto m = open("me");
  m->SetRecordsPaths({records});
  fs::SyncRecorder rec;
  // What is held for stored records is written out before their flush.
  std::atomic<int> writeOuts{0}, writeOutsAfterFlush{0};
  m->SetCheckpointWriteOut([&] {
    writeOuts.fetch_add(1);
    if (rec.Count(records) > 0) writeOutsAfterFlush.fetch_add(1);
  });
  auto e1 = m->AppendRecordEvent("app:notes", "items", "r1", "{}");
  ASSERT_TRUE(e1);
  m->RecordStored(*e1);
  // Written in the background, once.
  ASSERT_TRUE(pollUntil([&] { return read("stored.json") == "{\n  \"app:notes\": 1\n}"; }));
  const std::vector<std::string> paths = rec.Paths();
  auto flushed = std::find(paths.begin(), paths.end(), records);
  auto marked = std::find(paths.begin(), paths.end(), path("stored.json.tmp"));
  ASSERT_NE(marked, paths.end());
  EXPECT_LT(flushed, marked) << "the mark was written before the records were flushed";
  EXPECT_EQ(writeOuts.load(), 1);
  EXPECT_EQ(writeOutsAfterFlush.load(), 0);
  m->SetCheckpointWriteOut(nullptr);

  // Nothing left to flush at: every records flush fails from now on.
  ASSERT_TRUE(fs::RemoveAll(records));
  auto e2 = m->AppendRecordEvent("app:notes", "items", "r2", "{}");
  ASSERT_TRUE(e2);
  m->RecordStored(*e2);
  auto cp = m->CheckpointStored();
  ASSERT_FALSE(cp);
  EXPECT_TRUE(cp.error().Is(Kind::NotExist)) << cp.error().Message();
  EXPECT_EQ(read("stored.json"), "{\n  \"app:notes\": 1\n}");
  m.reset();
  EXPECT_EQ(open()->UnstoredRecordEvents(), (std::vector<Event>{*e2}));
}

// A log written before stored marks existed stored each record first.
TEST_F(ManagerTest, LogWithoutStoredMarksCountsAsStored) {
  Event e{"app:notes", "items", "r1", "{}", 4, "other", "6f1c1f4e-0000-4000-8000-000000000001"};
  write("events/app_notes.jsonl", line(e) + "\n");
  EXPECT_TRUE(open()->UnstoredRecordEvents().empty());
  EXPECT_EQ(read("stored.json"), "{\n  \"app:notes\": 4\n}");
}

// Marks are read whatever number form they take, integers exactly; one
// that no count can be fails the start as any unreadable marks file does.
TEST_F(ManagerTest, StoredMarksReadExactlyOrRefused) {
  const Event r1{"app:notes", "items", "r1", "{}", 4, "other", "6f1c1f4e-0000-4000-8000-000000000001"};
  const Event r2{"app:notes", "items", "r2", "{}", 9, "other", "6f1c1f4e-0000-4000-8000-000000000002"};
  struct Case {
    std::string name;
    std::string mark;
    std::optional<std::vector<Event>> unstored;  // none: the start fails
  };
  const std::vector<Case> cases = {
      {"integer", "4", std::vector<Event>{r2}},
      {"zero", "0", std::vector<Event>{r1, r2}},
      {"negative zero", "-0.0", std::vector<Event>{r1, r2}},
      {"whole double", "4.0", std::vector<Event>{r2}},
      {"fraction", "9.5", std::vector<Event>{}},
      {"largest double below 2^64", "18446744073709549568.0", std::vector<Event>{}},
      {"largest lamport", "9223372036854775807", std::vector<Event>{}},
      {"largest count", "18446744073709551615", std::vector<Event>{}},
      {"2^64", "18446744073709551616", std::nullopt},
      {"huge", "1e300", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"negative double", "-0.5", std::nullopt},
      {"negative huge", "-1e300", std::nullopt},
      {"text", R"("4")", std::nullopt},
  };
  // Past 2^53 a double rounds; a mark is read exactly, never over a record
  // still to be stored (2^53 + 3 would read as 2^53 + 4).
  const Event high1{"app:notes", "items", "r1", "{}", 9007199254740995, "other", "6f1c1f4e-0000-4000-8000-000000000003"};
  const Event high2{"app:notes", "items", "r2", "{}", 9007199254740996, "other", "6f1c1f4e-0000-4000-8000-000000000004"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(fs::RemoveAll(base_));
    write("events/app_notes.jsonl", line(r1) + line(r2));
    write("stored.json", R"({"app:notes": )" + c.mark + "}");
    auto m = NewManager(base_, "");
    if (!c.unstored) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error().Message(), "decode stored marks: stored mark of \"app:notes\" is no count");
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->UnstoredRecordEvents(), *c.unstored);
  }
  {
    SCOPED_TRACE("past 2^53");
    ASSERT_TRUE(fs::RemoveAll(base_));
    write("events/app_notes.jsonl", line(high1) + line(high2));
    write("stored.json", R"({"app:notes": 9007199254740995})");
    auto m = NewManager(base_, "");
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ((*m)->UnstoredRecordEvents(), std::vector<Event>{high2});
  }
}

}  // namespace
}  // namespace palimor::syncstate
