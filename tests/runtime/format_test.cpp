/*
 * Pins the exact text that durations, quoted strings and wall-clock times are turned into. The
 * duration and quoting tests walk tables of input and expected text. The time tests format one
 * shared instant, shifted by small amounts where fractions matter. Those for local time first hold
 * a guard that changes the process-wide TZ and puts it back at scope end, so one guard must end
 * before the next zone is set.
 */
#include "runtime/format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <limits>
#include <optional>
#include <string>

namespace pelora::format {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, DurationsInUnitsFromHoursToNanoseconds) {
  struct Case {
    Duration d;
    const char* want;
  };
  // Under a second one unit is used, so 1100ns gives 1.1µs; from a second up, lower units stay
  // even when zero, so 1h gives 1h0m0s. The int64 minimum cannot be negated in int64, its
  // magnitude being one above the maximum.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1us, "1µs"},
      {1100ns, "1.1µs"},
      {1500ns, "1.5µs"},
      {2200us, "2.2ms"},
      {350ms, "350ms"},
      {1s, "1s"},
      {3300ms, "3.3s"},
      {62500ms, "1m2.5s"},
      {2min, "2m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1ns, "-1ns"},
      {-3s, "-3s"},
      {-62500ms, "-1m2.5s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

TEST(FormatTest, QuoteEscapesAsTheLogsShowIt) {
  struct Case {
    // A std::string holds the embedded NUL of the three-byte case, where a plain C string would
    // end.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"hello", R"("hello")"},
      {"a\tb\n", R"("a\tb\n")"},
      {"\a\b\f\r\v", R"("\a\b\f\r\v")"},
      {"say \"hi\" \\ ok", R"("say \"hi\" \\ ok")"},
      {"it's", R"("it's")"},
      {std::string("\x00\x1b\x7f", 3), R"("\x00\x1b\x7f")"},
      {"中文 ÄÖ 😀", R"("中文 ÄÖ 😀")"},
      {"\u00a0\u00ad\u0085", R"("\u00a0\u00ad\u0085")"},
      {"\u200b\ufeff\u2028\u3000", R"("\u200b\ufeff\u2028\u3000")"},
      {"\ue000", R"("\ue000")"},           // private use
      {"\U000E0001", R"("\U000e0001")"},   // format character beyond the BMP
      {"\xEF\xBF\xBD", "\"\xEF\xBF\xBD\""},  // a real U+FFFD is printable
      {"a\xff" "b", R"("a\xffb")"},
      {"\xe4\xb8", R"("\xe4\xb8")"},
      {"C:\\Users\\x", R"("C:\\Users\\x")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// Sets the process's time zone for the life of one test.
class ScopedTz {
 public:
  explicit ScopedTz(const char* tz) {
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTz() {
    // An unset TZ must be unset again, since an empty one selects UTC rather than the system's
    // default zone.
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// 2024-01-01T19:04:05Z
const WallTime kInstant = WallTime(std::chrono::seconds(1704135845));

TEST(FormatTest, RFC3339LocalWritesTheOffset) {
  {
    // POSIX offsets count westward, so CST-8 is eight hours ahead of UTC and 19:04:05Z falls on
    // the next day.
    ScopedTz tz("CST-8");
    EXPECT_EQ(FormatRFC3339Local(kInstant), "2024-01-02T03:04:05+08:00");
    // The fraction is cut, not rounded: 999ms more leaves the second at 05.
    EXPECT_EQ(FormatRFC3339Local(kInstant + 999ms), "2024-01-02T03:04:05+08:00");
    EXPECT_EQ(FormatLocal(kInstant, "%Y-%m-%d %H:%M:%S"), "2024-01-02 03:04:05");
    EXPECT_EQ(LocalDate(kInstant), "2024-01-02");
  }
  {
    ScopedTz tz("UTC0");
    EXPECT_EQ(FormatRFC3339Local(kInstant), "2024-01-01T19:04:05Z");
    EXPECT_EQ(LocalDate(kInstant), "2024-01-01");
  }
  {
    ScopedTz tz("<-0330>3:30");
    EXPECT_EQ(FormatRFC3339Local(kInstant), "2024-01-01T15:34:05-03:30");
  }
}

// For -250ms the whole second below is -1 and 750ms remain, hence 59.75.
TEST(FormatTest, RFC3339NanoLocalPutsTheFractionBeforeTheOffset) {
  ScopedTz tz("CST-8");
  EXPECT_EQ(FormatRFC3339NanoLocal(kInstant), "2024-01-02T03:04:05+08:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(kInstant + 500ms), "2024-01-02T03:04:05.5+08:00");
  EXPECT_EQ(FormatRFC3339NanoLocal(kInstant + 1ns), "2024-01-02T03:04:05.000000001+08:00");
  // Before the epoch the fraction still counts up from the whole second below.
  EXPECT_EQ(FormatRFC3339NanoLocal(WallTime{} - 250ms), "1970-01-01T07:59:59.75+08:00");
}

TEST(FormatTest, RFC3339NanoUTCDropsTrailingZeros) {
  EXPECT_EQ(FormatRFC3339NanoUTC(kInstant), "2024-01-01T19:04:05Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(kInstant + 500ms), "2024-01-01T19:04:05.5Z");
  EXPECT_EQ(FormatRFC3339NanoUTC(kInstant + 1ns), "2024-01-01T19:04:05.000000001Z");
}

}  // namespace
}  // namespace pelora::format
