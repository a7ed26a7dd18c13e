// Catch-up of a fresh node from a real peer that holds a long history of
// record events: pages applied in runs side by side must end exactly as the
// history says (last writer per record in canonical order, within a page and
// across pages), and a SIGKILL of the joining node mid catch-up loses
// nothing: its saved pull cursor never passes events it has not stored, and
// after a restart it finishes from there. A join killed during its pull
// goes on at the next start from the cursor it had saved, and from the
// start when that file is damaged or gone.
//
// PALIMOR_TEST_SEED replays the history of a printed seed.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "testutil/node.h"
#include "testutil/poll.h"
#include "testutil/seed.h"
#include "testutil/server_process.h"

namespace palimor {
namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;
namespace json = platform::json;
using testutil::HttpReply;

constexpr std::string_view kPassword = "correct horse";
const std::string kFixture = PALIMOR_SOURCE_DIR "/tests/fixtures/notes-app";
constexpr int kPage = 5000;  // the puller's page
constexpr int kPush = 1000;  // events pushed per request to seed a peer

struct Node : testutil::Node {
  explicit Node(const std::string& name) : testutil::Node("catchup-" + name, 30s) {}
  HttpReply Sync(std::string_view method, std::string_view path, std::string_view body = {}) const {
    return req->Do(method, path, body, {{"X-Sync-Secret", secret}});
  }
  std::uint64_t Applied(const std::string& domain) const {
    auto v = Sync("GET", "/api/sync/clocks").JSON();
    const auto* d = v.is_object() ? v.get_object().if_contains("domains") : nullptr;
    const auto* s = d != nullptr && d->is_object() ? d->get_object().if_contains(domain) : nullptr;
    const auto* l = s != nullptr && s->is_object() ? s->get_object().if_contains("lastAppliedLamport") : nullptr;
    return l != nullptr && l->is_number() ? l->to_number<std::uint64_t>() : 0;
  }
  std::string secret;
};

// One generated record event of the peer's history.
struct Version {
  std::uint64_t lamport;
  std::string node, uuid, id;
  int v;  // the event's number, kept in the record's data
  bool deleted;
  auto Pos() const { return std::tie(lamport, node, uuid); }
};

std::string hexID(std::mt19937_64& rng) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) s.push_back('-');
    s.push_back(kHex[rng() % 16]);
  }
  return s;
}

// Two writers with equal lamports in pairs, records written many times
// (inside one page and across pages), a few of them deleted.
std::vector<Version> history(std::mt19937_64& rng, int events, int records) {
  std::vector<std::string> ids;
  for (int i = 0; i < records; ++i) ids.push_back(hexID(rng));
  const std::string nodes[] = {hexID(rng), hexID(rng)};
  std::vector<Version> out;
  for (int i = 0; i < events; ++i) {
    out.push_back({static_cast<std::uint64_t>(i / 2 + 1), nodes[rng() % 2], hexID(rng), ids[rng() % ids.size()], i,
                   rng() % 20 == 0});
  }
  return out;
}

std::string eventJSON(const Version& e) {
  const std::string t = "2026-01-01T00:00:00Z";
  return R"({"domain":"app:notes","collection":"items","recordId":")" + e.id + R"(","op":{"id":")" + e.id +
         R"(","data":{"v":)" + std::to_string(e.v) + R"(},"metadata":{"createdAt":")" + t + R"(","updatedAt":")" +
         t + R"(","deletedAt":)" + (e.deleted ? "\"" + t + "\"" : std::string("null")) +
         R"(,"schemaVersion":"1.0.0"}},"lamport":)" + std::to_string(e.lamport) + R"(,"nodeId":")" + e.node +
         R"(","uuid":")" + e.uuid + R"("})";
}

// Record id → the number of its version and whether it is deleted.
using RecordState = std::map<std::string, std::pair<int, bool>>;

