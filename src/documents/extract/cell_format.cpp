/*
 * Turns a cell's number and its format code into display text. formatCellNumber picks a section of
 * the code by the value's sign, and parseSection cuts that section into pieces. Then either
 * formatDate writes the pieces from a serial day count, or formatNumberCode writes the number
 * between the literals. Where no code applies, or a date code meets a negative value,
 * formatGeneralNumber is the fallback. builtinNumberFormat supplies the codes behind numeric
 * format ids. Nothing is kept between calls.
 */
#include "documents/extract/cell_format.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <fmt/format.h>

namespace pelora::documents {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Folds ASCII letters only. The length test comes first, so a remainder of the code shorter than
// the word sought is simply unequal.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

// One section of a format code split into pieces: literal text, or a run of one code letter.
struct Piece {
  enum Kind { kLiteral, kDate, kAmPm, kNumber, kGeneral, kElapsed, kSubsecond } kind;
  // In a kDate piece a small "m" is the month and a capital "M" minutes; in a number's code the
  // exponent letter is a capital "E".
  std::string text;  // the literal, the letter run ("yyyy", "mm"), or the number's own code
};

// Splits `code` into its sections at ";" outside quotes, escapes and brackets.
std::vector<std::string_view> sections(std::string_view code) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool quote = false, bracket = false;
  for (size_t i = 0; i < code.size(); ++i) {
    const char c = code[i];
    if (quote) {
      if (c == '"') quote = false;
    } else if (bracket) {
      if (c == ']') bracket = false;
    } else if (c == '"') {
      quote = true;
    } else if (c == '[') {
      bracket = true;
    } else if (c == '\\' || c == '_' || c == '*') {
      // The character after a backslash, "_" or "*" belongs to it and is stepped over, so the ";"
      // in "0\;0" splits nothing.
      ++i;
    } else if (c == ';') {
      out.push_back(code.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last section has no ";" behind it, so there is always at least one entry and the first can
  // be used unchecked. The views point into `code`.
  out.push_back(code.substr(start));
  return out;
}

// The exponent and the digits 1 to 9 are not listed, because they belong to a number only in
// certain places, which parseSection tests itself.
bool isNumberChar(char c) { return c == '0' || c == '#' || c == '?' || c == '.' || c == ',' || c == '%'; }

// Takes the longer words before single letters: otherwise the "e" of "General" would become a year
// and the "M" of "AM/PM" a month. Anything not recognised is kept as literal text. A second pass
// then settles which "m" runs mean minutes, which needs the pieces on both sides.
std::vector<Piece> parseSection(std::string_view s) {
  std::vector<Piece> out;
  auto literal = [&](std::string_view t) {
    if (!out.empty() && out.back().kind == Piece::kLiteral) {
      out.back().text.append(t);
    } else {
      out.push_back({Piece::kLiteral, std::string(t)});
    }
  };
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    const char lc = lower(c);
    if (c == '"') {
      const size_t end = s.find('"', i + 1);
      // A quote that is never closed takes the rest of the section as text.
      literal(s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1));
      i = end == std::string_view::npos ? s.size() : end + 1;
    } else if (c == '\\') {
      if (i + 1 < s.size()) {
        // One character, which may take several UTF-8 bytes.
        size_t len = 1;
        while (i + 1 + len < s.size() && (static_cast<unsigned char>(s[i + 1 + len]) & 0xC0) == 0x80) ++len;
        literal(s.substr(i + 1, len));
        i += 1 + len;
      } else {
        ++i;
      }
    } else if (c == '_') {
      // "_x" asks for a gap as wide as x; plain text has no widths, so one blank stands for it.
      // Both characters are consumed, so "_)" shows no bracket.
      literal(" ");
      i += 2;
    } else if (c == '*') {
      // "*x" fills the cell's width with x. There is no width here, so both characters are
      // dropped.
      i += 2;
    } else if (c == '[') {
      const size_t end = s.find(']', i);
      const std::string_view in = s.substr(i + 1, (end == std::string_view::npos ? s.size() : end) - i - 1);
      i = end == std::string_view::npos ? s.size() : end + 1;
      if (!in.empty() && in[0] == '$') {
        // A currency bracket shows what stands between "$" and "-": "[$€-407]" gives "€", and
        // "[$-409]" gives an empty text.
        literal(in.substr(1, in.find('-') == std::string_view::npos ? std::string_view::npos : in.find('-') - 1));
      } else if (!in.empty() && (lower(in[0]) == 'h' || lower(in[0]) == 'm' || lower(in[0]) == 's') &&
                 in.find_first_not_of(in[0]) == std::string_view::npos) {
        // The bracket must hold a run of one letter, as "[h]" or "[mm]" does; "[Magenta]" also
        // starts with m but is a colour.
        out.push_back({Piece::kElapsed, std::string(in)});
      }
      // Colours and conditions show nothing.
    } else if (iequals(s.substr(i, 7), "general")) {
      out.push_back({Piece::kGeneral, ""});
      i += 7;
    } else if (iequals(s.substr(i, 5), "am/pm")) {
      out.push_back({Piece::kAmPm, "AM/PM"});
      i += 5;
    } else if (iequals(s.substr(i, 3), "a/p")) {
      out.push_back({Piece::kAmPm, "A/P"});
      i += 3;
    } else if (lc == 'y' || lc == 'm' || lc == 'd' || lc == 'h' || lc == 's' || lc == 'e') {
      size_t j = i;
      while (j < s.size() && lower(s[j]) == lc) ++j;
      // The run is stored in small letters, so later tests need one case and the capital "M" stays
      // free to mark minutes. An "e" is stored as a year letter.
      out.push_back({Piece::kDate, std::string(j - i, lc == 'e' ? 'y' : lc)});
      i = j;
    } else if (c == '.' && i + 1 < s.size() && s[i + 1] == '0' && !out.empty() &&
               (out.back().kind == Piece::kDate && out.back().text[0] == 's')) {
      size_t j = i + 1;
      while (j < s.size() && s[j] == '0') ++j;
      // Keeps the zeros without the point: "ss.000" gives "000". Their number sets how finely
      // formatDate rounds.
      out.push_back({Piece::kSubsecond, std::string(s.substr(i + 1, j - i - 1))});
      i = j;
    } else if (c == '0' || c == '#' || c == '?' ||
               (c == '.' && i + 1 < s.size() && (s[i + 1] == '0' || s[i + 1] == '#' || s[i + 1] == '?')) ||
               ((c == ',' || c == '%' || c == '.') && !out.empty() && out.back().kind == Piece::kNumber)) {
      // A comma or a point between words ("dddd, mmmm d") is text; only next to placeholders is it
      // part of a number.
      // A number's code runs over placeholders, separators, percent signs, an exponent and the
      // literal blanks or slashes of a fraction between them.
      std::string code;
      size_t j = i;
      while (j < s.size()) {
        const char d = s[j];
        if (isNumberChar(d)) {
          code += d;
          ++j;
        } else if ((d == 'E' || d == 'e') && j + 1 < s.size() && (s[j + 1] == '+' || s[j + 1] == '-')) {
          // The "E" is taken only together with its sign, and here, inside the number, so that it
          // is not read as a year letter by the date branch.
          code += 'E';
          code += s[j + 1];
          j += 2;
        } else if ((d == '/' || d == ' ') && j + 1 < s.size() && (s[j + 1] == '?' || s[j + 1] == '#' ||
                                                                   (s[j + 1] >= '0' && s[j + 1] <= '9'))) {
          // A blank or slash joins the number only when a placeholder or digit follows, which
          // keeps "# ?/?" in one code. Otherwise the number ends and the character becomes literal
          // text.
          code += d;
          ++j;
        } else if (d >= '1' && d <= '9' && !code.empty() && code.find('/') != std::string::npos) {
          // Digits 1 to 9 count only after a slash, as a fixed denominator: in "# ?/16" both "1"
          // and "6" are taken.
          code += d;
          ++j;
        } else {
          break;
        }
      }
      if (!out.empty() && out.back().kind == Piece::kNumber) {
        // Two runs can meet when what lay between them left no piece, such as a colour or a "*"
        // fill.
        out.back().text += code;
      } else {
        out.push_back({Piece::kNumber, code});
      }
      i = j;
    } else {
      // The continuation bytes of a UTF-8 character go with its first byte, so "年" stays one
      // literal of three bytes.
      size_t len = 1;
      while (i + len < s.size() && (static_cast<unsigned char>(s[i + len]) & 0xC0) == 0x80) ++len;
      literal(s.substr(i, len));
      i += len;
    }
  }
  // "m" after an hour or before a second is minutes.
  for (size_t k = 0; k < out.size(); ++k) {
    // The nearest date or elapsed piece on each side decides; literals between are ignored. In
    // "m/d/yyyy h:mm" the first "m" has nothing before it and "d" after it, so it is the month,
    // while "mm" follows "h" and means minutes. In "mm:ss" the following "s" decides. Three
    // letters or more are always a month name.
    if (out[k].kind != Piece::kDate || out[k].text[0] != 'm' || out[k].text.size() > 2) continue;
    bool minutes = false;
    for (size_t b = k; b-- > 0;) {
      if (out[b].kind == Piece::kDate || out[b].kind == Piece::kElapsed) {
        minutes = out[b].text[0] == 'h';
        break;
      }
    }
    for (size_t a = k + 1; !minutes && a < out.size(); ++a) {
      if (out[a].kind == Piece::kDate || out[a].kind == Piece::kElapsed) {
        minutes = out[a].text[0] == 's';
        break;
      }
    }
    if (minutes) out[k].text = std::string(out[k].text.size(), 'M');  // 'M' marks minutes
  }
  return out;
}

// An AM/PM mark alone is enough to treat the value as a time.
bool isDateSection(const std::vector<Piece>& ps) {
  for (const auto& p : ps)
    if (p.kind == Piece::kDate || p.kind == Piece::kElapsed || p.kind == Piece::kAmPm) return true;
  return false;
}

struct CivilDate {
  int64_t y;
  unsigned m, d;
};

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
CivilDate civilFromDays(int64_t z) {
  // Moves the origin to 0000-03-01, so that a leap day ends its year and the month lengths follow
  // one formula. Day 0 becomes 719468, which is day 135080 of era 4. That gives year 369 of the
  // era and day 306 of a year starting in March, hence mp 10, d 1, m 1, and 1600 + 369 + 1 = 1970.
  z += 719468;
  // Rounds down for days before the origin too, so that doe stays between 0 and 146096, a day
  // within a 400-year cycle.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close the year that began the March before, so their calendar year is one
  // higher.
  return {y + (m <= 2), m, d};
}

constexpr std::array<const char*, 12> kMonths = {"January", "February", "March",     "April",   "May",      "June",
                                                 "July",    "August",   "September", "October", "November", "December"};
constexpr std::array<const char*, 7> kDays = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday",
                                              "Saturday"};

