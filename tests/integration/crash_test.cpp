// Crash safety of the real server: a stream of writes, SIGKILL at a random
// moment, restart, and every acknowledged write must be there with its
// content, start-up must succeed every time (torn event-log tails included),
// and the event log and clocks must agree with what is stored.
//
// PALIMOR_CRASH_ROUNDS raises the number of kills (the soak script does);
// PALIMOR_TEST_SEED replays the kill points of a printed seed.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "testutil/poll.h"
#include "testutil/seed.h"
#include "testutil/server_process.h"
#include "testutil/temp_home.h"

namespace palimor {
namespace {

namespace fs = platform::fs;
namespace json = platform::json;
using testutil::HttpReply;
using testutil::Requester;
using testutil::ServerProcess;
using testutil::SessionHeaders;

const std::string kFixture = PALIMOR_SOURCE_DIR "/tests/fixtures/notes-app";

int rounds(int ciDefault) {
  const char* v = std::getenv("PALIMOR_CRASH_ROUNDS");
  if (v != nullptr && std::atoi(v) > 0) return std::atoi(v);
  return ciDefault;
}

// Kill points and picks: one generator per test, seeded (and the seed
// printed) when the test first draws; PALIMOR_TEST_SEED replays a run.
int randomBetween(int lo, int hi) {
  static std::mutex mu;
  static std::string test;
  static std::mt19937_64 r;
  std::lock_guard lock(mu);
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  const std::string name = info != nullptr ? info->name() : "";
  if (name != test) {
    test = name;
    r.seed(testutil::TestSeed("crash"));
  }
  return std::uniform_int_distribution<int>(lo, hi)(r);
}

// Canonical text of a JSON value (sorted keys, numbers as the server reads them).
std::string canon(const json::Value& v) {
  auto again = json::Parse(json::Marshal(v));
  return again ? json::Marshal(*again) : "<unparsable>";
}

const json::Value* field(const json::Value& v, std::string_view key) {
  if (!v.is_object()) return nullptr;
  return v.get_object().if_contains(key);
}

std::string str(const json::Value* v) {
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

std::uint64_t u64(const json::Value* v) {
  if (v == nullptr) return 0;
  if (v->is_double()) return static_cast<std::uint64_t>(v->get_double());
  if (v->is_int64()) return static_cast<std::uint64_t>(v->get_int64());
  if (v->is_uint64()) return v->get_uint64();
  return 0;
}

// One node with an admin session and the notes app installed.
class Node {
 public:
  Node() : proc_(PALIMOR_BINARY, home_.Join("home")), api_(proc_.BaseURL()) {}

  void Setup() {
    ASSERT_TRUE(proc_.Start()) << proc_.Log();
    session_ = testutil::CreateFirstUserAndLogin(api_, "admin", "admin-password-1");
    ASSERT_FALSE(session_.empty()) << proc_.Log();
    HttpReply install = testutil::InstallLocalApp(api_, session_, kFixture);
    ASSERT_EQ(install.status, 200) << install.body;
    appToken_ = testutil::AppToken(api_, session_, "notes");
    ASSERT_FALSE(appToken_.empty());
  }

  ServerProcess& Proc() { return proc_; }
  const Requester& Api() const { return api_; }
  const std::string& Session() const { return session_; }
  const std::string& AppToken() const { return appToken_; }
  std::string HomePath(std::string_view rel) const { return fs::Join(proc_.Home(), rel); }

  // Kills the node and starts it again; start-up must succeed every time.
  void Crash() {
    proc_.Kill(SIGKILL);
  }
  void Restart() { ASSERT_TRUE(proc_.Start()) << "start-up failed after a kill:\n" << proc_.Log(); }

  // The events of a domain in log order, read through the sync routes.
  std::vector<json::Value> Events(std::string_view domain) const {
    std::string d(domain);
    for (std::size_t i = d.find(':'); i != std::string::npos; i = d.find(':', i)) d.replace(i, 1, "%3A");
    HttpReply r = api_.Do("GET", "/api/sync/events?domain=" + d + "&after=0", {}, SessionHeaders(session_));
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<json::Value> out;
    auto v = r.JSON();
    if (const auto* ev = field(v, "events"); ev != nullptr && ev->is_array()) {
      for (const auto& e : ev->get_array()) out.push_back(e);
    }
    return out;
  }

  json::Value Clocks() const {
    HttpReply r = api_.Do("GET", "/api/sync/clocks", {}, SessionHeaders(session_));
    EXPECT_EQ(r.status, 200) << r.body;
    return r.JSON();
  }

 private:
  testutil::TempHome home_;
  ServerProcess proc_;
  Requester api_;
  std::string session_;
  std::string appToken_;
};

// Checks that Lamport numbers grow strictly along the log and that the
// domain's clock is not behind its log. With exact (a domain only this node
// writes, all of whose events a session sees), the clocks after a start are
// those of the log exactly: they are read back from it, and nothing else
// keeps them. Returns the last lamport.
std::uint64_t checkLogOrder(const std::vector<json::Value>& events, const json::Value& clocks,
                            std::string_view domain, bool exact) {
  std::uint64_t last = 0;
  for (const auto& e : events) {
    std::uint64_t l = u64(field(e, "lamport"));
    EXPECT_GT(l, last) << "lamport reused or out of order in " << domain;
    last = l;
  }
  const auto* domains = field(clocks, "domains");
  const json::Value* st = domains != nullptr ? field(*domains, domain) : nullptr;
  if (!events.empty()) {
    EXPECT_NE(st, nullptr) << "no clock for " << domain;
    if (st != nullptr && exact) {
      EXPECT_EQ(u64(field(*st, "localLamport")), last) << "clock differs from its log for " << domain;
      EXPECT_EQ(u64(field(*st, "lastAppliedLamport")), last) << "clock differs from its log for " << domain;
    } else if (st != nullptr) {
      EXPECT_GE(u64(field(*st, "localLamport")), last) << "clock behind its log for " << domain;
    }
  }
  return last;
}

// ---------------------------------------------------------------------------
// Records

struct Pending {
  bool create = false;
  std::string id;    // update only
  std::string data;  // canonical text of the data sent
};

// A writer owns the records it created; nothing else writes them.
struct Writer {
  int index = 0;
  std::map<std::string, std::string> acked;  // id -> canonical data last acknowledged
  std::optional<Pending> pending;            // the request a kill cut short
  int acks = 0;
  std::string failure;  // an unexpected reply while the server was up
};

void runWriter(const Requester& api, const std::vector<std::pair<std::string, std::string>>& auth,
               Writer& w, const std::atomic<bool>& stop, int seqBase) {
  std::mt19937 r(static_cast<unsigned>(seqBase * 31 + w.index));
  for (int seq = seqBase; !stop.load(); ++seq) {
    bool create = w.acked.empty() || r() % 3 == 0;
    json::Object data;
    data["title"] = "w" + std::to_string(w.index) + "-" + std::to_string(seq);
    data["n"] = seq;
    data["body"] = std::string(r() % 3000, static_cast<char>('a' + seq % 26));
    Pending p;
    p.create = create;
    p.data = canon(data);
    if (!create) {
      auto it = w.acked.begin();
      std::advance(it, static_cast<long>(r() % w.acked.size()));
      p.id = it->first;
    }
    json::Object body;
    body["data"] = data;
    w.pending = p;
    HttpReply reply = create ? api.Do("POST", "/api/db/notes/items", json::Marshal(body), auth)
                         : api.Do("PUT", "/api/db/notes/items/" + p.id, json::Marshal(body), auth);
    if (reply.status == 0) return;  // the server is gone; pending stays unknown
    if (reply.status != (create ? 201 : 200)) {
      w.failure = std::to_string(reply.status) + " " + reply.body;
      w.pending.reset();
      return;
    }
    auto rec = reply.JSON();
    std::string id = str(field(rec, "id"));
    const auto* got = field(rec, "data");
    if (id.empty() || got == nullptr || canon(*got) != p.data || (!create && id != p.id)) {
      w.failure = "acknowledged reply does not carry the write: " + reply.body;
      w.pending.reset();
      return;
    }
    w.acked[id] = p.data;
    ++w.acks;
    w.pending.reset();
  }
}

// What rounds of kills under a stream of record writes came to.
struct KillRounds {
  int kills = 0, lost = 0, tornInjected = 0, inflightLanded = 0, totalAcks = 0, withoutEvent = 0;
  int duringCompaction = 0;  // kills that cut a compaction short
};

// Rounds of writes by four writers, a SIGKILL at a seeded random moment,
// a restart, and the checks: every acknowledged write is there, nothing
// unwritten appeared, and the log's last event of every record carries it
// as stored. With torn, every third round also leaves a torn log tail;
// with inCompaction, seeded rounds kill the moment a compaction of the log
// is seen under way instead.
void runKillRounds(Node& node, int n, bool torn, KillRounds& k, bool inCompaction = false) {
  const auto auth = SessionHeaders(node.Session(), node.AppToken());
  const std::string logPath = node.HomePath("data/sync/events/app_notes.jsonl");

  std::vector<Writer> writers(4);
  for (int i = 0; i < 4; ++i) writers[static_cast<std::size_t>(i)].index = i;

  for (int round = 0; round < n; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (auto& w : writers) {
      threads.emplace_back(runWriter, std::cref(node.Api()), std::cref(auth), std::ref(w),
                           std::cref(stop), round * 100000);
    }
    if (inCompaction && randomBetween(0, 1) == 1) {
      // A compaction lasts a few milliseconds: look for its file closely.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
      while (!fs::Exists(logPath + ".compact") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(randomBetween(20, 400)));
    }
    node.Crash();
    ++k.kills;
    if (fs::Exists(logPath + ".compact")) ++k.duringCompaction;
    stop = true;
    for (auto& t : threads) t.join();
    for (auto& w : writers) ASSERT_TRUE(w.failure.empty()) << "writer " << w.index << ": " << w.failure;

    // A torn line at the end of the log, as a kill in the middle of an
    // append would leave.
    if (torn && round % 3 == 1 && fs::Exists(logPath)) {
      auto text = fs::ReadFile(logPath);
      ASSERT_TRUE(text.has_value());
      std::string tail = R"({"domain":"app:notes","collection":"items","recordId":"torn","op":{"id":"to)";
      ASSERT_TRUE(fs::WriteFile(logPath, *text + tail, 0600).has_value());
      ++k.tornInjected;
    }

    ASSERT_NO_FATAL_FAILURE(node.Restart());

    HttpReply list = node.Api().Do("GET", "/api/db/notes/items", {}, auth);
    ASSERT_EQ(list.status, 200) << list.body;
    std::map<std::string, std::string> stored;  // id -> canonical data
    std::map<std::string, std::string> storedRecord;
    const json::Value listed = list.JSON();
    const auto* recs = field(listed, "records");
    ASSERT_TRUE(recs != nullptr && recs->is_array()) << list.body;
    for (const auto& rec : recs->get_array()) {
      const auto* d = field(rec, "data");
      ASSERT_NE(d, nullptr);
      stored[str(field(rec, "id"))] = canon(*d);
      storedRecord[str(field(rec, "id"))] = canon(rec);
    }

    std::set<std::string> known;
    for (auto& w : writers) {
      for (auto& [id, data] : w.acked) {
        known.insert(id);
        auto it = stored.find(id);
        if (it == stored.end()) {
          ++k.lost;
          ADD_FAILURE() << "acknowledged record " << id << " is gone after kill " << k.kills;
          continue;
        }
        if (it->second == data) continue;
        if (w.pending && !w.pending->create && w.pending->id == id && w.pending->data == it->second) {
          data = it->second;  // the cut update landed: it is the state now
          ++k.inflightLanded;
          continue;
        }
        ++k.lost;
        ADD_FAILURE() << "record " << id << " lost its acknowledged content after kill " << k.kills
                      << "\nwant " << data << "\ngot  " << it->second;
      }
    }
    for (const auto& [id, data] : stored) {
      if (known.contains(id)) continue;
      bool matched = false;
      for (auto& w : writers) {
        if (w.pending && w.pending->create && w.pending->data == data) {
          w.acked[id] = data;
          w.pending.reset();
          matched = true;
          ++k.inflightLanded;
          break;
        }
      }
      EXPECT_TRUE(matched) << "record " << id << " was never written: " << data;
    }

    // Every record on disk has its event: the log's last event for each
    // record carries that record as stored, whatever the kill cut short.
    auto events = node.Events("app:notes");
    checkLogOrder(events, node.Clocks(), "app:notes", true);
    std::map<std::string, std::string> lastOp;
    for (const auto& e : events) {
      std::string rid = str(field(e, "recordId"));
      EXPECT_NE(rid, "torn") << "a torn line came back as an event";
      if (const auto* op = field(e, "op")) lastOp[rid] = canon(*op);
    }
    for (const auto& [id, record] : storedRecord) {
      auto it = lastOp.find(id);
      if (it == lastOp.end() || it->second != record) {
        ++k.withoutEvent;
        ADD_FAILURE() << "record " << id << " on disk without its event after kill " << k.kills << "\nrecord "
                      << record << "\nevent  " << (it == lastOp.end() ? "none" : it->second);
      }
    }
    for (auto& w : writers) w.pending.reset();
  }
  for (const auto& w : writers) k.totalAcks += w.acks;
}

TEST(CrashTest, AcknowledgedRecordWritesSurviveSigkill) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.Setup());
  KillRounds k;
  const int n = rounds(20);
  ASSERT_NO_FATAL_FAILURE(runKillRounds(node, n, true, k));
  EXPECT_EQ(k.lost, 0);
  EXPECT_EQ(k.withoutEvent, 0);
  EXPECT_GT(k.totalAcks, n);
  std::printf("[crash] records: kills survived %d, acknowledged writes %d, lost %d, cut writes that landed %d, "
              "torn tails injected %d, records without their event %d\n",
              k.kills, k.totalAcks, k.lost, k.inflightLanded, k.tornInjected, k.withoutEvent);
}