// The newest version of every record among events at or below lamport.
RecordState expected(const std::vector<Version>& all, std::uint64_t upTo = ~std::uint64_t{0}) {
  std::map<std::string, const Version*> newest;
  for (const Version& e : all) {
    if (e.lamport > upTo) continue;
    const Version*& n = newest[e.id];
    if (n == nullptr || n->Pos() < e.Pos()) n = &e;
  }
  RecordState out;
  for (const auto& [id, e] : newest) out[id] = {e->v, e->deleted};
  return out;
}

// The first few records that differ, "" when none.
std::string differences(const RecordState& got, const RecordState& want) {
  std::string out;
  int shown = 0;
  auto show = [&](const std::string& id, const std::string& what) {
    if (shown++ < 5) out += id + ": " + what + "\n";
  };
  auto text = [](const std::pair<int, bool>& v) { return "v" + std::to_string(v.first) + (v.second ? " deleted" : ""); };
  for (const auto& [id, w] : want) {
    auto it = got.find(id);
    if (it == got.end()) {
      show(id, "missing, want " + text(w));
    } else if (it->second != w) {
      show(id, "holds " + text(it->second) + ", want " + text(w));
    }
  }
  for (const auto& [id, g] : got) {
    if (!want.contains(id)) show(id, "not expected, holds " + text(g));
  }
  if (shown > 5) out += std::to_string(shown - 5) + " more\n";
  return out;
}

// A snapshot lists no deleted record.
RecordState live(RecordState s) {
  std::erase_if(s, [](const auto& kv) { return kv.second.second; });
  return s;
}

std::pair<int, bool> versionOf(const json::Value& rec) {
  const auto& o = rec.get_object();
  const auto& meta = o.at("metadata").get_object();
  const auto* del = meta.if_contains("deletedAt");
  return {o.at("data").get_object().at("v").to_number<int>(), del != nullptr && !del->is_null()};
}

// What a node holds of the notes app, read through its snapshot.
RecordState held(const Node& n) {
  HttpReply r = n.Sync("GET", "/api/sync/snapshot/app/notes");
  EXPECT_EQ(r.status, 200) << r.body;
  RecordState out;
  auto v = r.JSON();
  if (!v.is_object()) return out;
  const auto* items = v.get_object().at("collections").get_object().if_contains("items");
  if (items == nullptr) return out;
  for (const auto& rec : items->get_array()) out[std::string(rec.at("id").get_string())] = versionOf(rec);
  return out;
}

class CatchUpTest : public ::testing::Test {
 protected:
  // A peer with the notes app and the history pushed to it as another
  // node's events.
  void seedPeer(Node& a, const std::vector<Version>& all) {
    // Every version stays in the peer's log, so that pages carry several
    // versions of a record.
    a.proc->SetEnv("PALIMOR_COMPACT_MIN_BYTES", "1099511627776");
    // Only the joining node's flushes are under test.
    a.proc->SetEnv("PALIMOR_SYNC", "off");
    ASSERT_TRUE(a.Start());
    a.session = testutil::CreateFirstUserAndLogin(*a.req, "admin", kPassword);
    ASSERT_FALSE(a.session.empty()) << a.proc->Log();
    HttpReply gen = a.Call("POST", "/api/admin/sync/secret/generate");
    ASSERT_EQ(gen.status, 200) << gen.body;
    a.secret = testutil::StringField(gen.JSON(), "secret");
    HttpReply install = testutil::InstallLocalApp(*a.req, a.session, kFixture);
    ASSERT_EQ(install.status, 200) << install.body;
    for (std::size_t i = 0; i < all.size(); i += kPush) {
      std::string body = R"({"events":[)";
      for (std::size_t k = i; k < std::min(all.size(), i + kPush); ++k) {
        if (k > i) body += ',';
        body += eventJSON(all[k]);
      }
      body += "]}";
      HttpReply r = a.Sync("POST", "/api/sync/events", body);
      ASSERT_EQ(r.status, 200) << r.body;
    }
    ASSERT_EQ(differences(held(a), live(expected(all))), "");
  }
};

