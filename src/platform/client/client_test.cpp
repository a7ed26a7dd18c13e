/*
 * Runs the client against a small socket server on the loopback interface that sends exactly the
 * bytes a test gives it. The server thread accepts one connection at a time, reads and records the
 * request, lets the test's handler reply, then closes the connection. Meanwhile the test's thread
 * runs Do and checks the result, the recorded requests or the number of connections. Handlers run
 * on the server thread and get the stopping flag, so one that stalls on purpose can end when the
 * server is destroyed.
 */
#include "platform/client/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace palimor::platform::client {
namespace {

using namespace std::chrono_literals;

// A one-connection-at-a-time HTTP/1.1 server on 127.0.0.1 with raw replies,
// so tests control exactly what and when the client receives.
class RawServer {
 public:
  // handler(fd, request text, stopping flag)
  using Handler = std::function<void(int, const std::string&, const std::atomic<bool>&)>;

  // The socket is already listening when the constructor returns, so a client may connect at once:
  // the kernel queues it until the thread accepts.
  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname reads back below; tests running
    // side by side cannot collide.
    addr.sin_port = 0;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  // The order matters: the flag ends the loop, the join waits for a handler still running, and
  // only then is the descriptor closed. Closed earlier, its number could be reused while the loop
  // still polls it.
  ~RawServer() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }

  std::string URL(std::string_view path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
  }
  int connections() const { return connections_; }
  // Returns a copy, since the server thread may still append.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void loop() {
    while (!stopping_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait bounds how long the destructor blocks on an idle server: the flag is looked
      // at again at least every 20 ms or so.
      if (::poll(&p, 1, 20) <= 0) continue;
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string req = readRequest(c);
      {
        // Recorded before the handler replies, so a test that has its response also finds its
        // request. The lock is released before the handler runs, or a stalling one would block
        // requests().
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      handler_(c, req, stopping_);
      ::close(c);
    }
  }

  // Reads the head and a Content-Length body, bounded by a 2 s deadline.
  static std::string readRequest(int c) {
    std::string buf;
    auto deadline = std::chrono::steady_clock::now() + 2s;
    // npos means the head is still incomplete; afterwards this is the full request size in bytes.
    size_t want = std::string::npos;
    while (std::chrono::steady_clock::now() < deadline) {
      if (want == std::string::npos) {
        size_t end = buf.find("\r\n\r\n");
        if (end != std::string::npos) {
          size_t bodyLen = 0;
          // Header names are case-insensitive, so the search runs on a lower-cased copy.
          std::string lowerHead;
          for (char ch : buf.substr(0, end)) lowerHead += static_cast<char>(std::tolower(ch));
          size_t cl = lowerHead.find("content-length:");
          // 15 is the length of "content-length:"; stoul skips the space after it. Without the
          // header the body counts as empty.
          if (cl != std::string::npos) bodyLen = std::stoul(lowerHead.substr(cl + 15));
          // With the blank line found at offset 100 and a 7-byte body, want is 100 + 4 + 7 = 111.
          want = end + 4 + bodyLen;
        }
      }
      if (want != std::string::npos && buf.size() >= want) break;
      pollfd p{c, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char tmp[4096];
      ssize_t n = ::read(c, tmp, sizeof tmp);
      // Hang-up or error: whatever has arrived so far is returned.
      if (n <= 0) break;
      buf.append(tmp, static_cast<size_t>(n));
    }
    return buf;
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
  std::thread thread_;
};

// Loops because the kernel may take only part of the data. MSG_NOSIGNAL turns a write to a closed
// connection into an error instead of a SIGPIPE that would kill the test process; clients that
// abort make this an expected case, so it just returns.
void send(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// Sleeps in short steps until the server stops or the client hangs up.
void idleUntilGone(int fd, const std::atomic<bool>& stopping, std::chrono::milliseconds max) {
  auto deadline = std::chrono::steady_clock::now() + max;
  while (!stopping && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // A hang-up also makes the socket readable; read then returns 0, which tells it from stray
    // bytes, and those are discarded.
    if (::poll(&p, 1, 20) > 0) {
      char tmp[64];
      if (::read(fd, tmp, sizeof tmp) <= 0) return;
    }
  }
}

Request get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Options opts(std::chrono::milliseconds timeout, bool httpsOnly = false) {
  Options o;
  o.timeout = timeout;
  o.httpsOnly = httpsOnly;
  return o;
}

TEST(ClientTest, StatusHeadersBodyAndRequestShape) {
  RawServer srv([](int fd, const std::string&, const std::atomic<bool>&) {
    send(fd,
         "HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nX-Mixed-Case:  v1 \r\n"
         "Content-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}");
  });
  Client cl(opts(5s));
  Request req;
  req.method = "POST";
  req.url = srv.URL("/api/x?y=1");
  req.headers = {{"X-Sync-Secret", "s3"}, {"Content-Type", "application/json"}};
  req.body = "{\"a\":1}";
  auto r = cl.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 201);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  // Sent with two spaces before and one after: the surrounding blanks must be gone.
  EXPECT_EQ(r->Header("x-mixed-case"), "v1");
  EXPECT_EQ(r->Header("CONTENT-TYPE"), "application/json");
  for (const auto& [k, v] : r->headers) {
    for (char ch : k) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(ch))) << k;
  }

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  const std::string& got = reqs[0];
  EXPECT_TRUE(got.starts_with("POST /api/x?y=1 HTTP/1.1\r\n")) << got;
  EXPECT_NE(got.find("X-Sync-Secret: s3\r\n"), std::string::npos);
  EXPECT_TRUE(got.ends_with("\r\n\r\n{\"a\":1}")) << got;
  std::string lowerReq;
  for (char ch : got) lowerReq += static_cast<char>(std::tolower(ch));
  EXPECT_EQ(lowerReq.find("accept-encoding"), std::string::npos) << "no compression requested";
  // A client that sends Expect waits for an interim reply before its body, and this server sends
  // none.
  EXPECT_EQ(lowerReq.find("expect:"), std::string::npos);
}

