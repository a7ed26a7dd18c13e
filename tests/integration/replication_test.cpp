// Replication between real server processes on 127.0.0.1: joining, push and
// pull of records, accounts and apps, bootstrap, catch-up after a restart
// and a peer that is down.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testutil/release_host.h"
#include "platform/archive/tar_builder_testing.h"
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

bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout = 20s) {
  return testutil::Eventually(cond, timeout, 50ms);
}

std::string str(const json::Value& v, std::string_view key) { return testutil::StringField(v, key); }

std::string body(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
  json::Object o;
  for (const auto& [k, v] : fields) o[k] = v;
  return json::Marshal(o);
}

// One server process over its own home.
struct Node : testutil::Node {
  explicit Node(const std::string& name) : testutil::Node("repl-" + name) {}
  bool HasPeer(const std::string& nodeID) const {
    return Call("GET", "/api/admin/sync/peers").body.find(nodeID) != std::string::npos;
  }
};

class ReplicationTest : public ::testing::Test {
 protected:
  // A release of an app (by default "notes") with one collection, served from 127.0.0.1.
  std::string publishNotes(const std::string& name = "notes") {
    using platform::archive::testing::BuildTar;
    const std::string manifest =
        R"({"name":")" + name + R"(","appVersion":"1.0.0","schemaVersion":"1.0.0",)"
        R"("collections":{"items":"schemas/items.schema.json"}})";
    const std::string dir = name + "-1.0.0/";
    host_.Set("/" + name + "/1.0.0.tar.gz",
              {200, BuildTar({{dir, '5'},
                              {dir + "app.json", '0', manifest},
                              {dir + "schemas/items.schema.json", '0',
                               R"({"type":"object","version":"1.0.0"})"}})});
    host_.Set("/" + name + "/latest.json",
              {200, R"({"version":"1.0.0","published":"2024-05-01","download":")" +
                        host_.URL("/" + name + "/1.0.0.tar.gz") + R"("})"});
    return host_.URL("/" + name + "/latest.json");
  }
  void installNotes(Node& n, const std::string& name = "notes") {
    const std::string req = R"({"namespace":")" + name + R"(","source":{"type":"remote","url":")" +
                            publishNotes(name) + R"("}})";
    HttpReply r = n.Call("POST", "/api/admin/apps/install", req);
    ASSERT_TRUE(r.status == 200 || r.status == 201) << r.status << " " << r.body;
  }
  // The first node: an account, a session and a generated secret.
  std::string founder(Node& a) {
    if (!a.Start()) return {};
    a.session = testutil::CreateFirstUserAndLogin(*a.req, "admin", kPassword);
    EXPECT_FALSE(a.session.empty()) << a.proc->Log();
    HttpReply gen = a.Call("POST", "/api/admin/sync/secret/generate");
    EXPECT_EQ(gen.status, 200) << gen.body;
    return str(gen.JSON(), "secret");
  }
  // A node with its own operator joins the cluster through peer.
  void join(Node& n, const Node& peer, const std::string& secret) {
    if (!n.Start()) return;
    n.session = testutil::CreateFirstUserAndLogin(*n.req, "operator", kPassword);
    ASSERT_FALSE(n.session.empty());
    ASSERT_EQ(n.Call("POST", "/api/admin/sync/secret", body({{"secret", secret}})).status, 200);
    HttpReply r = n.Call("POST", "/api/admin/sync/join",
                     body({{"peer", peer.URL()}, {"address", n.URL()}}));
    ASSERT_EQ(r.status, 200) << r.body;
    // The operator's session went with the replaced accounts; the peer's works here.
    n.session = peer.session;
    const std::string id = n.NodeID();
    ASSERT_TRUE(eventually([&] { return peer.HasPeer(id); })) << peer.proc->Log();
  }
  std::string createRecord(const Node& n, const std::string& token, std::string_view title) {
    HttpReply r = n.Call("POST", "/api/db/notes/items", R"({"data":{"title":")" + std::string(title) + "\"}}",
                     token);
    EXPECT_EQ(r.status, 201) << r.body;
    return str(r.JSON(), "id");
  }
  static std::string titleOn(const Node& n, const std::string& token, const std::string& id) {
    HttpReply r = n.Call("GET", "/api/db/notes/items/" + id, {}, token);
    if (r.status != 200) return "<" + std::to_string(r.status) + ">";
    auto v = r.JSON();
    return str(v.at("data"), "title");
  }

  testutil::ReleaseHost host_;
};