TEST_F(CatchUpTest, JoinAppliesPagesToTheLastWriterOfEveryRecord) {
  std::mt19937_64 rng(testutil::TestSeed("catchup join"));
  const std::vector<Version> all = history(rng, 6 * kPage / 5, 800);
  Node a("a"), b("b");
  ASSERT_NO_FATAL_FAILURE(seedPeer(a, all));

  ASSERT_TRUE(b.Start());
  b.session = testutil::CreateFirstUserAndLogin(*b.req, "operator", kPassword);
  ASSERT_FALSE(b.session.empty());
  ASSERT_EQ(b.Call("POST", "/api/admin/sync/secret", R"({"secret":")" + a.secret + R"("})").status, 200);
  b.secret = a.secret;
  HttpReply r = b.Call("POST", "/api/admin/sync/join", R"({"peer":")" + a.URL() + R"(","address":")" + b.URL() + R"("})");
  ASSERT_EQ(r.status, 200) << r.body << b.proc->Log();
  EXPECT_EQ(differences(held(b), live(expected(all))), "");
  EXPECT_EQ(b.Applied("app:notes"), a.Applied("app:notes"));
}

// Reads a node's stored state straight from its files while it is down.
struct Files {
  std::string home;
  // The pull cursor saved for the peer, 0 when none.
  std::uint64_t Cursor(const std::string& peer, const std::string& domain) const {
    auto text = fs::ReadFile(fs::Join({home, "data", "sync", "cursors.json"}));
    if (!text) return 0;
    auto v = json::Parse(*text);
    if (!v || !v->is_object()) return 0;
    const auto* p = v->get_object().if_contains(peer);
    const auto* d = p != nullptr && p->is_object() ? p->get_object().if_contains(domain) : nullptr;
    return d != nullptr && d->is_number() ? d->to_number<std::uint64_t>() : 0;
  }
  // Lines of the notes log.
  std::size_t LoggedLines() const {
    auto text = fs::ReadFile(fs::Join({home, "data", "sync", "events", "app_notes.jsonl"}));
    return text ? static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) : 0;
  }
  std::set<std::string> LoggedUUIDs() const {
    std::set<std::string> out;
    auto text = fs::ReadFile(fs::Join({home, "data", "sync", "events", "app_notes.jsonl"}));
    if (!text) return out;
    std::size_t from = 0;
    for (std::size_t nl; (nl = text->find('\n', from)) != std::string::npos; from = nl + 1) {
      auto v = json::Parse(std::string_view(*text).substr(from, nl - from));
      if (v && v->is_object()) out.insert(std::string(v->get_object().at("uuid").get_string()));
    }
    return out;
  }
  // The stored version of a record, if its file is there.
  std::optional<std::pair<int, bool>> Record(const std::string& id) const {
    std::string clean;
    for (char c : id) {
      if (c != '-') clean.push_back(c);
    }
    auto text = fs::ReadFile(
        fs::Join({home, "data", "notes", "items", clean.substr(0, 2), clean.substr(2, 2), id + ".json"}));
    if (!text) return std::nullopt;
    auto v = json::Parse(*text);
    if (!v) return std::nullopt;
    return versionOf(*v);
  }
};

