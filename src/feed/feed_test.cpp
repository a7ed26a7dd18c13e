#include "feed/feed.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <functional>
#include <condition_variable>
#include <set>
#include <thread>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "platform/scope/scope.h"
#include "testutil/temp_home.h"

namespace palimor::feed {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
using platform::http::Stream;

struct Seen {
  std::string id;
  std::string data;
};

// Parses the frames queued on a stream (as a client would read them).
std::vector<Seen> drain(Stream& s) {
  std::string text;
  (void)s.Take(text);
  std::vector<Seen> out;
  std::size_t pos = 0;
  while (true) {
    std::size_t end = text.find("\n\n", pos);
    if (end == std::string::npos) break;
    std::string_view block(text.data() + pos, end - pos);
    pos = end + 2;
    if (block.starts_with(":")) continue;
    Seen e;
    while (!block.empty()) {
      std::size_t eol = block.find('\n');
      std::string_view l = block.substr(0, eol);
      if (l.starts_with("id: ")) e.id = l.substr(4);
      if (l.starts_with("data: ")) e.data = l.substr(6);
      EXPECT_TRUE(l.starts_with("id: ") || l.starts_with("data: ") || l == "event: change") << l;
      block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 1);
    }
    out.push_back(e);
  }
  return out;
}

class FeedTest : public ::testing::Test {
 protected:
  std::string dir() const { return home_.Join("feed"); }
  std::unique_ptr<Hub> open(Options o = {}) {
    auto h = Hub::New(dir(), o);
    EXPECT_TRUE(h) << h.error().Message();
    return std::move(*h);
  }
  // Saves and waits for the hub's flush (which a writer never does).
  static void save(Hub& h, std::string_view coll, std::string id, std::string_view title, bool tombstone = false) {
    saveOnly(h, coll, std::move(id), title, tombstone);
    h.Flush();
  }
  static void saveOnly(Hub& h, std::string_view coll, std::string id, std::string_view title, bool tombstone = false) {
    storage::Record r;
    r.ID = std::move(id);
    r.Data = json::Object{{"title", title}};
    r.metadata.CreatedAt = r.metadata.UpdatedAt = "2026-01-01T00:00:00Z";
    if (tombstone) r.metadata.DeletedAt = r.metadata.UpdatedAt;
    h.RecordSaved("notes", coll, r, storage::MarshalRecord(r));
  }
  // Subscribes and returns the stream, or nullptr with the error in err.
  std::shared_ptr<Stream> sub(Hub& h, std::string_view token, std::string_view coll = {},
                              std::optional<Error>* err = nullptr) {
    std::shared_ptr<Stream> s;
    auto r = h.Subscribe("notes", token, coll, [&] {
      s = std::make_shared<Stream>(1 << 20);
      return s;
    });
    if (!r && err) *err = r.error();
    EXPECT_TRUE(r || err) << r.error().Message();
    return r ? s : nullptr;
  }
  static std::string titleOf(const Seen& e) {
    auto v = json::Parse(e.data);
    return std::string(v->at("record").at("data").at("title").as_string());
  }

  testutil::TempHome home_;
};

TEST_F(FeedTest, LiveChangesInOrderWithFilterAndTheRecordAsStored) {
  auto h = open();
  auto all = sub(*h, "");
  auto tags = sub(*h, "", "tags");
  save(*h, "items", "a", "one");
  save(*h, "tags", "t", "red");
  save(*h, "items", "a", "one", /*tombstone=*/true);
  auto got = drain(*all);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(titleOf(got[0]), "one");
  auto last = json::Parse(got[2].data);
  EXPECT_EQ(last->at("collection").as_string(), "items");
  EXPECT_EQ(last->at("id").as_string(), "a");
  EXPECT_EQ(last->at("record").at("metadata").at("deletedAt").as_string(), "2026-01-01T00:00:00Z");
  EXPECT_NE(got[0].id, got[1].id);
  auto tagged = drain(*tags);
  ASSERT_EQ(tagged.size(), 1u);
  EXPECT_EQ(tagged[0].id, got[1].id);
  // A stream the client left is dropped at the next change.
  all->Ended();
  save(*h, "items", "b", "two");
  EXPECT_EQ(h->Subscribers(), 1u);
}

TEST_F(FeedTest, ResumesAfterATokenAcrossRestartsWithoutGapOrRepeat) {
  std::string mid;
  {
    auto h = open();
    auto s = sub(*h, "");
    for (int i = 0; i < 5; ++i) save(*h, "items", "r" + std::to_string(i), "v" + std::to_string(i));
    auto got = drain(*s);
    ASSERT_EQ(got.size(), 5u);
    mid = got[1].id;
  }
  // A crash cut the last append short: that line is dropped, the rest resumes.
  {
    auto log = fs::ReadFile(dir() + "/notes.log");
    ASSERT_TRUE(log);
    ASSERT_TRUE(fs::WriteFile(dir() + "/notes.log", *log + "6 {\"collection\":\"it", 0644));
  }
  auto h = open();
  auto s = sub(*h, mid);
  save(*h, "items", "r5", "v5");
  auto got = drain(*s);
  ASSERT_EQ(got.size(), 4u);
  std::vector<std::string> titles;
  for (const auto& e : got) titles.push_back(titleOf(e));
  EXPECT_EQ(titles, (std::vector<std::string>{"v2", "v3", "v4", "v5"}));
  // The newest token resumes with nothing to send; a filter applies to the backlog too.
  EXPECT_TRUE(drain(*sub(*h, got.back().id)).empty());
  EXPECT_EQ(drain(*sub(*h, mid, "tags")).size(), 0u);
}