// The same with the log compacted every few dozen writes, so that kills
// fall before, inside and after compactions: a compaction cut short leaves
// the old log whole, a finished one the new log with every live event.
TEST(CrashTest, AcknowledgedWritesSurviveSigkillDuringCompaction) {
  Node node;
  node.Proc().SetEnv("PALIMOR_COMPACT_MIN_BYTES", "16384");
  ASSERT_NO_FATAL_FAILURE(node.Setup());
  KillRounds k;
  const int n = rounds(12);
  ASSERT_NO_FATAL_FAILURE(runKillRounds(node, n, false, k, true));
  EXPECT_EQ(k.lost, 0);
  EXPECT_EQ(k.withoutEvent, 0);
  // Left running, the node compacts what it superseded. How much the kill
  // rounds superseded depends on the machine's pace, and a log is compacted
  // once half of it is superseded, so one record is then rewritten with a
  // large body until its old versions are twice the rest of the log: only
  // a compaction brings the log under its size before plus half of those.
  const std::string logPath = node.HomePath("data/sync/events/app_notes.jsonl");
  auto logBytes = [&] {
    auto text = fs::ReadFile(logPath);
    return text ? static_cast<long>(text->size()) : 0L;
  };
  const auto auth = SessionHeaders(node.Session(), node.AppToken());
  HttpReply made = node.Api().Do("POST", "/api/db/notes/items", R"({"data":{"title":"rewritten"}})", auth);
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string id = str(field(made.JSON(), "id"));
  const long before = logBytes();
  const std::string filler(8192, 'x');
  long written = 0;
  for (int i = 0; written < 4 * before + 65536; ++i) {
    const std::string body = R"({"data":{"title":"rewrite )" + std::to_string(i) + R"(","body":")" + filler + R"("}})";
    ASSERT_EQ(node.Api().Do("PUT", "/api/db/notes/items/" + id, body, auth).status, 200);
    written += static_cast<long>(filler.size());
  }
  long bytes = 0;
  EXPECT_TRUE(testutil::Eventually([&] {
    bytes = logBytes();
    return bytes > 0 && bytes < before + written / 2;
  }, std::chrono::seconds(30)))
      << bytes << " bytes of log, " << before << " before " << written << " bytes of rewrites\n"
      << node.Proc().Log();
  const long lines = [&] {
    auto text = fs::ReadFile(logPath);
    return text ? static_cast<long>(std::count(text->begin(), text->end(), '\n')) : 0L;
  }();
  std::printf("[crash] compaction: kills survived %d (%d inside a compaction), acknowledged writes %d, "
              "log lines left %ld, lost %d, records without their event %d\n",
              k.kills, k.duringCompaction, k.totalAcks, lines, k.lost, k.withoutEvent);
}

