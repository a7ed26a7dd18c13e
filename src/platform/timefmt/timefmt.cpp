/*
 * Turns clock time points into RFC 3339, HTTP date and log text, and reads the first two back. The
 * formatters floor the time to whole seconds, split it with gmtime_r or localtime_r and print the
 * fields. The parsers check fixed byte positions through digits, then pass the numbers to
 * makeTime, which checks their ranges and computes the instant without the C library's time zone.
 * Day and month names come from constant tables used in both directions, so the locale has no
 * influence.
 */
#include "platform/timefmt/timefmt.h"

#include <ctime>
#include <cstdio>

namespace palimor::platform::timefmt {

namespace {

// Indexed by tm_wday, where Sunday is 0, so the order must not change.
constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kLongDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// At -0.5 s floor gives -1, while a plain duration_cast would give 0 and print the epoch itself.
std::time_t toTimeT(TimePoint t) {
  // Truncate toward negative infinity so fractions never round up.
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<std::time_t>(secs);
}

// The minus sign is written apart from the padding because a printf width counts it: year -5 gives
// "-0005", not "-005".
void appendYear(std::string& out, long year) {
  char buf[32];
  if (year < 0) {
    std::snprintf(buf, sizeof buf, "-%04ld", -year);
  } else {
    std::snprintf(buf, sizeof buf, "%04ld", year);
  }
  out.append(buf);
}

std::string formatTm(const std::tm& tm) {
  std::string out;
  appendYear(out, static_cast<long>(tm.tm_year) + 1900);
  char buf[64];
  std::snprintf(buf, sizeof buf, "-%02d-%02dT%02d:%02d:%02d", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                tm.tm_min, tm.tm_sec);
  out.append(buf);
  return out;
}

// 2024 and 2000 are leap years, 1900 is not.
bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// m must be 1 to 12, as it indexes the table; makeTime tests the month before it calls this.
int daysIn(int y, int m) {
  static const int kLen[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return (m == 2 && isLeap(y)) ? 29 : kLen[m - 1];
}

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
long long daysFromCivil(long long y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last.
  y -= m <= 2;
  // Division rounds toward zero, so negative years are shifted first: -1 gives era -1, not 0.
  const long long era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Days since 1 March. April is month 1 in this count: (153 + 2) / 5 = 31, the length of March.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days, and 719468 days lie between 0000-03-01 and the epoch. For
  // 1970-01-01: era 4, yoe 369, doy 306, doe 135080, and 584388 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<long long>(doe) - 719468;
}

// Reads exactly n digits, with no sign or space allowed. The bounds test comes first, so callers
// may pass positions past the end, and out is written only on success.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

std::optional<TimePoint> makeTime(int y, int mo, int d, int h, int mi, int se, long long nanos,
                                  int offsetSecs) {
  // The month test must stand before daysIn. Second 60 is refused, so leap seconds do not parse.
  if (mo < 1 || mo > 12 || d < 1 || d > daysIn(y, mo) || h > 23 || mi > 59 || se > 59) {
    return std::nullopt;
  }
  long long days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // Local time minus its offset is UTC: 12:04:05 at +02:00 becomes 10:04:05.
  long long secs = days * 86400 + h * 3600 + mi * 60 + se - offsetSecs;
  // The clock counts nanoseconds in 64 bits (years 1677 to 2262); dates outside, such as a
  // "never" of 9999-12-31, saturate instead of overflowing.
  constexpr long long kMaxSecs =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::duration::max()).count() - 1;
  // The limit is one second inside the clock's range, which leaves room for the nanoseconds added
  // below. Both tests must come before the conversion, since that multiplication is what would
  // overflow.
  if (secs > kMaxSecs) return TimePoint::max();
  if (secs < -kMaxSecs) return TimePoint::min();
  return TimePoint(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

// Gives 1 to 12, or 0 for an unknown name; case must match.
int monthIndex(std::string_view m) {
  for (int i = 0; i < 12; ++i) {
    if (m == kMonths[i]) return i + 1;
  }
  return 0;
}

// Moves pos past the name only on a match. The short form also matches the start of "Monday"; the
// caller's punctuation test then turns that input away.
bool dayName(std::string_view s, size_t& pos, bool longForm) {
  for (int i = 0; i < 7; ++i) {
    std::string_view n = longForm ? kLongDays[i] : kDays[i];
    if (s.substr(pos, n.size()) == n) {
      pos += n.size();
      return true;
    }
  }
  return false;
}

}  // namespace

TimePoint AddSaturating(TimePoint t, Clock::duration d) {
  // The room left is compared before adding, because signed overflow is undefined. Subtracting a
  // positive d from max(), or a negative one from min(), cannot itself overflow.
  if (d > Clock::duration::zero() && t > TimePoint::max() - d) return TimePoint::max();
  if (d < Clock::duration::zero() && t < TimePoint::min() - d) return TimePoint::min();
  return t + d;
}

std::string FormatRFC3339Local(TimePoint t) {
  std::time_t tt = toTimeT(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = formatTm(tm);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    // The sign follows the whole minutes, as seconds of an offset are dropped.
    long minutes = off / 60;
    char sign = minutes < 0 ? '-' : '+';
    // Made positive before the split so that neither part prints a sign: -570 minutes gives
    // "-09:30".
    if (minutes < 0) minutes = -minutes;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60, minutes % 60);
    out.append(buf);
  }
  return out;
}

std::string FormatRFC3339UTC(TimePoint t) {
  std::time_t tt = toTimeT(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  return formatTm(tm) + "Z";
}

std::optional<TimePoint> ParseRFC3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // 20 bytes is the shortest valid form, ending in "Z"; this also keeps the fixed index reads
  // below in bounds.
  if (s.size() < 20) return std::nullopt;
  if (!digits(s, 0, 4, y) || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || s[10] != 'T' || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return std::nullopt;
  }
  size_t pos = 19;
  long long nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    int count = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are consumed but dropped, which truncates the fraction and keeps
      // nanos from overflowing.
      if (count < 9) {
        nanos = nanos * 10 + (s[pos] - '0');
        ++count;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; count < 9; ++count) nanos *= 10;
  }
  int offset = 0;
  if (pos >= s.size()) return std::nullopt;
  if (s[pos] == 'Z') {
    ++pos;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    // The first digits call only proves that two bytes follow the sign, so the colon's position
    // needs its own bounds test.
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offset = oh * 3600 + om * 60;
    if (s[pos] == '-') offset = -offset;
    pos += 6;
  } else {
    return std::nullopt;
  }
  // Text left after the zone makes the whole input invalid.
  if (pos != s.size()) return std::nullopt;
  return makeTime(y, mo, d, h, mi, se, nanos, offset);
}

std::string FormatHTTPDate(TimePoint t) {
  std::time_t tt = toTimeT(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// Tries the three forms in turn. A form that fails, even on a range check in makeTime, falls
// through to the next.
std::optional<TimePoint> ParseHTTPDate(std::string_view s) {
  int d, y, h, mi, se;
  // 1. "Mon, 02 Jan 2006 15:04:05 GMT"
  {
    size_t pos = 0;
    // The exact length is tested before s is indexed directly.
    if (dayName(s, pos, false) && s.size() == pos + 26 && s.substr(pos, 2) == ", " &&
        digits(s, pos + 2, 2, d) && s[pos + 4] == ' ' && s[pos + 8] == ' ' &&
        digits(s, pos + 9, 4, y) && s[pos + 13] == ' ' && digits(s, pos + 14, 2, h) &&
        s[pos + 16] == ':' && digits(s, pos + 17, 2, mi) && s[pos + 19] == ':' &&
        digits(s, pos + 20, 2, se) && s.substr(pos + 22) == " GMT") {
      int mo = monthIndex(s.substr(pos + 5, 3));
      if (mo != 0) {
        if (auto t = makeTime(y, mo, d, h, mi, se, 0, 0)) return t;
      }
    }
  }
  // 2. "Monday, 02-Jan-06 15:04:05 MST"
  {
    size_t pos = 0;
    if (dayName(s, pos, true) && s.substr(pos, 2) == ", " && digits(s, pos + 2, 2, d) &&
        pos + 19 < s.size() && s[pos + 4] == '-' && s[pos + 8] == '-' &&
        digits(s, pos + 9, 2, y) && s[pos + 11] == ' ' && digits(s, pos + 12, 2, h) &&
        s[pos + 14] == ':' && digits(s, pos + 15, 2, mi) && s[pos + 17] == ':' &&
        digits(s, pos + 18, 2, se) && pos + 20 < s.size() && s[pos + 20] == ' ') {
      int mo = monthIndex(s.substr(pos + 5, 3));
      std::string_view zone = s.substr(pos + 21);
      bool zoneOk = !zone.empty();
      // The zone must be capital letters, but its meaning is not used: the time is read as UTC
      // whatever it says.
      for (char c : zone) {
        if (!(c >= 'A' && c <= 'Z')) zoneOk = false;
      }
      if (mo != 0 && zoneOk) {
        // Two-digit years pivot at 69: 69 gives 1969, 68 gives 2068.
        y += y >= 69 ? 1900 : 2000;
        if (auto t = makeTime(y, mo, d, h, mi, se, 0, 0)) return t;
      }
    }
  }
  // 3. "Mon Jan _2 15:04:05 2006"
  {
    size_t pos = 0;
    if (dayName(s, pos, false) && s.size() == pos + 21 && s[pos] == ' ' && s[pos + 4] == ' ') {
      int mo = monthIndex(s.substr(pos + 1, 3));
      std::string_view dd = s.substr(pos + 5, 2);
      bool dayOk = false;
      // Days 1 to 9 may be padded with a space, which digits would refuse; "02" passes through the
      // other branch.
      if (dd[0] == ' ' && dd[1] >= '1' && dd[1] <= '9') {
        d = dd[1] - '0';
        dayOk = true;
      } else {
        dayOk = digits(s, pos + 5, 2, d);
      }
      if (mo != 0 && dayOk && s[pos + 7] == ' ' && digits(s, pos + 8, 2, h) &&
          s[pos + 10] == ':' && digits(s, pos + 11, 2, mi) && s[pos + 13] == ':' &&
          digits(s, pos + 14, 2, se) && s[pos + 16] == ' ' && digits(s, pos + 17, 4, y)) {
        if (auto t = makeTime(y, mo, d, h, mi, se, 0, 0)) return t;
      }
    }
  }
  return std::nullopt;
}

std::string FormatLogStamp(TimePoint t) {
  std::time_t tt = toTimeT(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d/%02d/%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace palimor::platform::timefmt