TEST_F(CatchUpTest, SigkillMidCatchUpLosesNothingAndFinishesFromTheSavedCursor) {
  std::mt19937_64 rng(testutil::TestSeed("catchup kill"));
  const std::vector<Version> all = history(rng, 2 * kPage, 1200);
  const std::uint64_t top = all.back().lamport;
  Node a("a"), b("b");
  ASSERT_NO_FATAL_FAILURE(seedPeer(a, all));
  std::map<std::string, const Version*> byUUID;
  for (const Version& e : all) byUUID[e.uuid] = &e;

  // A fresh node that knows the peer: it takes the accounts, then pulls
  // the records page by page.
  b.WriteClusterConfig(a.secret, R"([{"nodeId":")" + a.NodeID() + R"(","address":")" + a.URL() + R"("}])");
  b.secret = a.secret;
  const Files files{b.home};
  int midway = 0;
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::uint64_t before = files.Cursor(a.URL(), "app:notes");
    ASSERT_TRUE(b.Start());
    // Killed as soon as its cursor moves on: while the next page is applied.
    const std::uint64_t at = before + 1;
    ASSERT_TRUE(testutil::Eventually([&] { return files.Cursor(a.URL(), "app:notes") >= std::min(at, top); }, 60s,
                                     2ms))
        << b.proc->Log();
    b.proc->Kill(SIGKILL);
    const std::uint64_t cursor = files.Cursor(a.URL(), "app:notes");
    if (cursor < top) ++midway;

    // Every record's version at the cursor, or a later one, is logged (the
    // newest of a record outlives compaction) and stored.
    std::map<std::string, const Version*> newestLogged;
    for (const std::string& uuid : files.LoggedUUIDs()) {
      auto it = byUUID.find(uuid);
      ASSERT_NE(it, byUUID.end()) << uuid;
      const Version*& n = newestLogged[it->second->id];
      if (n == nullptr || n->Pos() < it->second->Pos()) n = it->second;
    }
    for (const auto& [id, want] : expected(all, cursor)) {
      const Version& wanted = all[static_cast<std::size_t>(want.first)];
      auto logged = newestLogged.find(id);
      ASSERT_TRUE(logged != newestLogged.end() && !(logged->second->Pos() < wanted.Pos()))
          << id << " not logged at v" << want.first << ", cursor " << cursor;
      auto got = files.Record(id);
      ASSERT_TRUE(got) << id << " missing, cursor " << cursor;
      const Version& have = all.at(static_cast<std::size_t>(got->first));
      ASSERT_EQ(have.id, id);
      EXPECT_FALSE(have.Pos() < wanted.Pos()) << id << " holds v" << got->first << ", older than v" << want.first;
    }
  }
  EXPECT_GE(midway, 1) << "no kill came before the end of the catch-up";

  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(testutil::Eventually([&] { return b.Applied("app:notes") == top; }, 60s, 20ms)) << b.proc->Log();
  EXPECT_EQ(differences(held(b), live(expected(all))), "");
}

// The events a node has served to pullers, read from its metrics.
std::uint64_t served(const testutil::Requester& metrics) {
  HttpReply r = metrics.Do("GET", "/metrics");
  const std::string name = "\npalimor_events_served_total ";
  const auto at = r.body.find(name);
  if (r.status != 200 || at == std::string::npos) return ~std::uint64_t{0};
  return std::stoull(r.body.substr(at + name.size()));
}

// What becomes of the joining node's cursor file between the kill and the
// next start. Saved without a flush of its own, a power cut may leave it
// empty or cut short; it may also be gone.
enum class CursorFile { Kept, Emptied, Torn, Lost };