// A kill after a write logged its event but before its record was stored:
// the next start stores the record from its event, so the node serves what
// its peers receive.
TEST(CrashTest, RecordLoggedButNotStoredIsStoredAtStart) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.Setup());
  const auto auth = SessionHeaders(node.Session(), node.AppToken());
  HttpReply first = node.Api().Do("POST", "/api/db/notes/items", R"({"data":{"title":"stored"}})", auth);
  ASSERT_EQ(first.status, 201) << first.body;
  const std::string storedID = str(field(first.JSON(), "id"));
  node.Crash();

  const std::string logPath = node.HomePath("data/sync/events/app_notes.jsonl");
  auto text = fs::ReadFile(logPath);
  ASSERT_TRUE(text);
  auto last = json::Parse(text->substr(text->rfind('\n', text->size() - 2) + 1));
  ASSERT_TRUE(last);
  const std::string id = "0c5a0e4e-1111-4222-8333-444455556666";
  const std::string line =
      R"({"domain":"app:notes","collection":"items","recordId":")" + id + R"(","op":{"id":")" + id +
      R"(","data":{"title":"logged only"},"metadata":{"createdAt":"2024-05-01T12:00:00Z",)"
      R"("updatedAt":"2024-05-01T12:00:00Z","deletedAt":null,"schemaVersion":"1"}},"lamport":)" +
      std::to_string(u64(field(*last, "lamport")) + 1) + R"(,"nodeId":")" + str(field(*last, "nodeId")) +
      R"(","uuid":"9d8f0c1e-2222-4333-8444-555566667777"})" + "\n";
  ASSERT_TRUE(fs::WriteFile(logPath, *text + line, 0600));

  ASSERT_NO_FATAL_FAILURE(node.Restart());
  HttpReply got = node.Api().Do("GET", "/api/db/notes/items/" + id, {}, auth);
  ASSERT_EQ(got.status, 200) << got.body << "\n" << node.Proc().Log();
  EXPECT_EQ(str(field(*field(got.JSON(), "data"), "title")), "logged only");
  EXPECT_EQ(node.Api().Do("GET", "/api/db/notes/items/" + storedID, {}, auth).status, 200);
}