// Concurrent saves are written in batches: every one reaches the stream
// and the file once, in position order, also across compactions, with and
// without flushes.
TEST_F(FeedTest, ConcurrentSavesAreEachLoggedOnceInOrder) {
  for (bool sync : {true, false}) {
    SCOPED_TRACE(sync ? "flushed" : "unflushed");
    fs::SetSyncEnabled(sync);
    (void)fs::RemoveAll(dir());
    Options o;
    o.retainEntries = 150;  // several compactions on the way
    constexpr int kWriters = 8, kEach = 100;
    std::shared_ptr<Stream> s;
    std::string first;
    {
      auto h = open(o);
      save(*h, "items", "first", "first");
      s = sub(*h, "");
      {
        std::vector<std::jthread> writers;
        for (int t = 0; t < kWriters; ++t) {
          writers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) save(*h, "items", "r" + std::to_string(t) + "-" + std::to_string(i), "v");
          });
        }
      }
      auto got = drain(*s);
      ASSERT_EQ(got.size(), static_cast<std::size_t>(kWriters * kEach));
      std::set<std::string> ids;
      for (std::size_t i = 0; i < got.size(); ++i) {
        ids.insert(std::string(json::Parse(got[i].data)->at("id").as_string()));
        EXPECT_EQ(got[i].id.substr(got[i].id.rfind('-')), "-" + std::to_string(i + 2)) << i;
      }
      EXPECT_EQ(ids.size(), got.size());
      first = got[got.size() - 100].id;
    }
    // What the file holds after the restart resumes without a gap.
    auto h = open(o);
    EXPECT_EQ(drain(*sub(*h, first)).size(), 99u);
  }
  fs::SetSyncEnabled(true);
}

TEST_F(FeedTest, TokensTheLogNoLongerCoversExpire) {
  Options o;
  o.retainEntries = 3;
  auto h = open(o);
  auto s = sub(*h, "");
  for (int i = 0; i < 10; ++i) save(*h, "items", "r", "v" + std::to_string(i));
  auto got = drain(*s);
  ASSERT_EQ(got.size(), 10u);
  const std::string otherGeneration = "0000000000000000-1";
  struct Case {
    std::string token;
    bool ok;
  };
  const Case cases[] = {
      {got[0].id, false},   // trimmed away
      {got[6].id, true},    // still held: 7, 8, 9 follow
      {got[9].id, true},
      {got[9].id.substr(0, got[9].id.rfind('-')) + "-11", false},  // not yet issued
      {otherGeneration, false},
      {"garbage", false},
      {"-", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    std::optional<Error> err;
    auto st = sub(*h, c.token, {}, &err);
    EXPECT_EQ(st != nullptr, c.ok);
    if (!c.ok) {
      ASSERT_TRUE(err);
      EXPECT_TRUE(err->Is(Kind::NotExist));
      EXPECT_EQ(err->Message(), kErrTokenExpired);
    }
  }
  // Replacing the app's data as a whole ends open streams and every token.
  auto live = sub(*h, got[9].id);
  h->NamespaceRemoved("notes");
  EXPECT_TRUE(live->Closed());
  std::optional<Error> err;
  EXPECT_EQ(sub(*h, got[9].id, {}, &err), nullptr);
  auto fresh = sub(*h, "");
  save(*h, "items", "r", "after");
  EXPECT_EQ(drain(*fresh).size(), 1u);
}

// A flush of the feed's log held up by the observer until the test lets it go.
struct HeldFlush {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  bool released = false;
};
HeldFlush* gHeld = nullptr;

bool waitFor(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A save returns without waiting for the feed's flush; a stream sees the
// change only once that flush is done, whether the stream was open at the
// save or opened while the flush was still to come.
TEST_F(FeedTest, StreamsSeeChangesOnlyOnceFlushed) {
  auto h = open();
  auto live = sub(*h, "");
  save(*h, "items", "a", "zero");
  const std::string before = drain(*live).at(0).id;
  HeldFlush held;
  gHeld = &held;
  fs::SetSyncObserver([](std::string_view path) {
    if (!path.ends_with("/notes.log")) return;
    std::unique_lock lock(gHeld->mu);
    ++gHeld->entered;
    gHeld->cv.notify_all();
    gHeld->cv.wait(lock, [] { return gHeld->released; });
  });
  platform::ScopeExit release([&] {
    {
      std::lock_guard lock(held.mu);
      held.released = true;
    }
    held.cv.notify_all();
    h->Flush();
    fs::SetSyncObserver(nullptr);
    gHeld = nullptr;
  });
  saveOnly(*h, "items", "a", "one");  // returns while the flush is held
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(held.mu);
    return held.entered > 0;
  }));
  // Written, not flushed: neither the open stream nor one resuming sees it.
  auto resumed = sub(*h, before);
  EXPECT_EQ(live->Queued(), 0u);
  EXPECT_EQ(resumed->Queued(), 0u);
  {
    std::lock_guard lock(held.mu);
    held.released = true;
  }
  held.cv.notify_all();
  std::vector<Seen> gotLive, gotResumed;
  ASSERT_TRUE(waitFor([&] {
    for (auto [s, got] : {std::pair{live.get(), &gotLive}, std::pair{resumed.get(), &gotResumed}}) {
      for (auto& e : drain(*s)) got->push_back(e);
    }
    return gotLive.size() == 1 && gotResumed.size() == 1;
  }));
  EXPECT_EQ(titleOf(gotLive[0]), "one");
  EXPECT_EQ(gotResumed[0].id, gotLive[0].id);
}

