/*
 * Tests formatting, parsing and saturating addition of clock times against fixed Unix seconds.
 * Tests that depend on local time use the ZoneTest fixture, which sets TZ for the process and puts
 * the old value back. Others build time points with At, or parse text, and compare to the exact
 * tick. Dates near the clock's two ends get their own tables, since there the result is held at
 * the limit.
 */
#include "platform/timefmt/timefmt.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace palimor::platform::timefmt {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;

// Sets TZ for one test and restores it afterwards.
class ZoneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    hadTZ_ = old != nullptr;
    // Copied into a string because a later setenv may invalidate the pointer getenv returned.
    if (hadTZ_) oldTZ_ = old;
  }
  void TearDown() override {
    // An unset TZ and an empty one are different settings, so the flag decides between restoring
    // and removing.
    if (hadTZ_) {
      setenv("TZ", oldTZ_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // tzset makes the C library take up the new TZ; localtime_r is not required to reread it by
  // itself.
  static void Zone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  bool hadTZ_ = false;
  std::string oldTZ_;
};

// Seconds and nanoseconds are added, so At(-1, 500000000) is half a second before the epoch.
TimePoint At(long long unixSeconds, long long nanos = 0) {
  return TimePoint(std::chrono::duration_cast<Clock::duration>(seconds(unixSeconds) + nanoseconds(nanos)));
}

// 2024-05-01T10:04:05Z
constexpr long long kMay1 = 1714557845;

TEST_F(ZoneTest, RFC3339LocalOffsets) {
  struct Case {
    const char* tz;
    long long unix;
    const char* want;
  };
  // POSIX TZ strings count hours west of UTC, so their sign is the reverse of the printed offset:
  // "XST-2" prints +02:00. The M3.5.0/1 rule starts summer time on the last Sunday of March at
  // 01:00, so one zone gives "Z" in January and +01:00 in May.
  const Case cases[] = {
      {"XST-2", kMay1, "2024-05-01T12:04:05+02:00"},
      {"EST5", 1705321800, "2024-01-15T07:30:00-05:00"},
      {"UTC0", 1705321800, "2024-01-15T12:30:00Z"},
      {"<+0530>-5:30", kMay1, "2024-05-01T15:34:05+05:30"},
      {"<-0930>9:30", kMay1, "2024-05-01T00:34:05-09:30"},
      // Winter time at offset zero still writes "Z".
      {"GMT0BST,M3.5.0/1,M10.5.0", 1705321800, "2024-01-15T12:30:00Z"},
      {"GMT0BST,M3.5.0/1,M10.5.0", kMay1, "2024-05-01T11:04:05+01:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    Zone(c.tz);
    EXPECT_EQ(FormatRFC3339Local(At(c.unix)), c.want);
  }
}

TEST_F(ZoneTest, FractionsTruncatedAndUTCAlwaysZ) {
  Zone("XST-2");
  // One nanosecond short of the next second must still print second 05.
  EXPECT_EQ(FormatRFC3339UTC(At(kMay1, 999999999)), "2024-05-01T10:04:05Z");
  EXPECT_EQ(FormatRFC3339Local(At(kMay1, 999999999)), "2024-05-01T12:04:05+02:00");
  // Before the epoch, truncation still goes to the earlier second.
  EXPECT_EQ(FormatRFC3339UTC(At(-1, 500000000)), "1969-12-31T23:59:59Z");
  EXPECT_EQ(FormatRFC3339UTC(At(-2208988800)), "1900-01-01T00:00:00Z");
  EXPECT_EQ(FormatLogStamp(At(kMay1)), "2024/05/01 12:04:05");
}

TEST(TimeParse, RFC3339) {
  struct Case {
    const char* in;
    bool ok;
    long long unix;
    long long nanos;
  };
  // kMay1 is 10:04:05 UTC, so 12:04:05Z is 7200 s later, and the same clock time at -00:30 another
  // 1800 s. The refused rows each break one rule, such as a lower-case "t", a missing colon or day
  // 29 in a common year.
  const Case cases[] = {
      {"2024-05-01T12:04:05Z", true, kMay1 + 7200, 0},
      {"2024-05-01T12:04:05.123456789+02:00", true, kMay1, 123456789},
      {"2024-05-01T12:04:05.5-00:30", true, kMay1 + 7200 + 1800, 500000000},
      {"2024-05-01T12:04:05.1234567891234Z", true, kMay1 + 7200, 123456789},
      {"2024-02-29T00:00:00Z", true, 1709164800, 0},
      {"2024-05-01 12:04:05Z", false, 0, 0},
      {"2024-05-01T12:04:05", false, 0, 0},
      {"2024-13-01T00:00:00Z", false, 0, 0},
      {"2023-02-29T00:00:00Z", false, 0, 0},
      {"2024-04-31T00:00:00Z", false, 0, 0},
      {"2024-05-01t12:04:05Z", false, 0, 0},
      {"2024-05-01T12:04:05z", false, 0, 0},
      {"2024-05-01T24:00:00Z", false, 0, 0},
      {"2024-05-01T12:60:00Z", false, 0, 0},
      {"2024-05-01T12:04:60Z", false, 0, 0},
      {"2024-05-01T12:04:05.Z", false, 0, 0},
      {"2024-05-01T12:04:05+2:00", false, 0, 0},
      {"2024-05-01T12:04:05+02:60", false, 0, 0},
      {"2024-05-01T12:04:05+0200", false, 0, 0},
      {"2024-05-01T12:04:05Zx", false, 0, 0},
      {"2024-00-01T00:00:00Z", false, 0, 0},
      {"2024-05-00T00:00:00Z", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    // ASSERT stops the test here on a mismatch, before an empty optional could be dereferenced.
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*t, At(c.unix, c.nanos));
    }
  }
}

TEST(TimeParse, RFC3339RoundTrip) {
  // Includes the leap day of 2000, a century year that has one because it divides by 400.
  for (long long s : {0LL, kMay1, 951782400LL /* 2000-02-29 */, 4102444799LL /* 2099-12-31 */}) {
    auto t = ParseRFC3339(FormatRFC3339UTC(At(s)));
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, At(s));
  }
}

// Dates outside the clock's range (a stranger's header, a "never" expiry) saturate; converting
// them must not overflow.
TEST(TimeParse, OutOfClockRangeSaturates) {
  struct Case {
    std::optional<TimePoint> got;
    TimePoint want;
  };
  // The clock ends at 2262-04-11T23:47:16.85, but the parser keeps only seconds up to 9223372035,
  // which is 23:47:15; from :16 on it gives max(). At the other end 00:12:44 is second
  // -9223372036, one beyond the lower limit, and gives min(). The -23:59 row moves a date already
  // too late almost a day further.
  const Case cases[] = {
      {ParseRFC3339("9999-12-31T23:59:59Z"), TimePoint::max()},
      {ParseRFC3339("2262-04-12T00:00:00.999999999-23:59"), TimePoint::max()},
      {ParseRFC3339("0001-01-01T00:00:00Z"), TimePoint::min()},
      {ParseHTTPDate("Fri, 31 Dec 9999 23:59:59 GMT"), TimePoint::max()},
      {ParseHTTPDate("Mon, 01 Jan 1600 00:00:00 GMT"), TimePoint::min()},
      {ParseRFC3339("2262-04-10T00:00:00Z"), At(9223200000)},
      {ParseRFC3339("2262-04-11T23:47:15.999999999Z"), At(9223372035, 999999999)},
      {ParseRFC3339("2262-04-11T23:47:16Z"), TimePoint::max()},
      {ParseRFC3339("2262-04-12T00:00:00Z"), TimePoint::max()},
      {ParseRFC3339("1677-09-21T00:12:44Z"), TimePoint::min()},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(c.got);
    EXPECT_EQ(*c.got, c.want);
    // The held ends must also pass through the formatters, which turn them into calendar fields.
    EXPECT_FALSE(FormatHTTPDate(*c.got).empty());
    EXPECT_FALSE(FormatRFC3339UTC(*c.got).empty());
  }
  // Years the four-digit form cannot hold are no dates at all.
  for (const char* s : {"-0001-01-01T00:00:00Z", "+10000-01-01T00:00:00Z", "10000-01-01T00:00:00Z",
                        "99999999999999999999-01-01T00:00:00Z", "9999-12-31T23:59:59+99:99",
                        "9999-12-31T23:59:60Z", "9999-13-01T00:00:00Z", "2262-04-12T00:00:00"}) {
    SCOPED_TRACE(s);
    // A fifth year digit lands where "-" must stand, and a leading sign is no digit, so these fail
    // on shape before any range is computed.
    EXPECT_FALSE(ParseRFC3339(s));
  }
}

// Adding to a date held at the clock's end stays there; no sum wraps around.
TEST(TimeArithmetic, AddSaturatingHoldsTheEnds) {
  // Converted to the clock's own tick so that the sums in the table are exact.
  const auto month = std::chrono::duration_cast<Clock::duration>(std::chrono::hours(24 * 31));
  struct Case {
    TimePoint t;
    Clock::duration d;
    TimePoint want;
  } cases[] = {
      {At(kMay1), month, At(kMay1) + month},
      {At(kMay1), -month, At(kMay1) - month},
      {TimePoint::max(), month, TimePoint::max()},
      {TimePoint::max() - month, month, TimePoint::max()},
      {TimePoint::max() - month, month - nanoseconds(1), TimePoint::max() - nanoseconds(1)},
      {TimePoint::min(), -month, TimePoint::min()},
      {TimePoint::min(), month, TimePoint::min() + month},
      {TimePoint::max(), Clock::duration::max(), TimePoint::max()},
      {TimePoint::min(), Clock::duration::min(), TimePoint::min()},
      {TimePoint::max(), Clock::duration::min(), TimePoint::max() + Clock::duration::min()},
  };
  // The rows ending exactly at max() and one nanosecond below it pin the edge of the comparison.
  // max() plus the smallest duration goes the other way: it lands one tick before the epoch and
  // must not be clamped.
  for (const auto& c : cases) {
    EXPECT_EQ(AddSaturating(c.t, c.d), c.want) << c.t.time_since_epoch().count() << " + " << c.d.count();
  }
}

TEST(TimeHTTP, FormatAndParseForms) {
  EXPECT_EQ(FormatHTTPDate(At(1714557600)), "Wed, 01 May 2024 10:00:00 GMT");
  // The 0.9 s is dropped, not rounded up to second 06.
  EXPECT_EQ(FormatHTTPDate(At(1136214245, 900000000)), "Mon, 02 Jan 2006 15:04:05 GMT");
  struct Case {
    const char* in;
    bool ok;
    long long unix;
  };
  // The first three rows are one instant in the three accepted forms; "MST" shifts nothing, as the
  // zone name is not applied. In the "Jan 12" row the day has two digits instead of a padding
  // space, ten days later.
  const Case cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", true, 1136214245},
      {"Monday, 02-Jan-06 15:04:05 MST", true, 1136214245},
      {"Mon Jan  2 15:04:05 2006", true, 1136214245},
      {"Mon Jan 12 15:04:05 2006", true, 1136214245 + 10 * 86400},
      // The day name is not checked against the date.
      {"Fri, 02 Jan 2006 15:04:05 GMT", true, 1136214245},
      {"Wed, 01 May 2024 10:00:00 GMT", true, 1714557600},
      {"Mon, 02 Jan 2006 15:04:05 UTC", false, 0},
      {"Mon, 02 Foo 2006 15:04:05 GMT", false, 0},
      {"Mon, 32 Jan 2006 15:04:05 GMT", false, 0},
      {"2006-01-02T15:04:05Z", false, 0},
      {"", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseHTTPDate(c.in);
    // An unexpected result stops the loop before *t is read.
    ASSERT_EQ(t.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*t, At(c.unix));
    }
  }
}

}  // namespace
}  // namespace palimor::platform::timefmt
