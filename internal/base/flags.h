// The command-line flag parser that every command shares: one or two dashes, "name=value" or
// "name value", boolean, text and repeated flags, and the messages users see on a mistake.
#pragma once

#include <map>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"

namespace ironwharf::base {

// A flag value that keeps every repetition as one entry, exactly as typed and in command-line
// order. Setting it never fails.
struct Repeated {
  std::vector<std::string> entries;

  void Set(std::string_view value) { entries.emplace_back(value); }
  // The entries joined with ",".
  std::string String() const;
  friend bool operator==(const Repeated&, const Repeated&) = default;
};

// The error a parser returns when "-h" or "-help" is given and not defined.
Error HelpRequested();  // "flag: help requested"

// Booleans as flags accept them: 1 t T TRUE true True, 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view text);

class FlagSet {
 public:
  // `usage` is written to `err` (after the message line) on every parse error and on a help
  // request. Both must outlive the set.
  FlagSet(std::string_view usage, std::ostream& err) : usage_(usage), err_(&err) {}

  // Define a flag bound to the caller's variable and store its default there. Defining a name
  // twice replaces the earlier definition.
  void BoolVar(bool& target, std::string name, bool def = false);
  void StringVar(std::string& target, std::string name, std::string_view def = {});
  void RepeatedVar(Repeated& target, std::string name);

  // Parses flags up to the first positional argument ("--" alone ends the flags and is
  // consumed) and returns the arguments that remain.
  Result<std::vector<std::string>> Parse(std::span<const std::string> args);
  // Parses flags anywhere: after each positional argument, parsing resumes with the next
  // argument. Returns the positional arguments in order.
  Result<std::vector<std::string>> ParseInterspersed(std::span<const std::string> args);

  // True when the flag was given on the command line (in any earlier Parse).
  bool Given(std::string_view name) const;

 private:
  using Target = std::variant<bool*, std::string*, Repeated*>;
  struct Flag {
    Target target;
    bool given = false;
  };

  // Parses the flag at args[i]; advances i past what it used. Returns false at the first
  // positional argument, leaving i on it (or past a "--").
  Result<bool> parseOne(std::span<const std::string> args, size_t& i);
  Error fail(std::string message);

  std::string_view usage_;
  std::ostream* err_;
  std::map<std::string, Flag, std::less<>> flags_;
};

}  // namespace ironwharf::base
