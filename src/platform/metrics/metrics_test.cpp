/*
 * Checks that sharded updates add up exactly once their threads have finished, and that a
 * histogram's buckets, sum, count and escaped text come out as the format needs.
 */
#include "platform/metrics/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace palimor::platform::metrics {
namespace {

using namespace std::chrono_literals;

TEST(MetricsTest, CountsFromManyThreadsAddUp) {
  Counter c;
  Histogram h;
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; ++t) {
    ts.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) {
        c.Add();
        h.Observe(2ms);
      }
    });
  }
  // Joining first makes the totals exact; a read during the updates could fall short.
  for (auto& t : ts) t.join();
  EXPECT_EQ(c.Value(), 8000u);
  auto s = h.Read();
  EXPECT_EQ(s.count, 8000u);
  // 8000 observations of 2 ms make 16 s.
  EXPECT_NEAR(s.sumSeconds, 16.0, 1e-6);
}

// A duration on a bucket's bound counts in that bucket (le means <=), and
// buckets are cumulative up to +Inf.
TEST(MetricsTest, HistogramBucketsAndText) {
  Histogram h;
  h.Observe(1ms);
  // 3 ms is above 0.0025, so the count first reaches 2 at 0.005; 20 s is above every bound and
  // shows only in +Inf.
  h.Observe(3ms);
  h.Observe(20s);
  Exposition e;
  e.Family("x_seconds", "histogram", "A test.\nSecond line \\ end.");
  e.HistogramSamples("x_seconds", {{"route", "/a\"b\\c\nd"}}, h.Read());
  const std::string& t = e.Text();
  EXPECT_NE(t.find("# HELP x_seconds A test.\\nSecond line \\\\ end.\n# TYPE x_seconds histogram\n"),
            std::string::npos) << t;
  const std::string labels = R"(route="/a\"b\\c\nd")";
  for (const char* line : {R"(,le="0.001"} 1)", R"(,le="0.0025"} 1)", R"(,le="0.005"} 2)",
                           R"(,le="10"} 2)", R"(,le="+Inf"} 3)"}) {
    EXPECT_NE(t.find("x_seconds_bucket{" + labels + line + "\n"), std::string::npos) << line << "\n" << t;
  }
  EXPECT_NE(t.find("x_seconds_count{" + labels + "} 3\n"), std::string::npos) << t;
  // 0.001 + 0.003 + 20 seconds.
  EXPECT_NE(t.find("x_seconds_sum{" + labels + "} 20.004\n"), std::string::npos) << t;
}

}  // namespace
}  // namespace palimor::platform::metrics