std::string formatDate(double value, const std::vector<Piece>& ps, bool date1904) {
  // Serial days and the time of day, rounded to the precision the format shows.
  int subsecond_digits = 0;
  for (const auto& p : ps)
    if (p.kind == Piece::kSubsecond) subsecond_digits = std::max<int>(subsecond_digits, static_cast<int>(p.text.size()));
  const double scale = std::pow(10.0, subsecond_digits);
  // Rounds once, before days and time are split, so a carry reaches every field. 0.999999 is
  // 86399.91 seconds: shown to the second it becomes 86400, which is midnight of the next day, not
  // a 60th second; with one decimal it stays 23:59:59.9.
  const double total_units = std::round(value * 86400.0 * scale);
  const int64_t units = static_cast<int64_t>(total_units);
  const int64_t units_per_day = static_cast<int64_t>(86400 * scale);
  // Division rounding down, which keeps the time of day from 0 up to one unit below a full day.
  int64_t days = units >= 0 ? units / units_per_day : -((-units + units_per_day - 1) / units_per_day);
  const int64_t day_units = units - days * units_per_day;
  const int64_t secs = day_units / static_cast<int64_t>(scale);
  const int64_t frac = day_units % static_cast<int64_t>(scale);

  CivilDate date{1900, 1, 0};
  int weekday = 0;
  if (date1904) {
    // 1904-01-01 is 24107 days after 1970-01-01 backwards: -24107.
    date = civilFromDays(days - 24107);
    // 1970-01-01 was a Thursday, index 4, and the added 7 lifts a negative remainder above zero.
    // Day 0 of this system leaves -6 + 7 + 4 = 5, a Friday.
    weekday = static_cast<int>(((days - 24107) % 7 + 7 + 4) % 7);
  } else if (days == 0) {
    date = {1900, 1, 0};  // the sheet's day zero
    weekday = 6;
  } else if (days == 60) {
    date = {1900, 2, 29};  // the leap day Lotus counted and spreadsheets still do
    weekday = 3;
  } else {
    // Serial 1 is 1900-01-01; past the phantom leap day the count runs one ahead.
    const int64_t unix_days = days - (days > 60 ? 25569 : 25568);
    // The two offsets close the gap that serial 60 leaves: 59 gives -25509, or 1900-02-28, and 61
    // gives -25508, or 1900-03-01.
    date = civilFromDays(unix_days);
    weekday = static_cast<int>(((unix_days % 7) + 7 + 4) % 7);
  }
  bool twelve = false;
  // The mark usually follows the hour it changes, so the whole section is searched before anything
  // is written.
  for (const auto& p : ps) twelve = twelve || p.kind == Piece::kAmPm;
  const int64_t hour = secs / 3600, minute = (secs / 60) % 60, second = secs % 60;

  std::string out;
  for (const auto& p : ps) {
    switch (p.kind) {
      case Piece::kLiteral: out += p.text; break;
      case Piece::kAmPm:
        out += p.text == "A/P" ? (hour < 12 ? "A" : "P") : (hour < 12 ? "AM" : "PM");
        break;
      case Piece::kElapsed: {
        // Elapsed time is taken from the whole value and not from the time of day, so hours may
        // pass 24: 1.5 under "[h]:mm:ss" gives "36:00:00".
        const int64_t all_secs = static_cast<int64_t>(std::floor(value * 86400.0 + 0.5));
        const int64_t v = p.text[0] == 'h' ? all_secs / 3600 : p.text[0] == 'm' ? all_secs / 60 : all_secs;
        out += fmt::format("{:0{}}", v, p.text.size());
        break;
      }
      case Piece::kSubsecond:
        out += '.';
        // Padded to the finest precision in the section, then cut to this piece's own: 7 of 1000
        // shows as "007".
        out += fmt::format("{:0{}}", frac, subsecond_digits).substr(0, p.text.size());
        break;
      case Piece::kDate: {
        const size_t n = p.text.size();
        switch (p.text[0]) {
          case 'y':
            // One or two letters give the last two digits, 2024 as "24"; longer runs give the full
            // year.
            out += n <= 2 ? fmt::format("{:02}", ((date.y % 100) + 100) % 100) : fmt::format("{}", date.y);
            break;
          case 'm':
            // For March, one to five letters give "3", "03", "Mar", "March" and "M"; longer runs
            // give the full name again.
            if (n == 1) out += fmt::format("{}", date.m);
            else if (n == 2) out += fmt::format("{:02}", date.m);
            else if (n == 3) out += std::string_view(kMonths[date.m - 1]).substr(0, 3);
            else if (n == 5) out += kMonths[date.m - 1][0];
            else out += kMonths[date.m - 1];
            break;
          case 'd':
            if (n == 1) out += fmt::format("{}", date.d);
            else if (n == 2) out += fmt::format("{:02}", date.d);
            else if (n == 3) out += std::string_view(kDays[weekday]).substr(0, 3);
            else out += kDays[weekday];
            break;
          case 'h': {
            int64_t h = hour;
            // On a twelve-hour clock hour 0 and hour 12 both show as 12, and 13 shows as 1.
            if (twelve) h = h % 12 == 0 ? 12 : h % 12;
            out += n >= 2 ? fmt::format("{:02}", h) : fmt::format("{}", h);
            break;
          }
          case 'M': out += n >= 2 ? fmt::format("{:02}", minute) : fmt::format("{}", minute); break;
          case 's': out += n >= 2 ? fmt::format("{:02}", second) : fmt::format("{}", second); break;
          default: break;
        }
        break;
      }
      default: break;
    }
  }
  return out;
}

