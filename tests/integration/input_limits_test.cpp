// Limits on hostile input, against the real server. Whatever the API or a
// peer got a success reply for, the node starts again afterwards: it takes
// odd but accepted input (values nested to the limit, clocks near the
// ceiling, a snapshot naming an app without files), is stopped or killed,
// and must start and serve again. Archives past the limits set in the
// environment are refused and leave nothing behind.
//
// The random part prints its seed; PALIMOR_TEST_SEED replays it.

#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "testutil/release_host.h"
#include "platform/archive/tar_builder_testing.h"
#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "syncstate/event.h"
#include "testutil/seed.h"
#include "testutil/server_process.h"
#include "testutil/temp_home.h"

namespace palimor {
namespace {

namespace json = platform::json;
using testutil::HttpReply;
using testutil::Requester;
using testutil::ServerProcess;
using testutil::SessionHeaders;
using Headers = std::vector<std::pair<std::string, std::string>>;

const std::string kSecret = "cluster-secret-for-restart-tests-0123";
const std::string kPeer = "0c1d2e3f-0000-4000-8000-00000000beef";

std::string nestedArrays(std::size_t depth, std::string_view leaf = {}) {
  return std::string(depth, '[') + std::string(leaf) + std::string(depth, ']');
}

// A record op as a peer sends it.
std::string recordOp(std::string_view id, std::string_view dataJSON) {
  return R"({"id":")" + std::string(id) + R"(","data":)" + std::string(dataJSON) +
         R"(,"metadata":{"createdAt":"2024-05-01T10:00:00Z","updatedAt":"2024-05-01T10:00:00Z","deletedAt":null,"schemaVersion":"1"}})";
}

std::string eventJSON(std::string_view domain, std::string_view collection, std::string_view recordID,
                      std::string_view op, std::uint64_t lamport, std::string_view uuid) {
  std::string e = R"({"domain":")" + std::string(domain) + "\"";
  if (!collection.empty()) e += R"(,"collection":")" + std::string(collection) + "\"";
  if (!recordID.empty()) e += R"(,"recordId":")" + std::string(recordID) + "\"";
  return e + R"(,"op":)" + std::string(op) + R"(,"lamport":)" + std::to_string(lamport) + R"(,"nodeId":")" +
         kPeer + R"(","uuid":")" + std::string(uuid) + "\"}";
}

// One node with an account, a sync secret and an app "free" whose one
// collection takes any object.
class Node {
 public:
  Node() : proc_(PALIMOR_BINARY, home_.Join("home")), api_(proc_.BaseURL()) {}

  void Setup(const std::vector<std::pair<std::string, std::string>>& env = {}) {
    for (const auto& [k, v] : env) proc_.SetEnv(k, v);
    home_.WriteFile("free/app.json",
                    R"({"name":"free","appVersion":"1.0.0","schemaVersion":"1.0.0",)"
                    R"("collections":{"any":"any.schema.json"},"frontend":{"type":"static","path":"web"}})");
    home_.WriteFile("free/any.schema.json", R"({"type":"object"})");
    home_.WriteFile("free/web/index.html", "free");
    ASSERT_TRUE(proc_.Start()) << proc_.Log();
    session_ = testutil::CreateFirstUserAndLogin(api_, "admin", "admin-password-1");
    ASSERT_FALSE(session_.empty()) << proc_.Log();
    ASSERT_EQ(Call("POST", "/api/admin/sync/secret", R"({"secret":")" + kSecret + "\"}").status, 200);
    HttpReply install = testutil::InstallLocalApp(api_, session_, home_.Join("free"));
    ASSERT_EQ(install.status, 200) << install.body;
    token_ = testutil::AppToken(api_, session_, "free");
    ASSERT_FALSE(token_.empty());
  }

  HttpReply Call(std::string_view method, std::string_view path, std::string_view body = {}) const {
    return api_.Do(method, path, body, SessionHeaders(session_));
  }
  HttpReply Records(std::string_view method, std::string_view path, std::string_view body = {}) const {
    return api_.Do(method, "/api/db/free/any" + std::string(path), body, SessionHeaders(session_, token_));
  }
  HttpReply Push(const std::vector<std::string>& events) const {
    std::string body = R"({"events":[)";
    for (std::size_t i = 0; i < events.size(); ++i) body += (i > 0 ? "," : "") + events[i];
    return api_.Do("POST", "/api/sync/events", body + "]}", {{"X-Sync-Secret", kSecret}});
  }
  HttpReply SyncGet(std::string_view path) const { return api_.Do("GET", path, {}, {{"X-Sync-Secret", kSecret}}); }

  // Stops the node (SIGKILL or SIGTERM) and requires the next start.
  void Restart(int sig) {
    if (sig == SIGKILL) {
      proc_.Kill(SIGKILL);
    } else {
      proc_.Stop();
    }
    ASSERT_TRUE(proc_.Start()) << "no start after accepted input:\n" << proc_.Log();
  }

  ServerProcess& Proc() { return proc_; }
  const testutil::TempHome& Home() const { return home_; }
  const std::string& Session() const { return session_; }
  const Requester& Api() const { return api_; }

 private:
  testutil::TempHome home_;
  ServerProcess proc_;
  Requester api_;
  std::string session_;
  std::string token_;
};