TEST_F(ReplicationTest, SecretAdministration) {
  Node a("secret");
  const std::string secret = founder(a);
  ASSERT_EQ(secret.size(), 43u);
  EXPECT_EQ(a.Call("POST", "/api/admin/sync/secret/generate").status, 409);
  EXPECT_EQ(a.Call("POST", "/api/admin/sync/secret", body({{"secret", "x"}})).status, 409);
  HttpReply wrong = a.Call("POST", "/api/admin/sync/secret/reveal", body({{"password", "nope"}}));
  EXPECT_EQ(wrong.status, 401);
  HttpReply reveal = a.Call("POST", "/api/admin/sync/secret/reveal", body({{"password", kPassword}}));
  EXPECT_EQ(str(reveal.JSON(), "secret"), secret);
  EXPECT_EQ(a.req->Do("GET", "/api/sync/clocks", {}, {{"X-Sync-Secret", secret}}).status, 200);
  EXPECT_EQ(a.req->Do("GET", "/api/sync/clocks", {}, {{"X-Sync-Secret", "guess"}}).status, 401);
  EXPECT_EQ(a.Call("GET", "/api/admin/sync/peers").body, "{\"peers\":[]}\n");
}

// Two nodes: join, then apps, records, tombstones, accounts and logins
// travel both ways by push.
TEST_F(ReplicationTest, TwoNodesReplicateEverything) {
  Node a("a"), b("b");
  const std::string secret = founder(a);
  ASSERT_FALSE(secret.empty());
  ASSERT_NO_FATAL_FAILURE(join(b, a, secret));
  EXPECT_EQ(b.Call("GET", "/api/auth/me").status, 200);
  EXPECT_TRUE(b.HasPeer(a.NodeID()));

  ASSERT_NO_FATAL_FAILURE(installNotes(a));
  ASSERT_TRUE(eventually([&] { return b.Call("GET", "/api/admin/apps/notes").status == 200; }))
      << b.proc->Log();
  EXPECT_TRUE(fs::Exists(fs::Join({b.home, "apps", "notes", "app.json"})));
  const std::string token = testutil::AppToken(*a.req, a.session, "notes");
  ASSERT_FALSE(token.empty());

  const std::string id = createRecord(a, token, "hello");
  ASSERT_TRUE(eventually([&] { return titleOn(b, token, id) == "hello"; })) << b.proc->Log();

  HttpReply upd = b.Call("PUT", "/api/db/notes/items/" + id, R"({"data":{"title":"edited on b"}})", token);
  ASSERT_EQ(upd.status, 200) << upd.body;
  EXPECT_TRUE(eventually([&] { return titleOn(a, token, id) == "edited on b"; }));

  ASSERT_EQ(a.Call("DELETE", "/api/db/notes/items/" + id, {}, token).status, 204);
  EXPECT_TRUE(eventually([&] { return titleOn(b, token, id) == "<404>"; }));
  EXPECT_TRUE(eventually([&] {
    return b.Call("GET", "/api/db/notes/items", {}, token).body.find(id) == std::string::npos;
  }));

  // An account made on A logs in on B; that login's session works on A.
  ASSERT_EQ(a.Call("POST", "/api/users", body({{"username", "carol"}, {"password", "pw-carol"}})).status,
            201);
  std::string carolSession;
  ASSERT_TRUE(eventually([&] {
    HttpReply r = b.req->Do("POST", "/api/auth/login", body({{"username", "carol"}, {"password", "pw-carol"}}));
    carolSession = str(r.JSON(), "token");
    return r.status == 200;
  }));
  EXPECT_TRUE(eventually([&] {
    return a.req->Do("GET", "/api/auth/me", {}, SessionHeaders(carolSession)).status == 200;
  }));
  EXPECT_EQ(a.proc->Log().find("sync: push events to"), std::string::npos) << a.proc->Log();
}

