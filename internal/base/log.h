// The structured logger: one text record per line, "time=… level=… msg=… key=value …",
// written with one call per record so that concurrent records never interleave.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ironwharf::base {

enum class Level { Debug = -4, Info = 0, Warn = 4, Error = 8 };

// One key=value attribute; the value is kept as its text.
struct Attr {
  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, int64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, int v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, uint64_t v) : key(k), value(std::to_string(v)) {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  Attr(std::string_view k, Duration v);
  Attr(std::string_view k, const Error& e) : key(k), value(e.Text()) {}
  std::string key;
  std::string value;
};

// Where records go. Called with one whole line (newline included) at a time, under the logger's lock.
using LogSink = std::function<void(std::string_view line)>;

class Logger {
 public:
  Logger();  // discards everything
  Logger(LogSink sink, Level min);
  static Logger Discard() { return Logger(); }
  static Logger Stderr(Level min);

  bool Enabled(Level level) const;
  void Log(Level level, std::string_view msg, std::initializer_list<Attr> attrs = {}) const;
  void Debug(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Debug, msg, attrs); }
  void Info(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Info, msg, attrs); }
  void Warn(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Warn, msg, attrs); }
  void Error(std::string_view msg, std::initializer_list<Attr> attrs = {}) const { Log(Level::Error, msg, attrs); }

  // The record's text without the time, for tests and for sinks that add their own.
  static std::string FormatRecord(std::string_view time, Level level, std::string_view msg,
                                  std::initializer_list<Attr> attrs);
  // A value as it appears after "=": quoted when empty or when it holds white space, "=",
  // a double quote or an unprintable character.
  static std::string FormatValue(std::string_view v);

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  Level min_ = Level::Error;
};

std::string_view LevelName(Level level);

}  // namespace ironwharf::base
