// Network faults between three real nodes: one node stopped while the others
// keep writing, then one node's address black-holed (connections accepted,
// nothing ever answered) while every side writes; after healing all nodes
// hold the same records, accounts and apps.
//
// Each node is known to its peers by the address of a relay in this process,
// so the test decides what reaches it.

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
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

const std::string kFixture = PALIMOR_SOURCE_DIR "/tests/fixtures/notes-app";

// Each check asks every node, so it is asked less often.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
  return testutil::Eventually(cond, timeout, 200ms);
}

// A TCP relay on 127.0.0.1 in front of one node. Forwarding, or a black hole
// that accepts and reads but never answers nor forwards.
class Relay {
 public:
  explicit Relay(std::uint16_t target) : target_(target) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 128);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~Relay() {
    stop_ = true;
    acceptor_.join();
    ::close(fd_);
    std::lock_guard l(mu_);
    for (auto& t : conns_) t.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetBlackHole(bool on) { blackHole_ = on; ++epoch_; }

 private:
  void acceptLoop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::lock_guard l(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int client) {
    const int epoch = epoch_;
    int up = -1;
    if (!blackHole_) {
      up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      a.sin_port = htons(target_);
      if (::connect(up, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(up);
        ::close(client);
        return;
      }
    }
    char buf[16384];
    while (!stop_) {
      // A connection from before a switch goes silent too, then is dropped on healing.
      if (epoch != epoch_ && blackHole_ && up >= 0) {
        ::close(up);
        up = -1;
      }
      if (up < 0 && !blackHole_) break;
      pollfd p[2] = {{client, POLLIN, 0}, {up, POLLIN, 0}};
      int n = ::poll(p, up >= 0 ? 2 : 1, 100);
      if (n <= 0) continue;
      if (p[0].revents != 0) {
        ssize_t r = ::recv(client, buf, sizeof buf, 0);
        if (r <= 0) break;
        if (up >= 0 && ::send(up, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL) < 0) break;
      }
      if (up >= 0 && p[1].revents != 0) {
        ssize_t r = ::recv(up, buf, sizeof buf, 0);
        if (r <= 0) break;
        if (::send(client, buf, static_cast<std::size_t>(r), MSG_NOSIGNAL) < 0) break;
      }
    }
    if (up >= 0) ::close(up);
    ::close(client);
  }

  std::uint16_t target_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> blackHole_{false};
  std::atomic<int> epoch_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> conns_;  // guarded by mu_
};

std::string str(const json::Value& v, std::string_view key) { return testutil::StringField(v, key); }

struct Node : testutil::Node {
  explicit Node(const std::string& name) : testutil::Node("net-" + name, 15s) {
    relay = std::make_unique<Relay>(proc->Port());
  }
  // The process goes before the relay in front of it.
  ~Node() override { proc.reset(); }
  // id -> canonical record data of a collection.
  std::map<std::string, std::string> Records(const std::string& token) const {
    std::map<std::string, std::string> out;
    HttpReply r = Call("GET", "/api/db/notes/items", {}, token);
    if (r.status != 200) return {{"<status>", std::to_string(r.status)}};
    auto v = r.JSON();
    for (const auto& rec : v.get_object().at("records").get_array()) {
      out[str(rec, "id")] = json::Marshal(rec.get_object().at("data"));
    }
    return out;
  }
  std::set<std::string> Users() const {
    std::set<std::string> out;
    auto v = Call("GET", "/api/users").JSON();
    if (!v.is_object() || !v.get_object().contains("users")) return {"<unreachable>"};
    for (const auto& u : v.get_object().at("users").get_array()) out.insert(str(u, "username"));
    return out;
  }
  // Node ids of the peer list.
  std::set<std::string> PeerIDs() const {
    std::set<std::string> out;
    auto v = Call("GET", "/api/admin/sync/peers").JSON();
    if (!v.is_object() || !v.get_object().contains("peers")) return {"<unreachable>"};
    for (const auto& p : v.get_object().at("peers").get_array()) out.insert(str(p, "nodeId"));
    return out;
  }
  std::set<std::string> Apps() const {
    std::set<std::string> out;
    auto v = Call("GET", "/api/admin/apps").JSON();
    if (!v.is_array()) return {"<unreachable>"};
    for (const auto& a : v.get_array()) out.insert(str(a, "namespace"));
    return out;
  }

  std::unique_ptr<Relay> relay;
};

std::string createRecord(const Node& n, const std::string& token, const std::string& title) {
  HttpReply r = n.Call("POST", "/api/db/notes/items", R"({"data":{"title":")" + title + "\"}}", token);
  EXPECT_EQ(r.status, 201) << r.body;
  return str(r.JSON(), "id");
}

void createUser(const Node& n, const std::string& name) {
  HttpReply r = n.Call("POST", "/api/users", R"({"username":")" + name + R"(","password":"pw-)" + name + "\"}");
  EXPECT_EQ(r.status, 201) << r.body;
}