// Roles, password changes and deletions made on one node hold on the other.
TEST_F(ReplicationTest, AccountChangesReplicate) {
  Node a("roles-a"), b("roles-b");
  const std::string secret = founder(a);
  ASSERT_FALSE(secret.empty());
  ASSERT_NO_FATAL_FAILURE(join(b, a, secret));
  auto listedOn = [](const Node& n, std::string_view text) {
    return n.Call("GET", "/api/users").body.find(text) != std::string::npos;
  };

  HttpReply made = a.Call("POST", "/api/users", body({{"username", "mia"}, {"password", "pw-1"}, {"role", "member"}}));
  ASSERT_EQ(made.status, 201) << made.body;
  ASSERT_TRUE(eventually([&] { return listedOn(b, R"({"username":"mia","role":"member")"); })) << b.proc->Log();
  HttpReply login = b.req->Do("POST", "/api/auth/login", body({{"username", "mia"}, {"password", "pw-1"}}));
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string miaOnB = str(login.JSON(), "token");
  EXPECT_EQ(b.req->Do("GET", "/api/users", {}, SessionHeaders(miaOnB)).status, 403) << "a member on B too";
  ASSERT_TRUE(eventually([&] { return a.req->Do("GET", "/api/auth/me", {}, SessionHeaders(miaOnB)).status == 200; }));

  // A new password set on A ends the session made on B and works there.
  ASSERT_EQ(a.Call("PUT", "/api/users/mia", body({{"password", "pw-2"}})).status, 200);
  EXPECT_TRUE(eventually([&] { return b.req->Do("GET", "/api/auth/me", {}, SessionHeaders(miaOnB)).status == 401; }));
  EXPECT_EQ(b.req->Do("POST", "/api/auth/login", body({{"username", "mia"}, {"password", "pw-2"}})).status, 200);

  // Promoted on B, then deleted on A.
  ASSERT_EQ(b.Call("PUT", "/api/users/mia", body({{"role", "admin"}})).status, 200);
  ASSERT_TRUE(eventually([&] { return listedOn(a, R"({"username":"mia","role":"admin")"); })) << a.proc->Log();
  ASSERT_EQ(a.Call("DELETE", "/api/users/mia").status, 204);
  EXPECT_TRUE(eventually([&] { return !listedOn(b, R"("mia")"); })) << b.proc->Log();
}

