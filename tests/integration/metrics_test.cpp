// Metrics of a real server process on its own listener, checked by the
// Prometheus tool itself.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "platform/fs/fs.h"
#include "testutil/server_process.h"
#include "testutil/temp_home.h"

namespace palimor {
namespace {

namespace fs = platform::fs;

// Runs command with input on its standard input; its exit status and output.
std::pair<int, std::string> run(const std::string& command, const std::string& input,
                                const std::string& dir) {
  // The input goes through a file because popen in "r" mode pipes only the command's output back;
  // the shell redirects standard input from that file.
  const std::string in = dir + "/scrape.txt";
  if (!fs::WriteFile(in, input, 0600)) return {-1, "cannot write " + in};
  // Standard error is folded into the same pipe, so an empty result means the command printed
  // nothing on either stream.
  FILE* p = ::popen((command + " < " + in + " 2>&1").c_str(), "r");
  if (p == nullptr) return {-1, "popen failed"};
  std::string out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose gives a wait status, not the bare exit code: exit code 1 reads as 256 on Linux. Compare
  // it only with 0.
  return {::pclose(p), out};
}

TEST(MetricsTest, ScrapeOfARealServerPassesPromtool) {
  testutil::TempHome home;
  testutil::ServerProcess proc(PALIMOR_BINARY, home.Path());
  const std::uint16_t metricsPort = testutil::FreePort();
  // Must come before Start, as a process gets its environment when it is launched.
  proc.SetEnv("PALIMOR_METRICS_ADDR", "127.0.0.1:" + std::to_string(metricsPort));
  ASSERT_TRUE(proc.Start()) << proc.Log();
  testutil::Requester api(proc.BaseURL());
  const std::string session = testutil::CreateFirstUserAndLogin(api, "admin", "a-long-password");
  ASSERT_FALSE(session.empty());
  // Besides checking the reply, this request feeds the unmatched 4xx sample looked up below, so it
  // has to precede the scrape.
  EXPECT_EQ(api.Do("GET", "/api/nothing-here").status, 404);
  EXPECT_EQ(api.Do("GET", "/metrics").status, 404) << "never on the public address";

  testutil::Requester scraper("http://127.0.0.1:" + std::to_string(metricsPort));
  testutil::HttpReply scrape = scraper.Do("GET", "/metrics");
  ASSERT_EQ(scrape.status, 200) << proc.Log();
  EXPECT_EQ(scrape.Header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(scraper.Do("GET", "/other").status, 404);

  auto [status, out] = run("promtool check metrics", scrape.body, home.Path());
  EXPECT_EQ(status, 0) << out << "\n" << scrape.body;
  EXPECT_EQ(out, "") << scrape.body;

  // The newline put before each sample ties the match to the start of a line. Entries ending in a
  // space accept any value.
  for (const char* sample : {
           R"(palimor_http_requests_total{method="POST",route="/api/auth/login",code="2xx"} 1)",
           R"(palimor_http_requests_total{method="POST",route="/api/users",code="2xx"} 1)",
           R"(palimor_http_requests_total{method="any",route="unmatched",code="4xx"} )",
           R"(palimor_http_request_duration_seconds_count{method="POST",route="/api/auth/login"} 1)",
           "palimor_http_open_connections ",
           "palimor_http_worker_threads_busy ",
           "palimor_http_websocket_tunnels 0",
           "palimor_sync_log_bytes ",
       }) {
    EXPECT_NE(scrape.body.find(std::string("\n") + sample), std::string::npos) << sample << "\n" << scrape.body;
  }
  // Reads one sample from the saved scrape. For process_open_fds, 16 characters long, the number
  // starts 18 past the match, after the newline and the space. The key needs its full label set,
  // and an absent sample gives -1.
  auto value = [&](const std::string& key) {
    const std::size_t at = scrape.body.find("\n" + key + " ");
    return at == std::string::npos ? -1.0 : std::stod(scrape.body.substr(at + key.size() + 2));
  };
  EXPECT_GT(value(R"(palimor_events_appended_total{kind="system"})"), 0) << "the account and its login";
  // Expecting 0 also demands that the sample is present, since a missing one would read as -1.
  EXPECT_EQ(value(R"(palimor_events_appended_total{kind="app"})"), 0);
  // The bound is 1048576 bytes, or 1 MiB.
  EXPECT_GT(value("process_resident_memory_bytes"), 1 << 20);
  EXPECT_GT(value("process_open_fds"), 3);
}

}  // namespace
}  // namespace palimor