// `v` (not negative) under one number code: placeholders, separators, percent, exponent, fraction.
std::string formatNumberCode(double v, std::string_view code) {
  if (code.find('/') != std::string_view::npos) return formatGeneralNumber(v);  // fractions as decimals
  const size_t e = code.find('E');
  std::string_view mant = code.substr(0, e);
  const size_t pct = std::count(code.begin(), code.end(), '%');
  // Each percent sign multiplies by a hundred, and the signs are written at the very end: 0.256
  // under "0%" is 25.6 and shows as "26%".
  for (size_t i = 0; i < pct; ++i) v *= 100;
  // Commas right after the last placeholder scale by a thousand each.
  size_t last_ph = mant.find_last_of("0#?");
  if (last_ph != std::string_view::npos) {
    size_t k = last_ph + 1;
    // Under "0.0,," 12345678 is divided twice, to 12.345678, and shows as "12.3".
    while (k < mant.size() && mant[k] == ',') {
      v /= 1000;
      ++k;
    }
  }
  const size_t dot = mant.find('.');
  const std::string_view int_part = mant.substr(0, dot);
  const std::string_view dec_part = dot == std::string_view::npos ? std::string_view() : mant.substr(dot + 1);
  // A comma groups digits only when a placeholder follows it in the whole part: "#,##0" groups,
  // while "0," only scales.
  const bool thousands = int_part.find(',') != std::string_view::npos &&
                         int_part.find(',') < int_part.find_last_of("0#?");
  int min_int = 0;
  for (char c : int_part) min_int += c == '0' || c == '?';
  int decimals = 0;
  for (char c : dec_part) decimals += c == '0' || c == '#' || c == '?';
  int exp = 0;
  if (e != std::string_view::npos && v != 0) {
    // Brings the value to as many whole digits as the code demands, at least one. 12345 under
    // "0.00E+00" gets exponent 4 and 1.2345, shown as "1.23E+04"; under "00.0E+0" it gets exponent
    // 3 and "12.3E+3". Zero is left out because it has no logarithm.
    exp = static_cast<int>(std::floor(std::log10(v)));
    int int_digits = std::max(1, min_int);
    exp -= int_digits - 1;
    v /= std::pow(10.0, exp);
  }
  // The rounding happens here; the steps after it only edit the digits as text.
  std::string digits = fmt::format("{:.{}f}", v, decimals);
  std::string ip = digits.substr(0, digits.find('.'));
  std::string dp = decimals > 0 ? digits.substr(digits.find('.') + 1) : "";
  // Optional decimal places drop their trailing zeros.
  int required = 0;
  for (size_t i = 0; i < dec_part.size(); ++i) {
    // Places up to the last "0" must be shown, while "#" places after it are optional: "0.0#"
    // writes 1.5 as "1.5" and 1.25 as "1.25".
    if (dec_part[i] == '0') required = static_cast<int>(i) + 1;
  }
  while (static_cast<int>(dp.size()) > required && !dp.empty() && dp.back() == '0') dp.pop_back();
  // With no required whole digit the lone zero goes: 0.5 under "#.##" shows as ".5", and 0 under
  // "#" as nothing.
  if (ip == "0" && min_int == 0) ip.clear();
  while (static_cast<int>(ip.size()) < min_int) ip.insert(ip.begin(), '0');
  if (thousands && ip.size() > 3) {
    std::string g;
    for (size_t i = 0; i < ip.size(); ++i) {
      // A comma goes wherever the digits still to come are a multiple of three: 1234567 gets them
      // before the second and the fifth digit, as "1,234,567".
      if (i > 0 && (ip.size() - i) % 3 == 0) g += ',';
      g += ip[i];
    }
    ip = g;
  }
  std::string out = ip;
  // The point disappears with optional places that turned out empty, so 5 under "#.##" is "5". A
  // code that ends in its point, as "0." does, keeps it.
  if (dot != std::string_view::npos && (!dp.empty() || required > 0 || dec_part.empty())) {
    if (!dp.empty() || dec_part.empty()) out += '.';
    out += dp;
  }
  if (e != std::string_view::npos) {
    const std::string_view ecode = code.substr(e);  // "E+00"
    // The width is what follows "E" and its sign, so "E+00" pads to two digits.
    const size_t width = ecode.size() > 2 ? ecode.size() - 2 : 1;
    out += 'E';
    out += exp < 0 ? "-" : (ecode.size() > 1 && ecode[1] == '+' ? "+" : "");
    out += fmt::format("{:0{}}", std::abs(exp), width);
  }
  out.append(pct, '%');
  return out;
}

}  // namespace

