/*
 * Drives a live server over loopback and checks how it answers paths under /apps and the fallbacks
 * outside them: default-app redirects, static folders, path containment and reverse proxying. The
 * tests register app records that share one small folder tree, send requests and compare status,
 * headers and body. Ordinary requests go through the fixture's client, while a raw socket helper
 * is used where the exact path, redirect or upgrade bytes matter. Proxy tests add a second
 * listener on its own thread that keeps the last request it received, so an exchange must finish
 * before a test looks at what the upstream saw.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include "apps/registry.h"
#include "platform/fs/fs.h"
#include "platform/http/server.h"
#include "testutil/server_fixture.h"

namespace palimor::api {
namespace {

namespace fs = platform::fs;
namespace http = platform::http;
using testutil::HeaderList;
using testutil::HttpReply;

// One raw exchange, for paths a client library would clean or for upgrades.
std::string rawExchange(const std::string& baseURL, const std::string& request) {
  auto colon = baseURL.rfind(':');
  int port = std::stoi(baseURL.substr(colon + 1));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    // An empty string stands for a failed connect; a status line check by rfind(prefix, 0) then
    // gives npos instead of 0.
    return {};
  }
  // Without this limit a server that keeps the connection open would block the read for good;
  // after five seconds without data the read fails and the loop ends with what has arrived.
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  (void)!::write(fd, request.data(), request.size());
  std::string out;
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // Zero is an orderly close, a negative value an error or the timeout; either way the text
    // collected so far is the result.
    if (n <= 0) break;
    // The stop condition looks at the accumulated text rather than at this chunk, because the 101
    // head and the echo may arrive in separate reads.
    out.append(buf, static_cast<size_t>(n));
    // Upgraded tunnels stay open: stop once the echo came back.
    if (out.find("\r\n\r\n") != std::string::npos && out.find("101 ") != std::string::npos &&
        out.find("pong") != std::string::npos) {
      break;
    }
  }
  ::close(fd);
  return out;
}

// Gives every test the same tree on disk: a web root inside the app's folder and one file outside
// the app that no reply may contain.
class FrontendTest : public testutil::ServerFixture {
 protected:
  void SetUp() override {
    // The base set-up has to run first, since the lines below ask Srv() for the home directory.
    ServerFixture::SetUp();
    appDir_ = Srv().Home().Join("apps/site");
    // The sub folder stays empty: it is there for the directory redirect and for the folder value
    // "web/sub/..".
    ASSERT_TRUE(fs::MkdirAll(appDir_ + "/web/sub"));
    ASSERT_TRUE(fs::WriteFile(appDir_ + "/web/index.html", "<h1>site</h1>", 0644));
    ASSERT_TRUE(fs::WriteFile(appDir_ + "/web/app.js", "console.log(1)", 0644));
    // This lies in the home directory, two levels above apps/site and three above the web root.
    // Tests search replies for the word "secret" to notice an escape.
    ASSERT_TRUE(fs::WriteFile(Srv().Home().Join("outside.txt"), "secret", 0644));
  }

  // Name and Namespace are both ns, and each record points at appDir_, so the frontend record
  // decides what is served. The token follows from ns as well: "site" gives "tok-site", which the
  // cookie test expects.
  apps::Metadata app(std::string ns, std::optional<apps::FrontendRecord> fe) {
    apps::Metadata m;
    m.Name = ns;
    m.AppVersion = "1.0.0";
    m.Namespace = ns;
    m.Path = appDir_;
    m.HasFrontend = fe.has_value();
    m.Frontend = std::move(fe);
    m.AppToken = "tok-" + ns;
    return m;
  }
  // A failing ASSERT_TRUE leaves this helper alone; the calling test goes on with the failure
  // recorded.
  void add(apps::Metadata m) { ASSERT_TRUE(Srv().Apps().Add(m)); }

  std::string appDir_;
};

// Goes through three states in turn on the same registry: no default app, a default app without a
// frontend, and a default app with one. Only the last redirects.
TEST_F(FrontendTest, DefaultAppRedirect) {
  for (const char* path : {"/", "/apps", "/apps/"}) {
    SCOPED_TRACE(path);
    HttpReply r = Client().Get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Error(), "default app not configured");
  }
  auto bare = app("bare", std::nullopt);
  // Marked in the record itself, before any SetDefault call. A default app that has no frontend
  // must read the same as no default at all.
  bare.Default = true;
  add(bare);
  EXPECT_EQ(Client().Get("/").Error(), "default app not configured");

  add(app("site", apps::FrontendRecord{"static", "web"}));
  // The default has to move from bare to site here, or the redirects below would have no frontend
  // to lead to.
  ASSERT_TRUE(Srv().Apps().SetDefault("site"));
  for (const char* path : {"/", "/apps", "/apps/"}) {
    SCOPED_TRACE(path);
    // The raw reply shows the 307 itself, whether or not a client would follow it.
    std::string reply = rawExchange(Client().BaseURL(),
                                    std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    // With start position 0, rfind can match only at the very beginning, so a result of 0 means
    // that the reply starts with this text.
    EXPECT_EQ(reply.rfind("HTTP/1.1 307 Temporary Redirect\r\n", 0), 0u) << reply;
    EXPECT_NE(reply.find("\r\nLocation: /apps/site/\r\n"), std::string::npos) << reply;
    // The blank line in front of the anchor ties the match to the start of the body, right behind
    // the headers.
    EXPECT_NE(reply.find("\r\n\r\n<a href=\"/apps/site/\">Temporary Redirect</a>.\n\n"),
              std::string::npos)
        << reply;
  }
}

// An unknown namespace and a known app without a frontend must be indistinguishable: same status,
// same error, and no cookies that would give the app away.
TEST_F(FrontendTest, UnknownOrFrontendlessApps) {
  add(app("bare", std::nullopt));
  for (const char* path : {"/apps/nope/", "/apps/bare/", "/apps/bare"}) {
    SCOPED_TRACE(path);
    HttpReply r = Client().Get(path);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Error(), "app frontend not found");
    EXPECT_TRUE(r.Headers("set-cookie").empty());
  }
}

TEST_F(FrontendTest, MissingStaticFolderStillSetsCookies) {
  // The record names a frontend, but appDir_ has no folder "nowhere". The error equals that of an
  // unknown app; the three cookies show that they are set once the record is found, before the
  // folder is looked for.
  add(app("gone", apps::FrontendRecord{"static", "nowhere"}));
  HttpReply r = Client().Get("/apps/gone/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.Error(), "app frontend not found");
  EXPECT_EQ(r.Headers("set-cookie").size(), 3u);
}

TEST_F(FrontendTest, ServesStaticFilesWithCookies) {
  // The capital S is deliberate input: the spelling of the type must not keep the folder from
  // being served.
  add(app("site", apps::FrontendRecord{"Static", "web"}));
  HttpReply r = Client().Get("/apps/site/");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "<h1>site</h1>");
  EXPECT_EQ(r.Header("content-type"), "text/html; charset=utf-8");
  // Comparing whole vectors fixes the order and the attributes too. The first two cookies are
  // limited to the app's path and lack HttpOnly, so page scripts can read them; the third covers
  // the whole host, which lets paths outside /apps find the active app.
  EXPECT_EQ(r.Headers("set-cookie"),
            (std::vector<std::string>{
                "palimor_app_token=tok-site; Path=/apps/site; SameSite=Lax",
                "palimor_app_namespace=site; Path=/apps/site; SameSite=Lax",
                "palimor_active_app_namespace=site; Path=/; HttpOnly; SameSite=Lax"}));

  // Without the trailing slash the index is served directly.
  HttpReply bare = Client().Get("/apps/site");
  EXPECT_EQ(bare.status, 200);
  EXPECT_EQ(bare.body, "<h1>site</h1>");

  HttpReply js = Client().Get("/apps/site/app.js");
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.body, "console.log(1)");

  HttpReply missing = Client().Get("/apps/site/missing.js");
  EXPECT_EQ(missing.status, 404);
  // A missing file in an existing folder gets this plain text, not the "app frontend not found"
  // error that a missing folder gives.
  EXPECT_EQ(missing.body, "404 page not found\n");
  EXPECT_EQ(missing.Header("content-type"), "text/plain; charset=utf-8");

  // Relative redirects keep the browser under the app's prefix.
  std::string dir = rawExchange(Client().BaseURL(),
                                "GET /apps/site/sub HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(dir.rfind("HTTP/1.1 301", 0), 0u) << dir;
  // Resolved against /apps/site/sub, the relative "sub/" gives /apps/site/sub/.
  EXPECT_NE(dir.find("\r\nLocation: sub/\r\n"), std::string::npos) << dir;
}

// From the web root three steps up lead to the home directory, where outside.txt lies. The dots
// are sent plain, with encoded slashes and fully encoded, each over a raw socket so that they
// reach the server unchanged. What counts is that the file's text is absent, so the status is left
// open.
TEST_F(FrontendTest, TraversalStaysInsideRoot) {
  add(app("site", apps::FrontendRecord{"static", "web"}));
  for (const char* path : {"/apps/site/../../outside.txt", "/apps/site/..%2F..%2F..%2Foutside.txt",
                           "/apps/site/%2e%2e/%2e%2e/%2e%2e/outside.txt"}) {
    SCOPED_TRACE(path);
    std::string reply = rawExchange(
        Client().BaseURL(), std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(reply.find("secret"), std::string::npos) << reply;
  }
}

// Only "static" folders are checked at install time; any other non-proxy
// type is served as a folder as well and must not reach above the app.
TEST_F(FrontendTest, FolderOutsideTheAppIsRefused) {
  // Taken from apps/site, each value ends in the home directory: "web/../../.." goes to web, back
  // to site, then to apps, then home. There outside.txt would be found if the folder were
  // accepted.
  for (const char* folder : {"../..", "/../..", "web/../../.."}) {
    SCOPED_TRACE(folder);
    // Every round uses the namespace "odd" again, which is why the record is removed at the end of
    // the loop.
    add(app("odd", apps::FrontendRecord{"web", folder}));
    HttpReply r = Client().Get("/apps/odd/outside.txt");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.Error(), "app frontend not found");
    EXPECT_EQ(r.body.find("secret"), std::string::npos);
    (void)Srv().Apps().Remove("odd");
  }
  // A folder that stays inside is still served, whatever the type is called.
  add(app("plain", apps::FrontendRecord{"web", "web/sub/.."}));
  // "web/sub/.." comes down to web, so dots in a folder value are not refused as such; what
  // matters is where they lead.
  EXPECT_EQ(Client().Get("/apps/plain/app.js").body, "console.log(1)");
}

// A page under /apps/site may ask for /app.js without the prefix. The Referer names the app, and
// the path is then looked up in its folder.
TEST_F(FrontendTest, RefererFallback) {
  add(app("site", apps::FrontendRecord{"static", "web"}));
  HttpReply r = Client().Get("/app.js", {{"Referer", Client().BaseURL() + "/apps/site/page"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "console.log(1)");

  // Same path and Referer as above, so the method alone makes the difference: a POST does not fall
  // back.
  HttpReply post = Client().Do("POST", "/app.js", "", {{"Referer", Client().BaseURL() + "/apps/site/page"}});
  EXPECT_EQ(post.status, 404);
  EXPECT_EQ(post.Error(), "not found");

  HttpReply none = Client().Get("/app.js");
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.Error(), "not found");
}

// A small upstream: echoes the request line, or answers an upgrade with 101
// and then "pong" for whatever arrives.
class Upstream {
 public:
  // Port 0 lets the kernel pick a free port, and getsockname reads back which one it was. The
  // socket already listens when the constructor returns, so a connection made before the first
  // accept waits in the queue.
  Upstream() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    // Started in the constructor's body, when all members are initialised: loop() uses mu_ and
    // last_, which are declared after thread_.
    thread_ = std::thread([this] { loop(); });
  }
  ~Upstream() {
    // Set before the shutdown, which makes a waiting accept return; the join comes last, since the
    // thread uses members until it ends. A connection still being served is finished first, so
    // this can wait for its read timeout.
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  int Port() const { return port_; }
  std::string LastRequest() {
    // Copied under the lock, because the loop's thread may be storing another request.
    std::lock_guard<std::mutex> l(mu_);
    return last_;
  }

 private:
  void loop() {
    while (!stop_) {
      int c = ::accept(fd_, nullptr, nullptr);
      // A failed accept ends the thread; this is how the destructor gets it out of a blocking
      // wait.
      if (c < 0) return;
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string req;
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        // Stored before any reply is written: whoever has the upstream's answer can rely on
        // LastRequest() holding the request that led to it.
        std::lock_guard<std::mutex> l(mu_);
        last_ = req;
      }
      if (req.find("Upgrade: websocket") != std::string::npos) {
        std::string resp = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
        (void)!::write(c, resp.data(), resp.size());
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n > 0) (void)!::write(c, "pong", 4);
      } else {
        // The line goes back without its line break, so a test can compare the body with the exact
        // method, path and query that were forwarded.
        std::string line = req.substr(0, req.find("\r\n"));
        std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: " +
                           std::to_string(line.size()) + "\r\nConnection: close\r\n\r\n" + line;
        (void)!::write(c, resp.data(), resp.size());
      }
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string last_;
};

TEST_F(FrontendTest, ReverseProxy) {
  Upstream up;
  std::string base = "http://127.0.0.1:" + std::to_string(up.Port());
  // The mixed case checks that the proxy type is recognised in any spelling. The target's own path
  // goes in front of the rest: /apps/px/a?q=1 becomes /base/a?q=1.
  add(app("px", apps::FrontendRecord{"Reverse-Proxy", base + "/base"}));
  add(app("ftp", apps::FrontendRecord{"reverse-proxy", "ftp://127.0.0.1/x"}));

  HttpReply r = Client().Get("/apps/px/a?q=1");
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "GET /base/a?q=1 HTTP/1.1");
  EXPECT_EQ(r.Headers("set-cookie").size(), 3u);
  EXPECT_NE(up.LastRequest().find("X-Forwarded-For: 127.0.0.1"), std::string::npos)
      << up.LastRequest();

  HttpReply bad = Client().Get("/apps/ftp/");
  EXPECT_EQ(bad.status, 404);
  // The scheme of the target is refused with an error of its own, distinct from an app without a
  // frontend.
  EXPECT_EQ(bad.Error(), "invalid proxy target");

  // A stray websocket without a referer follows the active-app cookie.
  std::string ws = rawExchange(Client().BaseURL(),
                               "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                               "Cookie: palimor_active_app_namespace=px\r\n\r\nping");
  EXPECT_EQ(ws.rfind("HTTP/1.1 101", 0), 0u) << ws;
  EXPECT_NE(ws.find("pong"), std::string::npos) << ws;
  // The cookie supplied the app and /ws was put behind the target's path, as with a prefixed
  // request.
  EXPECT_NE(up.LastRequest().find("GET /base/ws HTTP/1.1"), std::string::npos) << up.LastRequest();

  // Several tokens in one Connection value do not make a websocket request.
  std::string notWs = rawExchange(Client().BaseURL(),
                                  "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: keep-alive, Upgrade\r\n"
                                  "Upgrade: websocket\r\nCookie: palimor_active_app_namespace=px\r\n"
                                  "Connection: close\r\n\r\n");
  // The px cookie is the same as above, so the 404 shows that the cookie alone does not open the
  // fallback.
  EXPECT_EQ(notWs.rfind("HTTP/1.1 404", 0), 0u) << notWs;
}

// The upstream never sees the platform's session; it learns who the visitor
// is from headers only the platform can set.
TEST_F(FrontendTest, ProxiedRequestsCarryTheVisitorNotTheSession) {
  Upstream up;
  add(app("px", apps::FrontendRecord{"reverse-proxy", "http://127.0.0.1:" + std::to_string(up.Port())}));
  // Both calls return the session token, which serves below as cookie value, as bearer token and
  // as a text that must not reach the upstream. Created without a role, root is expected to be an
  // admin.
  const std::string member = Srv().CreateUserAndLogin("mia", "mia-pw", "member");
  const std::string admin = Srv().CreateUserAndLogin("root", "root-pw");
  struct Case {
    const char* name;
    HeaderList headers;
    std::vector<std::string> want;     // lines the upstream must get
    std::vector<std::string> absent;   // texts it must not get
  };
  // The forged underscore name is there because some upstreams treat dashes and underscores in
  // header names alike. Cutting the session from "a=1; palimor_session=...; b=2" must leave "a=1;
  // b=2", and a Cookie header that held nothing else must vanish entirely. A session that is no
  // longer valid is removed too, but names no visitor.
  const Case cases[] = {
      {"session cookie among others",
       {{"Cookie", "a=1; palimor_session=" + member + "; b=2"}, {"X-Palimor-User", "forged"}, {"x_palimor_role", "admin"}},
       {"Cookie: a=1; b=2", "X-Palimor-User: mia", "X-Palimor-Role: member"},
       {member, "forged", "X_Palimor", "x_palimor", "Role: admin"}},
      {"bearer session", {{"Authorization", "Bearer " + admin}},
       {"X-Palimor-User: root", "X-Palimor-Role: admin"}, {admin, "Authorization"}},
      {"the app's own bearer token passes, the cookie names the visitor",
       {{"Authorization", "Bearer app-own-token"}, {"Cookie", "palimor_session=" + member}},
       {"Authorization: Bearer app-own-token", "X-Palimor-User: mia"}, {member, "Cookie:"}},
      {"no session, forged names", {{"X-Palimor-User", "forged"}, {"X-Palimor-Role", "admin"}, {"Cookie", "a=1"}},
       {"Cookie: a=1"}, {"X-Palimor", "forged"}},
      {"an ended session", {{"Cookie", "palimor_session=00000000-0000-4000-8000-000000000000"}},
       {}, {"00000000-0000-4000-8000-000000000000", "X-Palimor"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpReply r = Client().Get("/apps/px/page", c.headers);
    // An assertion that ends the test: without a 200 from the upstream, LastRequest() could still
    // hold the request of the previous case.
    ASSERT_EQ(r.status, 200) << r.body;
    const std::string seen = up.LastRequest();
    // Wanted lines are matched with their line breaks on both sides, so a longer value does not
    // pass; absent texts are searched for anywhere, the request line included.
    for (const auto& line : c.want) EXPECT_NE(seen.find("\r\n" + line + "\r\n"), std::string::npos) << line << "\n" << seen;
    for (const auto& text : c.absent) EXPECT_EQ(seen.find(text), std::string::npos) << text << "\n" << seen;
  }

  // A websocket tunnelled through the active-app fallback follows the same rules.
  std::string ws = rawExchange(Client().BaseURL(),
                               "GET /ws HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
                               "Cookie: palimor_active_app_namespace=px; palimor_session=" + admin + "\r\n\r\nping");
  EXPECT_EQ(ws.rfind("HTTP/1.1 101", 0), 0u) << ws;
  EXPECT_EQ(up.LastRequest().find(admin), std::string::npos) << up.LastRequest();
  EXPECT_NE(up.LastRequest().find("X-Palimor-User: root"), std::string::npos) << up.LastRequest();
}

TEST_F(FrontendTest, UnreachableUpstreamIs502) {
  int port;
  {
    // Taking a port and giving it up again yields a number on which nothing listens any more, so
    // the proxy's connect fails.
    Upstream gone;
    port = gone.Port();
  }
  add(app("down", apps::FrontendRecord{"reverse-proxy", "http://127.0.0.1:" + std::to_string(port)}));
  HttpReply r = Client().Get("/apps/down/");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, "proxy error\n");
  EXPECT_EQ(r.Header("content-type"), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace palimor::api