// Three nodes; one is stopped during writes and catches up by pulling at
// its restart. A fourth, fresh node with only the secret and one peer in
// its configuration bootstraps from that peer.
TEST_F(ReplicationTest, ThreeNodesCatchUpAndBootstrap) {
  Node a("a"), b("b"), c("c");
  const std::string secret = founder(a);
  ASSERT_FALSE(secret.empty());
  ASSERT_NO_FATAL_FAILURE(installNotes(a));
  const std::string token = testutil::AppToken(*a.req, a.session, "notes");
  const std::string first = createRecord(a, token, "before joins");
  ASSERT_NO_FATAL_FAILURE(join(b, a, secret));
  ASSERT_NO_FATAL_FAILURE(join(c, a, secret));
  // The join copied the app; a peer's push may be re-applying its snapshot
  // just then, and the record must stay readable all the while.
  EXPECT_EQ(titleOn(c, token, first), "before joins");
  ASSERT_TRUE(eventually([&] { return b.HasPeer(c.NodeID()); }));

  const std::string id = createRecord(b, token, "from b");
  for (const Node* n : {&a, &c}) {
    EXPECT_TRUE(eventually([&] { return titleOn(*n, token, id) == "from b"; }));
  }

  ASSERT_EQ(c.proc->Stop(), 0);
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(createRecord(a, token, "while c was down " + std::to_string(i)));
  ASSERT_EQ(a.Call("DELETE", "/api/db/notes/items/" + id, {}, token).status, 204);
  // Let A's push cycle find C down.
  ASSERT_TRUE(eventually([&] { return a.proc->Log().find("sync: push events to " + c.URL() + " failed") != std::string::npos; }))
      << a.proc->Log();
  ASSERT_TRUE(c.Start());
  // Pushes to C were lost (and suspended); the pull at start fetches them.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return titleOn(c, token, ids[i]) == "while c was down " + std::to_string(i); },
                           15s))
        << c.proc->Log();
  }
  EXPECT_TRUE(eventually([&] { return titleOn(c, token, id) == "<404>"; }));

  // B got all of the outage's writes by A's first push to it, not just the
  // newest one.
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return titleOn(b, token, ids[i]) == "while c was down " + std::to_string(i); }));
  }

  // A fresh node that knows only B.
  Node d("d");
  d.WriteClusterConfig(secret, R"([{"nodeId":")" + b.NodeID() + R"(","address":")" + b.URL() + R"("}])");
  ASSERT_TRUE(d.Start());
  d.session = a.session;
  EXPECT_TRUE(eventually([&] { return d.Call("GET", "/api/admin/apps/notes").status == 200; }))
      << d.proc->Log() << "\nA:\n" << a.proc->Log() << "\nB:\n" << b.proc->Log()
      << b.req->Do("GET", "/api/sync/events?domain=app:notes", {}, {{"X-Sync-Secret", secret}}).body;
  EXPECT_TRUE(eventually([&] { return titleOn(d, token, ids[4]) == "while c was down 4"; }))
      << d.proc->Log();
  EXPECT_TRUE(eventually([&] { return titleOn(d, token, first) == "before joins"; }));
  EXPECT_EQ(d.req->Do("POST", "/api/auth/login", body({{"username", "admin"}, {"password", kPassword}})).status,
            200);
}

// A node relays what a peer wrote while the next peer was away, even when
// that event's lamport lies below everything the next peer holds and the
// relaying node restarts before it can pass it on: what it has pushed is
// kept by arrival, not by lamport.
TEST_F(ReplicationTest, RelayedOlderEventSurvivesARestartBeforeItsPush) {
  Node a("a"), b("b"), c("c");
  const std::string secret = founder(a);
  ASSERT_FALSE(secret.empty());
  ASSERT_NO_FATAL_FAILURE(installNotes(a));
  const std::string token = testutil::AppToken(*a.req, a.session, "notes");
  ASSERT_NO_FATAL_FAILURE(join(b, a, secret));
  ASSERT_NO_FATAL_FAILURE(join(c, a, secret));
  ASSERT_TRUE(eventually([&] { return b.HasPeer(c.NodeID()) && c.HasPeer(b.NodeID()); }));
  const std::string shared = createRecord(a, token, "shared");
  ASSERT_TRUE(eventually([&] { return titleOn(c, token, shared) == "shared"; }));

  // While C is away, A's clock runs ahead and B takes it all in, its pull
  // cursor for A included (a pull at start).
  ASSERT_EQ(c.proc->Stop(), 0);
  std::string last;
  for (int i = 0; i < 20; ++i) last = createRecord(a, token, "from a " + std::to_string(i));
  ASSERT_TRUE(eventually([&] { return titleOn(b, token, last) == "from a 19"; }));
  auto lamportOf = [&](const Node& n) {
    auto r = n.req->Do("GET", "/api/sync/clocks", {}, {{"X-Sync-Secret", secret}});
    auto v = r.JSON();
    return v.at("domains").at("app:notes").at("lastAppliedLamport").to_number<std::uint64_t>();
  };
  const std::uint64_t aheadOnA = lamportOf(a);
  ASSERT_EQ(b.proc->Stop(), 0);
  ASSERT_TRUE(b.Start());
  const std::string cursors = fs::Join({b.home, "data", "sync", "cursors.json"});
  ASSERT_TRUE(eventually([&] {
    auto text = fs::ReadFile(cursors);
    if (!text) return false;
    auto v = json::Parse(*text);
    if (!v || !v->is_object() || !v->as_object().contains(a.URL())) return false;
    const auto& mine = v->as_object().at(a.URL()).as_object();
    return mine.contains("app:notes") && mine.at("app:notes").to_number<std::uint64_t>() >= aheadOnA;
  })) << b.proc->Log();

  // C, alone, writes with its old clock; A takes it in at its next start,
  // while B is away, and is killed before B is back.
  ASSERT_EQ(b.proc->Stop(), 0);
  ASSERT_EQ(a.proc->Stop(), 0);
  ASSERT_TRUE(c.Start());
  const std::string older = createRecord(c, token, "from c");
  ASSERT_LT(lamportOf(c), aheadOnA);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(eventually([&] { return titleOn(a, token, older) == "from c"; })) << a.proc->Log();
  ASSERT_EQ(c.proc->Stop(), 0);
  a.proc->Kill();
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(b.Start());

  // B's own pulls pass over the event (its cursor for A is above it, C is
  // down): only A's push brings it, which the next write on A sets off.
  const std::string trigger = createRecord(a, token, "after the restarts");
  ASSERT_TRUE(eventually([&] { return titleOn(b, token, trigger) == "after the restarts"; })) << a.proc->Log();
  EXPECT_TRUE(eventually([&] { return titleOn(b, token, older) == "from c"; }, 10s))
      << "A:\n" << a.proc->Log() << "\nB:\n" << b.proc->Log();
}

