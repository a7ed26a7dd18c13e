/*
 * Sends raw HTTP requests through a front server whose handler calls Proxy, and checks both the
 * reply and what arrived upstream. The upstream is either a Server that echoes or digests the
 * request, or a RawListener driven by a thread that plays out one scripted exchange byte by byte.
 * In the fixture tests the front handler reads target_ on every request, so a test picks its
 * upstream by assigning target_ before it sends. Threads and handlers capture locals by reference,
 * so a scripted thread has to be joined before the listener and strings it uses go away.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <thread>

#include "platform/http/server.h"
#include "platform/http/test_support.h"

namespace palimor::platform::http {
namespace {

using testing::RawConn;

// A listening socket on 127.0.0.1 for hand-written upstreams.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Zeroed, so the port is 0 and bind lets the kernel pick a free one; getsockname then reads
    // that port back, which is why it has to follow bind.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Bounds the wait in accept at five seconds, so a proxy that never dials makes Accept return
    // -1 instead of hanging the test in join.
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawListener() { ::close(fd_); }
  std::uint16_t Port() const { return port_; }
  // Accepts one connection and returns its descriptor (-1 on time-out).
  int Accept() {
    int c = ::accept(fd_, nullptr, nullptr);
    if (c >= 0) {
      // Reads on the accepted socket get the same bound, which ends readHead and the drain loops
      // when the peer goes quiet without closing.
      timeval tv{5, 0};
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    }
    return c;
  }

 private:
  int fd_;
  std::uint16_t port_ = 0;
};

// Reads one byte at a time so that nothing after the blank line is taken from the socket; body or
// tunnel bytes stay there for the caller. A close, an error or the receive time-out ends the loop
// early and yields the part read so far.
std::string readHead(int fd) {
  std::string got;
  char c;
  while (got.find("\r\n\r\n") == std::string::npos && ::recv(fd, &c, 1, 0) == 1) got.push_back(c);
  return got;
}

// MSG_NOSIGNAL makes a send to a peer that has hung up return an error; without it SIGPIPE would
// kill the whole test process, for example when the proxy drops an oversized reply midway.
void sendAll(int fd, std::string_view s) { ::send(fd, s.data(), s.size(), MSG_NOSIGNAL); }

// Runs two servers: front_ strips "/apps/notes" and proxies to target_, which points at the
// echoing upstream_ until a test changes it.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The echo upstream reports what reached it.
    auto up = Server::Listen("127.0.0.1:0", [](Request& r, ResponseWriter& w) {
      // The reply is the request line, one line per header, then "body=..." with no newline at its
      // end. Tests rely on that shape to cut out the first and last lines.
      std::string out = r.Method() + " " + r.Target() + "\n";
      for (const auto& [k, v] : r.Header().Lines()) out += k + ": " + v + "\n";
      // A body that can't be read within 1 MiB shows up as "body=error", so a framing mistake by
      // the proxy fails a comparison rather than passing as an empty body.
      auto body = r.ReadBodyLimited(1 << 20);
      out += "body=" + (body ? *body : "error");
      // Bait for the response side: this cookie has to be kept next to the front's own, while
      // X-Hop, named by Connection, and Keep-Alive concern one connection and must be dropped.
      w.Header().Add("Set-Cookie", "up=1");
      w.Header().Set("Connection", "X-Hop");
      w.Header().Set("X-Hop", "drop me");
      w.Header().Set("Keep-Alive", "timeout=5");
      w.Header().Set("Content-Type", "text/plain");
      // Returns before Write because a 204 has no body; bytes sent here would be taken for the
      // start of the next reply on the connection.
      if (r.Path().ends_with("/nocontent")) {
        w.WriteHeader(204);
        return;
      }
      w.Write(out);
    });
    ASSERT_TRUE(up.has_value());
    upstream_ = std::move(*up);
    upstream_->Start();
    target_ = "http://127.0.0.1:" + std::to_string(upstream_->Port()) + "/base";
    auto front = Server::Listen("127.0.0.1:0", [this](Request& r, ResponseWriter& w) {
      // Set before Proxy so the tests can check that the handler's own headers survive in a
      // proxied reply, in a 502 and in a 101.
      w.Header().Add("Set-Cookie", "palimor_app_namespace=notes; Path=/apps/notes; SameSite=Lax");
      // "/apps/notes/x" leaves "/x" and "/apps/notes" leaves an empty string. The path must be at
      // least as long as the prefix, since substr throws when the start lies past the end.
      std::string rel = r.Path().substr(std::string_view("/apps/notes").size());
      auto res = w.Proxy(r, target_, rel);
      // Taken when Proxy refuses the target. An upstream that can't be reached doesn't come
      // through here: the tests see 502 for it, not this 404.
      if (!res) {
        w.WriteHeader(404);
        w.Write(res.error().Message());
      }
    });
    ASSERT_TRUE(front.has_value());
    front_ = std::move(*front);
    front_->Start();
  }

  // Members are destroyed in reverse order, so front_ goes first, while the upstream it talks to
  // and the target_ string its handler reads still exist.
  std::string target_;
  std::unique_ptr<Server> upstream_;
  std::unique_ptr<Server> front_;
};

// Headers that belong to the client's connection stop at the proxy: Keep-Alive, Connection, and
// X-Debug because Connection names it. TE shrinks to "trailers", the client's address is appended
// to X-Forwarded-For, and Host passes unchanged. The %2F in the path must not turn into a slash.
TEST_F(ProxyTest, RewritesRequestAndResponseHeaders) {
  auto r = testing::Exchange(front_->Port(),
                             "GET /apps/notes/a%2Fb/c.js?v=1 HTTP/1.1\r\n"
                             "Host: localhost:23032\r\n"
                             "Connection: keep-alive, X-Debug\r\n"
                             "X-Debug: 1\r\n"
                             "Keep-Alive: timeout=5\r\n"
                             "TE: trailers, deflate\r\n"
                             "Cookie: palimor_session=S\r\n"
                             "X-Forwarded-For: 10.0.0.9\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Header order is not significant; compare the sorted lines.
  auto lines = [](std::string s) {
    std::vector<std::string> out;
    for (std::size_t p; (p = s.find('\n')) != std::string::npos; s.erase(0, p + 1)) out.push_back(s.substr(0, p));
    // The text after the last newline is "body=...", which the loop leaves in s. This push also
    // means out is never empty, so begin() + 1 below is valid.
    out.push_back(s);
    // The request line stays first; sorting starts at the second element.
    std::sort(out.begin() + 1, out.end());
    return out;
  };
  EXPECT_EQ(lines(r->body), lines("GET /base/a%2Fb/c.js?v=1\n"
                                  "Host: localhost:23032\n"
                                  "Te: trailers\n"
                                  "Cookie: palimor_session=S\n"
                                  "X-Forwarded-For: 10.0.0.9, 127.0.0.1\n"
                                  "body="));
  // The order counts here: the front's cookie was added before the upstream's reply came in.
  EXPECT_EQ(r->headers.Values("Set-Cookie"),
            (std::vector<std::string_view>{"palimor_app_namespace=notes; Path=/apps/notes; SameSite=Lax", "up=1"}));
  EXPECT_FALSE(r->headers.Has("X-Hop"));
  EXPECT_FALSE(r->headers.Has("Keep-Alive"));
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain");
}

TEST_F(ProxyTest, PathsQueriesAndBodies) {
  // target is a suffix for the fixture's URL, not a whole one. "?k=1" after "/base" with a request
  // for "x?q=2" must reach the upstream as "/base/x?k=1&q=2", the target's query first. In the
  // chunked case the pieces "abc" and "d" arrive as "abcd".
  struct Case {
    const char* name;
    std::string target;
    std::string request;
    std::string firstLine;
    std::string bodyLine;
  } cases[] = {
      {"target query joined", "?k=1", "GET /apps/notes/x?q=2 HTTP/1.1\r\nHost: h\r\n\r\n", "GET /base/x?k=1&q=2", "body="},
      {"target query alone", "?k=1", "GET /apps/notes/x HTTP/1.1\r\nHost: h\r\n\r\n", "GET /base/x?k=1", "body="},
      {"bare prefix", "", "GET /apps/notes HTTP/1.1\r\nHost: h\r\n\r\n", "GET /base/", "body="},
      {"escapes pass as sent", "", "GET /apps/notes/(a)%20b! HTTP/1.1\r\nHost: h\r\n\r\n", "GET /base/(a)%20b!", "body="},
      {"escaped slashes stay escaped", "", "GET /apps/notes/..%2F..%2Fetc%2fpasswd HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET /base/..%2F..%2Fetc%2fpasswd", "body="},
      {"decoded bytes that need escaping", "", "GET /apps/notes/a%C3%A9 HTTP/1.1\r\nHost: h\r\n\r\n", "GET /base/a%C3%A9",
       "body="},
      {"target path escapes kept", "/sub%2Fdir", "GET /apps/notes/x HTTP/1.1\r\nHost: h\r\n\r\n", "GET /base/sub%2Fdir/x",
       "body="},
      {"sized body", "", "POST /apps/notes/p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello", "POST /base/p", "body=hello"},
      {"chunked body", "", "PUT /apps/notes/p HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1\r\nd\r\n0\r\n\r\n",
       "PUT /base/p", "body=abcd"},
  };
  std::string base = target_;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // target_ has no lock; it is changed only between exchanges, when no request is in the
    // handler.
    target_ = base + c.target;
    auto r = testing::Exchange(front_->Port(), c.request);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body.substr(0, r->body.find('\n')), c.firstLine);
    // The last newline comes just before "body=", as none of the bodies in the table contains one.
    EXPECT_EQ(r->body.substr(r->body.rfind('\n') + 1), c.bodyLine);
  }
  target_ = base;
  // An empty body goes without a length, except where the method means one.
  for (const char* method : {"GET", "DELETE", "POST"}) {
    SCOPED_TRACE(method);
    auto r = testing::Exchange(front_->Port(), std::string(method) + " /apps/notes/x HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n");
    ASSERT_TRUE(r);
    // All three requests carry "Content-Length: 0", but only POST may pass it on.
    EXPECT_EQ(r->body.find("Content-Length: 0\n") != std::string::npos, std::string_view(method) == "POST") << r->body;
  }
  // An HTTP/1.0 client without Host: the upstream still gets one, the target's.
  auto old = testing::Exchange(front_->Port(), "GET /apps/notes/x HTTP/1.0\r\n\r\n");
  ASSERT_TRUE(old);
  // The leading newline ties the match to the start of a line, so a longer header name that ends
  // in "Host" can't satisfy it.
  EXPECT_NE(old->body.find("\nHost: 127.0.0.1:" + std::to_string(upstream_->Port()) + "\n"),
            std::string::npos)
      << old->body;
  // Several exchanges on one client connection, with a body-less 204 among them.
  RawConn conn(front_->Port());
  // Four requests go out in one write, so the replies must come back in order and each must end
  // exactly where its framing says. A stray body byte after the 204 or the HEAD reply would garble
  // the reply read next.
  conn.Send("GET /apps/notes/1 HTTP/1.1\r\nHost: h\r\n\r\nGET /apps/notes/nocontent HTTP/1.1\r\nHost: h\r\n\r\n"
            "HEAD /apps/notes/3 HTTP/1.1\r\nHost: h\r\n\r\nGET /apps/notes/4 HTTP/1.1\r\nHost: h\r\n\r\n");
  auto a = conn.Read();
  auto b = conn.Read();
  auto h = conn.Read(true);
  auto d = conn.Read();
  ASSERT_TRUE(a && b && h && d);
  EXPECT_TRUE(a->body.starts_with("GET /base/1\n"));
  EXPECT_EQ(b->status, 204);
  // A HEAD reply states a length although no body follows, which is why it is read with true, like
  // the 101 replies further down.
  EXPECT_FALSE(h->headers.Get("Content-Length").empty());
  EXPECT_TRUE(d->body.starts_with("GET /base/4\n"));
}

TEST_F(ProxyTest, UpstreamFailuresAnswer502) {
  std::uint16_t dead;
  {
    // The listener closes at the end of this block, which leaves a port number that was just free
    // and that refuses connections.
    RawListener l;
    dead = l.Port();
  }
  target_ = "http://127.0.0.1:" + std::to_string(dead);
  auto r = testing::Exchange(front_->Port(), "GET /apps/notes/ HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
  // The proxy writes this reply itself, yet the cookie the handler set earlier must still be in
  // it.
  EXPECT_EQ(r->body, "proxy error\n");
  EXPECT_EQ(r->headers.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r->headers.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_TRUE(r->headers.Has("Set-Cookie"));

  // An upstream that closes before a complete head.
  RawListener l;
  target_ = "http://127.0.0.1:" + std::to_string(l.Port());
  std::thread t([&] {
    int c = l.Accept();
    // The request is read in full first, because closing a socket with unread bytes resets the
    // connection and could discard the partial head.
    readHead(c);
    sendAll(c, "HTTP/1.1 200 OK\r\nContent-");
    ::close(c);
  });
  r = testing::Exchange(front_->Port(), "GET /apps/notes/ HTTP/1.1\r\nHost: h\r\n\r\n");
  // Joined before the ASSERT, which returns from the test on failure; destroying a thread that is
  // still joinable terminates the process.
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);

  // A non-printable upgrade type never reaches the upstream.
  r = testing::Exchange(front_->Port(), "GET /apps/notes/ HTTP/1.1\r\nHost: h\r\nConnection: upgrade\r\nUpgrade: web\x80sock\r\n\r\n");
  // The escape above ends at \x80 because 's' is no hex digit. The listener is still open but
  // nobody accepts, so the 502 can't come from an upstream reply.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 502);
}

// Upstreams close idle keep-alive connections on their own: the pooled
// connection is found dead and a fresh one is dialled, over and over.
TEST_F(ProxyTest, UpstreamClosingIdleConnectionsIsRedialled) {
  RawListener l;
  target_ = "http://127.0.0.1:" + std::to_string(l.Port());
  constexpr int kRounds = 4;
  std::atomic<int> done{0};  // rounds whose connection the upstream has given up
  std::thread t([&] {
    for (int i = 0; i < kRounds; ++i) {
      int c = l.Accept();
      // Ends the thread when no fresh connection arrives within the time-out, so that join
      // returns.
      if (c < 0) return;
      readHead(c);
      // Keep-alive by default, then gone (or garbled): the proxy pools a
      // connection that must not be used again.
      if (i == 1) {
        // Four bytes beyond the stated length of 2, with the socket left open: the proxy has to
        // reject this connection for its surplus bytes, as there is no end of stream to notice.
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokjunk");
      } else {
        sendAll(c, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
        ::shutdown(c, SHUT_WR);
      }
      // The client loop polls this for up to 5 s (500 waits of 10 ms) and sends request i + 1 only
      // once done exceeds i, so the old connection has been spoilt by then.
      ++done;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ::close(c);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    SCOPED_TRACE(i);
    auto r = testing::Exchange(front_->Port(), "GET /apps/notes/ HTTP/1.1\r\nHost: h\r\n\r\n");
    if (!r) {
      // ADD_FAILURE and break, not ASSERT, so that control still reaches t.join().
      ADD_FAILURE() << "no reply";
      break;
    }
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "ok");
    // The next request comes once this connection is known to be dead.
    for (int k = 0; k < 500 && done.load() <= i; ++k) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  t.join();
}

// Bodies reach the upstream byte for byte whether the front reads the first
// MiB before the handler (the prefix goes first, the rest follows from the
// connection) or hands the whole body over as it arrives.
TEST(ProxyBodyTest, ForwardsBodiesWholeEitherWay) {
  // Replies with the byte count and a rolling hash that wraps modulo 2^64. The hash depends on
  // order: "ab" gives 97 * 31 + 98 = 3105 and "ba" gives 3135, so swapped pieces are caught even
  // when the count is right.
  auto up = Server::Listen("127.0.0.1:0", [](Request& r, ResponseWriter& w) {
    std::size_t total = 0;
    std::uint64_t sum = 0;
    char buf[8192];
    while (true) {
      auto n = r.ReadBody(buf, sizeof buf);
      // A read error ends the loop just like the end of the body; the short count then fails the
      // comparison.
      if (!n || *n == 0) break;
      for (std::size_t i = 0; i < *n; ++i) sum = sum * 31 + static_cast<unsigned char>(buf[i]);
      total += *n;
    }
    w.Write(std::to_string(total) + ":" + std::to_string(sum));
  });
  ASSERT_TRUE(up.has_value());
  (*up)->Start();
  const std::string target = "http://127.0.0.1:" + std::to_string((*up)->Port()) + "/base";
  // 1,572,864 bytes, or 1.5 MiB, so half a MiB is still to come from the connection after a first
  // MiB has been read.
  std::string body((3 << 20) / 2, '\0');
  for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + (i * 7) % 26);
  std::uint64_t sum = 0;
  for (unsigned char c : body) sum = sum * 31 + c;
  const std::string want = std::to_string(body.size()) + ":" + std::to_string(sum);
  std::string chunked;
  for (std::size_t off = 0; off < body.size(); off += 100000) {
    std::string piece = body.substr(off, 100000);
    char hex[16];
    // Chunk sizes are hexadecimal: 100000 is written as 186a0, and the last piece of 72,864 bytes
    // as 11ca0.
    std::snprintf(hex, sizeof hex, "%zx", piece.size());
    chunked += std::string(hex) + "\r\n" + piece + "\r\n";
  }
  chunked += "0\r\n\r\n";
  for (bool streamed : {false, true}) {
    ServerOptions o;
    // Left unset in the first round, which covers the mode where the front reads ahead before the
    // handler runs.
    if (streamed) o.streamsBody = [](const Request&) { return true; };
    auto front = Server::Listen("127.0.0.1:0", [&](Request& r, ResponseWriter& w) {
      if (!w.Proxy(r, target, "/x")) w.WriteHeader(500);
    }, o);
    ASSERT_TRUE(front.has_value());
    (*front)->Start();
    for (bool isChunked : {false, true}) {
      SCOPED_TRACE(std::string(streamed ? "streamed" : "read first") + (isChunked ? ", chunked" : ", sized"));
      std::string head = "POST /x HTTP/1.1\r\nHost: h\r\n";
      head += isChunked ? "Transfer-Encoding: chunked\r\n\r\n" + chunked
                        : "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
      auto r = testing::Exchange((*front)->Port(), head);
      ASSERT_TRUE(r);
      EXPECT_EQ(r->body, want);
    }
  }
}

// What an upstream sends can end its exchange, never the process.
TEST_F(ProxyTest, OversizedUpstreamFieldsEndTheExchangeOnly) {
  RawListener l;
  target_ = "http://127.0.0.1:" + std::to_string(l.Port());
  // More than 64 KiB, which is 65,536 bytes.
  const std::string big(70000, 'v');
  struct Case {
    const char* name;
    std::string reply;
    // The trailer case can't become a 502, because the 200 and the body may already be with the
    // client when the trailer turns out too long; closing the connection is the signal left.
    int status;  // 0: the client's connection just closes
  } cases[] = {
      {"head field past 64 KiB", "HTTP/1.1 200 OK\r\nX-Big: " + big + "\r\nContent-Length: 2\r\n\r\nok", 502},
      {"trailer past 64 KiB", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\nX-T: " + big + "\r\n\r\n", 0},
      {"head past the header limit", "HTTP/1.1 200 OK\r\n" + std::string(20, 'X') + ": " + std::string(60000, 'w') + "\r\n" +
                                         [] {
                                           // Each of the 21 fields stays below 64 KiB, so this
                                           // case tests their total, over 1,260,000 bytes, and not
                                           // the size of a single field.
                                           std::string h;
                                           for (int i = 0; i < 20; ++i) h += "X-" + std::to_string(i) + ": " + std::string(60000, 'w') + "\r\n";
                                           return h;
                                         }() + "\r\n",
       502},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::thread t([&] {
      int fd = l.Accept();
      readHead(fd);
      sendAll(fd, c.reply);
      ::shutdown(fd, SHUT_WR);
      // Keeps the socket open and drained until the proxy hangs up, so that the proxy is the side
      // that ends the exchange.
      char buf[256];
      while (::recv(fd, buf, sizeof buf, 0) > 0) {
      }
      ::close(fd);
    });
    RawConn conn(front_->Port());
    conn.Send("GET /apps/notes/ HTTP/1.1\r\nHost: h\r\n\r\n");
    auto r = conn.Read();
    if (c.status != 0) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->status, c.status);
    } else {
      // No reply, another body or a closed connection all pass. What fails is a complete "ok" on a
      // connection that stays open, since the client would take that for a success.
      EXPECT_FALSE(r && r->body == "ok" && !conn.PeerClosed()) << "a reply cut short must not look whole";
    }
    conn.Close();
    t.join();
  }
  // Still serving.
  RawListener ok;
  target_ = "http://127.0.0.1:" + std::to_string(ok.Port());
  std::thread t([&] {
    int fd = ok.Accept();
    readHead(fd);
    sendAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok");
    ::close(fd);
  });
  auto r = testing::Exchange(front_->Port(), "GET /apps/notes/ HTTP/1.1\r\nHost: h\r\n\r\n");
  t.join();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

// An upload to the proxy that stops arriving ends with 408, like any body.
TEST(ProxyBodyTest, IdleUploadEndsWith408) {
  RawListener l;
  const std::string target = "http://127.0.0.1:" + std::to_string(l.Port());
  ServerOptions o;
  o.limitsForTest.bodyIdleTimeout = std::chrono::milliseconds(300);
  // Lets the handler run, and the upstream be dialled, before the body is complete; the stall then
  // happens in the middle of forwarding.
  o.streamsBody = [](const Request&) { return true; };
  auto front = Server::Listen("127.0.0.1:0", [&](Request& r, ResponseWriter& w) {
    if (!w.Proxy(r, target, "/")) w.WriteHeader(500);
  }, o);
  ASSERT_TRUE(front.has_value());
  (*front)->Start();
  // Written by the thread and read after join, which is what makes the unlocked access valid.
  std::string upstreamGot;
  std::thread t([&] {
    int fd = l.Accept();
    char buf[4096];
    ssize_t n;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) upstreamGot.append(buf, static_cast<std::size_t>(n));
    ::close(fd);
  });
  RawConn conn((*front)->Port());
  // Promises 100 bytes and sends 4, then stays quiet until the 300 ms idle limit runs out.
  conn.Send("POST /up HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\npart");
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->statusLine, "HTTP/1.1 408 Request Timeout");
  // The other 96 bytes of the body never came, so the connection can't be used for another
  // request.
  EXPECT_TRUE(conn.PeerClosed());
  t.join();
  // The head and the four bytes had been passed on before the time-out, with nothing added after
  // them.
  EXPECT_TRUE(upstreamGot.ends_with("\r\n\r\npart")) << upstreamGot;
}

TEST(ProxyTargetTest, InvalidTargetsSendNothing) {
  // In turn: another scheme, two without a scheme, an empty host, an empty string and a space in
  // the host.
  for (const char* t : {"ftp://h/", "localhost:5173", "127.0.0.1:5173", "http:///x", "", "http://a b/"}) {
    SCOPED_TRACE(t);
    Request r;
    ResponseWriter w;
    auto res = w.Proxy(r, t, "/");
    ASSERT_FALSE(res.has_value());
    EXPECT_TRUE(res.error().Is(Kind::Invalid));
    EXPECT_EQ(res.error().Message(), "invalid proxy target");
    EXPECT_FALSE(w.ProxyHandoff());
  }
  Request r;
  ResponseWriter w;
  // The scheme is matched without regard to case. No upstream is set up for this target, so
  // success means it was accepted, not that anything answered.
  EXPECT_TRUE(w.Proxy(r, "HTTP://localhost:5173/base", "/").has_value());
}

TEST_F(ProxyTest, StreamsPiecesBeforeUpstreamFinishes) {
  RawListener l;
  target_ = "http://127.0.0.1:" + std::to_string(l.Port());
  // The upstream holds back line2 until the client has seen line1. A proxy that collected the
  // whole reply first would leave the client without line1 during that wait.
  std::promise<void> firstSeen;
  auto seen = firstSeen.get_future();
  std::thread t([&] {
    int c = l.Accept();
    readHead(c);
    sendAll(c, "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n6\r\nline1\n\r\n");
    // The limit lets the upstream finish even if the signal never comes, so that join can return.
    seen.wait_for(std::chrono::seconds(5));
    sendAll(c, "6\r\nline2\n\r\n0\r\n\r\n");
    ::close(c);
  });
  RawConn conn(front_->Port());
  conn.Send("GET /apps/notes/events HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string first;
  // Reads single bytes so as to stop right after line1, before any of the framing that follows it.
  while (first.find("line1\n") == std::string::npos) {
    std::string piece = conn.ReadN(1);
    if (piece.empty()) break;
    first += piece;
  }
  EXPECT_NE(first.find("line1\n"), std::string::npos) << first;
  EXPECT_EQ(first.find("line2"), std::string::npos);
  firstSeen.set_value();
  // What is left is the CRLF that ends the first chunk (2), "6" and CRLF (3), "line2" and its
  // newline (6), CRLF (2) and the final "0" chunk (5), 18 bytes in all.
  std::string rest = conn.ReadN(18);
  EXPECT_NE(rest.find("line2\n"), std::string::npos);
  t.join();
}

TEST_F(ProxyTest, WebsocketTunnelSurvivesShutdown) {
  RawListener l;
  target_ = "http://127.0.0.1:" + std::to_string(l.Port());
  std::promise<std::string> upstreamSaw;
  std::thread t([&] {
    int c = l.Accept();
    upstreamSaw.set_value(readHead(c));
    // "hello" travels in the same send as the 101 head, so the proxy may read both at once and
    // must pass on the surplus as tunnel data.
    sendAll(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Accept: A\r\n\r\nhello");
    char buf[256];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) sendAll(c, std::string_view(buf, static_cast<std::size_t>(n)));
    ::close(c);
  });
  RawConn conn(front_->Port());
  conn.Send("GET /apps/notes/ws HTTP/1.1\r\nHost: localhost:23032\r\nConnection: keep-alive, Upgrade\r\n"
            "Upgrade: websocket\r\nSec-WebSocket-Key: K\r\nSec-WebSocket-Version: 13\r\n\r\n");
  auto head = conn.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->statusLine, "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(head->headers.Get("Sec-WebSocket-Accept"), "A");
  EXPECT_TRUE(head->headers.Has("Set-Cookie"));
  EXPECT_FALSE(head->headers.Has("Date"));
  std::string saw = upstreamSaw.get_future().get();
  // The client sent "keep-alive, Upgrade"; only the upgrade option is passed on.
  EXPECT_NE(saw.find("Connection: Upgrade\r\n"), std::string::npos);
  EXPECT_NE(saw.find("Upgrade: websocket\r\n"), std::string::npos);
  // Header names arrive in canonical case, a capital after each hyphen and lower case elsewhere,
  // so "WebSocket" has become "Websocket".
  EXPECT_NE(saw.find("Sec-Websocket-Key: K\r\n"), std::string::npos);
  EXPECT_EQ(conn.ReadN(5), "hello");
  // The tunnel is not waited for by a graceful shutdown.
  EXPECT_TRUE(front_->Shutdown(std::chrono::seconds(2)).has_value());
  conn.Send("ping");
  EXPECT_EQ(conn.ReadN(4), "ping");
  // Closing the client ends the tunnel, which ends the upstream's echo loop and lets join return
  // without waiting for the receive time-out.
  conn.Close();
  t.join();
}

TEST(ProxyTunnelTest, QuietTunnelOutlivesTheConnectionLimits) {
  RawListener l;
  std::string target = "http://127.0.0.1:" + std::to_string(l.Port());
  ServerOptions o;
  o.limitsForTest.headerTimeout = std::chrono::milliseconds(200);
  o.limitsForTest.idleTimeout = std::chrono::milliseconds(400);
  auto front = Server::Listen("127.0.0.1:0", [&](Request& r, ResponseWriter& w) {
    // Other paths get a plain 204, which gives the witness connection below an ordinary exchange
    // after which it can go idle.
    if (r.Path() != "/ws") {
      w.WriteHeader(204);
    } else if (!w.Proxy(r, target, r.Path())) {
      w.WriteHeader(500);
    }
  }, o);
  ASSERT_TRUE(front.has_value());
  (*front)->Start();
  std::thread t([&] {
    int c = l.Accept();
    readHead(c);
    sendAll(c, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n");
    char buf[256];
    ssize_t n;
    while ((n = ::recv(c, buf, sizeof buf, 0)) > 0) sendAll(c, std::string_view(buf, static_cast<std::size_t>(n)));
    ::close(c);
  });
  RawConn conn((*front)->Port());
  conn.Send("GET /ws HTTP/1.1\r\nHost: h\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n\r\n");
  auto head = conn.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 101);
  // Quiet for longer than both limits: a connection that went idle after
  // the tunnel opened is closed by the idle limit first.
  RawConn witness((*front)->Port());
  ASSERT_TRUE(witness.Send("GET /plain HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(witness.Read());
  // Stands in for a fixed sleep: once the 400 ms idle limit has closed the witness, the tunnel,
  // opened earlier, has been quiet for at least as long. The wait must stay below the 5 s after
  // which the upstream's own recv gives up.
  ASSERT_TRUE(witness.PeerClosed());
  conn.Send("ping");
  EXPECT_EQ(conn.ReadN(4), "ping");
  conn.Close();
  t.join();
}

}  // namespace
}  // namespace palimor::platform::http