// Record files are flushed only before the stored mark passes them, so a
// power cut may leave any record written since the mark missing, empty,
// torn, stale, or gone with the folder a create made (and a delete's
// tombstone as the live record). Start-up stores each again from its event
// before it serves a read.
TEST(CrashTest, RecordFilesDamagedAboveTheStoredMarkAreStoredAgainAtStart) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.Setup());
  const auto auth = SessionHeaders(node.Session(), node.AppToken());
  auto create = [&](std::string_view title) {
    HttpReply r = node.Api().Do("POST", "/api/db/notes/items",
                            R"({"data":{"title":")" + std::string(title) + R"("}})", auth);
    EXPECT_EQ(r.status, 201) << r.body;
    return str(field(r.JSON(), "id"));
  };
  auto shardOf = [&](const std::string& id) {
    std::string s;
    for (char c : id) {
      if (c != '-') s.push_back(c);
    }
    return node.HomePath("data/notes/items/" + s.substr(0, 2) + "/" + s.substr(2, 2));
  };
  auto fileOf = [&](const std::string& id) { return shardOf(id) + "/" + id + ".json"; };
  auto read = [](const std::string& path) {
    auto t = fs::ReadFile(path);
    EXPECT_TRUE(t) << t.error().Message();
    return t ? *t : std::string();
  };

  const std::string missing = create("missing"), empty = create("empty"), torn = create("torn"),
                    unnamed = create("unnamed"), stale = create("v1"), deleted = create("deleted");
  const std::string staleV1 = read(fileOf(stale)), deletedLive = read(fileOf(deleted));
  ASSERT_EQ(node.Api().Do("PUT", "/api/db/notes/items/" + stale, R"({"data":{"title":"v2"}})", auth).status, 200);
  ASSERT_EQ(node.Api().Do("DELETE", "/api/db/notes/items/" + deleted, {}, auth).status, 204);
  // A clean stop moves the mark past every record; the power cut comes
  // before that mark was flushed.
  node.Proc().Stop();

  // What a power cut leaves of writes no stored mark has passed yet.
  ASSERT_TRUE(fs::WriteFile(node.HomePath("data/sync/stored.json"), R"({"app:notes":0})", 0644));
  ASSERT_EQ(::unlink(fileOf(missing).c_str()), 0);
  ASSERT_TRUE(fs::WriteFile(fileOf(empty), "", 0644));
  const std::string tornText = read(fileOf(torn));
  ASSERT_TRUE(fs::WriteFile(fileOf(torn), tornText.substr(0, tornText.size() / 2), 0644));
  ASSERT_TRUE(fs::RemoveAll(shardOf(unnamed)));
  ASSERT_TRUE(fs::WriteFile(fileOf(stale), staleV1, 0644));
  ASSERT_TRUE(fs::WriteFile(fileOf(deleted), deletedLive, 0644));

  ASSERT_NO_FATAL_FAILURE(node.Restart());
  struct Want {
    const std::string& id;
    int status;
    std::string title;
  } wants[] = {{missing, 200, "missing"}, {empty, 200, "empty"}, {torn, 200, "torn"},
               {unnamed, 200, "unnamed"}, {stale, 200, "v2"},     {deleted, 404, ""}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.title.empty() ? "deleted" : w.title);
    HttpReply got = node.Api().Do("GET", "/api/db/notes/items/" + w.id, {}, auth);
    ASSERT_EQ(got.status, w.status) << got.body << "\n" << node.Proc().Log();
    if (w.status == 200) {
      EXPECT_EQ(str(field(*field(got.JSON(), "data"), "title")), w.title);
    }
  }
  HttpReply list = node.Api().Do("GET", "/api/db/notes/items", {}, auth);
  ASSERT_EQ(list.status, 200) << list.body;
  const json::Value listed = list.JSON();
  const auto* recs = field(listed, "records");
  ASSERT_TRUE(recs != nullptr && recs->is_array()) << list.body;
  EXPECT_EQ(recs->get_array().size(), 5u) << list.body;
}