// The file is cut back in the background: saves of the namespace go on
// while the new file is flushed, and what they saved lands in it, in order.
TEST_F(FeedTest, SavesGoOnWhileTheLogIsCutBack) {
  Options o;
  o.retainEntries = 4;
  auto h = open(o);
  auto live = sub(*h, "");
  HeldFlush held;
  gHeld = &held;
  fs::SetSyncObserver([](std::string_view path) {
    if (!path.ends_with("/notes.log.tmp")) return;
    std::unique_lock lock(gHeld->mu);
    ++gHeld->entered;
    gHeld->cv.notify_all();
    gHeld->cv.wait(lock, [] { return gHeld->released; });
  });
  std::vector<std::jthread> savers;
  auto releaseAll = [&] {
    {
      std::lock_guard lock(held.mu);
      held.released = true;
    }
    held.cv.notify_all();
    savers.clear();
    h->Flush();  // the rewrite is over: nothing is in the observer
    fs::SetSyncObserver(nullptr);
    gHeld = nullptr;
  };
  platform::ScopeExit release(releaseAll);
  // Saves on a thread of their own; true once they are all done.
  auto saves = [&](int from, int to) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    savers.emplace_back([&h, from, to, done] {
      for (int i = from; i <= to; ++i) saveOnly(*h, "items", "r" + std::to_string(i), "v" + std::to_string(i));
      done->store(true);
    });
    return waitFor([done] { return done->load(); });
  };
  // Past twice the entries kept: the flusher cuts the file back.
  EXPECT_TRUE(saves(1, 9));
  ASSERT_TRUE(waitFor([&] {
    std::lock_guard lock(held.mu);
    return held.entered > 0;
  }));
  EXPECT_TRUE(saves(10, 12)) << "saves waited for the new file's flush";
  release.Dismiss();
  releaseAll();

  auto got = drain(*live);
  ASSERT_EQ(got.size(), 12u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(titleOf(got[i]), "v" + std::to_string(i + 1));
    EXPECT_TRUE(got[i].id.ends_with("-" + std::to_string(i + 1))) << got[i].id;
  }
  // The file holds the four kept then, and every save after them.
  auto text = fs::ReadFile(dir() + "/notes.log");
  ASSERT_TRUE(text);
  std::vector<std::string> positions;  // the header's base, then each line's
  for (std::string_view rest = *text; !rest.empty();) {
    std::string_view line = rest.substr(0, rest.find('\n'));
    const std::size_t sp = line.find(' ');
    positions.emplace_back(positions.empty() ? line.substr(sp + 1) : line.substr(0, sp));
    rest.remove_prefix(std::min(rest.size(), line.size() + 1));
  }
  EXPECT_EQ(positions, (std::vector<std::string>{"5", "6", "7", "8", "9", "10", "11", "12"}));
  EXPECT_FALSE(fs::Exists(dir() + "/notes.log.tmp"));
  h.reset();
  h = open(o);
  std::vector<std::string> titles;
  for (const auto& e : drain(*sub(*h, got[4].id))) titles.push_back(titleOf(e));
  EXPECT_EQ(titles, (std::vector<std::string>{"v6", "v7", "v8", "v9", "v10", "v11", "v12"}));
  std::optional<Error> err;
  EXPECT_EQ(sub(*h, got[3].id, {}, &err), nullptr);
}

TEST_F(FeedTest, IdleStreamsGetAHeartbeatComment) {
  Options o;
  o.heartbeat = std::chrono::milliseconds(20);
  auto h = open(o);
  auto s = sub(*h, "");
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  std::string text;
  while (text.find(": keep-alive\n\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
    (void)s->Take(text);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_NE(text.find(": keep-alive\n\n"), std::string::npos);
}

}  // namespace
}  // namespace palimor::feed
