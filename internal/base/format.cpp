/*
 * Builds the shared text forms from small pieces. DecodeRune reads one UTF-8 character at a time
 * for Quote, which escapes anything it cannot decode or that IsPrintRune rejects. FormatDuration,
 * ParseDuration and RoundDuration treat a Duration's count as nanoseconds. They use unsigned or
 * 128-bit arithmetic wherever the ends of the int64 range could overflow. The time formatters
 * split a time point into whole seconds and nanoseconds, convert the seconds with localtime_r, and
 * append the digits through AppendZeroPadded and AppendClock.
 */
#include "internal/base/format.h"

#include <charconv>
#include <ctime>

#include <fmt/format.h>

namespace ironwharf::base {

// Lead bytes C0 and C1 are refused outright because they could only start overlong two-byte forms.
// The min value catches longer overlong forms; for example, E0 80 80 decodes to 0, which is below
// 0x800. rune is written even on failure, and size only on success.
bool DecodeRune(std::string_view s, char32_t& rune, size_t& size) {
  if (s.empty()) return false;
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) {
    rune = b0;
    size = 1;
    return true;
  }
  size_t n;
  char32_t min;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2, rune = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3, rune = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4, rune = b0 & 0x07, min = 0x10000;
  } else {
    return false;
  }
  // A sequence cut short by the end of the input fails, as "a\xc3" does at its last byte.
  if (s.size() < n) return false;
  for (size_t i = 1; i < n; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return false;
    rune = (rune << 6) | (b & 0x3F);
  }
  // Above the Unicode range (F4 90 80 80 decodes to 0x110000) or a surrogate half (ED A0 80
  // decodes to 0xD800) is rejected just like a bad byte.
  if (rune < min || rune > 0x10FFFF || (rune >= 0xD800 && rune <= 0xDFFF)) return false;
  size = n;
  return true;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
  }
  // 0x2000 through 0x200A are spaces, but 0x200B just past them is not.
  return r >= 0x2000 && r <= 0x200A;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    char32_t r;
    size_t size;
    // Only the one bad byte is escaped, and decoding restarts at the next byte. So "\xe6\x97a"
    // gives two escapes followed by a plain "a".
    if (!DecodeRune(s.substr(i), r, size)) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    std::string_view raw = s.substr(i, size);
    i += size;
    // Quote and backslash are printable, so they must be handled before the printable check would
    // copy them unescaped.
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
      continue;
    }
    if (IsPrintRune(r)) {
      // The original bytes are copied, so printable characters appear exactly as they were
      // encoded.
      out.append(raw);
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
        } else if (r < 0x10000) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
        } else {
          out += fmt::format("\\U{:08x}", static_cast<unsigned>(r));
        }
    }
  }
  out.push_back('"');
  return out;
}

namespace {
// Writes v / 10^prec with the trailing zeros of the fraction removed, as the duration form does.
std::string Fraction(uint64_t v, int prec) {
  std::string frac;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (print) out += "." + frac;
  return out;
}
}  // namespace

std::string FormatDuration(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Negating in unsigned arithmetic gives the minimum duration its magnitude of 2^63, which does
  // not fit in int64.
  uint64_t u = neg ? -static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  // Below a second the unit is picked by size: 1500 gives "1.5µs" and 1000001 gives "1.000001ms".
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      out = Fraction(u, 3) + "µs";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    uint64_t secs = u / 1000000000ULL;
    uint64_t frac = u % 1000000000ULL;
    // The seconds within the minute and the nanosecond fraction are joined into one count. For
    // 61250ms, secs is 61 and frac is 250000000, so the count is 1250000000, giving "1.25s" after
    // "1m".
    std::string sec = Fraction(frac + (secs % 60) * 1000000000ULL, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins == 0) {
      out = sec;
    } else {
      uint64_t hours = mins / 60;
      // Once there are minutes, the seconds are always written, even as "0s", and hours force a
      // minutes part: 1h gives "1h0m0s".
      out = std::to_string(mins % 60) + "m" + sec;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view text) {
  // The error quotes the whole original text, sign included, not the part left at the point of
  // failure.
  auto invalid = [&] { return Fail(Error::New("time: invalid duration " + Quote(text))); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A lone zero needs no unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  // Nanoseconds in 128 bits, so that no step of the sum can overflow before the range check.
  __int128 total = 0;
  // Negative results may be one larger in magnitude, since the minimum duration's magnitude
  // exceeds the maximum by one.
  const __int128 limit = static_cast<__int128>(Duration::max().count()) + (neg ? 1 : 0);
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  while (!s.empty()) {
    // Each segment must start with a digit or a dot. This is what rejects "s", "-" and a unit with
    // no number.
    if (!digit(s[0]) && s[0] != '.') return invalid();
    __int128 whole = 0, frac = 0, scale = 1;
    size_t i = 0;
    bool any = false;
    for (; i < s.size() && digit(s[i]); ++i) {
      whole = whole * 10 + (s[i] - '0');
      // Checking after each digit keeps long digit runs such as "99999999999999999999h" from
      // growing past 128 bits.
      if (whole > limit) return invalid();
      any = true;
    }
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && digit(s[i]); ++i) {
        any = true;
        // Digits past nanosecond precision of the largest unit cannot change the result.
        if (scale < static_cast<__int128>(1000000000000000000LL)) {
          frac = frac * 10 + (s[i] - '0');
          scale *= 10;
        }
      }
    }
    // A segment needs at least one digit on either side of the dot, so "." and ".s" fail while
    // ".5s" and "2.s" pass.
    if (!any) return invalid();
    size_t u = i;
    while (u < s.size() && !digit(s[u]) && s[u] != '.') ++u;
    std::string_view unit = s.substr(i, u - i);
    if (unit.empty()) return Fail(Error::New("time: missing unit in duration " + Quote(text)));
    int64_t ns = 0;
    if (unit == "ns") ns = 1;
    else if (unit == "us" || unit == "\xc2\xb5s" || unit == "\xce\xbcs") ns = 1000;
    else if (unit == "ms") ns = 1000000;
    else if (unit == "s") ns = 1000000000LL;
    else if (unit == "m") ns = 60LL * 1000000000LL;
    else if (unit == "h") ns = 3600LL * 1000000000LL;
    else return Fail(Error::New("time: unknown unit " + Quote(unit) + " in duration " + Quote(text)));
    // The fractional part is truncated to whole nanoseconds. For "1.0000000001s", frac is 1, scale
    // is 10^10 and ns is 10^9, so the fraction adds 0.
    total += whole * ns + frac * ns / scale;
    if (total > limit) return invalid();
    s.remove_prefix(u);
  }
  // total never exceeds limit here, so for a negative input the negation fits even at the minimum
  // duration.
  int64_t v = static_cast<int64_t>(neg ? -total : total);
  return Duration(v);
}