// ---------------------------------------------------------------------------
// Accounts and sessions (users.json)

TEST(CrashTest, AccountsAndSessionsSurviveSigkill) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.Setup());
  std::map<std::string, std::string> users{{"admin", "admin-password-1"}};  // acknowledged
  std::map<std::string, std::string> sessions;  // token -> username, acknowledged
  int kills = 0, lost = 0;
  const int n = rounds(10);

  for (int round = 0; round < n; ++round) {
    std::atomic<bool> stop{false};
    std::mutex mu;
    std::optional<std::pair<std::string, std::string>> pendingUser;
    std::string failure;
    auto creator = std::thread([&] {
      for (int i = 0; !stop.load(); ++i) {
        std::string name = "u" + std::to_string(round) + "-" + std::to_string(i);
        std::string pw = "pw-" + name;
        {
          std::lock_guard l(mu);
          pendingUser = {name, pw};
        }
        HttpReply r = node.Api().Do("POST", "/api/users",
                                R"({"username":")" + name + R"(","password":")" + pw + "\"}",
                                SessionHeaders(node.Session()));
        if (r.status == 0) return;
        std::lock_guard l(mu);
        if (r.status != 201) {
          failure = "create user: " + std::to_string(r.status) + " " + r.body;
          return;
        }
        users[name] = pw;
        pendingUser.reset();
      }
    });
    auto loginer = std::thread([&] {
      while (!stop.load()) {
        std::pair<std::string, std::string> who;
        {
          std::lock_guard l(mu);
          auto it = users.begin();
          std::advance(it, static_cast<long>(randomBetween(0, static_cast<int>(users.size()) - 1)));
          who = *it;
        }
        HttpReply r = node.Api().Do("POST", "/api/auth/login",
                                R"({"username":")" + who.first + R"(","password":")" + who.second + "\"}");
        if (r.status == 0) return;
        std::lock_guard l(mu);
        if (r.status != 200) {
          failure = "login: " + std::to_string(r.status) + " " + r.body;
          return;
        }
        sessions[str(field(r.JSON(), "token"))] = who.first;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(randomBetween(50, 600)));
    node.Crash();
    ++kills;
    stop = true;
    creator.join();
    loginer.join();
    ASSERT_TRUE(failure.empty()) << failure;
    ASSERT_NO_FATAL_FAILURE(node.Restart());

    HttpReply list = node.Api().Do("GET", "/api/users", {}, SessionHeaders(node.Session()));
    ASSERT_EQ(list.status, 200) << list.body;
    std::set<std::string> listed;
    const json::Value usersReply = list.JSON();
    if (const auto* us = field(usersReply, "users"); us != nullptr && us->is_array()) {
      for (const auto& u : us->get_array()) listed.insert(str(field(u, "username")));
    }
    for (const auto& [name, pw] : users) {
      if (!listed.contains(name)) {
        ++lost;
        ADD_FAILURE() << "acknowledged account " << name << " is gone after kill " << kills;
      }
    }
    if (pendingUser && listed.contains(pendingUser->first)) users.insert(*pendingUser);
    for (const auto& name : listed) EXPECT_TRUE(users.contains(name)) << "unknown account " << name;

    for (const auto& [token, name] : sessions) {
      HttpReply me = node.Api().Do("GET", "/api/auth/me", {}, SessionHeaders(token));
      const json::Value meReply = me.JSON();
      const json::Value* user = field(meReply, "user");
      if (me.status != 200 || user == nullptr || str(field(*user, "username")) != name) {
        ++lost;
        ADD_FAILURE() << "acknowledged session of " << name << " is gone after kill " << kills << ": "
                      << me.status;
      }
    }
    // The newest accounts can still log in with their passwords (hashes intact).
    int checked = 0;
    for (auto it = users.rbegin(); it != users.rend() && checked < 2; ++it, ++checked) {
      HttpReply login = node.Api().Do("POST", "/api/auth/login",
                                  R"({"username":")" + it->first + R"(","password":")" + it->second + "\"}");
      EXPECT_EQ(login.status, 200) << it->first << ": " << login.body;
      if (login.status == 200) sessions[str(field(login.JSON(), "token"))] = it->first;
    }

    // The account events in the log name every account stored, except one
    // whose save a kill separated from its event.
    auto events = node.Events("system:entities");
    // Session events are hidden from a session: the clock only bounds them.
    checkLogOrder(events, node.Clocks(), "system:entities", false);
    ASSERT_FALSE(events.empty());
    std::set<std::string> logged;
    for (const auto& e : events) {
      if (str(field(e, "collection")) != "users") continue;
      const auto* op = field(e, "op");
      if (op != nullptr && field(*op, "deletedAt") == nullptr) {
        logged.insert(str(field(e, "recordId")));
      } else {
        logged.erase(str(field(e, "recordId")));
      }
    }
    for (const auto& name : listed) {
      if (!logged.contains(name)) {
        EXPECT_TRUE(pendingUser && pendingUser->first == name)
            << "account " << name << " is stored but has no event in the log";
      }
    }
  }
  EXPECT_EQ(lost, 0);
  std::printf("[crash] accounts: kills survived %d, acknowledged accounts %zu, sessions %zu, lost %d\n",
              kills, users.size(), sessions.size(), lost);
}

