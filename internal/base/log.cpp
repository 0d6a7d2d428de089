/*
 * Formats each record as one space-separated line of key=value pairs, quotes values only when
 * needed, and hands the whole line to a sink. Copies of a Logger share one Shared block through a
 * shared_ptr, so they write to the same sink under the same mutex. A default-constructed Logger
 * has no block and drops everything. Formatting and the timestamp happen before the lock is taken,
 * so only the sink call is serialised.
 */
#include "internal/base/log.h"

#include <unistd.h>

#include <mutex>

#include "internal/base/format.h"

namespace ironwharf::base {

struct Logger::Shared {
  std::mutex mu;
  LogSink sink;
};

Attr::Attr(std::string_view k, Duration v) : key(k), value(FormatDuration(v)) {}

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  // Reached only for a value outside the four enumerators.
  return "INFO";
}

Logger::Logger() = default;

Logger::Logger(LogSink sink, Level min) : shared_(std::make_shared<Shared>()), min_(min) {
  shared_->sink = std::move(sink);
}

Logger Logger::Stderr(Level min) {
  return Logger(
      [](std::string_view line) {
        size_t done = 0;
        while (done < line.size()) {
          // write may take only part of the line, so the loop resends the rest starting from done.
          ssize_t n = ::write(2, line.data() + done, line.size() - done);
          // An error or a zero-byte write drops the rest of the record silently.
          if (n <= 0) return;
          done += static_cast<size_t>(n);
        }
      },
      min);
}

bool Logger::Enabled(Level level) const {
  // Levels compare by their numbers (-4, 0, 4, 8), so a minimum of Warn admits Warn and Error. A
  // logger without a shared block is disabled at every level.
  return shared_ && static_cast<int>(level) >= static_cast<int>(min_);
}

namespace {
// True when a value must go in quotes: empty, or holding a space, "=", a quote, or a character
// that is not printable.
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (size_t i = 0; i < v.size();) {
    auto b = static_cast<unsigned char>(v[i]);
    // ASCII bytes are checked directly; any other byte starts a rune that is decoded first.
    if (b < 0x80) {
      if (b == ' ' || b == '=' || b == '"' || b < 0x20 || b == 0x7F) return true;
      ++i;
      continue;
    }
    char32_t r;
    size_t size;
    // Bytes that fail to decode force quoting, as do white-space and unprintable runes.
    if (!DecodeRune(v.substr(i), r, size) || IsSpaceRune(r) || !IsPrintRune(r)) return true;
    i += size;
  }
  return false;
}

void AppendValue(std::string& line, std::string_view v) {
  if (NeedsQuotes(v)) {
    line += Quote(v);
  } else {
    line += v;
  }
}
}  // namespace

std::string Logger::FormatValue(std::string_view v) {
  std::string out;
  AppendValue(out, v);
  return out;
}

std::string Logger::FormatRecord(std::string_view time, Level level, std::string_view msg,
                                 std::initializer_list<Attr> attrs) {
  std::string line;
  // Reserves room for the message plus 128 bytes for the rest, so short records are built without
  // regrowing.
  line.reserve(128 + msg.size());
  // An empty time drops the time field altogether.
  if (!time.empty()) line.append("time=").append(time).append(" ");
  line.append("level=").append(LevelName(level));
  line.append(" msg=");
  AppendValue(line, msg);
  for (const Attr& a : attrs) {
    line += ' ';
    // Keys go through the same quoting, so a key holding a space appears as "a key".
    AppendValue(line, a.key);
    line += '=';
    AppendValue(line, a.value);
  }
  return line;
}

void Logger::Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs) const {
  if (!Enabled(level)) return;
  std::string line =
      FormatRecord(FormatTimeMillis(std::chrono::system_clock::now()), level, msg, attrs);
  line.push_back('\n');
  // The lock covers only the sink call, so each record reaches the sink whole and sink calls never
  // overlap.
  std::lock_guard lock(shared_->mu);
  shared_->sink(line);
}

}  // namespace ironwharf::base
