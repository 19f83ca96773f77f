// Points in time with their UTC offset, and the text layouts the program reads and writes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// A date and time of day to the nanosecond, with the offset from UTC in which it was given.
// The default value is the zero time: 0001-01-01T00:00:00Z.
struct Time {
  std::int64_t unixSeconds = -62135596800;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t nanos = 0;                   // 0 to 999,999,999
  std::int32_t offsetMinutes = 0;           // east of UTC

  bool isZero() const { return unixSeconds == -62135596800 && nanos == 0 && offsetMinutes == 0; }
  friend bool operator==(const Time&, const Time&) = default;
};

// Parses an RFC 3339 date-time: upper-case T and Z, an optional fraction after "." or ","
// (digits past the ninth ignored), calendar ranges checked, second 60 refused. Gives nothing
// when the text is not such a date-time.
std::optional<Time> parseRfc3339(std::string_view text);

// The index form: 2006-01-02T15:04:05[.fraction without trailing zeros](Z|+hh:mm), in the
// time's own offset.
std::string formatIndexTime(const Time& t);

// Appends the index form of t to out, as formatIndexTime gives it.
void appendIndexTime(std::string& out, const Time& t);

// The CRM date layout, 2006-01-02T15:04:05Z, printed in UTC without the fraction: the instant is
// converted so that the Z tells the truth.
std::string formatCrmTime(const Time& t);

// The report layout, 02-01-2006 15:04:05, in the time's own offset.
std::string formatReportTime(const Time& t);

// A duration in nanoseconds as text: 0s, 850ns, 1.5µs, 250ms, 1m1.25s, 26h0m0s, -1.5s. Any
// int64 value is accepted, INT64_MIN included.
std::string formatDuration(std::int64_t nanos);

// The current time of the system clock, carrying the local zone's offset.
Time nowLocal();

// The offset of the local zone, in minutes east of UTC, at the given instant; 0 when the
// system cannot tell.
std::int32_t localOffsetMinutes(std::int64_t unixSeconds);

}  // namespace platform
