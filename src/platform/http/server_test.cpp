/*
 * Drives the HTTP server from the client's side: a test binds a Server to a loopback port, gives
 * it a small handler and speaks HTTP over raw connections, checking status lines, headers, bodies
 * and when the connection closes. startServer does the Listen and Start steps; its overload with
 * options serves the timing tests, which shrink the limits through shortLimits. Handlers run on
 * the server's threads while the test body plays the client, so the two meet through atomics,
 * promises and latches captured by reference. Those locals are declared before the server, because
 * destruction runs in reverse order and they must outlive the handlers.
 */
#include "platform/http/server.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <latch>
#include <thread>
#include <vector>

#include "platform/fs/fs.h"
#include "platform/http/test_support.h"

namespace palimor::platform::http {
namespace {

using testing::Get;
using testing::RawConn;

// Port 0 lets the system pick a free port, so tests running side by side do not collide; clients
// learn the number from Port().
std::unique_ptr<Server> startServer(Handler h) {
  auto s = Server::Listen("127.0.0.1:0", std::move(h));
  // The streamed part is evaluated only when the check fails, so error() is not touched on a good
  // result.
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  (*s)->Start();
  // The pointer sits inside the Result and cannot be copied, so it has to be moved out explicitly.
  return std::move(*s);
}

TEST(ServerTest, RepliesWithDefaultsAndKeepsAlive) {
  auto srv = startServer([](Request& r, ResponseWriter& w) {
    if (r.Path() == "/json") {
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(404);
      w.Write("{\"error\":\"not found\"}\n");
      return;
    }
    if (r.Path() == "/empty") {
      w.WriteHeader(204);
      // A 204 reply has no body, so this text must not reach the client, and no Content-Length may
      // announce it.
      w.Write("ignored");
      return;
    }
    w.Write("<html><body>" + r.Path() + "|" + r.Query("q") + "|" + r.RemoteAddr().substr(0, 9) + "</body></html>");
  });
  RawConn c(srv->Port());
  // All three requests leave in one send, so the replies must come back in request order on the
  // same connection. Reading three of them also shows that it was kept alive in between.
  ASSERT_TRUE(c.Send(Get("/json") + Get("/a%20b?q=x+y") + Get("/empty")));
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->statusLine, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(r1->headers.Get("Content-Type"), "application/json");
  // The JSON text has 21 characters and a newline, which makes 22; the handler sets no length
  // itself.
  EXPECT_EQ(r1->headers.Get("Content-Length"), "22");
  EXPECT_FALSE(r1->headers.Get("Date").empty());
  EXPECT_EQ(r1->body, "{\"error\":\"not found\"}\n");
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->headers.Get("Content-Type"), "text/html; charset=utf-8");  // sniffed
  // Both spellings of a space are decoded before the handler sees them: %20 in the path and + in
  // the query.
  EXPECT_EQ(r2->body, "<html><body>/a b|x y|127.0.0.1</body></html>");
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->status, 204);
  EXPECT_FALSE(r3->headers.Has("Content-Length"));
  // HTTP/1.0 without keep-alive closes after the reply.
  RawConn old(srv->Port());
  ASSERT_TRUE(old.Send("GET /x HTTP/1.0\r\n\r\n"));
  auto r4 = old.Read();
  ASSERT_TRUE(r4);
  EXPECT_EQ(r4->statusLine.substr(0, 12), "HTTP/1.0 200");
  EXPECT_TRUE(old.PeerClosed());
  ASSERT_TRUE(srv->Shutdown().has_value());
}