// The views refer to string literals and stay valid for the whole run.
std::string_view builtinNumberFormat(int id) {
  switch (id) {
    case 0: return "General";
    case 1: return "0";
    case 2: return "0.00";
    case 3: return "#,##0";
    case 4: return "#,##0.00";
    case 5: return "\"$\"#,##0_);(\"$\"#,##0)";
    case 6: return "\"$\"#,##0_);[Red](\"$\"#,##0)";
    case 7: return "\"$\"#,##0.00_);(\"$\"#,##0.00)";
    case 8: return "\"$\"#,##0.00_);[Red](\"$\"#,##0.00)";
    case 9: return "0%";
    case 10: return "0.00%";
    case 11: return "0.00E+00";
    case 12: return "# ?/?";
    case 13: return "# ?" "?/?" "?";
    case 14: return "m/d/yyyy";
    case 15: return "d-mmm-yy";
    case 16: return "d-mmm";
    case 17: return "mmm-yy";
    case 18: return "h:mm AM/PM";
    case 19: return "h:mm:ss AM/PM";
    case 20: return "h:mm";
    case 21: return "h:mm:ss";
    case 22: return "m/d/yyyy h:mm";
    case 27: case 28: case 29: case 30: case 31: case 34: case 35: case 36:
    case 50: case 51: case 52: case 53: case 54: case 57: case 58:
      return "yyyy\"年\"m\"月\"d\"日\"";
    case 32: case 33: case 55: case 56: return "h\"时\"mm\"分\"";
    case 37: return "#,##0 ;(#,##0)";
    case 38: return "#,##0 ;[Red](#,##0)";
    case 39: return "#,##0.00;(#,##0.00)";
    case 40: return "#,##0.00;[Red](#,##0.00)";
    // For zero the third section is used: "_(" gives a blank, "* " nothing, then come the dash and
    // another blank, so the cell shows " - " and no number.
    case 41: return "_(* #,##0_);_(* (#,##0);_(* \"-\"_);_(@_)";
    case 42: return "_(\"$\"* #,##0_);_(\"$\"* (#,##0);_(\"$\"* \"-\"_);_(@_)";
    case 43: return "_(* #,##0.00_);_(* (#,##0.00);_(* \"-\"?\?_);_(@_)";
    case 44: return "_(\"$\"* #,##0.00_);_(\"$\"* (#,##0.00);_(\"$\"* \"-\"?" "?_);_(@_)";
    case 45: return "mm:ss";
    case 46: return "[h]:mm:ss";
    case 47: return "mm:ss.0";
    case 48: return "##0.0E+0";
    case 49: return "@";
    // An empty code is treated as General by formatCellNumber.
    default: return "";
  }
}