TEST(RestartTest, AcceptedOddInputsNeverStopTheNextStart) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.Setup());

  // A record nested to the input limit is stored; one level more is refused.
  const std::string atLimit = R"({"data":{"t":)" + nestedArrays(json::kMaxNesting - 2) + "}}";
  HttpReply created = n.Records("POST", "/", atLimit);
  ASSERT_EQ(created.status, 201) << created.body.substr(0, 200);
  const std::string id(created.JSON().get_object().at("id").get_string());
  ASSERT_EQ(n.Records("PUT", "/" + id, atLimit).status, 200);
  HttpReply tooDeep = n.Records("POST", "/", R"({"data":{"t":)" + nestedArrays(json::kMaxNesting - 1) + "}}");
  EXPECT_EQ(tooDeep.status, 400);
  EXPECT_EQ(tooDeep.JSON().get_object().at("error"), "invalid JSON: nesting depth exceeds 10000");

  // A peer's record at the op limit and the clock ceiling is applied, and
  // local writes after it still get clocks the log reads back.
  const std::string deepOp = recordOp("peer-rec", R"({"t":)" + nestedArrays(json::kMaxNesting - 2) + "}");
  HttpReply pushed = n.Push({eventJSON("app:free", "any", "peer-rec", deepOp, syncstate::kMaxRemoteLamport, "u-ceiling")});
  ASSERT_EQ(pushed.status, 200) << pushed.body;
  ASSERT_EQ(n.Records("POST", "/", R"({"data":{"after":"ceiling"}})").status, 201);
  // Past the ceiling the batch is refused whole, naming the event.
  HttpReply high = n.Push({eventJSON("app:free", "any", "r-ok", recordOp("r-ok", "{}"), 5, "u-fine"),
                       eventJSON("app:free", "any", "r-high", recordOp("r-high", "{}"),
                                 syncstate::kMaxLamport, "u-high")});
  EXPECT_EQ(high.status, 400);
  EXPECT_EQ(high.JSON().get_object().at("error"),
            "event \"u-high\": lamport 9223372036854775807 exceeds 4611686018427387904");
  EXPECT_EQ(n.Records("GET", "/r-ok").status, 404);

  // A system snapshot that lists an app without source or files.
  HttpReply snapReply = n.SyncGet("/api/sync/snapshot/system");
  ASSERT_EQ(snapReply.status, 200) << snapReply.body;
  json::Value snap = snapReply.JSON();
  json::Object ghost;
  ghost["name"] = "ghost";
  ghost["appVersion"] = "1.0.0";
  ghost["schemaVersion"] = "1.0.0";
  ghost["namespace"] = "ghost";
  ghost["collections"] = json::Array{"items"};
  ghost["hasFrontend"] = true;
  ghost["frontend"] = json::Object{{"type", "static"}, {"path", "web"}};
  ghost["appToken"] = "ghost-token";
  snap.get_object()["apps"].get_array().push_back(ghost);
  HttpReply ghostPush = n.Push({eventJSON("system", "", "", json::Marshal(snap), 1000, "u-ghost")});
  ASSERT_EQ(ghostPush.status, 200) << ghostPush.body;

  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig == SIGKILL ? "after SIGKILL" : "after SIGTERM");
    ASSERT_NO_FATAL_FAILURE(n.Restart(sig));
    EXPECT_NE(n.Proc().Log().find("app ghost unavailable"), std::string::npos) << n.Proc().Log();
    // The broken app is listed but out of service; the rest serves.
    HttpReply page = n.Api().Do("GET", "/apps/ghost/");
    EXPECT_EQ(page.status, 503);
    EXPECT_EQ(page.body, "{\"error\":\"app unavailable\"}\n");
    HttpReply records = n.Api().Do("GET", "/api/db/ghost/items/", {}, SessionHeaders(n.Session(), "ghost-token"));
    EXPECT_EQ(records.status, 503);
    EXPECT_EQ(records.body, "{\"error\":\"app unavailable\"}\n");
    EXPECT_EQ(n.Records("GET", "/" + id).status, 200);
    EXPECT_EQ(n.Records("GET", "/peer-rec").status, 200);
    EXPECT_EQ(n.Api().Do("GET", "/apps/free/").status, 200);
  }
}