TEST_F(CatchUpTest, JoinKilledMidPullGoesOnFromItsCursorAtTheNextStart) {
  std::mt19937_64 rng(testutil::TestSeed("catchup join kill"));
  const std::vector<Version> all = history(rng, 3 * kPage, 1500);
  const std::uint64_t top = all.back().lamport;
  Node a("a");
  const std::uint16_t metricsPort = testutil::FreePort();
  a.proc->SetEnv("PALIMOR_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort));
  ASSERT_NO_FATAL_FAILURE(seedPeer(a, all));
  const testutil::Requester metrics("http://127.0.0.1:" + std::to_string(metricsPort));

  const struct {
    const char* name;
    CursorFile file;
  } cases[] = {
      {"kept", CursorFile::Kept},
      {"emptied", CursorFile::Emptied},
      {"torn", CursorFile::Torn},
      {"lost", CursorFile::Lost},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string("cursor file ") + tc.name);
    Node b(std::string("b-") + tc.name);
    ASSERT_TRUE(b.Start());
    b.session = testutil::CreateFirstUserAndLogin(*b.req, "operator", kPassword);
    ASSERT_FALSE(b.session.empty());
    ASSERT_EQ(b.Call("POST", "/api/admin/sync/secret", R"({"secret":")" + a.secret + R"("})").status, 200);
    b.secret = a.secret;
    const Files files{b.home};
    const std::string joinPath = fs::Join({b.home, "data", "sync", "join.json"});
    const std::string cursorPath = fs::Join({b.home, "data", "sync", "cursors.json"});
    // Killed once the first page is in and before the last one.
    std::thread join([&] {
      (void)b.Call("POST", "/api/admin/sync/join", R"({"peer":")" + a.URL() + R"(","address":")" + b.URL() + R"("})");
    });
    const bool paged = testutil::Eventually([&] { return files.Cursor(a.URL(), "app:notes") > 0; }, 60s, 2ms);
    b.proc->Kill(SIGKILL);
    join.join();
    ASSERT_TRUE(paged) << b.proc->Log();
    const std::uint64_t cursor = files.Cursor(a.URL(), "app:notes");
    ASSERT_LT(cursor, top) << "the pull was through before the kill";
    ASSERT_TRUE(fs::Exists(joinPath)) << "no join recorded";
    const std::size_t loggedBefore = files.LoggedLines();

    auto text = fs::ReadFile(cursorPath);
    ASSERT_TRUE(text) << text.error().Message();
    switch (tc.file) {
      case CursorFile::Kept:
        break;
      case CursorFile::Emptied:
        ASSERT_TRUE(fs::WriteFile(cursorPath, "", 0600));
        break;
      case CursorFile::Torn:
        ASSERT_TRUE(fs::WriteFile(cursorPath, text->substr(0, text->size() / 2), 0600));
        break;
      case CursorFile::Lost:
        ASSERT_EQ(::unlink(cursorPath.c_str()), 0);
        break;
    }
    const bool kept = tc.file == CursorFile::Kept;

    // What the rest of the join may take from the peer: the events past the
    // cursor, and a few of the system's; without the cursor, everything
    // again from the start.
    std::uint64_t rest = 0;
    for (const Version& e : all) rest += e.lamport > (kept ? cursor : 0) ? 1 : 0;
    const std::uint64_t servedBefore = served(metrics);
    ASSERT_TRUE(b.Start());
    ASSERT_TRUE(testutil::Eventually([&] { return !fs::Exists(joinPath); }, 60s, 20ms)) << b.proc->Log();
    EXPECT_EQ(b.Applied("app:notes"), top);
    EXPECT_EQ(differences(held(b), live(expected(all))), "");
    const std::uint64_t servedAfter = served(metrics);
    if (kept) {
      // The first case: the peer lists no member yet, so only the join pulls.
      EXPECT_LE(servedAfter - servedBefore, rest + 100) << "pulled again from before the cursor " << cursor;
    } else {
      EXPECT_GE(servedAfter - servedBefore, rest) << "the pull did not start over";
    }
    // A member of the cluster now, and known to the peer.
    HttpReply health = b.req->Do("GET", "/api/health");
    EXPECT_EQ(health.status, 200);
    EXPECT_EQ(health.body.find("join"), std::string::npos) << health.body;
    ASSERT_TRUE(testutil::Eventually([&] {
      return a.Call("GET", "/api/admin/sync/peers").body.find(b.NodeID()) != std::string::npos;
    }, 20s));
    ASSERT_EQ(b.proc->Stop(), 0);
    // Events pulled again are known: none is logged twice.
    const std::size_t lines = files.LoggedLines();
    EXPECT_EQ(lines, files.LoggedUUIDs().size()) << "logged " << lines << ", " << loggedBefore << " before the start";
  }
}

}  // namespace
}  // namespace palimor
