// Tests of RFC 3339 parsing, the date layouts and the duration text.
#include "platform/time.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace platform {
namespace {

// Uses EXPECT_TRUE because the ASSERT macros return from a void function and this one returns a
// value. On a bad text the test is marked failed and goes on with a default Time instead of
// reading an empty optional.
Time mustParse(std::string_view text) {
  const std::optional<Time> t = parseRfc3339(text);
  EXPECT_TRUE(t.has_value()) << text;
  return t.value_or(Time{});
}

TEST(ParseRfc3339, AcceptsDateTimesAndKeepsTheirOffset) {
  struct Case {
    std::string_view text;
    std::int64_t unixSeconds;
    std::int32_t nanos;
    std::int32_t offsetMinutes;
  };
  // unixSeconds is the UTC instant, and the offset is kept beside it without changing it:
  // 09:05:03+02:00 and 07:05:03Z both give 1614582303, and 09:05:03-05:30 is 14:35:03Z, 27000 s
  // later. A comma is accepted before the fraction as well as a dot. Year 0 counts as a leap year:
  // noon on its 29 February is 31 + 28 = 59 days and 43200 s after its start.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"2019-02-13T11:04:18Z", 1550055858, 0, 0},
      {"2021-03-01T09:05:03+02:00", 1614582303, 0, 120},
      {"2021-03-01T09:05:03-05:30", 1614609303, 0, -330},
      {"2021-03-01T07:05:03+00:00", 1614582303, 0, 0},
      {"2021-03-01T07:05:03-00:00", 1614582303, 0, 0},
      {"2021-03-01T07:05:03.5Z", 1614582303, 500000000, 0},
      {"2021-03-01T07:05:03,25Z", 1614582303, 250000000, 0},
      {"2021-03-01T07:05:03.000Z", 1614582303, 0, 0},
      {"2021-03-01T07:05:03.000000001Z", 1614582303, 1, 0},
      // Digits past the ninth are dropped, not rounded.
      {"2021-03-01T07:05:03.123456789999Z", 1614582303, 123456789, 0},
      {"2020-02-29T00:00:00Z", 1582934400, 0, 0},
      {"2000-02-29T00:00:00Z", 951782400, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 0, 0},
      {"0001-01-01T00:00:00Z", -62135596800, 0, 0},
      {"0000-01-01T00:00:00Z", -62167219200, 0, 0},
      {"0000-02-29T12:00:00Z", -62167219200 + 59 * 86400 + 43200, 0, 0},
      {"9999-12-31T23:59:59.999999999Z", 253402300799, 999999999, 0},
      {"2021-03-01T07:05:03+23:59", 1614582303 - (23 * 60 + 59) * 60, 0, 23 * 60 + 59},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::optional<Time> t = parseRfc3339(c.text);
    // Stops here on a refused text, since the lines below read through the optional.
    ASSERT_TRUE(t.has_value());
    EXPECT_EQ(t->unixSeconds, c.unixSeconds);
    EXPECT_EQ(t->nanos, c.nanos);
    EXPECT_EQ(t->offsetMinutes, c.offsetMinutes);
  }
}

TEST(ParseRfc3339, RefusesAnythingElse) {
  // The groups are: missing parts, lower-case "t" and "z", stray spaces or trailing text, a
  // fraction without digits or without a zone, malformed offsets and offsets out of range, wrong
  // digit counts or signs, and values outside the calendar. Hour 24 and second 60 are refused.
  // 1900 has no 29 February because a century year is a leap year only when 400 divides it; 2000
  // is accepted in the test above.
  const std::string_view cases[] = {
      "",
      "2021",
      "2021-03-01",
      "2021-03-01T09:05Z",
      "2021-03-01T09:05:03",
      "2021-03-01t09:05:03Z",
      "2021-03-01T09:05:03z",
      "2021-03-01 09:05:03Z",
      " 2021-03-01T09:05:03Z",
      "2021-03-01T09:05:03Z ",
      "2021-03-01T09:05:03ZZ",
      "2021-03-01T09:05:03.Z",
      "2021-03-01T09:05:03,Z",
      "2021-03-01T09:05:03.5",
      "2021-03-01T09:05:03+02",
      "2021-03-01T09:05:03+2:00",
      "2021-03-01T09:05:03+0200",
      "2021-03-01T09:05:03+02:0",
      "2021-03-01T09:05:03+02:00:00",
      "2021-03-01T09:05:03+24:00",
      "2021-03-01T09:05:03+02:60",
      "2021-03-01T09:05:03 +02:00",
      "2021-3-01T09:05:03Z",
      "21-03-01T09:05:03Z",
      "+2021-03-01T09:05:03Z",
      "-2021-03-01T09:05:03Z",
      "20a1-03-01T09:05:03Z",
      "2021-00-01T09:05:03Z",
      "2021-13-01T09:05:03Z",
      "2021-01-00T09:05:03Z",
      "2021-01-32T09:05:03Z",
      "2021-04-31T09:05:03Z",
      "2021-02-29T09:05:03Z",
      "1900-02-29T09:05:03Z",
      "2021-03-01T24:00:00Z",
      "2021-03-01T23:60:00Z",
      "2021-03-01T23:59:60Z",
      "2021-03-01T23:59:5aZ",
      "2021/03/01T09:05:03Z",
      "2021-03-01T09-05-03Z",
  };
  for (const std::string_view text : cases) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(parseRfc3339(text).has_value());
  }
}