// Random JSON text: strings with escapes, non-ASCII and stray bytes,
// numbers at the edges of a double, containers up to depth levels.
class ValueGen {
 public:
  explicit ValueGen(std::mt19937_64& rng) : rng_(rng) {}

  std::string Value(int depth) {
    switch (pick(depth > 0 ? 8 : 4)) {
      case 0:
        return String();
      case 1:
        return Number();
      case 2:
        return pick(2) == 0 ? "true" : "null";
      case 3:
        return "false";
      case 4:
      case 5:
        return Object(depth - 1);
      default:
        return Array(depth - 1);
    }
  }
  std::string Object(int depth) {
    std::string out = "{";
    const int n = static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + String() + ":" + Value(depth);
    return out + "}";
  }
  std::string String() {
    static const char* pieces[] = {"a", "\\u0000", "\\ud83d\\ude00", "\\ud800", "\xe2\x80\xa8", "\xff", "<&>",
                                   "\\\"", "\\/", "\\n", "\xc3\xa9", "", "..", "/"};
    std::string out = "\"";
    const int n = static_cast<int>(pick(5));
    for (int i = 0; i < n; ++i) out += pieces[pick(std::size(pieces))];
    return out + "\"";
  }
  std::string Number() {
    static const char* numbers[] = {"0", "-0", "1.0", "1e308", "-1.7976931348623157e308", "5e-324", "1e-400",
                                    "9007199254740993", "18446744073709551616", "123456789012345678901234567890"};
    return numbers[pick(std::size(numbers))];
  }
  std::string Array(int depth) {
    std::string out = "[";
    const int n = static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) out += (i > 0 ? "," : "") + Value(depth);
    return out + "]";
  }
  // A value whose nesting lies near the input limit, around a random leaf.
  std::string Deep(std::size_t wrapLevels) {
    const std::size_t around = json::kMaxNesting - wrapLevels;
    const std::size_t depth = around - 3 + pick(6);  // three under to two over
    return std::string(depth, '[') + Value(0) + std::string(depth, ']');
  }
  std::size_t pick(std::size_t n) { return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_); }

 private:
  std::mt19937_64& rng_;
};