Duration RoundDuration(Duration d, Duration unit) {
  int64_t n = d.count(), m = unit.count();
  // A zero or negative unit leaves the duration unchanged.
  if (m <= 0) return d;
  // Halves are compared in unsigned arithmetic so that r + r cannot overflow; results that
  // would pass the range of a duration stop at its end.
  auto less_than_half = [m](int64_t r) {
    return static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(m);
  };
  // % truncates toward zero, so for negative n the remainder is zero or negative and is flipped to
  // a distance. For -7s with a 2s unit, r becomes 1s; 1s+1s is not below 2s, so the result is
  // -7s-1s = -8s.
  int64_t r = n % m;
  if (n < 0) {
    r = -r;
    if (less_than_half(r)) return Duration(n + r);
    // The bound is moved to the right-hand side so that the check itself cannot overflow.
    if (n >= Duration::min().count() + (m - r)) return Duration(n - (m - r));
    return Duration::min();
  }
  if (less_than_half(r)) return Duration(n - r);
  // For the maximum duration with a 1s unit, r is 854775807ns, which is at least half a second.
  // Rounding up would pass the end, so the maximum is returned.
  if (n <= Duration::max().count() - (m - r)) return Duration(n + (m - r));
  return Duration::max();
}

void AppendZeroPadded(std::string& out, int64_t v, int width) {
  char digits[24];
  // The magnitude is taken in unsigned arithmetic so INT64_MIN works. The 24-byte buffer holds its
  // 20 digits.
  uint64_t magnitude = v < 0 ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  char* end = std::to_chars(digits, digits + sizeof digits, magnitude).ptr;
  if (v < 0) out += '-';
  // width counts digits only, not the sign: -5 with width 3 gives "-005". Numbers already wider
  // than width are not cut.
  for (int pad = width - static_cast<int>(end - digits); pad > 0; --pad) out += '0';
  out.append(digits, end);
}

namespace {
std::string FormatTime(std::chrono::system_clock::time_point t, bool millis) {
  auto ns_total = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns_total / 1000000000LL;
  int64_t ns = ns_total % 1000000000LL;
  // Floors toward negative infinity so the fraction is never negative: -1500ms splits into -2
  // seconds and 500000000ns, which prints as 23:59:58.500.
  if (ns < 0) {
    ns += 1000000000LL;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // localtime_r converts using the current time zone setting, and tm_gmtoff below gives that
  // zone's offset east of UTC in seconds.
  localtime_r(&tt, &tm);
  // Written by hand: this runs for every log line, and a general formatter costs several times
  // as much here.
  std::string out;
  out.reserve(40);
  AppendZeroPadded(out, tm.tm_year + 1900, 4);
  out += '-';
  AppendZeroPadded(out, tm.tm_mon + 1, 2);
  out += '-';
  AppendZeroPadded(out, tm.tm_mday, 2);
  out += 'T';
  AppendClock(out, tm);
  if (millis) {
    out += '.';
    // Milliseconds are truncated, not rounded: 999999ns prints as ".000".
    AppendZeroPadded(out, ns / 1000000, 3);
  } else if (ns != 0) {
    out += '.';
    size_t at = out.size();
    // Padding to nine digits keeps leading zeros of the fraction; trimming removes only trailing
    // ones. So 20ns prints as ".00000002".
    AppendZeroPadded(out, ns, 9);
    while (out.size() > at && out.back() == '0') out.pop_back();
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    out += off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // An offset of 19800 seconds gives "05:30". Seconds of the offset beyond whole minutes are not
    // printed.
    AppendZeroPadded(out, off / 3600, 2);
    out += ':';
    AppendZeroPadded(out, (off % 3600) / 60, 2);
  }
  return out;
}
}  // namespace

void AppendClock(std::string& out, const std::tm& local) {
  AppendZeroPadded(out, local.tm_hour, 2);
  out += ':';
  AppendZeroPadded(out, local.tm_min, 2);
  out += ':';
  AppendZeroPadded(out, local.tm_sec, 2);
}

std::string FormatTimeMillis(std::chrono::system_clock::time_point t) { return FormatTime(t, true); }
std::string FormatTimeNano(std::chrono::system_clock::time_point t) { return FormatTime(t, false); }

}  // namespace ironwharf::base