TEST(FormatIndexTime, WritesOwnOffsetAndShortestFraction) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Trailing zeros of the fraction go, and the dot goes with them when nothing is left: .500 gives
  // .5 and .000 gives nothing. A zero offset is written "Z". The two cases with a 23:59 offset
  // have a UTC instant outside years 0 to 9999, so the offset has to be applied before the date is
  // worked out.
  const Case cases[] = {
      {"2019-02-13T11:04:18Z", "2019-02-13T11:04:18Z"},
      {"2019-02-13T11:04:18.000Z", "2019-02-13T11:04:18Z"},
      {"2019-02-13T11:04:18.500Z", "2019-02-13T11:04:18.5Z"},
      {"2019-02-13T11:04:18,120Z", "2019-02-13T11:04:18.12Z"},
      {"2019-02-13T11:04:18.000000001Z", "2019-02-13T11:04:18.000000001Z"},
      {"2019-02-13T11:04:18.1234567899Z", "2019-02-13T11:04:18.123456789Z"},
      {"2019-02-13T11:04:18+00:00", "2019-02-13T11:04:18Z"},
      {"2019-02-13T11:04:18+02:00", "2019-02-13T11:04:18+02:00"},
      {"2019-02-13T01:04:18.25-05:30", "2019-02-13T01:04:18.25-05:30"},
      {"0000-01-01T00:00:00+23:59", "0000-01-01T00:00:00+23:59"},
      {"9999-12-31T23:59:59-23:59", "9999-12-31T23:59:59-23:59"},
      {"1969-12-31T23:59:59Z", "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(formatIndexTime(mustParse(c.input)), c.expected);
  }
  // A default Time is the first instant of year 1, not the Unix epoch.
  EXPECT_EQ(formatIndexTime(Time{}), "0001-01-01T00:00:00Z");
  // One day and one second before the epoch: the day must be rounded down to -2, leaving 86399 s,
  // which is 23:59:59 on 30 December. Division that truncates toward zero would give day -1 and a
  // negative time of day.
  EXPECT_EQ(formatIndexTime(Time{-86401, 0, 0}), "1969-12-30T23:59:59Z");

  std::string out = "x";
  // The text already in the buffer must survive; the time goes after it.
  appendIndexTime(out, mustParse("2019-02-13T11:04:18.5+01:00"));
  EXPECT_EQ(out, "x2019-02-13T11:04:18.5+01:00");
}

TEST(FormatCrmTime, ConvertsToUtcAndDropsTheFraction) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // The fraction is cut, never rounded, so .999999999 stays in second 18. Moving to UTC can change
  // the date: 01:00+02:00 on 1 January is 23:00 on 31 December of the year before, and 22:30-05:30
  // on 28 February 2020 lands on the 29th.
  const Case cases[] = {
      {"2019-02-13T11:04:18Z", "2019-02-13T11:04:18Z"},
      {"2019-02-13T11:04:18.999999999Z", "2019-02-13T11:04:18Z"},
      {"2021-03-01T09:05:03.75+02:00", "2021-03-01T07:05:03Z"},
      {"2021-01-01T01:00:00+02:00", "2020-12-31T23:00:00Z"},
      {"2020-02-28T22:30:00-05:30", "2020-02-29T04:00:00Z"},
      {"1970-01-01T00:00:00+01:00", "1969-12-31T23:00:00Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(formatCrmTime(mustParse(c.input)), c.expected);
  }
  EXPECT_EQ(formatCrmTime(Time{}), "0001-01-01T00:00:00Z");
}