TEST(RestartTest, RandomAcceptedInputsNeverStopTheNextStart) {
  std::mt19937_64 rng = testutil::SeededRng("restart");
  ValueGen gen(rng);
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.Setup());

  std::vector<std::string> ids;  // records the API created
  std::vector<std::string> accepted;  // what got a success reply, for the failure message
  int uuid = 0;
  auto lamport = [&]() -> std::uint64_t {
    switch (gen.pick(4)) {
      case 0:
        return 1 + gen.pick(50);
      case 1:
        return syncstate::kMaxRemoteLamport - gen.pick(4);
      case 2:
        return syncstate::kMaxRemoteLamport + gen.pick(3);
      default:
        return syncstate::kMaxLamport - gen.pick(3);
    }
  };
  auto recordID = [&]() -> std::string {
    static const char* odd[] = {"r1", "x y", "..", "a/b", "\\u00e9", "-", "r.json", "CON", "r1"};
    return odd[gen.pick(std::size(odd))];
  };

  const int rounds = 3;
  const int stepsPerRound = 15;
  for (int round = 0; round < rounds; ++round) {
    for (int step = 0; step < stepsPerRound; ++step) {
      std::string what;
      HttpReply reply;
      switch (gen.pick(5)) {
        case 0: {  // a record of random odd content, now and then at the nesting limit
          const std::string data = gen.pick(2) == 0 ? gen.Object(4) : "{\"t\":" + gen.Deep(2) + "}";
          what = "create " + data.substr(0, 120);
          reply = n.Records("POST", "/", "{\"data\":" + data + "}");
          if (reply.status == 201) ids.emplace_back(reply.JSON().get_object().at("id").get_string());
          break;
        }
        case 1: {  // an update of an existing record, its data given twice
          if (ids.empty()) continue;
          const std::string data = gen.Object(3);
          what = "update " + data.substr(0, 120);
          reply = n.Records("PUT", "/" + ids[gen.pick(ids.size())],
                            "{\"data\":" + gen.Object(1) + ",\"data\":" + data + "}");
          break;
        }
        case 2: {  // a peer's record event
          const std::string id = recordID();
          const std::string data = gen.pick(2) == 0 ? gen.Object(4) : "{\"t\":" + gen.Deep(2) + "}";
          const std::uint64_t l = lamport();
          what = "push record " + id + " at " + std::to_string(l);
          reply = n.Push({eventJSON("app:free", gen.pick(3) == 0 ? "other" : "any", id, recordOp(id, data), l,
                                    "u" + std::to_string(++uuid))});
          break;
        }
        case 3: {  // a peer's app snapshot
          const std::string id = recordID();
          const std::string op = R"({"domain":"app:free","app":"free","collections":{"any":[)" +
                                 recordOp(id, gen.pick(2) == 0 ? gen.Object(3) : "{\"t\":" + gen.Deep(5) + "}") +
                                 "]}}";
          const std::uint64_t l = lamport();
          what = "push app snapshot at " + std::to_string(l);
          reply = n.Push({eventJSON("app:free", "", "", op, l, "u" + std::to_string(++uuid))});
          break;
        }
        default: {  // a local write after whatever the clocks became
          what = "create small";
          reply = n.Records("POST", "/", R"({"data":{"k":1}})");
          if (reply.status == 201) ids.emplace_back(reply.JSON().get_object().at("id").get_string());
          break;
        }
      }
      ASSERT_NE(reply.status, 0) << what << "\n" << n.Proc().Log();
      if (reply.status < 300) accepted.push_back(what + " -> " + std::to_string(reply.status));
    }
    // What reads back before the stop reads back after it.
    std::vector<int> before;
    for (const auto& id : ids) before.push_back(n.Records("GET", "/" + id).status);
    std::string history;
    for (const auto& a : accepted) history += "  " + a + "\n";
    SCOPED_TRACE("accepted so far:\n" + history);
    ASSERT_NO_FATAL_FAILURE(n.Restart(round % 2 == 0 ? SIGKILL : SIGTERM));
    for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(n.Records("GET", "/" + ids[i]).status, before[i]) << ids[i];
  }
}

TEST(ArchiveLimitTest, ReleasesPastTheSetLimitsAreRefusedAndLeaveNothing) {
  Node n;
  ASSERT_NO_FATAL_FAILURE(n.Setup({{"PALIMOR_ARCHIVE_MAX_BYTES", "4096"}, {"PALIMOR_ARCHIVE_MAX_ENTRIES", "5"}}));
  namespace tb = platform::archive::testing;
  testutil::ReleaseHost host;
  const std::string manifest = R"({"name":"big","appVersion":"1.0.0"})";
  std::vector<tb::TarEntry> many = {{"big/", '5'}, {"big/app.json", '0', manifest}};
  for (int i = 0; i < 6; ++i) many.push_back({"big/f" + std::to_string(i), '0', "x"});
  struct Case {
    const char* name;
    std::vector<tb::TarEntry> entries;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"too many entries", many, 400, "fetch repo: archive holds more than 5 entries"},
      {"too many bytes", {{"big/", '5'}, {"big/app.json", '0', manifest}, {"big/zeros", '0', std::string(5000, '\0')}},
       400, "fetch repo: archive unpacks to more than 4096 bytes"},
      {"within both", {{"big/", '5'}, {"big/app.json", '0', manifest}, {"big/a", '0', std::string(3000, 'a')}}, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host.Set("/big.tar.gz", {200, tb::BuildTar(c.entries)});
    host.Set("/big.json", {200, R"({"version":"1.0.0","download":")" + host.URL("/big.tar.gz") + "\"}"});
    HttpReply r = n.Call("POST", "/api/admin/apps/install", R"({"source":{"type":"remote","url":")" + host.URL("/big.json") + "\"}}");
    ASSERT_EQ(r.status, c.status) << r.body;
    if (c.status != 200) {
      EXPECT_EQ(r.JSON().get_object().at("error"), json::Value(c.error));
      auto names = platform::fs::ReadDirNames(n.Home().Join("home/apps"));
      ASSERT_TRUE(names);
      for (const auto& name : *names) EXPECT_TRUE(name == "apps.json" || name == "free") << name;
    }
  }
}

}  // namespace
}  // namespace palimor
