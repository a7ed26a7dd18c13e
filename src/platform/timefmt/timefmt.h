#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace palimor::platform::timefmt {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::system_clock::time_point;

// Injectable wall clock; tests pass a fake.
using NowFunc = std::function<TimePoint()>;
inline TimePoint SystemNow() { return Clock::now(); }

// t + d, held at the clock's ends instead of overflowing: parsed dates may
// sit at either end already (see ParseRFC3339).
TimePoint AddSaturating(TimePoint t, Clock::duration d);

// RFC 3339, whole seconds (fraction truncated), local offset or "Z".
std::string FormatRFC3339Local(TimePoint t);
// RFC 3339 in UTC, always ending in "Z".
std::string FormatRFC3339UTC(TimePoint t);
// Strict RFC 3339 reader: YYYY-MM-DDTHH:MM:SS[.F](Z|+hh:mm).
std::optional<TimePoint> ParseRFC3339(std::string_view s);
// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string FormatHTTPDate(TimePoint t);
// Accepts the three HTTP date forms; nullopt when none parses.
std::optional<TimePoint> ParseHTTPDate(std::string_view s);
// "YYYY/MM/DD hh:mm:ss" in local time.
std::string FormatLogStamp(TimePoint t);

}  // namespace palimor::platform::timefmt