// What each node holds and what its synchronizer said, for a failure message.
std::string describe(const std::vector<Node*>& nodes, const std::string& token) {
  std::string out;
  for (const Node* n : nodes) {
    out += n->proc->BaseURL() + " (relay " + n->relay->URL() + "): " + std::to_string(n->Records(token).size()) +
           " records, users";
    for (const auto& u : n->Users()) out += " " + u;
    out += ", apps";
    for (const auto& a : n->Apps()) out += " " + a;
    out += "\n";
    std::string log = n->proc->Log();
    std::size_t from = log.size() > 3000 ? log.size() - 3000 : 0;
    out += log.substr(from) + "\n";
  }
  return out;
}

bool converged(const std::vector<Node*>& nodes, const std::string& token) {
  auto records = nodes[0]->Records(token);
  auto users = nodes[0]->Users();
  auto apps = nodes[0]->Apps();
  for (const Node* n : nodes) {
    if (n->Records(token) != records || n->Users() != users || n->Apps() != apps) return false;
  }
  return true;
}

TEST(NetworkFaultTest, StoppedAndBlackHoledNodesConvergeAfterHealing) {
  Node a("a"), b("b"), c("c");
  ASSERT_TRUE(a.proc->Start()) << a.proc->Log();
  a.session = testutil::CreateFirstUserAndLogin(*a.req, "admin", "admin-password-1");
  ASSERT_FALSE(a.session.empty());
  HttpReply gen = a.Call("POST", "/api/admin/sync/secret/generate");
  ASSERT_EQ(gen.status, 200) << gen.body;
  const std::string secret = str(gen.JSON(), "secret");
  ASSERT_EQ(testutil::InstallLocalApp(*a.req, a.session, kFixture).status, 200);
  const std::string token = testutil::AppToken(*a.req, a.session, "notes");
  ASSERT_FALSE(token.empty());
  createRecord(a, token, "before joins");

  // Joins one after another: each join records the peer list as a whole
  // system snapshot, and of two recorded at once only one would stay.
  std::set<std::string> members{a.NodeID()};
  std::vector<Node*> joined{&a};
  for (Node* n : {&b, &c}) {
    ASSERT_TRUE(n->proc->Start()) << n->proc->Log();
    n->session = testutil::CreateFirstUserAndLogin(*n->req, "operator", "operator-password");
    ASSERT_FALSE(n->session.empty());
    ASSERT_EQ(n->Call("POST", "/api/admin/sync/secret", R"({"secret":")" + secret + "\"}").status, 200);
    HttpReply j = n->Call("POST", "/api/admin/sync/join",
                      R"({"peer":")" + a.relay->URL() + R"(","address":")" + n->relay->URL() + "\"}");
    ASSERT_EQ(j.status, 200) << j.body << n->proc->Log();
    n->session = a.session;  // the accounts are now the cluster's
    members.insert(n->NodeID());
    joined.push_back(n);
    ASSERT_TRUE(eventually(
        [&] {
          for (const Node* m : joined) {
            if (m->PeerIDs() != members) return false;
          }
          return true;
        },
        30s))
        << "peer lists did not settle\n" << describe(joined, token);
  }
  const std::vector<Node*> all{&a, &b, &c};
  ASSERT_TRUE(eventually([&] { return converged(all, token); }, 90s)) << "no convergence after joining\n" << describe(all, token);
  int scenarios = 0;

  // 1. C stopped; A and B keep writing; C comes back and catches up.
  EXPECT_EQ(c.proc->Stop(), 0);
  std::vector<std::string> written;
  for (int i = 0; i < 5; ++i) {
    written.push_back(createRecord(a, token, "a-while-c-down-" + std::to_string(i)));
    written.push_back(createRecord(b, token, "b-while-c-down-" + std::to_string(i)));
  }
  createUser(a, "made-while-c-down");
  ASSERT_TRUE(c.proc->Start()) << c.proc->Log();
  EXPECT_TRUE(eventually([&] { return converged(all, token); }, 75s)) << "no convergence after restart\n" << describe(all, token);
  if (converged(all, token)) ++scenarios;
  for (const auto& id : written) EXPECT_TRUE(c.Records(token).contains(id)) << id;

  // 2. C's address black-holes: writes on every side, then healing.
  c.relay->SetBlackHole(true);
  std::vector<std::string> sides;
  for (int i = 0; i < 5; ++i) {
    sides.push_back(createRecord(a, token, "a-partitioned-" + std::to_string(i)));
    sides.push_back(createRecord(c, token, "c-partitioned-" + std::to_string(i)));
  }
  createUser(b, "made-on-b-while-c-cut-off");
  // The healthy pair goes on replicating while C hangs.
  EXPECT_TRUE(eventually([&] { return a.Records(token) == b.Records(token); }, 60s));
  c.relay->SetBlackHole(false);
  EXPECT_TRUE(eventually([&] { return converged(all, token); }, 100s)) << "no convergence after healing\n" << describe(all, token);
  if (converged(all, token)) ++scenarios;
  for (Node* n : all) {
    auto recs = n->Records(token);
    for (const auto& id : sides) EXPECT_TRUE(recs.contains(id)) << "record " << id << " missing on a node";
    auto users = n->Users();
    EXPECT_TRUE(users.contains("made-while-c-down"));
    EXPECT_TRUE(users.contains("made-on-b-while-c-cut-off"));
    EXPECT_TRUE(n->Apps().contains("notes"));
  }
  std::printf("[network] partition scenarios converged: %d of 2\n", scenarios);
}

}  // namespace
}  // namespace palimor