// The same when the relaying node never got a push through to the next peer
// in that log: that peer was away at every try and took the log in by pull
// alone. Nothing is written after the restarts: the push at start sends
// what is due.
TEST_F(ReplicationTest, RelayedOlderEventReachesAPeerNeverPushedToInItsLog) {
  Node a("a"), b("b"), c("c");
  const std::string secret = founder(a);
  ASSERT_FALSE(secret.empty());
  ASSERT_NO_FATAL_FAILURE(installNotes(a));
  const std::string token = testutil::AppToken(*a.req, a.session, "notes");
  ASSERT_NO_FATAL_FAILURE(join(b, a, secret));
  ASSERT_NO_FATAL_FAILURE(join(c, a, secret));
  ASSERT_TRUE(eventually([&] { return b.HasPeer(c.NodeID()) && c.HasPeer(b.NodeID()); }));
  for (const Node* n : {&b, &c}) {
    ASSERT_TRUE(eventually([&] { return n->Call("GET", "/api/admin/apps/notes").status == 200; })) << n->proc->Log();
  }
  auto lamportOf = [&](const Node& n) -> std::uint64_t {
    auto v = n.req->Do("GET", "/api/sync/clocks", {}, {{"X-Sync-Secret", secret}}).JSON();
    const auto& domains = v.at("domains").as_object();
    if (!domains.contains("app:notes")) return 0;
    return domains.at("app:notes").at("lastAppliedLamport").to_number<std::uint64_t>();
  };
  auto pushFailuresTo = [&](const Node& from, const Node& to) {
    const std::string log = from.proc->Log(), line = "push events to " + to.URL() + " failed";
    std::size_t n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };

  // The log's first lines, written on A while B and C are away: each push
  // to B fails, and after two A holds off B until it pulls from it.
  ASSERT_EQ(c.proc->Stop(), 0);
  ASSERT_EQ(b.proc->Stop(), 0);
  std::string last;
  for (std::size_t round = 1; round <= 2; ++round) {
    for (int i = 0; i < 10; ++i) last = createRecord(a, token, "from a " + std::to_string(i));
    ASSERT_TRUE(eventually([&] { return pushFailuresTo(a, b) >= round; })) << a.proc->Log();
  }
  const std::uint64_t aheadOnA = lamportOf(a);
  // B pulls it all at its start, its cursor for A going past C's clock.
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(eventually([&] { return titleOn(b, token, last) == "from a 9" && lamportOf(b) >= aheadOnA; }))
      << b.proc->Log();

  // C, alone, writes with its old clock; A takes it in while B is away and
  // is killed before B is back.
  ASSERT_EQ(b.proc->Stop(), 0);
  ASSERT_EQ(a.proc->Stop(), 0);
  ASSERT_TRUE(c.Start());
  const std::string older = createRecord(c, token, "from c");
  ASSERT_LT(lamportOf(c), aheadOnA);
  ASSERT_TRUE(a.Start());
  ASSERT_TRUE(eventually([&] { return titleOn(a, token, older) == "from c"; })) << a.proc->Log();
  ASSERT_EQ(c.proc->Stop(), 0);
  a.proc->Kill();
  ASSERT_TRUE(b.Start());
  ASSERT_TRUE(a.Start());

  // B's pulls pass over it (its cursor for A is above it, C is down): only
  // A's push can bring it.
  EXPECT_TRUE(eventually([&] { return titleOn(b, token, older) == "from c"; }))
      << "A:\n" << a.proc->Log() << "\nB:\n" << b.proc->Log();
}

