// Civil-date arithmetic, RFC 3339 parsing and the date, time and duration layouts.
#include "platform/time.hpp"

#include "platform/bytes.hpp"

#include <cstdint>
#include <time.h>

namespace platform {
namespace {

// Turns RFC 3339 text into instants, and instants and durations back into text, with its own
// calendar arithmetic; the C library gives only the current time and the local zone's offset.
// Parsing checks the fields, counts days from the civil date and subtracts the written offset, so
// a Time holds UTC seconds beside the offset it was written with. The layouts go the other way:
// toCivil splits the seconds into fields at a chosen offset, and small helpers append them to the
// caller's string.
constexpr std::int64_t kSecondsPerDay = 86400;

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's days_from_civil); exact for
// any year, negative ones included.
constexpr std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day at the very end; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Integer division truncates toward zero, so a negative year is shifted first to get a floor:
  // year -1 falls in era -1 as its year 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Day of the March-based year, from 0 on 1 March; 1 January gives (153 * 10 + 2) / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days; 719468 is the count from 0000-03-01 to 1970-01-01, which
  // moves the zero to the Unix epoch.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of daysFromCivil, through the same March-based eras.
constexpr CivilDate civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On an era's last day, 146096, the plain
  // division would give year 400; corrected to 145999 it gives 399.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

static_assert(daysFromCivil(1970, 1, 1) == 0);
static_assert(daysFromCivil(1, 1, 1) * kSecondsPerDay == -62135596800);

constexpr bool isLeap(std::int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

// The month must be 1 to 12, as it indexes the table.
constexpr unsigned daysInMonth(std::int64_t y, unsigned m) {
  constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// The civil fields of an instant seen at a given offset.
struct Civil {
  CivilDate date;
  unsigned hour, minute, second;
};

Civil toCivil(std::int64_t unixSeconds, std::int64_t offsetSeconds) {
  std::int64_t days = unixSeconds / kSecondsPerDay;
  std::int64_t secs = unixSeconds % kSecondsPerDay + offsetSeconds;
  // Floor division of the sum, in two steps so that no intermediate value can overflow.
  days += secs / kSecondsPerDay;
  secs %= kSecondsPerDay;
  // The remainder is negative before the epoch: -1 second at offset 0 becomes 86399 of the day
  // before, 1969-12-31 23:59:59.
  if (secs < 0) {
    secs += kSecondsPerDay;
    --days;
  }
  const auto s = static_cast<unsigned>(secs);
  return {civilFromDays(days), s / 3600, s / 60 % 60, s % 60};
}

// Pads with zeros to exactly `width` digits, 10 at most for the buffer; higher digits are dropped,
// so callers pass values that fit.
void appendDigits(std::string& out, unsigned value, int width) {
  char buf[10];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Four digits for the years a registrar can give; other years keep every digit and their sign.
void appendYear(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    appendDigits(out, static_cast<unsigned>(year), 4);
    return;
  }
  if (year < 0) out += '-';
  // Negated as unsigned, so that the lowest 64-bit year has a magnitude too; year -5 gives
  // "-0005".
  const std::string digits = std::to_string(year < 0 ? -static_cast<std::uint64_t>(year)
                                                     : static_cast<std::uint64_t>(year));
  if (digits.size() < 4) out.append(4 - digits.size(), '0');
  out += digits;
}

// Appends ".ddd" for the fraction of value over 10^precision, trailing zeros removed, nothing
// when the fraction is zero; then the whole part.
void appendFraction(std::string& out, std::uint64_t value, int precision) {
  std::uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  out += std::to_string(value / scale);
  std::uint64_t frac = value % scale;
  if (frac == 0) return;
  int width = precision;
  // Ends because the fraction is not zero here. With precision 3, 1500 leaves 500, cut to 5 at
  // width 1: "1.5".
  while (frac % 10 == 0) {
    frac /= 10;
    --width;
  }
  out += '.';
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// Reads `count` digits at text[pos], false when any of them is not a digit.
bool readDigits(std::string_view text, std::size_t pos, std::size_t count, unsigned& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!isDigit(text[i])) return false;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return true;
}

// "HH:MM:SS", the clock part of every layout.
void appendClock(std::string& out, const Civil& c) {
  appendDigits(out, c.hour, 2);
  out += ':';
  appendDigits(out, c.minute, 2);
  out += ':';
  appendDigits(out, c.second, 2);
}

// "YYYY-MM-DDTHH:MM:SS", the part shared by the index and CRM layouts.
void appendCivilDateTime(std::string& out, const Civil& c) {
  appendYear(out, c.date.year);
  out += '-';
  appendDigits(out, c.date.month, 2);
  out += '-';
  appendDigits(out, c.date.day, 2);
  out += 'T';
  appendClock(out, c);
}

}  // namespace

std::optional<Time> parseRfc3339(std::string_view text) {
  unsigned year, month, day, hour, minute, second;
  // The size is checked before any separator is indexed; readDigits checks its own bounds.
  if (!readDigits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' ||
      !readDigits(text, 5, 2, month) || text[7] != '-' || !readDigits(text, 8, 2, day) ||
      text[10] != 'T' || !readDigits(text, 11, 2, hour) || text[13] != ':' ||
      !readDigits(text, 14, 2, minute) || text[16] != ':' || !readDigits(text, 17, 2, second)) {
    return std::nullopt;
  }
  // The month is tested before daysInMonth uses it. A leap second, written as 60, is refused.
  if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 ||
      minute > 59 || second > 59) {
    return std::nullopt;
  }

  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
    ++pos;
    const std::size_t start = pos;
    while (pos < text.size() && isDigit(text[pos])) {
      // Digits past the ninth are below a nanosecond: dropped, not rounded.
      if (pos - start < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++pos;
    }
    if (pos == start) return std::nullopt;
    // Scales a short fraction up to nanoseconds: ".5" reads as 5 and takes eight more zeros.
    for (std::size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }

  std::int32_t offsetMinutes = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    const bool negative = text[pos] == '-';
    unsigned oh, om;
    if (!readDigits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !readDigits(text, pos + 4, 2, om) || oh > 23 || om > 59) {
      return std::nullopt;
    }
    offsetMinutes = static_cast<std::int32_t>(oh * 60 + om);
    if (negative) offsetMinutes = -offsetMinutes;
    pos += 6;
  } else {
    // A time without an offset names no instant, so it is refused.
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  const std::int64_t local =
      daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second;
  // 10:04:18+02:00 becomes 08:04:18 UTC; the offset is kept so that the same wall clock can be
  // written again.
  return Time{local - std::int64_t{offsetMinutes} * 60, nanos, offsetMinutes};
}

void appendIndexTime(std::string& out, const Time& t) {
  const Civil c = toCivil(t.unixSeconds, std::int64_t{t.offsetMinutes} * 60);
  appendCivilDateTime(out, c);
  if (t.nanos != 0) {
    auto frac = static_cast<unsigned>(t.nanos);
    int width = 9;
    // The width shrinks with the zeros removed, which keeps the leading ones: 1000000 ns becomes 1
    // at width 3, ".001".
    while (frac % 10 == 0) {
      frac /= 10;
      --width;
    }
    out += '.';
    appendDigits(out, frac, width);
  }
  if (t.offsetMinutes == 0) {
    out += 'Z';
    return;
  }
  // Widened before negation, which the lowest 32-bit value would overflow; -330 gives "-05:30".
  const std::int64_t offset = t.offsetMinutes;
  const auto magnitude = static_cast<std::uint64_t>(offset < 0 ? -offset : offset);
  out += offset < 0 ? '-' : '+';
  appendDigits(out, static_cast<unsigned>(magnitude / 60 % 100), 2);
  out += ':';
  appendDigits(out, static_cast<unsigned>(magnitude % 60), 2);
}

std::string formatIndexTime(const Time& t) {
  std::string out;
  out.reserve(35);
  appendIndexTime(out, t);
  return out;
}

// Written in UTC whatever the offset of `t`, with the fraction of a second dropped.
std::string formatCrmTime(const Time& t) {
  const Civil c = toCivil(t.unixSeconds, 0);
  std::string out;
  out.reserve(20);
  appendCivilDateTime(out, c);
  out += 'Z';
  return out;
}

// Shows the wall clock at the time's own offset, without naming that offset.
std::string formatReportTime(const Time& t) {
  const Civil c = toCivil(t.unixSeconds, std::int64_t{t.offsetMinutes} * 60);
  std::string out;
  out.reserve(19);
  appendDigits(out, c.date.day, 2);
  out += '-';
  appendDigits(out, c.date.month, 2);
  out += '-';
  appendYear(out, c.date.year);
  out += ' ';
  appendClock(out, c);
  return out;
}

std::string formatDuration(std::int64_t nanos) {
  // The magnitude as unsigned, so that INT64_MIN has one too.
  std::uint64_t u =
      nanos < 0 ? 0 - static_cast<std::uint64_t>(nanos) : static_cast<std::uint64_t>(nanos);
  std::string out;
  if (nanos < 0) out += '-';
  if (u == 0) return "0s";
  if (u < 1000) {
    out += std::to_string(u);
    out += "ns";
  } else if (u < 1000000) {
    appendFraction(out, u, 3);
    out += "\u00b5s";
  } else if (u < 1000000000) {
    appendFraction(out, u, 6);
    out += "ms";
  } else {
    const std::uint64_t fracNanos = u % 1000000000;
    std::uint64_t secs = u / 1000000000;
    const std::uint64_t hours = secs / 3600;
    const std::uint64_t minutes = secs / 60 % 60;
    secs %= 60;
    if (hours > 0) {
      out += std::to_string(hours);
      out += 'h';
    }
    // Zero minutes are still written after hours: one hour is "1h0m0s".
    if (hours > 0 || minutes > 0) {
      out += std::to_string(minutes);
      out += 'm';
    }
    // Seconds are below 60 here, so the product stays far inside 64 bits.
    appendFraction(out, secs * 1000000000 + fracNanos, 9);
    out += 's';
  }
  return out;
}

std::int32_t localOffsetMinutes(std::int64_t unixSeconds) {
  const auto tt = static_cast<time_t>(unixSeconds);
  struct tm local {};
  // An instant the C library cannot convert is treated as UTC.
  if (localtime_r(&tt, &local) == nullptr) return 0;
  return static_cast<std::int32_t>(local.tm_gmtoff / 60);
}

Time nowLocal() {
  struct timespec ts {};
  clock_gettime(CLOCK_REALTIME, &ts);
  const auto secs = static_cast<std::int64_t>(ts.tv_sec);
  // The offset is looked up for this very second, so it follows daylight saving time.
  return Time{secs, static_cast<std::int32_t>(ts.tv_nsec), localOffsetMinutes(secs)};
}

}  // namespace platform