// An HTTP error status is a completed exchange, so it arrives as a value; the error side is for
// exchanges that failed.
TEST(ClientTest, ErrorStatusIsAResponseNotAnError) {
  RawServer srv([](int fd, const std::string&, const std::atomic<bool>&) {
    send(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 4\r\nConnection: close\r\n\r\ngone");
  });
  auto r = Client(Options{}).Do(get(srv.URL("/missing")));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->reason, "Not Found");
  EXPECT_EQ(r->StatusText(), "404 Not Found");
  EXPECT_EQ(r->body, "gone");
}

TEST(ClientTest, StreamsBodyAfterStatusAcrossARedirect) {
  RawServer srv([](int fd, const std::string& req, const std::atomic<bool>&) {
    // The space after the path keeps this from matching longer paths that begin with /old.
    if (req.starts_with("GET /old ")) {
      send(fd, "HTTP/1.1 302 Found\r\nLocation: /new\r\nX-Old: 1\r\nContent-Length: 5\r\n"
               "Connection: close\r\n\r\nmoved");
      return;
    }
    send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
    for (int i = 0; i < 3; ++i) {
      // Chunked framing: the size in hex, then the data; "part0" is 5 bytes.
      send(fd, "5\r\npart" + std::to_string(i) + "\r\n");
      std::this_thread::sleep_for(20ms);
    }
    send(fd, "0\r\n\r\n");
  });
  std::vector<std::string> events;
  Request req = get(srv.URL("/old"));
  req.onStatus = [&](int status) {
    events.push_back("status " + std::to_string(status));
    return true;
  };
  req.onBody = [&](std::string_view chunk) {
    events.push_back("body " + std::string(chunk));
    return true;
  };
  auto r = Client(opts(5s)).Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.empty());
  EXPECT_EQ(r->Header("x-old"), "") << "headers of the followed redirect are dropped";
  ASSERT_FALSE(events.empty());
  // A callback for the 302 would come first and fail here, and its "moved" body would spoil the
  // joined text below.
  EXPECT_EQ(events[0], "status 200");
  std::string body;
  // The body is joined before comparing because the number and size of the pieces are not fixed.
  // The prefix check also rejects a second status event.
  for (size_t i = 1; i < events.size(); ++i) {
    ASSERT_TRUE(events[i].starts_with("body ")) << events[i];
    body += events[i].substr(5);
  }
  EXPECT_EQ(body, "part0part1part2");
}

