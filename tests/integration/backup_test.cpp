// Online backup of a real node during a write burst, restored into a new
// home and started beside the original: every acknowledged write is there,
// records and logs agree, the copy takes its own node id and catches up
// with the cluster.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <tuple>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/json/json.h"
#include "testutil/http_client.h"
#include "testutil/poll.h"
#include "testutil/node.h"
#include "testutil/server_process.h"

namespace palimor {
namespace {

using namespace std::chrono_literals;
namespace fs = platform::fs;
namespace json = platform::json;
using testutil::HttpReply;
using testutil::Requester;
using testutil::ServerProcess;
using testutil::SessionHeaders;

constexpr std::string_view kPassword = "correct horse";

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 30s) {
  return testutil::Eventually(cond, timeout, 50ms);
}

std::string str(const json::Value& v, std::string_view key) { return testutil::StringField(v, key); }

struct Node : testutil::Node {
  explicit Node(const std::string& name) : testutil::Node("backup-" + name, 30s) {}
  // Record id → title of every record of notes/items.
  std::map<std::string, std::string> Titles(const std::string& token) const {
    std::map<std::string, std::string> out;
    HttpReply r = Call("GET", "/api/db/notes/items", {}, token);
    EXPECT_EQ(r.status, 200) << r.body;
    auto v = r.JSON();
    const auto* list = v.is_object() ? v.get_object().if_contains("records") : nullptr;
    if (list == nullptr && v.is_array()) list = &v;
    if (list == nullptr || !list->is_array()) return out;
    for (const auto& rec : list->get_array()) {
      out[str(rec, "id")] = rec.is_object() && rec.at("data").is_object() ? str(rec.at("data"), "title") : "";
    }
    return out;
  }
};

std::string titleBody(std::string_view title) {
  return R"({"data":{"title":")" + std::string(title) + "\"}}";
}

