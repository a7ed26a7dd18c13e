// The HTTP request path up to the handlers: the fuzz bytes go over a
// loopback connection to the real server over real stores in a scratch home.
// "@S@" in the input becomes a valid session token and "@T@" the app
// token, so mutations reach the record routes behind both checks; "@64K@a"
// becomes 64 KiB of "a", so header and framing limits are in reach. Every
// reply must be an HTTP/1.x status line, and the server must keep
// answering a plain request afterwards.

#include <cerrno>
#include <cstring>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "api/server.h"
#include "apps/installer.h"
#include "apps/registry.h"
#include "auth/store.h"
#include "cluster/config_store.h"
#include "fuzz_util.h"
#include "platform/client/client.h"
#include "platform/fs/fs.h"
#include "platform/http/server.h"
#include "schemas/registry.h"
#include "selfupdate/service.h"
#include "storage/storage.h"
#include "syncstate/manager.h"

namespace fs = palimor::platform::fs;
using namespace palimor;

namespace {

template <class T>
std::unique_ptr<T> must(Result<std::unique_ptr<T>> r, std::string_view what) {
  if (!r) fuzz::Die(what, r.error().Message());
  return std::move(*r);
}

struct Node {
  std::unique_ptr<storage::Storage> records;
  std::unique_ptr<auth::Store> users;
  std::unique_ptr<schemas::Registry> schemas;
  std::unique_ptr<apps::Registry> apps;
  std::unique_ptr<apps::Installer> installer;
  std::unique_ptr<cluster::ConfigStore> cluster;
  std::unique_ptr<syncstate::Manager> sync;
  std::unique_ptr<selfupdate::Service> selfUpdate;
  std::unique_ptr<api::Server> server;
  std::unique_ptr<platform::http::Server> http;
  std::string session;
  std::string appToken = "fuzz-app-token-0123456789abcdefghijklmnopqrs";
  std::uint16_t port = 0;
};

Node& node() {
  static Node* n = [] {
    // Whatever URL a request names, outbound calls only reach a closed local port.
    setenv("http_proxy", "http://127.0.0.1:1", 1);
    setenv("https_proxy", "http://127.0.0.1:1", 1);
    setenv("ALL_PROXY", "http://127.0.0.1:1", 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    platform::client::GlobalInit();
    auto* x = new Node();
    const std::string home = fs::Join(fuzz::ScratchDir(), "home");
    const std::string data = fs::Join(home, "data");
    x->records = must(storage::Storage::New(data), "records");
    x->users = must(auth::NewStore(fs::Join(data, "users.json")), "users");
    x->schemas = must(schemas::LoadRegistry(fs::Join(home, "schemas")), "schemas");
    x->apps = must(apps::LoadRegistry(fs::Join(home, "apps")), "apps");
    x->installer = must(apps::NewInstaller(fs::Join(home, "apps"), fs::Join(home, "schemas"),
                                           x->apps.get(), x->schemas.get()),
                        "installer");
    x->cluster = must(cluster::LoadConfig(fs::Join({data, "sync", "config.json"})), "cluster");
    x->sync = must(syncstate::NewManager(fs::Join(data, "sync"), ""), "sync");
    x->selfUpdate = must(selfupdate::NewService("http://127.0.0.1:1/release.json", "0.2.0"),
                         "self-update");
    x->server = api::NewServer(x->records.get(), x->users.get(), x->schemas.get(), x->apps.get(),
                               x->installer.get(), x->cluster.get(), x->sync.get(),
                               x->selfUpdate.get(), false, "0.2.0");

    const std::string schemaPath = fs::Join({home, "schemas", "notes", "items.schema.json"});
    (void)fs::MkdirAll(fs::Join({home, "schemas", "notes"}));
    (void)fs::WriteFile(schemaPath,
                        R"({"type":"object","properties":{"title":{"type":"string","maxLength":64}}})",
                        0644);
    if (auto r = x->schemas->RegisterSchemaFromPath("notes", "items", schemaPath); !r) {
      fuzz::Die("schema", r.error().Message());
    }
    apps::Metadata m;
    m.Name = m.Namespace = "notes";
    m.AppVersion = "1.0.0";
    m.SchemaVersion = "1.0.0";
    m.Path = fs::Join({home, "apps", "notes"});
    m.Collections = {"items"};
    m.AppToken = x->appToken;
    (void)fs::MkdirAll(m.Path);
    if (auto r = x->apps->Add(m); !r) fuzz::Die("app", r.error().Message());
    if (auto r = x->users->CreateUser("fuzz", "fuzz-password"); !r) fuzz::Die("user", r.error().Message());
    auto s = x->users->CreateSession("fuzz");
    if (!s) fuzz::Die("session", s.error().Message());
    x->session = s->Token;
    (void)x->cluster->SetSyncSecret("fuzz-sync-secret");

    x->http = must(platform::http::Server::Listen("127.0.0.1:0", x->server->AsHandler()), "listen");
    x->http->Start();
    x->port = x->http->Port();
    return x;
  }();
  return *n;
}

// The KiB count of an "@<n>K@x" repeat at i, 0 when there is none.
std::size_t repeatAt(std::string_view in, std::size_t i) {
  if (in[i] != '@') return 0;
  std::size_t j = i + 1, k = 0;
  while (j < in.size() && j < i + 6 && in[j] >= '0' && in[j] <= '9') k = k * 10 + static_cast<std::size_t>(in[j++] - '0');
  if (j == i + 1 || in.substr(j, 2) != "K@" || j + 2 >= in.size()) return 0;
  return k;
}

std::string substitute(std::string_view in, const Node& n) {
  std::string out;
  out.reserve(in.size() + 64);
  for (std::size_t i = 0; i < in.size();) {
    if (in.substr(i, 3) == "@S@") {
      out += n.session;
      i += 3;
    } else if (in.substr(i, 3) == "@T@") {
      out += n.appToken;
      i += 3;
    } else if (in.substr(i, 3) == "@Y@") {
      out += "fuzz-sync-secret";
      i += 3;
    } else if (std::size_t k = repeatAt(in, i); k > 0) {
      // "@<n>K@" then a byte: n KiB of that byte, so short inputs reach the
      // parser's size limits (fields, chunk lines, trailers, bodies).
      std::size_t end = in.find("K@", i);
      out.append(std::min<std::size_t>(k, 2048) * 1024, in[end + 2]);
      i = end + 3;
    } else {
      out += in[i++];
    }
  }
  return out;
}

int dial(std::uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fuzz::Die("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The fuzzer's own timer signal can interrupt the call; the connection
    // then completes in the background.
    if (errno != EINTR) fuzz::Die("connect", std::strerror(errno));
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, 5000);
    } while (ready < 0 && errno == EINTR);
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (ready <= 0 || err != 0) fuzz::Die("connect", std::strerror(err != 0 ? err : ETIMEDOUT));
  }
  return fd;
}

// Sends bytes, half-closes, and reads until the server closes or goes quiet.
std::string exchange(std::uint16_t port, std::string_view bytes, int quietMs) {
  int fd = dial(port);
  for (std::size_t off = 0; off < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the server may close early on a bad request
    off += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, quietMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reply.append(buf, static_cast<std::size_t>(n));
  }
  // Reset instead of a normal close: hundreds of exchanges a second would
  // otherwise use up the loopback ports in TIME_WAIT.
  linger hard{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  ::close(fd);
  return reply;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Node& n = node();
  std::string bytes = substitute(std::string_view(reinterpret_cast<const char*>(data), size), n);
  std::string reply = exchange(n.port, bytes, 300);
  FUZZ_CHECK(reply.empty() || reply.starts_with("HTTP/1."), reply.substr(0, 200));

  static unsigned count = 0;
  if (++count % 64 == 0) {
    std::string ok = exchange(n.port, "GET /api/auth/me HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                                          n.session + "\r\nConnection: close\r\n\r\n",
                              2000);
    FUZZ_CHECK(ok.starts_with("HTTP/1.1 200"), ok.substr(0, 200));
  }
  return 0;
}
