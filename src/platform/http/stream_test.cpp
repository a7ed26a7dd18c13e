/*
 * Runs Stream behind a real server on a loopback port. The handler opens a stream, queues a
 * greeting and hands the stream to the test through Opened; the test then feeds it from its own
 * thread and checks what a raw client receives. Server work happens on other threads, so results
 * are polled with a time limit. The cases cover orderly closing, a client that leaves, shutdown,
 * idle streams and a client that stops reading.
 */
#include "platform/http/stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/http/server.h"
#include "platform/http/test_support.h"

namespace palimor::platform::http {
namespace {

using testing::Get;
using testing::RawConn;

// Streams opened by the handler, for the test to feed.
struct Opened {
  std::mutex mu;
  std::vector<std::shared_ptr<Stream>> streams;
  std::atomic<int> closed{0};

  // n counts from 1, and ended streams keep their place in the list. The lock is dropped before
  // each sleep so the handler can add its stream; after 10 seconds the result is null.
  std::shared_ptr<Stream> waitFor(std::size_t n) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu);
        if (streams.size() >= n) return streams[n - 1];
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return nullptr;
  }
};

// The handler and the close callbacks hold a reference to opened, so it must outlive the server.
// The tests get this by declaring it first. The default cap is 1 MiB.
std::unique_ptr<Server> startStreaming(Opened& opened, std::size_t cap = 1 << 20, int workers = 256) {
  ServerOptions opts;
  opts.maxWorkers = workers;
  auto s = Server::Listen(
      "127.0.0.1:0",
      [&opened, cap](Request& r, ResponseWriter& w) {
        if (r.Path() != "/stream") {
          w.Write("plain");
          return;
        }
        w.Header().Set("Content-Type", "text/event-stream");
        auto st = w.OpenStream(cap);
        st->Send("hello\n");  // queued before the head is even written
        st->OnClose([&opened] { ++opened.closed; });
        std::lock_guard lock(opened.mu);
        opened.streams.push_back(st);
      },
      opts);
  EXPECT_TRUE(s.has_value());
  (*s)->Start();
  return std::move(*s);
}

// Reads until text has arrived (or the peer closes or times out).
std::string readUntil(RawConn& c, std::string_view text) {
  // Asks for one byte at a time, so the result ends exactly with the text and whatever follows is
  // left for the next read.
  std::string got;
  while (got.find(text) == std::string::npos) {
    std::string more = c.ReadN(1);
    if (more.empty()) break;
    got += more;
  }
  return got;
}

// For effects that appear on a server thread at no fixed moment; the condition is tried every 2 ms
// for about 10 seconds.
bool pollUntil(const std::function<bool()>& cond) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

TEST(StreamTest, HeadThenQueuedDataThenCloseEndsTheConnection) {
  Opened opened;
  auto srv = startStreaming(opened);
  RawConn c(srv->Port());
  ASSERT_TRUE(c.Send(Get("/stream")));
  std::string head = readUntil(c, "hello\n");
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos);
  EXPECT_EQ(head.find("Content-Length"), std::string::npos);
  // The data follows the blank line directly, without a chunk size: the close marks the end of
  // this body.
  EXPECT_TRUE(head.ends_with("\r\n\r\nhello\n")) << head;

  auto st = opened.waitFor(1);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Send("two\n"));
  EXPECT_EQ(readUntil(c, "two\n"), "two\n");
  ASSERT_TRUE(st->Send("last\n"));
  st->Close();
  // Refused from the moment Close returns, even if "last" is still waiting to be written.
  EXPECT_FALSE(st->Send("after close\n"));
  EXPECT_EQ(c.ReadAll(), "last\n");  // written out before the connection ends
  EXPECT_TRUE(pollUntil([&] { return opened.closed == 1; }));
}

TEST(StreamTest, ClientLeavingOrServerShutdownEndsTheStream) {
  Opened opened;
  auto srv = startStreaming(opened);
  RawConn gone(srv->Port());
  ASSERT_TRUE(gone.Send(Get("/stream")));
  readUntil(gone, "hello\n");
  auto st = opened.waitFor(1);
  ASSERT_TRUE(st);
  gone.Close();
  EXPECT_TRUE(pollUntil([&] { return st->Closed(); }));
  EXPECT_FALSE(st->Send("x"));
  EXPECT_EQ(opened.closed, 1);

  RawConn open(srv->Port());
  ASSERT_TRUE(open.Send(Get("/stream")));
  readUntil(open, "hello\n");
  // The stream of the client that left is still first in the list, so this one is number 2.
  ASSERT_TRUE(opened.waitFor(2));
  EXPECT_TRUE(srv->Shutdown(std::chrono::seconds(5)));  // not held up by the stream
  EXPECT_TRUE(open.PeerClosed());
  EXPECT_TRUE(pollUntil([&] { return opened.closed == 2; }));
}

TEST(StreamTest, IdleStreamsHoldNoWorker) {
  Opened opened;
  // Two workers against 40 open streams: if a stream kept its worker, the third would get none and
  // /plain would go unanswered.
  auto srv = startStreaming(opened, 1 << 20, /*workers=*/2);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 40; ++i) {
    conns.push_back(std::make_unique<RawConn>(srv->Port()));
    ASSERT_TRUE(conns.back()->Send(Get("/stream")));
    readUntil(*conns.back(), "hello\n");
  }
  auto r = testing::Exchange(srv->Port(), Get("/plain"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, "plain");
  // Every stream is still live and reaches its client.
  for (std::size_t i = 0; i < conns.size(); ++i) {
    // Each connection waited for its greeting before the next was opened, so stream i + 1 belongs
    // to conns[i].
    auto st = opened.waitFor(i + 1);
    ASSERT_TRUE(st && st->Send("ping\n"));
    EXPECT_EQ(readUntil(*conns[i], "ping\n"), "ping\n");
  }
}

TEST(StreamTest, ClientThatStopsReadingIsCutOffAtTheCap) {
  Opened opened;
  auto srv = startStreaming(opened, 64 * 1024);
  RawConn c(srv->Port());
  ASSERT_TRUE(c.Send(Get("/stream")));
  readUntil(c, "hello\n");
  auto st = opened.waitFor(1);
  ASSERT_TRUE(st);
  // Four of these chunks fill the 64 KiB cap exactly; a fifth that finds them all still queued
  // ends the stream.
  const std::string chunk(16 * 1024, 'x');
  std::size_t sent = 0;
  // The socket buffers take some megabytes; then the queue fills.
  while (st->Send(chunk)) {
    sent += chunk.size();
    // A 1 GiB limit turns a cut-off that never comes into a failure instead of an endless loop.
    ASSERT_LT(sent, std::size_t{1} << 30) << "never cut off";
  }
  EXPECT_TRUE(st->Closed());
  EXPECT_TRUE(pollUntil([&] { return opened.closed == 1; }));
}

}  // namespace
}  // namespace palimor::platform::http
