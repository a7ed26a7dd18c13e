#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "platform/http/server.h"
#include "platform/http/test_support.h"

namespace palimor::platform::http {
namespace {

using testing::Get;
using testing::RawConn;

// "/n" streams n pieces "piece i;" (i from 0); "/fail" fails after two.
class SourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = Server::Listen("127.0.0.1:0", [this](Request& r, ResponseWriter& w) {
      const bool fail = r.Path() == "/fail";
      const int n = fail ? 2 : std::stoi(r.Path().substr(1));
      w.Header().Set("Content-Type", "text/plain");
      auto next = std::make_shared<int>(0);
      w.StreamBody([this, n, next, fail](std::string& out) -> Result<bool> {
        ++calls_;
        if (*next == n) {
          if (fail) return Fail(Error::New("disk gone"));
          return false;
        }
        out += "piece " + std::to_string((*next)++) + ";";
        return true;
      });
    });
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    srv_ = std::move(*s);
    srv_->Start();
  }
  void TearDown() override { ASSERT_TRUE(srv_->Shutdown().has_value()); }

  static std::string pieces(int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "piece " + std::to_string(i) + ";";
    return out;
  }

  std::unique_ptr<Server> srv_;
  std::atomic<int> calls_{0};
};

TEST_F(SourceTest, ChunkedOnHTTP11AndTheConnectionGoesOn) {
  RawConn c(srv_->Port());
  ASSERT_TRUE(c.Send(Get("/300") + Get("/0") + "HEAD /5 HTTP/1.1\r\nHost: t\r\n\r\n" + Get("/1")));
  auto big = c.Read();
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 200);
  EXPECT_EQ(big->headers.Get("Transfer-Encoding"), "chunked");
  EXPECT_FALSE(big->headers.Has("Content-Length"));
  EXPECT_EQ(big->headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(big->body, pieces(300));
  auto empty = c.Read();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->body, "");
  // A HEAD reply has the head only and never runs the source.
  auto head = c.Read(true);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_FALSE(head->headers.Has("Transfer-Encoding"));
  auto one = c.Read();
  ASSERT_TRUE(one);
  EXPECT_EQ(one->body, pieces(1));
  // Each piece and then the end, for /300, /0 and /1: none for HEAD. (The
  // pipelined requests run ahead of the reads, so only the total is sure.)
  EXPECT_EQ(calls_.load(), 301 + 1 + 2);
}

TEST_F(SourceTest, HTTP10ClientGetsTheBodyUpToTheClose) {
  RawConn c(srv_->Port());
  ASSERT_TRUE(c.Send("GET /40 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"));
  auto r = c.Read();
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->headers.Has("Transfer-Encoding"));
  EXPECT_FALSE(r->headers.Has("Content-Length"));
  EXPECT_EQ(r->body, pieces(40));
}

TEST_F(SourceTest, FailingSourceCutsTheConnectionBeforeTheLastChunk) {
  RawConn c(srv_->Port());
  ASSERT_TRUE(c.Send(Get("/fail")));
  const std::string raw = c.ReadAll();
  EXPECT_NE(raw.find("piece 1;"), std::string::npos);
  // No terminating chunk: the client cannot take this for a whole body.
  EXPECT_EQ(raw.find("\r\n0\r\n\r\n"), std::string::npos);
  EXPECT_TRUE(c.PeerClosed());
}

}  // namespace
}  // namespace palimor::platform::http
