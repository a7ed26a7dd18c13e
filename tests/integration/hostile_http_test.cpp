// The real server against clients that misbehave on purpose: a head field
// too large for the parser and hundreds of request bodies that stall. Each
// costs its own connection only; the process serves everyone else on.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/test_support.h"
#include "testutil/server_process.h"
#include "testutil/temp_home.h"

namespace palimor {
namespace {

using platform::http::testing::RawConn;

class HostileHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    proc_ = std::make_unique<testutil::ServerProcess>(PALIMOR_BINARY, home_.Join("home"));
    ASSERT_TRUE(proc_->Start()) << proc_->Log();
  }
  std::string plainGet() const { return "GET /no/such/route HTTP/1.1\r\nHost: t\r\n\r\n"; }

  testutil::TempHome home_;
  std::unique_ptr<testutil::ServerProcess> proc_;
};

TEST_F(HostileHTTPTest, OversizedHeadFieldIsRefusedAndTheProcessLives) {
  for (const std::string& field : {"X-Big: " + std::string(65534, 'a'), std::string(70000, 'n') + ": 1"}) {
    RawConn c(proc_->Port());
    ASSERT_TRUE(c.Send("GET /api/auth/me HTTP/1.1\r\nHost: t\r\n" + field + "\r\n\r\n"));
    auto r = c.Read();
    ASSERT_TRUE(r) << proc_->Log();
    EXPECT_EQ(r->status, 431);
    EXPECT_TRUE(c.PeerClosed());
  }
  auto r = platform::http::testing::Exchange(proc_->Port(), plainGet());
  ASSERT_TRUE(r) << proc_->Log();
  EXPECT_EQ(r->status, 404);
  EXPECT_TRUE(proc_->Running());
}

// More stalled bodies than there are worker threads: the heads are all taken
// in (each is answered with 100 Continue) and one byte of each body sent,
// then an unrelated request must still be answered at once.
TEST_F(HostileHTTPTest, StalledBodiesHoldNoWorker) {
  constexpr int kSlow = 300;
  std::vector<std::unique_ptr<RawConn>> slow;
  for (int i = 0; i < kSlow; ++i) {
    auto c = std::make_unique<RawConn>(proc_->Port(), 10000);
    ASSERT_TRUE(c->Send("POST /api/auth/login HTTP/1.1\r\nHost: t\r\nContent-Type: application/json\r\n"
                        "Expect: 100-continue\r\nContent-Length: 1000000\r\n\r\n"))
        << i;
    slow.push_back(std::move(c));
  }
  for (int i = 0; i < kSlow; ++i) {
    auto interim = slow[i]->Read();
    ASSERT_TRUE(interim) << i;
    ASSERT_EQ(interim->status, 100) << i;
    ASSERT_TRUE(slow[i]->Send("{"));
  }
  // The best of a few tries, so one scheduling hiccup of a busy machine does
  // not decide it; a server whose workers are all parked never answers.
  auto best = std::chrono::steady_clock::duration::max();
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto start = std::chrono::steady_clock::now();
    auto r = platform::http::testing::Exchange(proc_->Port(), plainGet());
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r) << "no reply while the bodies stall";
    EXPECT_EQ(r->status, 404);
    best = std::min(best, took);
  }
  std::printf("unrelated request with %d stalled bodies: %.1f ms\n", kSlow,
              std::chrono::duration<double, std::milli>(best).count());
  EXPECT_LT(best, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace palimor
