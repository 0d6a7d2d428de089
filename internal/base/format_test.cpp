/*
 * Tests the shared text forms: Quote's escapes on valid, invalid and unprintable UTF-8; the print
 * and space classes at the edges of their ranges; the duration text form both ways, including its
 * extremes and its errors; rounding; and the local-time RFC 3339 output under several time zones
 * set through the TZ variable. The duration tests also check that every formatted value parses
 * back to the same count.
 */
#include "internal/base/format.h"

#include <cstdlib>
#include <ctime>
#include <optional>

#include <gtest/gtest.h>

namespace ironwharf::base {
namespace {

using namespace std::chrono_literals;

struct QuoteCase {
  std::string in;
  std::string want;
};

// Each case pairs the input bytes with the exact quoted output users see in messages. Invalid
// sequences get one \x escape per byte, and printable characters pass through whatever their
// encoded length.
TEST(Quote, EscapesAsUsersSeeThemInMessages) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"shop", R"("shop")"},
      {"HTTP", R"("HTTP")"},
      {"a b", R"("a b")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {R"(C:\path)", R"("C:\\path")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("\0", 1), R"("\x00")"},
      {"\x1b[31m", R"("\x1b[31m")"},
      {"\x7f", R"("\x7f")"},
      // Bytes that are not valid UTF-8, one escape per byte.
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xe6\x97" "a", R"("\xe6\x97a")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},              // overlong "/"
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},      // a surrogate half
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // beyond U+10FFFF
      // Printable characters stay as they are, whatever their size.
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xe6\x97\xa5\xe6\x9c\xac", "\"\xe6\x97\xa5\xe6\x9c\xac\""},
      {"e\xcc\x81", "\"e\xcc\x81\""},                // combining mark
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},  // emoji
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},          // the replacement character itself
      // Characters that are not printable.
      {"\xc2\x85", R"("\u0085")"},   // C1 control
      {"\xc2\xa0", R"("\u00a0")"},   // no-break space
      {"\xc2\xad", R"("\u00ad")"},   // soft hyphen
      {"\xcd\xb8", R"("\u0378")"},   // unassigned
      {"\xe2\x80\x8b", R"("\u200b")"},  // zero width space
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
      {"\xe3\x80\x80", R"("\u3000")"},  // ideographic space
      {"\xef\xbb\xbf", R"("\ufeff")"},  // byte order mark
      {"\xee\x80\x80", R"("\ue000")"},  // private use
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // language tag
      {"\xf3\xb0\x80\x80", R"("\U000f0000")"},  // private use plane
  };
  // Only the byte count is printed on failure, because the input itself may not be printable.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input bytes: " << c.in.size();
}

// 0xA0 and 0x2000 are spaces but not printable. 0x7F is neither. 0x200B sits just past the space
// range.
TEST(Rune, PrintAndSpaceClassesAtTheirBorders) {
  struct RuneCase {
    char32_t r;
    bool print, space;
  };
  const RuneCase cases[] = {
      {U' ', true, true},     {U'~', true, false},     {0x7F, false, false},
      {0xA0, false, true},    {0xA1, true, false},     {0x85, false, true},
      {0x1680, false, true},  {0x2000, false, true},   {0x200A, false, true},
      {0x200B, false, false}, {0x202F, false, true},   {0x205F, false, true},
      {0x3000, false, true},  {0x4E00, true, false},   {0xFFFD, true, false},
      {0xFFFE, false, false}, {0x1F600, true, false},  {0x2FA1D, true, false},
      {0x10FFFF, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsPrintRune(c.r), c.print) << std::hex << static_cast<uint32_t>(c.r);
    EXPECT_EQ(IsSpaceRune(c.r), c.space) << std::hex << static_cast<uint32_t>(c.r);
  }
}