// ---------------------------------------------------------------------------
// App install cut short

// A copy of the fixture app padded with enough files that an install takes a
// while to copy.
std::map<std::string, std::string> makeBigApp(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const char* rel : {"app.json", "schemas/items.schema.json", "web/index.html"}) {
    auto text = fs::ReadFile(kFixture + "/" + rel);
    EXPECT_TRUE(text.has_value());
    files[rel] = text ? *text : "";
  }
  for (int i = 0; i < 300; ++i) {
    files["web/assets/part-" + std::to_string(i) + ".js"] =
        "// part " + std::to_string(i) + "\n" + std::string(16 * 1024, static_cast<char>('a' + i % 26));
  }
  for (const auto& [rel, content] : files) {
    std::string p = fs::Join(dir, rel);
    EXPECT_TRUE(fs::MkdirAll(p.substr(0, p.rfind('/'))).has_value());
    EXPECT_TRUE(fs::WriteFile(p, content, 0644).has_value());
  }
  return files;
}

// Half-fetched and half-staged releases left by a kill, in the node's own
// apps folder; the system temporary folder holds none.
std::vector<std::string> stagingLeft(const Node& node, const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& n : fs::ReadDirNames(tmp).value_or(std::vector<std::string>{})) out.push_back("tmp/" + n);
  for (const auto& n : fs::ReadDirNames(node.HomePath("apps")).value_or(std::vector<std::string>{})) {
    if (n.starts_with(".staging-")) out.push_back("apps/" + n);
  }
  return out;
}