// Accounts, logins, installs and joins made at the same moment on different
// nodes all survive and reach every node: each is an event of its own.
TEST_F(ReplicationTest, ConcurrentSystemChangesAllSurvive) {
  Node a("a"), b("b"), c("c");
  const std::string secret = founder(a);
  ASSERT_FALSE(secret.empty());
  // Two joins in quick succession through the same node.
  for (Node* n : {&b, &c}) {
    ASSERT_TRUE(n->Start());
    n->session = testutil::CreateFirstUserAndLogin(*n->req, "operator", kPassword);
    ASSERT_FALSE(n->session.empty());
    ASSERT_EQ(n->Call("POST", "/api/admin/sync/secret", body({{"secret", secret}})).status, 200);
  }
  {
    std::vector<std::jthread> joins;
    for (Node* n : {&b, &c}) {
      joins.emplace_back([&a, n] {
        HttpReply r = n->Call("POST", "/api/admin/sync/join", body({{"peer", a.URL()}, {"address", n->URL()}}));
        EXPECT_EQ(r.status, 200) << r.body;
      });
    }
  }
  b.session = a.session;
  c.session = a.session;
  const std::vector<const Node*> nodes = {&a, &b, &c};
  const std::vector<std::string> ids = {a.NodeID(), b.NodeID(), c.NodeID()};
  for (const Node* n : nodes) {
    for (const auto& id : ids) {
      EXPECT_TRUE(eventually([&] { return n->HasPeer(id); }))
          << "peer " << id << " missing on " << n->URL() << ": " << n->Call("GET", "/api/admin/sync/peers").body
          << "\n" << n->req->Do("GET", "/api/sync/events?domain=system%3Aentities", {}, {{"X-Sync-Secret", secret}}).body
          << "\n" << n->req->Do("GET", "/api/sync/events?domain=system", {}, {{"X-Sync-Secret", secret}}).body;
    }
  }

  // Six accounts on A and six on B at once, logins on A and C at once, and
  // an install on A and another on C at once.
  std::vector<std::string> names;
  std::vector<std::string> tokens(6);
  {
    std::vector<std::jthread> work;
    for (const Node* n : {&a, &b}) {
      const std::string prefix = n == &a ? "a-user-" : "b-user-";
      for (int i = 0; i < 6; ++i) names.push_back(prefix + std::to_string(i));
      work.emplace_back([n, prefix] {
        for (int i = 0; i < 6; ++i) {
          HttpReply r = n->Call("POST", "/api/users",
                            body({{"username", prefix + std::to_string(i)}, {"password", "pw"}}));
          EXPECT_EQ(r.status, 201) << r.body;
        }
      });
    }
    for (int k = 0; k < 2; ++k) {
      const Node* n = k == 0 ? &a : &c;
      work.emplace_back([n, k, &tokens] {
        for (int i = 0; i < 3; ++i) {
          HttpReply r = n->req->Do("POST", "/api/auth/login", body({{"username", "admin"}, {"password", kPassword}}));
          EXPECT_EQ(r.status, 200) << r.body;
          tokens[static_cast<std::size_t>(k * 3 + i)] = str(r.JSON(), "token");
        }
      });
    }
    work.emplace_back([this, &a] { installNotes(a, "notes"); });
    work.emplace_back([this, &c] { installNotes(c, "todo"); });
  }

  for (const Node* n : nodes) {
    SCOPED_TRACE(n->URL());
    EXPECT_TRUE(eventually([&] {
      const std::string listed = n->Call("GET", "/api/users").body;
      return std::all_of(names.begin(), names.end(),
                         [&](const std::string& u) { return listed.find('"' + u + '"') != std::string::npos; });
    })) << n->Call("GET", "/api/users").body << "\n" << n->proc->Log();
    for (const auto& t : tokens) {
      EXPECT_TRUE(eventually([&] { return n->req->Do("GET", "/api/auth/me", {}, SessionHeaders(t)).status == 200; }))
          << "session " << t;
    }
    for (const char* app : {"notes", "todo"}) {
      EXPECT_TRUE(eventually([&] { return n->Call("GET", std::string("/api/admin/apps/") + app).status == 200; }))
          << app << "\n" << n->proc->Log();
    }
    for (const auto& id : ids) EXPECT_TRUE(n->HasPeer(id)) << "peer " << id;
  }
  // Each account is one event, not a copy of every account.
  HttpReply events = a.req->Do("GET", "/api/sync/events?domain=system", {}, {{"X-Sync-Secret", secret}});
  EXPECT_EQ(events.body.find("a-user-"), std::string::npos) << events.body;
}

