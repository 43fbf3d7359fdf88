/*
 * Parses, prints and compares RFC 3339 times. ParseRFC3339 turns text into an instant plus the
 * offset it was written with, and FormatRFC3339Nano goes back through CivilOf, which splits a
 * shifted instant into calendar fields. NormalizeTime chains the two, so that different spellings
 * of a time at one offset come out alike. CompareUpdatedAt works on parsed instants because two
 * offsets can name the same moment. V2Stamp prints in UTC, while LocalNanoStamp first asks the
 * system for the local offset.
 */
#include "plugin_services/data/times.h"

#include <time.h>

#include <fmt/format.h>

#include "runtime/format.h"
#include "runtime/text.h"

namespace pelora::plugin_services {

namespace {

// The length check comes before any access, so a text that is too short gives false. *out is
// written only on success, and a sign or a space counts as a failure.
bool Digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

// Gregorian rule: 2000 and 2024 are leap years, 1900 is not. month must already be within 1 to 12,
// since it indexes the table.
int DaysIn(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// Civil fields of an instant shifted by `offset` seconds.
struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};
Civil CivilOf(SysNanos t, int offset) {
  using namespace std::chrono;
  const SysNanos local = t + seconds(offset);
  // floor, unlike a truncating cast, keeps the rest of the day non-negative before 1970: one
  // nanosecond before the epoch falls on 1969-12-31 with 23:59:59.999999999 left over.
  const auto day = floor<days>(local);
  const year_month_day ymd{sys_days(day)};
  const auto rest = local - day;
  const auto secs = duration_cast<seconds>(rest);
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day())), static_cast<int>(secs.count() / 3600),
          static_cast<int>(secs.count() / 60 % 60), static_cast<int>(secs.count() % 60),
          static_cast<int64_t>((rest - secs).count())};
}

// The sign is taken off first so that the divisions work on a positive number: -12600 gives 12600
// / 3600 = 3 and 12600 / 60 % 60 = 30, hence "-03:30".
std::string OffsetText(int offset) {
  if (offset == 0) return "Z";
  const char sign = offset < 0 ? '-' : '+';
  const int a = offset < 0 ? -offset : offset;
  return fmt::format("{}{:02d}:{:02d}", sign, a / 3600, a / 60 % 60);
}

}  // namespace

Result<ParsedTime> ParseRFC3339(std::string_view s) {
  auto bad = [&](std::string_view why) { return Failf("parsing time {}: {}", format::Quote(s), why); };
  int year, month, day, hour, minute, second;
  // The shortest valid text has 20 characters, 19 up to the seconds and a "Z". The size test must
  // stay ahead of the indexed characters, which it guards because || stops at the first true test.
  if (!Digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !Digits(s, 5, 2, &month) || s[7] != '-' ||
      !Digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !Digits(s, 11, 2, &hour) || s[13] != ':' ||
      !Digits(s, 14, 2, &minute) || s[16] != ':' || !Digits(s, 17, 2, &second)) {
    return bad("not RFC 3339");
  }
  if (month < 1 || month > 12) return bad("month out of range");
  // DaysIn relies on the month check just above.
  if (day < 1 || day > DaysIn(year, month)) return bad("day out of range");
  // Second 60 is refused, so a leap second does not parse.
  if (hour > 23 || minute > 59 || second > 59) return bad("time out of range");
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const size_t start = pos;
    // The first digit is worth 100000000 ns and each later one a tenth of the one before: ".25"
    // gives 200000000 + 50000000. After nine digits scale is 0, and further digits are stepped
    // over without adding anything.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (scale > 0) {
        nanos += (s[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return bad("empty fraction");
  }
  int offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // pos stands on the sign, so the hours are at pos + 1, the colon at pos + 3 and the minutes at
    // pos + 4, six characters in all. "+05:30" gives 5 * 3600 + 30 * 60 = 19800.
    if (!Digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !Digits(s, pos + 4, 2, &om)) {
      return bad("bad offset");
    }
    if (oh > 23 || om > 59) return bad("offset out of range");
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad("missing offset");
  }
  if (pos != s.size()) return bad("extra text");
  using namespace std::chrono;
  const sys_days d = year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                                    std::chrono::day(static_cast<unsigned>(day))};
  // Subtracting the offset leads to UTC: 01:30 on 2024-03-01 at +02:00 is 23:30 on 2024-02-29.
  SysNanos instant = SysNanos(d) + hours(hour) + minutes(minute) + seconds(second) + nanoseconds(nanos) - seconds(offset);
  return ParsedTime{instant, offset};
}

std::string FormatRFC3339Nano(const ParsedTime& t) {
  const Civil c = CivilOf(t.instant, t.offset_seconds);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  if (c.nanos != 0) {
    // Padding to nine digits must come before the trimming, as leading zeros carry value: 5000000
    // ns becomes "005000000" and then ".005". The test for zero above prevents a lone dot.
    std::string frac = fmt::format("{:09d}", c.nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  out += OffsetText(t.offset_seconds);
  return out;
}

// " 2024-05-01T10:00:00.500+00:00 " becomes "2024-05-01T10:00:00.5Z". fallback is not parsed, so
// its form is up to the caller.
Result<std::string> NormalizeTime(std::string_view value, std::string_view fallback) {
  const std::string_view v = text::TrimSpace(value);
  if (v.empty()) return std::string(fallback);
  auto t = TRY(ParseRFC3339(v));
  return FormatRFC3339Nano(t);
}

int CompareUpdatedAt(std::string_view a, std::string_view b) {
  auto ta = ParseRFC3339(a);
  auto tb = ParseRFC3339(b);
  // "2024-01-01T02:00:00+02:00" and "2024-01-01T00:00:00Z" compare as equal here, though their
  // bytes differ.
  if (ta && tb) {
    if (ta->instant < tb->instant) return -1;
    if (ta->instant > tb->instant) return 1;
    return 0;
  }
  const int c = a.compare(b);
  // compare may return any negative or positive number, so it is folded to -1, 0 or 1.
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::string V2Stamp(SysNanos t) {
  const Civil c = CivilOf(t, 0);
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:09d}Z", c.year, c.month, c.day, c.hour, c.minute,
                     c.second, c.nanos);
}

std::string LocalNanoStamp(WallTime t) {
  // The whole seconds serve only to look up the offset in force at that moment; the fraction is
  // printed from t itself.
  const time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  tm local{};
  ::localtime_r(&secs, &local);
  return FormatRFC3339Nano(ParsedTime{std::chrono::time_point_cast<std::chrono::nanoseconds>(t),
                                      static_cast<int>(local.tm_gmtoff)});
}

}  // namespace pelora::plugin_services