TEST(CrashTest, AppInstallCutShortIsWholeOrAbsent) {
  testutil::TempHome tmp;  // the child's TMPDIR; outlives the child
  Node node;
  node.Proc().SetEnv("TMPDIR", tmp.Path());
  ASSERT_NO_FATAL_FAILURE(node.Setup());
  testutil::TempHome src;
  const std::string appDir = src.Join("big");
  auto files = makeBigApp(appDir);
  const auto auth = SessionHeaders(node.Session());

  auto uninstall = [&] {
    HttpReply r = node.Api().Do("DELETE", "/api/admin/apps/big", {}, auth);
    ASSERT_EQ(r.status, 204) << r.body;
  };
  // How long a whole install takes here, to aim the kills inside it.
  auto t0 = std::chrono::steady_clock::now();
  HttpReply first = testutil::InstallLocalApp(node.Api(), node.Session(), appDir, "big");
  int installMs = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                       std::chrono::steady_clock::now() - t0).count());
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_NO_FATAL_FAILURE(uninstall());

  int kills = 0, whole = 0, absent = 0, leftovers = 0, staged = 0;
  const int n = rounds(8);
  for (int round = 0; round < n; ++round) {
    HttpReply reply;
    std::thread installer([&] { reply = testutil::InstallLocalApp(node.Api(), node.Session(), appDir, "big"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(randomBetween(0, std::max(1, installMs))));
    node.Crash();
    ++kills;
    installer.join();
    auto cut = stagingLeft(node, tmp.Path());
    EXPECT_TRUE(std::none_of(cut.begin(), cut.end(), [](const std::string& p) { return p.starts_with("tmp/"); }))
        << "release staged in the system temporary folder: " << cut.front();
    if (!cut.empty()) ++staged;
    ASSERT_NO_FATAL_FAILURE(node.Restart());  // start-up verification passes
    EXPECT_EQ(stagingLeft(node, tmp.Path()), std::vector<std::string>{}) << "staging outlived the start";

    HttpReply got = node.Api().Do("GET", "/api/admin/apps/big", {}, auth);
    if (reply.status == 200) {
      EXPECT_EQ(got.status, 200) << "acknowledged install is gone";
    }
    if (got.status == 200) {
      ++whole;
      const std::string installed = node.HomePath("apps/big");
      for (const auto& [rel, content] : files) {
        if (rel == "app.json") continue;  // rewritten with the namespace
        auto text = fs::ReadFile(fs::Join(installed, rel));
        ASSERT_TRUE(text.has_value()) << "installed app lacks " << rel;
        ASSERT_EQ(*text, content) << "installed file differs: " << rel;
      }
      EXPECT_TRUE(fs::Exists(node.HomePath("schemas/big/items.schema.json")));
      std::string token = testutil::AppToken(node.Api(), node.Session(), "big");
      HttpReply rec = node.Api().Do("POST", "/api/db/big/items", R"({"data":{"title":"after crash"}})",
                                SessionHeaders(node.Session(), token));
      EXPECT_EQ(rec.status, 201) << rec.body;
      ASSERT_NO_FATAL_FAILURE(uninstall());
    } else {
      ASSERT_EQ(got.status, 404) << got.body;
      ++absent;
      // Absent means absent: the same install goes through again.
      HttpReply again = testutil::InstallLocalApp(node.Api(), node.Session(), appDir, "big");
      if (again.status != 200) {
        ++leftovers;
        ADD_FAILURE() << "install after a cut install fails: " << again.status << " " << again.body;
        (void)fs::RemoveAll(node.HomePath("apps/big"));
        (void)fs::RemoveAll(node.HomePath("schemas/big"));
        continue;
      }
      ASSERT_NO_FATAL_FAILURE(uninstall());
    }
  }
  std::printf("[crash] app install: kills survived %d (whole %d, absent %d, leftovers blocking reinstall %d, "
              "staging swept %d), install takes %d ms\n",
              kills, whole, absent, leftovers, staged, installMs);
}

// An update killed between the renames of its swap: after the restart the
// app is wholly the old release or wholly the new one, as the journal says
// the commit was reached or not, and its records are all there.
TEST(CrashTest, AppUpdateKilledInsideTheSwapIsOldOrNew) {
  Node node;
  ASSERT_NO_FATAL_FAILURE(node.Setup());
  const auto admin = SessionHeaders(node.Session());
  const auto auth = SessionHeaders(node.Session(), node.AppToken());
  std::set<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    HttpReply r = node.Api().Do("POST", "/api/db/notes/items", R"({"data":{"title":"kept )" + std::to_string(i) + R"("}})",
                            auth);
    ASSERT_EQ(r.status, 201) << r.body;
    ids.insert(str(field(r.JSON(), "id")));
  }

  // Two releases at one local source: the fixture, and a 2.0.0 with another
  // page and the "boards" collection dropped.
  testutil::TempHome src;
  const std::string dir = src.Join("notes");
  auto writeRelease = [&](bool v2) {
    (void)fs::RemoveAll(dir);
    auto schema = fs::ReadFile(kFixture + "/schemas/items.schema.json");
    auto page = fs::ReadFile(kFixture + "/web/index.html");
    ASSERT_TRUE(schema && page);
    ASSERT_TRUE(fs::MkdirAll(fs::Join(dir, "schemas")) && fs::MkdirAll(fs::Join(dir, "web")));
    ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "schemas/items.schema.json"), *schema, 0644));
    ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "web/index.html"), v2 ? "release two" : *page, 0644));
    const std::string collections = v2 ? R"("items":"schemas/items.schema.json")"
                                        : R"("boards":"schemas/items.schema.json","items":"schemas/items.schema.json")";
    ASSERT_TRUE(fs::WriteFile(fs::Join(dir, "app.json"),
                              R"({"name":"Notes","appVersion":")" + std::string(v2 ? "2.0.0" : "1.0.0") +
                                  R"(","schemaVersion":"1.0.0","defaultNamespace":"notes","collections":{)" +
                                  collections + R"(},"frontend":{"type":"static","path":"web"}})",
                              0644));
  };
  const std::string updateBody = R"({"source":{"type":"local","path":")" + dir + R"("}})";
  auto update = [&] { return node.Api().Do("POST", "/api/admin/apps/notes/update/apply", updateBody, admin); };
  ASSERT_NO_FATAL_FAILURE(writeRelease(false));
  ASSERT_EQ(update().status, 200);  // the app now has a source to update from
  const std::string v1Page = node.Api().Do("GET", "/apps/notes/").body;

  struct Case {
    std::string step;
    bool committed;
  };
  // "before <step>": the journal names a rename the kill kept from being made.
  const std::vector<Case> cases = {{"marked", false},          {"app moved aside", false},
                                   {"before app placed", false}, {"app placed", false},
                                   {"schemas moved aside", false}, {"before schemas placed", false},
                                   {"schemas placed", false},  {"commit recorded", false},
                                   {"committed", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_NO_FATAL_FAILURE(writeRelease(true));
    node.Proc().Stop();
    node.Proc().SetEnv("PALIMOR_TEST_KILL_AT", c.step);
    ASSERT_NO_FATAL_FAILURE(node.Restart());
    HttpReply cut = update();
    EXPECT_EQ(cut.status, 0) << "the server lived past " << c.step << ": " << cut.body;
    node.Crash();  // reaps the killed child
    node.Proc().SetEnv("PALIMOR_TEST_KILL_AT", "");
    ASSERT_NO_FATAL_FAILURE(node.Restart());

    HttpReply got = node.Api().Do("GET", "/api/admin/apps/notes", {}, admin);
    ASSERT_EQ(got.status, 200) << got.body;
    const std::string version = str(field(got.JSON(), "appVersion"));
    EXPECT_EQ(version, c.committed ? "2.0.0" : "1.0.0");
    EXPECT_EQ(node.Api().Do("GET", "/apps/notes/").body, version == "2.0.0" ? "release two" : v1Page);
    // The dropped collection takes records exactly when the old release is in.
    const int board = node.Api().Do("POST", "/api/db/notes/boards", R"({"data":{"title":"b"}})", auth).status;
    EXPECT_EQ(board == 201, version == "1.0.0") << board;
    HttpReply list = node.Api().Do("GET", "/api/db/notes/items", {}, auth);
    ASSERT_EQ(list.status, 200) << list.body;
    std::set<std::string> listed;
    const json::Value v = list.JSON();
    if (const auto* recs = field(v, "records"); recs != nullptr && recs->is_array()) {
      for (const auto& rec : recs->get_array()) listed.insert(str(field(rec, "id")));
    }
    EXPECT_EQ(listed, ids);
    for (const char* folder : {"apps", "schemas"}) {
      for (const auto& n : fs::ReadDirNames(node.HomePath(folder)).value_or(std::vector<std::string>{})) {
        EXPECT_FALSE(n.starts_with(".") || n.find(".bak-") != std::string::npos) << folder << "/" << n << " left";
      }
    }
    // Back to the first release for the next case.
    ASSERT_NO_FATAL_FAILURE(writeRelease(false));
    ASSERT_EQ(update().status, 200);
  }
}

}  // namespace
}  // namespace palimor
