// Text helpers shared by messages, logs and JSON: quoting with escapes, the duration text form,
// and RFC 3339 times.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ironwharf::base {

// The text in double quotes with backslash escapes: \" and \\; \a \b \f \n \r \t \v;
// \xNN for other control bytes and for bytes that are not valid UTF-8; \uNNNN or \UNNNNNNNN for
// characters that are not printable. Printable characters stay as they are.
std::string Quote(std::string_view s);

// True when the character at the start of s is valid UTF-8; gives its code point and size.
bool DecodeRune(std::string_view s, char32_t& rune, size_t& size);
bool IsPrintRune(char32_t r);
bool IsSpaceRune(char32_t r);

// The duration text form: "0s", "1.5µs", "12ms", "1.5s", "1m1.25s", "1h0m0s". The value is
// printed exactly; callers round first where they want fewer decimals.
std::string FormatDuration(Duration d);
// Reads the duration text form back, and the looser forms people type: "300ms", "1.5s",
// "2m", "1h30m", "0" (a lone zero needs no unit), with an optional sign. Units: ns, us, µs,
// ms, s, m, h. Errors read "time: invalid duration \"x\"", "time: missing unit in duration
// \"1\"" and "time: unknown unit \"d\" in duration \"1d\"".
Result<Duration> ParseDuration(std::string_view text);
// Rounds to the nearest multiple of unit, halves away from zero.
Duration RoundDuration(Duration d, Duration unit);

// RFC 3339 in local time with exactly three fractional digits: 2026-12-15T04:08:56.123+01:00
// ("Z" for UTC).
std::string FormatTimeMillis(std::chrono::system_clock::time_point t);
// RFC 3339 in local time with the fractional seconds that are not zero (none when whole).
std::string FormatTimeNano(std::chrono::system_clock::time_point t);

// Appends v in decimal with leading zeros up to width digits (after a "-" when negative).
void AppendZeroPadded(std::string& out, int64_t v, int width);
// Appends the wall-clock time of day as "hh:mm:ss".
void AppendClock(std::string& out, const std::tm& local);

}  // namespace ironwharf::base
