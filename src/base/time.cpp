/*
 * Turns instants into calendar fields and RFC 3339 text and back, using its own day arithmetic so
 * years before 1970 work the same way. Formatting runs through civilOf, which adds the offset to
 * the instant before splitting it; parsing does the reverse and subtracts the offset at the end.
 * The C library supplies the clock, the local offset, the zone abbreviation and strftime, so local
 * results depend on the process's time zone setting.
 */
#include "base/time.h"

#include <ctime>

#include "base/format.h"

namespace kolta {
namespace {

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the last months of the previous year, which puts the leap day at
  // the very end of a year.
  y -= m <= 2;
  // Subtracting 399 makes the division round down for negative years: -1 gives era -1 and year 399
  // of that era.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on March 1: March 1 gives 0 and January 1 gives 1532 / 5 = 306.
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day count from 0000-03-01 to 1970-01-01, so 1970-01-01 itself comes out as 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// Inverse of daysFromCivil, with the same March-based year and 400-year eras of 146097 days.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. On the era's last day, 146096, this is 145999
  // / 365 = 399, not 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  y += m <= 2;
}

// C++ division truncates toward zero, so -1 / 86400 is 0; this gives -1, which puts the second
// before 1970 on the previous day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct Civil {
  int64_t year;
  unsigned month, day;
  int hour, minute, second;
  int weekday;  // 0 = Sunday
  int yearDay;  // 0-based
};

// Fields are in the time's own offset. For unixSeconds -1 and offset 0, days is -1 and secs 86399,
// which reads 1969-12-31 23:59:59.
Civil civilOf(const Time& t) {
  int64_t local = t.unixSeconds + t.offsetSeconds;
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  Civil c;
  civilFromDays(days, c.year, c.month, c.day);
  c.hour = static_cast<int>(secs / 3600);
  c.minute = static_cast<int>(secs / 60 % 60);
  c.second = static_cast<int>(secs % 60);
  // The remainder is negative for days before -4, hence the correction below: day -5 gives -1,
  // then 6, a Saturday.
  int64_t wd = (days + 4) % 7;  // 1970-01-01 was a Thursday
  c.weekday = static_cast<int>(wd < 0 ? wd + 7 : wd);
  c.yearDay = static_cast<int>(days - daysFromCivil(c.year, 1, 1));
  return c;
}

// The offset in force at that instant, daylight saving included. A failed conversion gives 0,
// which is shown as UTC.
int32_t localOffset(int64_t unixSeconds) {
  time_t tt = static_cast<time_t>(unixSeconds);
  struct tm tm;
  if (localtime_r(&tt, &tm) == nullptr) return 0;
  return static_cast<int32_t>(tm.tm_gmtoff);
}

std::string formatWith(const Time& t, bool withFraction) {
  Civil c = civilOf(t);
  std::string out = strf("%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.year), c.month, c.day, c.hour,
                         c.minute, c.second);
  if (withFraction && t.nanos != 0) {
    // Padding to nine digits keeps leading zeros: 1000 nanoseconds become "000001000", then
    // "000001" once the trailing zeros go.
    std::string frac = strf("%09d", t.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += '.';
    out += frac;
  }
  if (t.offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is taken off first so that both parts divide as positive numbers: -19800 is written
    // "-05:30".
    int32_t off = t.offsetSeconds;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    out += strf("%c%02d:%02d", sign, off / 3600, off / 60 % 60);
  }
  return out;
}

// Leaves n untouched when the month is outside 1..12. The century rule makes 2000 a leap year and
// 1900 not.
bool daysIn(int64_t year, unsigned month, unsigned& n) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return false;
  n = kDays[month - 1];
  if (month == 2 && ((year % 4 == 0 && year % 100 != 0) || year % 400 == 0)) n = 29;
  return true;
}

}  // namespace

Time timeNow() { return inLocal(timeNowUtc()); }

Time timeNowUtc() {
  struct timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  Time t;
  t.unixSeconds = ts.tv_sec;
  t.nanos = static_cast<int32_t>(ts.tv_nsec);
  t.offsetSeconds = 0;
  t.utc = true;
  return t;
}

Time inLocal(Time t) {
  t.offsetSeconds = localOffset(t.unixSeconds);
  t.utc = t.offsetSeconds == 0;
  return t;
}

std::string formatRfc3339Nano(const Time& t) { return formatWith(t, true); }
std::string formatRfc3339(const Time& t) { return formatWith(t, false); }