TEST(FormatReportTime, WritesDayFirstInOwnOffset) {
  struct Case {
    std::string_view input;
    std::string_view expected;
  };
  // Unlike formatCrmTime, nothing is moved to UTC: the -08:00 case would otherwise print 1 January
  // 2022.
  const Case cases[] = {
      {"2021-03-01T09:05:03+01:00", "01-03-2021 09:05:03"},
      {"2021-03-01T09:05:03.987Z", "01-03-2021 09:05:03"},
      {"2021-12-31T23:59:59-08:00", "31-12-2021 23:59:59"},
      {"0001-01-01T00:00:00Z", "01-01-0001 00:00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(formatReportTime(mustParse(c.input)), c.expected);
  }
}

TEST(FormatDuration, PicksUnitAndTrimsFraction) {
  constexpr std::int64_t kUs = 1000;
  constexpr std::int64_t kMs = 1000 * kUs;
  constexpr std::int64_t kS = 1000 * kMs;
  struct Case {
    std::int64_t nanos;
    std::string_view expected;
  };
  // Below one second the largest unit that gives at least 1 is used, with up to the full
  // nanosecond precision: 999999 ns is 999.999 µs and is not rounded up to 1ms. From one minute
  // on, the smaller units are written even when zero, as in "1h0m0s", and hours are not folded
  // into days. The lowest int64 has no positive counterpart, so its magnitude, one more than the
  // maximum, cannot be had by plain negation in that type.
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {42, "42ns"},
      {999, "999ns"},
      {kUs, "1\u00b5s"},
      {1500, "1.5\u00b5s"},
      {1001, "1.001\u00b5s"},
      {12 * kUs, "12\u00b5s"},
      {999999, "999.999\u00b5s"},
      {2 * kMs, "2ms"},
      {250 * kMs, "250ms"},
      {1234567, "1.234567ms"},
      {kS - 1, "999.999999ms"},
      {kS, "1s"},
      {2500 * kMs, "2.5s"},
      {60 * kS, "1m0s"},
      {61250 * kMs, "1m1.25s"},
      {3600 * kS, "1h0m0s"},
      {3723 * kS + 40 * kMs, "1h2m3.04s"},
      {3600 * kS + 1, "1h0m0.000000001s"},
      {26 * 3600 * kS, "26h0m0s"},
      {30 * 3600 * kS, "30h0m0s"},
      {-1500 * kMs, "-1.5s"},
      {-42, "-42ns"},
      {-1500, "-1.5\u00b5s"},
      {std::numeric_limits<std::int64_t>::max(), "2562047h47m16.854775807s"},
      {std::numeric_limits<std::int64_t>::min(), "-2562047h47m16.854775808s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.nanos);
    EXPECT_EQ(formatDuration(c.nanos), c.expected);
  }
}

// Sets TZ for one test and puts the previous value back.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // The old value is copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ for its local time conversions; the destructor does
    // the same after restoring it.
    tzset();
  }
  ~ScopedTz() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A variable that was not set is removed again rather than left empty, as the two can mean
      // different zones.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty when TZ was not set at all, which differs from holding an empty string.
  std::optional<std::string> old_;
};

TEST(LocalTime, OffsetFollowsTheZoneAndItsSummerTime) {
  // The rule is spelled out in POSIX form, so no zone database entry is needed. POSIX counts west
  // as positive, so "-1" means one hour ahead of UTC. Summer time runs from the last Sunday of
  // March to the last Sunday of October. The named object keeps the zone in place until the test
  // ends, even after a failed check.
  const ScopedTz tz("CET-1CEST,M3.5.0,M10.5.0/3");
  EXPECT_EQ(localOffsetMinutes(mustParse("2021-01-15T12:00:00Z").unixSeconds), 60);
  EXPECT_EQ(localOffsetMinutes(mustParse("2021-07-15T12:00:00Z").unixSeconds), 120);

  const Time now = nowLocal();
  // Compared at the very second nowLocal returned, so the check holds in winter and in summer.
  EXPECT_EQ(now.offsetMinutes, localOffsetMinutes(now.unixSeconds));
  EXPECT_GE(now.nanos, 0);
  EXPECT_LT(now.nanos, 1000000000);
  // Catches a clock read as zero or in the wrong unit; it relies on the machine's own clock being
  // set past this date.
  EXPECT_GT(now.unixSeconds, mustParse("2024-01-01T00:00:00Z").unixSeconds);
}

}  // namespace
}  // namespace platform