// Handlers the options mark as cheap run on the connection's thread; their
// replies must match a worker's, pipelined or not, and a request with a body
// still goes to a worker.
TEST(ServerTest, InlineHandlersReplyAsWorkersDo) {
  std::string dir = *fs::MakeTempDir("", "palimor-inline-");
  std::string big(200 * 1024, 'x');
  // The repeating alphabet makes a lost, doubled or swapped piece of the file visible, which a run
  // of equal bytes would hide.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>('a' + i % 26);
  {
    std::FILE* f = std::fopen((dir + "/big.txt").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(big.data(), 1, big.size(), f);
    std::fclose(f);
  }
  ServerOptions o;
  std::atomic<int> asked{0};
  // Called on the server's threads, hence the atomic counter. It counts before answering, so
  // /worker, which is turned down, is counted as well.
  o.runsInline = [&](const Request& r) {
    ++asked;
    return r.Path() != "/worker";
  };
  auto made = Server::Listen("127.0.0.1:0", [&](Request& r, ResponseWriter& w) {
    // The exception must end as a 500 for this request alone: the four requests pipelined behind
    // it still expect their normal replies.
    if (r.Path() == "/throw") throw std::runtime_error("boom");
    if (r.Path() == "/big.txt") {
      w.ServeFile(r, dir, r.Path());
      return;
    }
    if (r.Method() == "POST") {
      auto body = r.ReadBodyLimited(100);
      w.Write("got " + (body ? *body : "error"));
      return;
    }
    w.Header().Set("Content-Type", "text/plain");
    w.Write("path " + r.Path());
  }, o);
  ASSERT_TRUE(made.has_value());
  auto srv = std::move(*made);
  srv->Start();

  RawConn c(srv->Port());
  // Seven pipelined requests mix inline replies, a thrown exception, a 200 KiB file, a body and a
  // worker's reply. The order must hold where one way of running hands over to the other, for
  // example from /worker to the inline /b.
  ASSERT_TRUE(c.Send(Get("/a") + "HEAD /a HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/throw") + Get("/big.txt") +
                     "POST /p HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc" + Get("/worker") +
                     Get("/b")));
  struct Want {
    bool head;
    int status;
    std::string body;
  } wants[] = {
      {false, 200, "path /a"},
      {true, 200, ""},
      {false, 500, "500 Internal Server Error\n"},
      {false, 200, big},
      {false, 200, "got abc"},
      {false, 200, "path /worker"},
      {false, 200, "path /b"},
  };
  for (const auto& want : wants) {
    // The reader has to know which reply answers HEAD: its Content-Length is 7, the size of "path
    // /a", yet no body follows. Waiting for those 7 bytes would swallow the start of the 500
    // reply.
    auto r = c.Read(want.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, want.status);
    EXPECT_EQ(r->body.size(), want.body.size());
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing 200 KiB twice; the first 80
    // bytes are enough to tell the reply.
    EXPECT_TRUE(r->body == want.body) << r->body.substr(0, 80);
    if (want.head) {
      EXPECT_EQ(r->headers.Get("Content-Length"), "7");
    }
  }
  // The body request never asks: only bodiless heads are offered.
  EXPECT_EQ(asked.load(), 6);
  // HTTP/1.0 without keep-alive still closes after an inline reply.
  RawConn old(srv->Port());
  ASSERT_TRUE(old.Send("GET /x HTTP/1.0\r\n\r\n"));
  auto r = old.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "path /x");
  EXPECT_TRUE(old.PeerClosed());
  ASSERT_TRUE(srv->Shutdown().has_value());
  std::filesystem::remove_all(dir);
}