// A peer that is down: pulls from it fail and back off, pushes to it stop
// after two failures, and replication with the healthy peer goes on.
TEST_F(ReplicationTest, DownPeerIsSuspendedAndNeverStopsTheLoops) {
  Node a("a"), b("b");
  const std::string ghost = "http://127.0.0.1:" + std::to_string(testutil::FreePort());
  a.WriteClusterConfig("shared-secret", R"([{"nodeId":"ghost-node","address":")" + ghost + R"("}])");
  ASSERT_TRUE(a.Start());
  a.session = testutil::CreateFirstUserAndLogin(*a.req, "admin", kPassword);
  ASSERT_FALSE(a.session.empty());
  ASSERT_NO_FATAL_FAILURE(join(b, a, "shared-secret"));
  ASSERT_NO_FATAL_FAILURE(installNotes(a));
  const std::string token = testutil::AppToken(*a.req, a.session, "notes");

  // Several push cycles, each after the quiet time of the one before.
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    ids.push_back(createRecord(a, token, "r" + std::to_string(i)));
    ASSERT_TRUE(eventually([&] { return titleOn(b, token, ids.back()) == "r" + std::to_string(i); }));
  }
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_TRUE(eventually([&] { return titleOn(b, token, ids[i]) == "r" + std::to_string(i); }));
  }
  const std::string log = a.proc->Log();
  const std::string pushFail = "sync: push events to " + ghost + " failed: ";
  std::size_t pushFailures = 0;
  for (auto p = log.find(pushFail); p != std::string::npos; p = log.find(pushFail, p + 1)) ++pushFailures;
  EXPECT_EQ(pushFailures, 2u) << log;
  EXPECT_NE(log.find("sync: pull from " + ghost + " failed: "), std::string::npos) << log;
  EXPECT_EQ(a.Call("GET", "/api/auth/me").status, 200);
}

}  // namespace
}  // namespace palimor