TEST(Duration, TextForm) {
  const std::pair<Duration, std::string> cases[] = {
      {0s, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5\xc2\xb5s"},
      {12ms, "12ms"},
      {1ms + 1ns, "1.000001ms"},
      {1500ms, "1.5s"},
      {61250ms, "1m1.25s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {2h + 3min + 4005ms, "2h3m4.005s"},
      {100h, "100h0m0s"},
      {-1500ms, "-1.5s"},
      {-1ns, "-1ns"},
      {Duration::max(), "2562047h47m16.854775807s"},
      {Duration::min(), "-2562047h47m16.854775808s"},
  };
  // The two extremes print differently only in their last digit, matching the one-nanosecond
  // difference in magnitude.
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(Duration, ParsedFromWhatPeopleType) {
  // ".5s" and "2.s" each have digits on only one side of the dot. "1.0000000001s" shows digits
  // below a nanosecond being dropped.
  const std::pair<std::string, Duration> ok[] = {
      {"0", 0s},
      {"-0", 0s},
      {"0s", 0s},
      {"300ms", 300ms},
      {"1.5s", 1500ms},
      {".5s", 500ms},
      {"2.s", 2s},
      {"2m", 2min},
      {"1h30m", 90min},
      {"1m1.25s", 61250ms},
      {"1.5\xc2\xb5s", 1500ns},
      {"7us", 7us},
      {"12ns", 12ns},
      {"+3s", 3s},
      {"-1.5s", -1500ms},
      {"1.0000000001s", 1s},  // below a nanosecond
      {"2562047h47m16.854775807s", Duration::max()},
      {"-2562047h47m16.854775808s", Duration::min()},
  };
  for (const auto& [text, want] : ok) {
    auto got = ParseDuration(text);
    ASSERT_TRUE(got) << text << ": " << got.error().Text();
    EXPECT_EQ(got->count(), want.count()) << text;
  }
  // Every text that FormatDuration writes reads back to the same value.
  for (Duration d : std::initializer_list<Duration>{Duration(1), Duration(1500), 12ms, 61250ms, 100h, -1500ms, Duration::max()}) {
    auto got = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(got) << FormatDuration(d);
    EXPECT_EQ(got->count(), d.count());
  }
  // One nanosecond past the maximum is rejected, because only negative inputs get the extra unit
  // in the limit.
  const std::pair<std::string, std::string> bad[] = {
      {"", "time: invalid duration \"\""},
      {"-", "time: invalid duration \"-\""},
      {"s", "time: invalid duration \"s\""},
      {".s", "time: invalid duration \".s\""},
      {"1", "time: missing unit in duration \"1\""},
      {"1s2", "time: missing unit in duration \"1s2\""},
      {"1d", "time: unknown unit \"d\" in duration \"1d\""},
      {"1 s", "time: unknown unit \" s\" in duration \"1 s\""},
      {"2562047h47m16.854775808s", "time: invalid duration \"2562047h47m16.854775808s\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
  };
  for (const auto& [text, want] : bad) {
    auto got = ParseDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().Text(), want);
  }
}

// Rounding to milliseconds then formatting. 59999600000ns rounds up to 60s, which prints as
// "1m0s", and 3599999500000ns reaches a whole hour.
TEST(Duration, RoundedToMillisecondsHalvesAwayFromZero) {
  const std::pair<Duration, std::string> cases[] = {
      {1234567890ns, "1.235s"},
      {1234499999ns, "1.234s"},
      {1234500000ns, "1.235s"},
      {-1234500000ns, "-1.235s"},
      {-1234499999ns, "-1.234s"},
      {61249600000ns, "1m1.25s"},
      {59999600000ns, "1m0s"},
      {3599999500000ns, "1h0m0s"},
      {499999ns, "0s"},
      {500000ns, "1ms"},
      {-500000ns, "-1ms"},
      {-499999ns, "0s"},
      {12ms, "12ms"},
  };
  for (const auto& [d, want] : cases) {
    EXPECT_EQ(FormatDuration(RoundDuration(d, 1ms)), want) << d.count();
  }
}

TEST(Duration, RoundingEdges) {
  EXPECT_EQ(RoundDuration(1234ns, 0ns), 1234ns);    // no unit: unchanged
  EXPECT_EQ(RoundDuration(1234ns, -5ns), 1234ns);
  // With 7s and a 2s unit the remainder is exactly half, so the result moves away from zero.
  EXPECT_EQ(RoundDuration(7s, 2s), 8s);             // exactly half of the unit: away from zero
  EXPECT_EQ(RoundDuration(-7s, 2s), -8s);
  // Rounding past the ends of the range stops at the end instead of wrapping around.
  EXPECT_EQ(RoundDuration(Duration::max(), 1s), Duration::max());
  EXPECT_EQ(RoundDuration(Duration::min(), 1s), Duration::min());
  // The nearest hour multiple lies beyond the maximum, so the result stops at the maximum.
  EXPECT_EQ(RoundDuration(Duration::max() - 100ns, 1h), Duration::max());
  EXPECT_EQ(RoundDuration(Duration::max(), Duration::max()), Duration::max());
  // The remainder is the whole value, and twice it is still below the unit, so the result rounds
  // down to zero.
  EXPECT_EQ(RoundDuration(Duration::max() / 2 - 1ns, Duration::max()), 0ns);
}

// Sets the time zone for one test and restores the previous one.
class TimeZone {
 public:
  // tzset makes the C library reread TZ, so the localtime_r calls in the formatters see the new
  // zone at once.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// A time of day on one fixed calendar day, counted from UTC midnight.
std::chrono::system_clock::time_point At(Duration since_midnight) {
  using namespace std::chrono;
  return system_clock::time_point(
      duration_cast<system_clock::duration>(sys_days{year{2026} / 12 / 15}.time_since_epoch() + since_midnight));
}

TEST(Time, Rfc3339InLocalTime) {
  auto t = At(4h + 8min + 56s + 123456789ns);
  {
    TimeZone tz("UTC0");
    EXPECT_EQ(FormatTimeMillis(t), "2026-12-15T04:08:56.123Z");
    EXPECT_EQ(FormatTimeNano(t), "2026-12-15T04:08:56.123456789Z");
  }
  {
    // In POSIX TZ strings the sign means west of UTC, so "-5:30" is five and a half hours east and
    // prints as +05:30.
    TimeZone tz("XST-5:30");
    EXPECT_EQ(FormatTimeMillis(t), "2026-12-15T09:38:56.123+05:30");
  }
  {
    TimeZone tz("YST+3");
    EXPECT_EQ(FormatTimeMillis(t), "2026-12-15T01:08:56.123-03:00");
    // Two hours after UTC midnight is 23:00 on the previous day at -03:00, so the date changes
    // too.
    EXPECT_EQ(FormatTimeMillis(At(2h)), "2026-12-14T23:00:00.000-03:00");  // day before
  }
  TimeZone tz("UTC0");
  EXPECT_EQ(FormatTimeNano(At(1s)), "2026-12-15T00:00:01Z");  // no fraction when whole
  EXPECT_EQ(FormatTimeNano(At(1500ms)), "2026-12-15T00:00:01.5Z");
  // Milliseconds are cut, not rounded: 999999ns stays at .000.
  EXPECT_EQ(FormatTimeMillis(At(1s + 999999ns)), "2026-12-15T00:00:01.000Z");  // truncated
  auto before_epoch = std::chrono::system_clock::time_point(-std::chrono::milliseconds(1500));
  // A time before the epoch still gets a non-negative fraction through the floor split in
  // FormatTime.
  EXPECT_EQ(FormatTimeMillis(before_epoch), "1969-12-31T23:59:58.500Z");
  EXPECT_EQ(FormatTimeNano(At(1s + 20ns)), "2026-12-15T00:00:01.00000002Z");  // inner zeros stay
}

TEST(Time, ZeroPaddedNumbers) {
  struct Case {
    int64_t v;
    int width;
    std::string want;
  };
  // INT64_MIN has no positive int64 counterpart. With width 1, no padding is added and all 19
  // digits appear after the sign.
  const Case cases[] = {
      {7, 2, "07"}, {0, 3, "000"}, {123, 2, "123"}, {-5, 3, "-005"},
      {INT64_MIN, 1, "-9223372036854775808"},
  };
  for (const auto& c : cases) {
    std::string out = "x";
    AppendZeroPadded(out, c.v, c.width);
    EXPECT_EQ(out, "x" + c.want) << c.v;
  }
}

}  // namespace
}  // namespace ironwharf::base