std::string formatGeneralNumber(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  // The bound keeps the cast within int64_t and the text within fifteen digits. Zero is also
  // answered here, so the logarithm below never meets it.
  if (v == std::trunc(v) && std::fabs(v) < 1e15) return fmt::format("{}", static_cast<int64_t>(v));
  const double mag = std::fabs(v);
  char buf[64];
  // Fifteen significant digits: what was typed, without the binary fraction's tail.
  const bool sci = mag >= 1e15 || mag < 1e-9;
  // (scientific counts the digits after the point, general all of them)
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::general,
                           sci ? 14 : 15);
  // to_chars writes no terminating zero, so the end comes from res.ptr.
  std::string s(buf, res.ptr);
  if (!sci) {
    // to_chars "general" may still pick an exponent for small numbers: write them out.
    if (s.find('e') != std::string::npos) {
      // The places are chosen so that fifteen significant digits remain: 0.00001234 comes back as
      // "1.234e-05", has exponent -5 and is written with 19 places, and the trimming below leaves
      // "0.00001234".
      const int exp10 = static_cast<int>(std::floor(std::log10(mag)));
      const int decimals = std::max(0, 14 - exp10);
      s = fmt::format("{:.{}f}", v, std::min(decimals, 30));
    }
    if (s.find('.') != std::string::npos) {
      while (s.back() == '0') s.pop_back();
      if (s.back() == '.') s.pop_back();
    }
    return s;
  }
  // 1.50000000000000e+20 -> 1.5E+20
  const size_t epos = s.find('e');
  std::string m = s.substr(0, epos);
  if (m.find('.') != std::string::npos) {
    while (m.back() == '0') m.pop_back();
    // A whole mantissa loses its point as well, so 1e20 shows as "1E+20".
    if (m.back() == '.') m.pop_back();
  }
  const int exp = std::atoi(s.c_str() + epos + 1);
  return fmt::format("{}E{}{:02}", m, exp < 0 ? '-' : '+', std::abs(exp));
}