// The reply promises 100000 bytes but delivers 1000 and stalls, so the transfer cannot complete by
// itself. The first case aborts at the status; the second lets that pass and aborts at the first
// body chunk.
TEST(ClientTest, CallbacksAbortAsCanceled) {
  RawServer srv([](int fd, const std::string&, const std::atomic<bool>& stopping) {
    send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nConnection: close\r\n\r\n");
    send(fd, std::string(1000, 'x'));
    idleUntilGone(fd, stopping, 5s);
  });
  struct Case {
    const char* name;
    bool statusOK;
  };
  for (Case c : {Case{"onStatus false", false}, Case{"onBody false", true}}) {
    SCOPED_TRACE(c.name);
    Request req = get(srv.URL("/"));
    req.onStatus = [&](int) { return c.statusOK; };
    req.onBody = [](std::string_view) { return false; };
    auto start = std::chrono::steady_clock::now();
    auto r = Client(opts(5s)).Do(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Kind::Canceled)) << r.error().Message();
    // Below the 5 s of both the time-out and the stall, so only the abort can have ended the call.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

TEST(ClientTest, SlowServerTimesOut) {
  RawServer srv([](int fd, const std::string&, const std::atomic<bool>& stopping) {
    // Headers in time, then the body stalls: the limit covers the whole exchange.
    send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab");
    idleUntilGone(fd, stopping, 5s);
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Client(opts(300ms)).Do(get(srv.URL("/slow")));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(Kind::Timeout)) << r.error().Message();
  // Is() searches the whole chain, so one error could match both kinds; this rules that out.
  EXPECT_FALSE(r.error().Is(Kind::Canceled));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(ClientTest, StopTokenCancelsATransferInFlight) {
  RawServer srv([](int fd, const std::string&, const std::atomic<bool>& stopping) {
    send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\nfirst");
    idleUntilGone(fd, stopping, 10s);
  });
  std::stop_source src;
  Request req = get(srv.URL("/stream"));
  req.stop = src.get_token();
  // Atomic because the callback sets it on the thread running Do while the stopper thread reads
  // it.
  std::atomic<bool> gotFirst{false};
  req.onBody = [&](std::string_view) {
    gotFirst = true;
    return true;
  };
  std::thread stopper([&] {
    // Waits up to 200 × 10 ms = 2 s for the first chunk, then stops regardless, so a client that
    // delivers nothing still ends the test, and the gotFirst check reports it.
    for (int i = 0; i < 200 && !gotFirst; ++i) std::this_thread::sleep_for(10ms);
    src.request_stop();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = Client(opts(20s)).Do(req);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a
  // joinable std::thread terminates the process.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(gotFirst);
  EXPECT_TRUE(r.error().Is(Kind::Canceled)) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ClientTest, RefusesBeforeConnecting) {
  RawServer srv([](int fd, const std::string&, const std::atomic<bool>&) {
    send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
  });
  {
    SCOPED_TRACE("https only");
    auto r = Client(opts(10s, true)).Do(get(srv.URL("/")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Kind::Invalid));
    EXPECT_EQ(r.error().Message(), "unsupported protocol scheme \"http\"");
  }
  {
    SCOPED_TRACE("already stopped");
    std::stop_source src;
    src.request_stop();
    Request req = get(srv.URL("/"));
    req.stop = src.get_token();
    auto r = Client(Options{}).Do(req);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(Kind::Canceled));
  }
  {
    SCOPED_TRACE("non-http scheme");
    // Fails under default options too, so httpsOnly is not what keeps local files out of reach.
    auto r = Client(Options{}).Do(get("file:///etc/passwd"));
    ASSERT_FALSE(r);
  }
  // Connections are accepted in order: once a real exchange is through,
  // any earlier one would have been counted before it.
  auto real = Client(Options{}).Do(get(srv.URL("/")));
  ASSERT_TRUE(real) << real.error().Message();
  // The one connection is the exchange just made; 2 would mean a refused call had reached the
  // server.
  EXPECT_EQ(srv.connections(), 1);
}

TEST(ClientTest, RefusedConnectionIsAnError) {
  int port = 0;
  {
    // Exists only to obtain a port; it is closed at the end of the block, so nothing listens there
    // when the client connects.
    RawServer srv([](int, const std::string&, const std::atomic<bool>&) {});
    port = std::stoi(srv.URL("").substr(17));
  }
  auto r = Client(opts(2s)).Do(get("http://127.0.0.1:" + std::to_string(port) + "/"));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Message().empty());
  EXPECT_FALSE(r.error().Is(Kind::Canceled));
}

}  // namespace
}  // namespace palimor::platform::client