// Reads left to right with one cursor, pos. Date and clock ranges are checked only after the whole
// text has been read, so trailing text is reported before a bad month.
Result<Time> parseRfc3339(std::string_view s) {
  const std::string text(s);
  size_t pos = 0;
  // Fails where `what` was expected, showing the unread rest of the input.
  auto cannot = [&](const char* what) {
    std::string rest = text.substr(pos < text.size() ? pos : text.size());
    return errorf("parsing time " + quote(text) + " as RFC 3339: expected " + what + " at " + quote(rest));
  };
  auto outOfRange = [&](const char* what) {
    return errorf("parsing time " + quote(text) + ": " + what + " out of range");
  };
  // Moves pos only on success, so an error shows the field from its first character.
  auto digits = [&](size_t n, int& out) {
    if (pos + n > text.size()) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[pos + i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    pos += n;
    return true;
  };
  auto lit = [&](char c) {
    if (pos < text.size() && text[pos] == c) {
      ++pos;
      return true;
    }
    return false;
  };
  int year, month, day, hour, minute, second;
  if (!digits(4, year)) return cannot("a four-digit year");
  if (!lit('-')) return cannot("\"-\"");
  if (!digits(2, month)) return cannot("a two-digit month");
  if (!lit('-')) return cannot("\"-\"");
  if (!digits(2, day)) return cannot("a two-digit day");
  if (!lit('T')) return cannot("\"T\"");
  if (!digits(2, hour)) return cannot("a two-digit hour");
  if (!lit(':')) return cannot("\":\"");
  if (!digits(2, minute)) return cannot("two-digit minutes");
  if (!lit(':')) return cannot("\":\"");
  if (!digits(2, second)) return cannot("two-digit seconds");
  int32_t nanos = 0;
  // The separator is taken only when a digit follows. In "26.Z" it stays unread and is reported
  // where the zone was expected.
  if (pos < text.size() && (text[pos] == '.' || text[pos] == ',') && pos + 1 < text.size() && text[pos + 1] >= '0' &&
      text[pos + 1] <= '9') {
    ++pos;
    int n = 0;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
      // Digits after the ninth are read but dropped, without rounding.
      if (n < 9) nanos = nanos * 10 + (text[pos] - '0');
      ++n;
      ++pos;
    }
    // Scales a short fraction to nanoseconds: ".5" goes from 5 to 500000000.
    for (; n < 9; ++n) nanos *= 10;
  }
  int32_t offset = 0;
  if (lit('Z')) {
    offset = 0;
  } else if (pos < text.size() && (text[pos] == '+' || text[pos] == '-')) {
    int sign = text[pos] == '-' ? -1 : 1;
    size_t save = pos;
    ++pos;
    int oh, om;
    if (!digits(2, oh) || !lit(':') || !digits(2, om)) {
      // Part of the offset may have been consumed; going back makes the error show it from its
      // sign.
      pos = save;
      return cannot("\"Z\" or a zone offset such as \"+02:00\"");
    }
    if (oh > 24 || om > 59) return outOfRange("time zone offset");
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return cannot("\"Z\" or a zone offset such as \"+02:00\"");
  }
  if (pos != text.size()) {
    return errorf("parsing time " + quote(text) + ": extra text: " + quote(text.substr(pos)));
  }
  unsigned monthDays = 0;
  if (!daysIn(year, static_cast<unsigned>(month), monthDays)) return outOfRange("month");
  if (day < 1 || static_cast<unsigned>(day) > monthDays) return outOfRange("day");
  if (hour > 23) return outOfRange("hour");
  if (minute > 59) return outOfRange("minute");
  if (second > 59) return outOfRange("second");
  Time t;
  // The fields are local to the offset, so subtracting it gives UTC: 02:16:26+02:00 is 00:16:26Z.
  t.unixSeconds = daysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
                  minute * 60 + second - offset;
  t.nanos = nanos;
  t.offsetSeconds = offset;
  t.utc = offset == 0;
  return t;
}

// The fields come from civilOf, so the text follows the time's own offset; localtime_r only lends
// the zone name and the daylight saving flag.
std::string formatLayout(const Time& t, const char* layout) {
  Civil c = civilOf(t);
  struct tm tm {};
  tm.tm_year = static_cast<int>(c.year - 1900);
  tm.tm_mon = static_cast<int>(c.month) - 1;
  tm.tm_mday = static_cast<int>(c.day);
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  tm.tm_wday = c.weekday;
  tm.tm_yday = c.yearDay;
  tm.tm_isdst = 0;
  tm.tm_gmtoff = t.offsetSeconds;
  // The zone abbreviation is the local one when the offset is the local offset then.
  std::string zone = t.offsetSeconds == 0 ? "UTC" : "";
  time_t tt = static_cast<time_t>(t.unixSeconds);
  struct tm local;
  if (localtime_r(&tt, &local) != nullptr && local.tm_gmtoff == t.offsetSeconds && local.tm_zone) {
    zone = local.tm_zone;
    tm.tm_isdst = local.tm_isdst;
  }
  // tm_zone points into zone, which must stay alive and unchanged until strftime returns.
  tm.tm_zone = zone.c_str();
  // strftime returns 0 when the text does not fit, and the result is then empty. A 14-character
  // layout gets 120 bytes.
  std::string out(64 + 4 * std::string_view(layout).size(), '\0');
  size_t n = strftime(out.data(), out.size(), layout, &tm);
  out.resize(n);
  return out;
}

// Whole seconds are subtracted as integers before the conversion, which keeps precision. The
// nanosecond part may be negative, and the sum still holds.
double secondsBetween(const Time& a, const Time& b) {
  return static_cast<double>(b.unixSeconds - a.unixSeconds) + static_cast<double>(b.nanos - a.nanos) / 1e9;
}

}  // namespace kolta