TEST(BackupTest, DuringAWriteBurstRestoredBesideTheOriginal) {
  // A two-node cluster: a is backed up, b stays in step with it.
  Node a("a"), b("b");
  ASSERT_TRUE(a.proc->Start()) << a.proc->Log();
  a.session = testutil::CreateFirstUserAndLogin(*a.req, "admin", kPassword);
  ASSERT_FALSE(a.session.empty());
  const std::string secret = str(a.Call("POST", "/api/admin/sync/secret/generate").JSON(), "secret");
  ASSERT_FALSE(secret.empty());
  HttpReply inst = testutil::InstallLocalApp(*a.req, a.session, PALIMOR_SOURCE_DIR "/tests/fixtures/notes-app");
  ASSERT_TRUE(inst.status == 200 || inst.status == 201) << inst.body;
  const std::string token = testutil::AppToken(*a.req, a.session, "notes");
  ASSERT_FALSE(token.empty());

  ASSERT_TRUE(b.proc->Start()) << b.proc->Log();
  b.session = testutil::CreateFirstUserAndLogin(*b.req, "operator", kPassword);
  ASSERT_EQ(b.Call("POST", "/api/admin/sync/secret", R"({"secret":")" + secret + "\"}").status, 200);
  HttpReply joined = b.Call("POST", "/api/admin/sync/join",
                        R"({"peer":")" + a.proc->BaseURL() + R"(","address":")" + b.proc->BaseURL() + "\"}");
  ASSERT_EQ(joined.status, 200) << joined.body;
  b.session = a.session;
  const std::string originalID = a.NodeID();
  const std::string bID = b.NodeID();
  ASSERT_TRUE(eventually([&] {
    return a.Call("GET", "/api/admin/sync/peers").body.find(bID) != std::string::npos;
  })) << a.proc->Log();

  // The burst: creates and updates from several clients; acknowledged
  // writes are noted with the time they were acknowledged.
  std::mutex mu;
  std::map<std::string, std::string> acked;  // id → title, guarded by mu
  std::atomic<bool> stop{false};
  std::atomic<int> ackedCount{0};
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      Requester r(a.proc->BaseURL(), 30s);
      std::string last;
      for (int i = 0; i < 400 && !stop; ++i) {
        const std::string title = "w" + std::to_string(t) + "-" + std::to_string(i);
        if (i % 3 == 2 && !last.empty()) {
          HttpReply u = r.Do("PUT", "/api/db/notes/items/" + last, titleBody(title),
                         SessionHeaders(a.session, token));
          if (u.status == 200) {
            std::lock_guard lock(mu);
            acked[last] = title;
          }
          continue;
        }
        HttpReply c = r.Do("POST", "/api/db/notes/items", titleBody(title), SessionHeaders(a.session, token));
        if (c.status != 201) continue;
        last = str(c.JSON(), "id");
        std::lock_guard lock(mu);
        acked[last] = title;
        ++ackedCount;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return ackedCount >= 100; })) << a.proc->Log();
  std::map<std::string, std::string> before;
  {
    std::lock_guard lock(mu);
    before = acked;
  }
  HttpReply backup = a.Call("POST", "/api/admin/backup");
  stop = true;
  for (auto& w : writers) w.join();
  ASSERT_EQ(backup.status, 200) << backup.body.substr(0, 200);
  EXPECT_EQ(backup.Header("Content-Type"), "application/gzip");
  EXPECT_NE(backup.Header("Content-Disposition").find("attachment; filename=\"palimor-backup-"),
            std::string::npos);

  // A write after the backup reaches the restored node through the cluster.
  HttpReply later = a.Call("POST", "/api/db/notes/items", titleBody("after the backup"), token);
  ASSERT_EQ(later.status, 201) << later.body;
  const std::string laterID = str(later.JSON(), "id");

  // Restore as the README says: unpack into an empty home, start.
  Node c("restored");
  ASSERT_TRUE(fs::WriteFile(c.home + "/backup.tar.gz", backup.body, 0600));
  ASSERT_EQ(std::system(("tar -xzf " + c.home + "/backup.tar.gz -C " + c.home).c_str()), 0);
  ASSERT_TRUE(fs::RemoveAll(c.home + "/backup.tar.gz"));
  EXPECT_FALSE(fs::Exists(c.home + "/data/sync/node.json"));
  auto manifest = fs::ReadFile(c.home + "/palimor-backup.json");
  ASSERT_TRUE(manifest);
  EXPECT_EQ(str(*json::Parse(*manifest), "nodeId"), originalID);

  // Records and the log agree as unpacked: each record file holds the
  // content of its newest event, and each logged record has its file.
  std::map<std::string, std::string> files;
  std::function<void(const std::string&)> walk = [&](const std::string& dir) {
    auto names = fs::ReadDirNames(dir);
    if (!names) return;
    for (const auto& n : *names) {
      const std::string p = dir + "/" + n;
      if (fs::IsDir(p)) {
        walk(p);
      } else if (n.ends_with(".json")) {
        auto v = json::Parse(*fs::ReadFile(p));
        ASSERT_TRUE(v) << p;
        files[str(*v, "id")] = str(v->at("data"), "title");
      }
    }
  };
  walk(c.home + "/data/notes/items");
  auto log = fs::ReadFile(c.home + "/data/sync/events/app_notes.jsonl");
  ASSERT_TRUE(log);
  std::map<std::string, std::tuple<double, std::string, std::string, std::string>> newest;
  for (std::size_t at = 0, nl; (nl = log->find('\n', at)) != std::string::npos; at = nl + 1) {
    auto e = json::Parse(std::string_view(*log).substr(at, nl - at));
    ASSERT_TRUE(e) << "a torn log line";
    const std::string id = str(*e, "recordId");
    if (id.empty()) continue;
    auto key = std::make_tuple(e->at("lamport").to_number<double>(), str(*e, "nodeId"), str(*e, "uuid"),
                               str(e->at("op").at("data"), "title"));
    if (!newest.contains(id) || std::get<0>(newest[id]) < std::get<0>(key) ||
        (std::get<0>(newest[id]) == std::get<0>(key) &&
         std::tie(std::get<1>(newest[id]), std::get<2>(newest[id])) < std::tie(std::get<1>(key), std::get<2>(key)))) {
      newest[id] = key;
    }
  }
  EXPECT_EQ(files.size(), newest.size());
  for (const auto& [id, title] : files) {
    ASSERT_TRUE(newest.contains(id)) << id << " has no event";
    EXPECT_EQ(std::get<3>(newest[id]), title) << id;
  }
  // Every write acknowledged before the backup began is there.
  for (const auto& [id, title] : before) {
    EXPECT_TRUE(files.contains(id)) << id << " (" << title << ") missing after restore";
  }

  ASSERT_TRUE(c.proc->Start()) << c.proc->Log();
  c.session = a.session;  // accounts and sessions came along
  const std::string restoredID = c.NodeID();
  EXPECT_FALSE(restoredID.empty());
  EXPECT_NE(restoredID, originalID) << "the copy must not pose as the original";
  std::map<std::string, std::string> served = c.Titles(token);
  for (const auto& [id, title] : before) EXPECT_TRUE(served.contains(id)) << id;

  // The copy rejoins: it pulls what the cluster wrote since, and the
  // original keeps its identity and its data.
  EXPECT_TRUE(eventually([&] { return c.Titles(token).contains(laterID); })) << c.proc->Log();
  EXPECT_EQ(a.NodeID(), originalID);
  EXPECT_EQ(a.Call("GET", "/api/db/notes/items/" + laterID, {}, token).status, 200);
}

TEST(BackupTest, NeedsASessionAndOneAtATime) {
  Node a("auth");
  ASSERT_TRUE(a.proc->Start()) << a.proc->Log();
  EXPECT_EQ(a.req->Do("POST", "/api/admin/backup").status, 401);
  a.session = testutil::CreateFirstUserAndLogin(*a.req, "admin", kPassword);
  EXPECT_EQ(a.Call("GET", "/api/admin/backup").status, 405);
  HttpReply r = a.Call("POST", "/api/admin/backup");
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(fs::Exists(a.home + "/.backup-spool/backup.tar.gz")) << "the spool is not kept";
}

}  // namespace
}  // namespace palimor