std::string formatCellNumber(double value, std::string_view format_code, bool date1904) {
  if (std::isnan(value) || std::isinf(value)) return formatGeneralNumber(value);
  if (format_code.empty() || iequals(format_code, "general") || format_code == "@") return formatGeneralNumber(value);
  const std::vector<std::string_view> secs = sections(format_code);
  size_t pick = 0;
  bool sign_shown = false;  // the section writes its own sign (or none)
  // With a section of its own, a negative value carries its sign through that section's text:
  // -1234 under "#,##0;(#,##0)" shows as "(1,234)". With a single section the minus is added at
  // the end instead.
  if (value < 0 && secs.size() >= 2) {
    pick = 1;
    sign_shown = true;
  } else if (value == 0 && secs.size() >= 3) {
    // Zero has its own section only from three on; otherwise it uses the first, like a positive
    // value.
    pick = 2;
  }
  const std::vector<Piece> ps = parseSection(secs[pick]);
  if (isDateSection(ps)) {
    if (value < 0) return formatGeneralNumber(value);  // no date before day zero
    return formatDate(value, ps, date1904);
  }
  const double mag = sign_shown ? std::fabs(value) : std::fabs(value);
  std::string out;
  bool number_written = false;
  for (const auto& p : ps) {
    if (p.kind == Piece::kLiteral) {
      out += p.text;
    } else if (p.kind == Piece::kGeneral) {
      out += formatGeneralNumber(mag);
      number_written = true;
    } else if (p.kind == Piece::kNumber && !number_written) {
      out += formatNumberCode(mag, p.text);
      number_written = true;
    }
  }
  // A section that shows nothing, such as a lone "[Red]", still shows the value. One with literal
  // text only, such as a dash for zero, keeps just that text.
  if (!number_written && out.empty()) out = formatGeneralNumber(mag);
  if (value < 0 && !sign_shown) {
    // A rounded-away negative shows without its sign, as a sheet does.
    bool nonzero = false;
    // Looks at the finished text because only there the rounding is known: -0.4 under "0" gives
    // "0" and stays without a minus, while -5 gives "-5".
    for (char c : out) nonzero = nonzero || (c >= '1' && c <= '9');
    if (nonzero) out.insert(out.begin(), '-');
  }
  return out;
}

}  // namespace pelora::documents