TEST(ServerTest, HeadAndStatusRules) {
  auto srv = startServer([](Request& r, ResponseWriter& w) {
    // The path carries the wanted status, so "/304" makes the handler answer 304.
    int code = std::stoi(r.Path().substr(1));
    w.Header().Set("Content-Type", "text/plain");
    w.WriteHeader(code);
    // For 304 the handler does write a body and sets a type, so the case below checks that the
    // server leaves out both the length and the type headers.
    if (r.Method() != "HEAD" || code == 200) w.Write("body");
  });
  struct Case {
    const char* name;
    std::string request;
    bool head;
    const char* statusLine;
    bool hasLength;
    bool hasType;
  } cases[] = {
      {"head with written body", "HEAD /200 HTTP/1.1\r\nHost: t\r\n\r\n", true, "HTTP/1.1 200 OK", true, true},
      {"not modified", Get("/304"), false, "HTTP/1.1 304 Not Modified", false, false},
      {"no standard phrase", Get("/299"), false, "HTTP/1.1 299 status code 299", true, true},
      {"range phrase", Get("/416"), false, "HTTP/1.1 416 Requested Range Not Satisfiable", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = testing::Exchange(srv->Port(), c.request, c.head);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, c.statusLine);
    EXPECT_EQ(r->headers.Has("Content-Length"), c.hasLength);
    EXPECT_EQ(r->headers.Has("Content-Type"), c.hasType);
  }
}

TEST(ServerTest, MalformedRequestsGetRawErrorsAndClose) {
  std::atomic<int> reached{0};
  auto srv = startServer([&](Request&, ResponseWriter& w) {
    ++reached;
    w.Write("ok");
  });
  // A null reply means that only the start of the answer is checked; the others are compared byte
  // for byte. These replies carry no Content-Length, so the end of the connection marks the end of
  // the body.
  struct Case {
    const char* name;
    std::string request;
    const char* reply;
  } cases[] = {
      {"garbage request line", "NOT A REQUEST\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"missing host", "GET / HTTP/1.1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: missing required Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: missing required Host header"},
      {"two hosts", "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: too many Host headers\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: too many Host headers"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"method with a non-token byte", "GE(T / HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid method \"GE(T\"\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: invalid method \"GE(T\""},
      {"host with a byte outside the host set", "GET / HTTP/1.1\r\nHost: a@b\r\n\r\n",
       "HTTP/1.1 400 Bad Request: malformed Host header\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: malformed Host header"},
      {"header line without a colon", "GET / HTTP/1.1\r\nHost: t\r\nno colon here\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"header name with a bad byte", "GET / HTTP/1.1\r\nHost: t\r\nX(y: 1\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: invalid header name"},
      {"request line without a space", "GET\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"target not a path", "GET foo HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"target only a query", "GET ?x HTTP/1.1\r\nHost: t\r\n\r\n",
       "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n400 Bad Request"},
      {"bad version", "GET / HTTP/9\r\nHost: t\r\n\r\n", nullptr},
      {"unsupported coding", "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
       "Unsupported transfer encoding"},
      {"huge header", "GET / HTTP/1.1\r\nHost: t\r\nX: " + std::string(1100 * 1024, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n431 Request Header Fields Too Large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv->Port());
    // The result is ignored on purpose: the server may refuse and close before the 1100 KiB header
    // has been sent in full, and a failed send is then no error.
    conn.Send(c.request);
    std::string got = conn.ReadAll();
    if (c.reply != nullptr) {
      EXPECT_EQ(got, c.reply);
    } else {
      EXPECT_TRUE(got.starts_with("HTTP/1.1 400 Bad Request")) << got;
    }
  }
  // None of the requests above may get as far as the handler. This is checked before the good
  // request below, which raises the counter to 1.
  EXPECT_EQ(reached.load(), 0);
  // The server is still healthy.
  auto r = testing::Exchange(srv->Port(), Get("/"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
}

TEST(ServerTest, OptionsStarAndExpect) {
  auto srv = startServer([](Request& r, ResponseWriter& w) {
    auto body = r.ReadBodyLimited(100);
    w.Write(body ? *body : "error");
  });
  auto r = testing::Exchange(srv->Port(), "OPTIONS * HTTP/1.1\r\nHost: t\r\n\r\n");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->headers.Get("Content-Length"), "0");

  // Only 100-continue is a known expectation; another value gets 417 even though the body is
  // already there.
  r = testing::Exchange(srv->Port(), "POST / HTTP/1.1\r\nHost: t\r\nExpect: weird\r\nContent-Length: 1\r\n\r\nx");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 417);
  // HTTP/1.0 knows no interim replies: the expectation is ignored, not refused.
  r = testing::Exchange(srv->Port(), "POST / HTTP/1.0\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nhi");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "hi");

  // 100 Continue is only sent once the handler reads.
  RawConn c(srv->Port());
  // The body is held back until the interim reply has been read, as a waiting client would do.
  // Were no 100 sent, the read below would end without a reply.
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  auto interim = c.Read();
  ASSERT_TRUE(interim);
  EXPECT_EQ(interim->statusLine, "HTTP/1.1 100 Continue");
  c.Send("hello");
  auto final = c.Read();
  ASSERT_TRUE(final);
  EXPECT_EQ(final->body, "hello");
}

TEST(ServerTest, StreamsRequestBodies) {
  auto srv = startServer([](Request& r, ResponseWriter& w) {
    // Without a limit in the query the handler accepts up to 1 MiB, enough for the 300000-byte
    // body below.
    std::size_t limit = r.Query("limit").empty() ? 1 << 20 : std::stoul(r.Query("limit"));
    auto body = r.ReadBodyLimited(limit);
    if (!body) {
      w.WriteHeader(400);
      w.Write(body.error().Message());
      return;
    }
    // The reply gives the size and the first eight bytes, so a 300000-byte body can be checked
    // without echoing it.
    w.Write(std::to_string(body->size()) + ":" + body->substr(0, 8));
  });
  RawConn c(srv->Port());
  std::string big(300000, 'z');
  // The limit cuts the body rather than failing: 10 of the 20 bytes arrive, and the reply shows
  // the first 8 of them. The unread "abcdefghij" must not be taken for the start of the next
  // request.
  c.Send("POST /?limit=10 HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n0123456789abcdefghij");
  auto r1 = c.Read();
  ASSERT_TRUE(r1);
  EXPECT_EQ(r1->body, "10:01234567");
  // The unread rest was drained: the connection serves the next request.
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  // The chunks of 3 and 2 bytes are joined to "abcde", with the size lines removed.
  auto r2 = c.Read();
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "5:abcde");
  c.Send("POST / HTTP/1.1\r\nHost: t\r\nContent-Length: " + std::to_string(big.size()) + "\r\n\r\n" + big);
  auto r3 = c.Read();
  ASSERT_TRUE(r3);
  EXPECT_EQ(r3->body, "300000:zzzzzzzz");
}

TEST(ServerTest, BlockingHandlerDoesNotStallOthersAndDisconnectStops) {
  std::promise<void> release;
  // A shared future lets all four blocked handlers wait on one promise, and a single set_value
  // releases them together.
  auto released = release.get_future().share();
  std::promise<bool> stopped;
  std::promise<void> watching;
  auto srv = startServer([&](Request& r, ResponseWriter& w) {
    if (r.Path() == "/block") released.wait();
    if (r.Path() == "/watch") {
      (void)r.ReadBodyLimited(10);
      // Tells the client that the handler is running and has taken the body, so the disconnect
      // that follows falls into the middle of the request.
      watching.set_value();
      auto tok = r.StopToken();
      // At most 500 rounds of 10 ms, about 5 seconds, so a stop that never comes ends as a failed
      // check and not as a handler that hangs.
      for (int i = 0; i < 500 && !tok.stop_requested(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      stopped.set_value(tok.stop_requested());
    }
    w.Write("done");
  });
  std::vector<std::unique_ptr<RawConn>> blocked;
  for (int i = 0; i < 4; ++i) {
    blocked.push_back(std::make_unique<RawConn>(srv->Port()));
    blocked.back()->Send(Get("/block"));
  }
  // Sent while four handlers are blocked and before release is set, so a reply can come only if
  // they do not hold up a fifth request.
  auto r = testing::Exchange(srv->Port(), Get("/free"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "done");
  release.set_value();
  for (auto& b : blocked) {
    auto br = b->Read();
    ASSERT_TRUE(br);
    EXPECT_EQ(br->body, "done");
  }
  // A client that goes away stops the request, with and without a body.
  for (std::string req : {Get("/watch"), std::string("POST /watch HTTP/1.1\r\nHost: t\r\nContent-Length: 3\r\n\r\nabc")}) {
    SCOPED_TRACE(req);
    // A promise can be set only once, so each round needs fresh ones. They are replaced before the
    // request goes out; the handler holds references and sets the new pair.
    stopped = {};
    watching = {};
    auto fut = stopped.get_future();
    {
      // The inner block is what disconnects the client: leaving it destroys the connection, after
      // the handler has reported that it is running.
      RawConn w(srv->Port());
      w.Send(req);
      // Gone while the handler runs.
      ASSERT_EQ(watching.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready);
    }
    ASSERT_EQ(fut.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_TRUE(fut.get());
  }
}

TEST(ServerTest, GracefulShutdownDrainsInFlightRequests) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto srv = startServer([&](Request& r, ResponseWriter& w) {
    if (r.Path() == "/slow") {
      // Only /slow counts down. The latch starts at 1, and counting it below zero would be
      // undefined behaviour, so /fast must stay out of this branch.
      entered.count_down();
      released.wait();
    }
    w.Write("finished");
  });
  RawConn idle(srv->Port());
  idle.Send(Get("/fast"));
  // After this reply the connection is an idle keep-alive one, which Shutdown may close without
  // waiting.
  ASSERT_TRUE(idle.Read());
  RawConn slow(srv->Port());
  slow.Send(Get("/slow"));
  // Shutdown must not start before /slow is inside its handler; otherwise the request might not
  // count as one in progress.
  entered.wait();

  // Shutdown blocks until the slow request is done, and this thread is the one that releases it,
  // so the call needs a thread of its own.
  auto done = std::async(std::launch::async, [&] { return srv->Shutdown(std::chrono::seconds(5)); });
  EXPECT_TRUE(idle.PeerClosed());  // idle keep-alive connection closed at once
  // Still waiting after 100 ms: the slow request holds the shutdown open although the idle
  // connection is gone.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  release.set_value();
  auto r = slow.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "finished");
  // A request that was running when the shutdown began gets its full reply, but the client is told
  // not to reuse the connection.
  EXPECT_EQ(r->headers.Get("Connection"), "close");
  auto res = done.get();
  EXPECT_TRUE(res.has_value());
  // The listening socket is gone once Shutdown has returned, so a new client cannot even connect.
  RawConn late(srv->Port());
  EXPECT_FALSE(late.Connected());
}

TEST(ServerTest, ShutdownDeadlinePasses) {
  std::latch entered(1);
  std::promise<void> release;
  auto released = release.get_future().share();
  auto srv = startServer([&](Request&, ResponseWriter& w) {
    entered.count_down();
    released.wait();
    w.Write("late");
  });
  RawConn slow(srv->Port());
  slow.Send(Get("/"));
  entered.wait();
  // The handler is held beyond the 200 ms deadline, so the wait has to end with the error and not
  // with the request.
  auto res = srv->Shutdown(std::chrono::milliseconds(200));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(res.error().Is(ErrDeadlineExceeded));
  EXPECT_EQ(res.error().Message(), "context deadline exceeded");
  // Lets the handler finish before the server is destroyed; the promise itself is destroyed only
  // after the server.
  release.set_value();
}

// The two times lie far apart, 300 ms for a head and 1500 ms for idling, so the moment of closing
// tells which limit acted. The pause allowed within a body keeps its default of 10 seconds unless
// a test sets it. A cap of 0 leaves the connection limit to the server.
ServerOptions shortLimits(int maxConnections = 0) {
  ServerOptions o;
  o.limitsForTest.headerTimeout = std::chrono::milliseconds(300);
  o.limitsForTest.idleTimeout = std::chrono::milliseconds(1500);
  o.limitsForTest.maxConnections = maxConnections;
  return o;
}

// The options must be complete before this call, since they are handed to Listen. Locals that
// their callbacks or the handler hold by reference have to outlive the returned server.
std::unique_ptr<Server> startServer(Handler h, ServerOptions o) {
  auto s = Server::Listen("127.0.0.1:0", std::move(h), o);
  EXPECT_TRUE(s.has_value()) << s.error().Message();
  (*s)->Start();
  return std::move(*s);
}

// Handlers answer /big with a reply too large for one non-blocking write.
Handler limitsHandler() {
  return [](Request& r, ResponseWriter& w) {
    // Two seconds exceed both the head limit and the idle limit of shortLimits, so a reply shows
    // that neither runs against a busy handler.
    if (r.Path() == "/sleep") std::this_thread::sleep_for(std::chrono::milliseconds(2000));
    if (r.Method() == "POST") {
      auto body = r.ReadBodyLimited(1 << 20);
      w.Write(body ? "got " + *body : "error");
      return;
    }
    w.Write(r.Path() == "/big" ? std::string(4 << 20, 'b') : std::string("ok"));
  };
}

TEST(ServerTest, StaleConnectionsAreClosed) {
  auto srv = startServer(limitsHandler(), shortLimits());
  struct Case {
    const char* name;
    std::string before;  // sent at once
    bool trickle;        // then one byte of a request head every 50 ms
  };
  const Case cases[] = {
      {"silent new connection", "", false},
      {"head never completes", "", true},
      {"head after a reply never completes", testing::Get("/a"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv->Port(), 5000);
    ASSERT_TRUE(conn.Send(c.before));
    if (!c.before.empty()) {
      ASSERT_TRUE(conn.Read());
    }
    auto start = std::chrono::steady_clock::now();
    bool closed = false;
    if (c.trickle) {
      // The head has no closing blank line and is 233 bytes long. At 50 ms a byte it would take
      // over 11 seconds to send, so the 300 ms limit passes after about six bytes.
      std::string head = "GET /x HTTP/1.1\r\nHost: t\r\nX-Pad: " + std::string(200, 'p');
      for (std::size_t i = 0; i < head.size() && !closed; ++i) {
        // Sending into a closed connection fails within a round or two.
        closed = !conn.Send(head.substr(i, 1));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
    // The silent case sends nothing and comes straight here, where the close is seen by reading.
    if (!closed) closed = conn.PeerClosed();
    EXPECT_TRUE(closed);
    // Bytes arriving do not extend the head's time: closed well before the idle limit.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  }
}

TEST(ServerTest, KeepAliveWaitsForTheIdleLimit) {
  auto srv = startServer(limitsHandler(), shortLimits());
  // Both ways a reply leaves: written by the worker (small) and by the
  // connection's thread (large).
  for (const char* path : {"/small", "/big"}) {
    SCOPED_TRACE(path);
    RawConn conn(srv->Port(), 5000);
    ASSERT_TRUE(conn.Send(testing::Get(path)));
    ASSERT_TRUE(conn.Read());
    // Idle for longer than a head may take: a silent connection opened
    // after this one went idle is closed by the head's limit first.
    RawConn witness(srv->Port(), 5000);
    ASSERT_TRUE(witness.PeerClosed());
    ASSERT_TRUE(conn.Send(testing::Get("/again")));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
    auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(conn.PeerClosed());
    // The head limit of 300 ms would fail this check and the idle limit of 1500 ms passes it. The
    // margin is there because the clock starts after the client has read the reply, a little later
    // than the server's own wait.
    EXPECT_GT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1000));
  }
}

TEST(ServerTest, SlowBodiesAndHandlersAreNotCut) {
  auto srv = startServer(limitsHandler(), shortLimits());
  // A body trickling in for longer than both limits, while the handler reads it.
  auto upload = std::async(std::launch::async, [&] {
    RawConn conn(srv->Port(), 5000);
    std::string body = "0123456789abcdefghij";
    conn.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 20\r\n\r\n");
    for (char ch : body) {
      // Twenty pauses of 100 ms add up to 2 seconds, past the head and idle limits, while each
      // single pause stays far below the 10 seconds allowed between body bytes.
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!conn.Send(std::string(1, ch))) return std::string("send failed");
    }
    auto r = conn.Read();
    return r ? r->body : std::string("no reply");
  });
  RawConn conn(srv->Port(), 5000);
  ASSERT_TRUE(conn.Send(testing::Get("/sleep")));
  auto r = conn.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  EXPECT_EQ(upload.get(), "got 0123456789abcdefghij");
}

// Fields and body framing the parser cannot hold end the request, never the
// process; the connection closes and the server answers the next client.
TEST(ServerTest, OversizedFieldsAndFramingAreRefused) {
  auto srv = startServer(limitsHandler(), ServerOptions{});
  // 70000 bytes is just over 64 KiB, which is 65536.
  const std::string big(70000, 'a');
  const std::string k431 =
      "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\n\r\n431 Request Header Fields Too Large";
  const std::string k400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request";
  struct Case {
    const char* name;
    std::string request;
    // The trailer case lists two replies because either status is an acceptable refusal there; the
    // other cases allow exactly one.
    std::vector<std::string> replies;  // any one of them
  } cases[] = {
      {"field value past 64 KiB", "GET / HTTP/1.1\r\nHost: t\r\nX-Big: " + big + "\r\n\r\n", {k431}},
      {"field name past 64 KiB", "GET / HTTP/1.1\r\nHost: t\r\n" + big + ": 1\r\n\r\n", {k431}},
      {"both, on a body route", "POST / HTTP/1.1\r\nHost: t\r\nContent-Length: 1\r\n" + big + ": " + big + "\r\n\r\nx",
       {k431}},
      {"trailer value past 64 KiB",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1\r\nx\r\n0\r\nX-T: " + big + "\r\n\r\n",
       {k400, k431}},
      {"chunk extension far past 64 KiB",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n1;ext=" + std::string(200000, 'e') + "\r\nx\r\n0\r\n\r\n", {k400}},
      {"chunk size line never ends",
       "POST / HTTP/1.1\r\nHost: t\r\nTransfer-Encoding: chunked\r\n\r\n" + std::string(100000, '0'), {k400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv->Port());
    conn.Send(c.request);
    std::string got = conn.ReadAll();
    EXPECT_NE(std::find(c.replies.begin(), c.replies.end(), got), c.replies.end()) << got.substr(0, 200);
    // A fresh connection after each case pins a failure to the input that caused it, rather than
    // to a later one.
    auto r = testing::Exchange(srv->Port(), Get("/"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ok");
  }
}

// A body that stops arriving ends with 408 and a closed connection, whether
// the server reads it before the handler or the handler reads it as it comes.
TEST(ServerTest, IdleBodiesEndWith408) {
  for (bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "read by the handler" : "read before the handler");
    ServerOptions o = shortLimits();
    o.limitsForTest.bodyIdleTimeout = std::chrono::milliseconds(300);
    // Turns the choice of path: with the callback the handler starts on the head alone, without it
    // the body is collected first.
    if (streamed) o.streamsBody = [](const Request&) { return true; };
    std::atomic<int> handled{0};
    auto srv = startServer(
        [&](Request& r, ResponseWriter& w) {
          ++handled;
          auto body = r.ReadBodyLimited(1 << 20);
          w.Write(body ? "got " + *body : "error");
        },
        o);
    RawConn conn(srv->Port(), 5000);
    // Announces 10 bytes and sends 3, so the server waits for 7 that do not come and the 300 ms
    // pause limit runs out.
    ASSERT_TRUE(conn.Send("POST /up HTTP/1.1\r\nHost: t\r\nContent-Length: 10\r\n\r\nabc"));
    auto r = conn.Read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->statusLine, "HTTP/1.1 408 Request Timeout");
    EXPECT_TRUE(conn.PeerClosed());
    // Read ahead, the broken body never reaches the handler. Streamed, the handler has already
    // started, yet the client still gets the 408 and not the text the handler writes.
    EXPECT_EQ(handled.load(), streamed ? 1 : 0);
  }
}

TEST(ServerTest, ConnectionCapHoldsNewClientsUntilASlotFrees) {
  ServerOptions o;
  o.limitsForTest.maxConnections = 2;
  auto srv = startServer(limitsHandler(), o);
  auto a = std::make_unique<RawConn>(srv->Port());
  RawConn b(srv->Port());
  ASSERT_TRUE(a->Send(testing::Get("/a")));
  // A reply proves that the connection was accepted and holds a slot; connecting alone would not,
  // since the kernel completes connections that still sit in the backlog.
  ASSERT_TRUE(a->Read());
  ASSERT_TRUE(b.Send(testing::Get("/b")));
  ASSERT_TRUE(b.Read());
  // The third waits in the listen backlog: no reply while both are open.
  RawConn c(srv->Port(), 400);
  ASSERT_TRUE(c.Connected());
  ASSERT_TRUE(c.Send(testing::Get("/c")));
  EXPECT_FALSE(c.Read());
  // Closing the first connection frees its slot. The request that c sent earlier is still waiting
  // in the socket, so it is answered without being sent again.
  a.reset();
  timeval tv{5, 0};
  ::setsockopt(c.Fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // The receive timeout was raised to 5 seconds just above, as the short one used to see silence
  // could expire before the freed slot is noticed.
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "ok");
  // The slot that b frees goes to the next client.
  b.Close();
  // c is still open and holds one of the two slots, so this client depends on the one that b gave
  // up.
  auto r2 = testing::Exchange(srv->Port(), testing::Get("/d"));
  ASSERT_TRUE(r2);
  EXPECT_EQ(r2->body, "ok");
}

TEST(ServerTest, ConnectionCapLeavesDescriptorsInReserve) {
  struct Case {
    long long limit;
    int cap;
  };
  // The reserve is a quarter of the limit, kept between 64 and 1024. For 1024 it is 256, leaving
  // 768. For 65536 a quarter would be 16384, so 1024 applies and 64512 remain. For 64 the quarter,
  // 16, is raised to 64, which leaves nothing, and the cap becomes 1. A limit of -1 counts as
  // 1048576 descriptors, less 1024.
  const Case cases[] = {
      {1024, 768},        // a quarter in reserve
      {65536, 64512},     // at most 1024
      {64, 1},            // never zero
      {-1, (1 << 20) - 1024},  // unlimited
  };
  for (const auto& c : cases) EXPECT_EQ(ConnectionCapFor(c.limit), c.cap) << c.limit;
}

TEST(ServerTest, ListenErrors) {
  // Listen already binds the port, so the server need not be started for the second bind to fail;
  // it only has to stay alive until then.
  auto first = Server::Listen("127.0.0.1:0", [](Request&, ResponseWriter&) {});
  ASSERT_TRUE(first.has_value());
  std::string addr = "127.0.0.1:" + std::to_string((*first)->Port());
  auto second = Server::Listen(addr, [](Request&, ResponseWriter&) {});
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().Message(), "listen tcp " + addr + ": bind: address already in use");
  // An address without a colon has no port to split off and is refused as an error result.
  EXPECT_FALSE(Server::Listen("nocolon", [](Request&, ResponseWriter&) {}).has_value());
}

}  // namespace
}  // namespace palimor::platform::http
