/*
 * Binds flag names to caller variables through a map of pointer variants, then walks the argument
 * list one flag at a time with parseOne. Parse stops at the first positional argument, and
 * ParseInterspersed resumes after each one. Every parse error goes through fail, which writes the
 * message and the usage text to the error stream before returning the message as an Error. A help
 * request writes only the usage. The defining calls write defaults at once, so variables hold
 * their defaults even if no parse runs.
 */
#include "internal/base/flags.h"

#include <fmt/format.h>

#include "internal/base/format.h"

namespace ironwharf::base {

std::string Repeated::String() const {
  std::string out;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += entries[i];
  }
  return out;
}

Error HelpRequested() { return Error::New("flag: help requested"); }

// Only these exact spellings count; anything else, including "yes" and the empty string, gives the
// bare "parse error" text that parseOne wraps into its own message.
Result<bool> ParseBool(std::string_view text) {
  if (text == "1" || text == "t" || text == "T" || text == "TRUE" || text == "true" ||
      text == "True") {
    return true;
  }
  if (text == "0" || text == "f" || text == "F" || text == "FALSE" || text == "false" ||
      text == "False") {
    return false;
  }
  return Fail(Error::New("parse error"));
}

// insert_or_assign replaces an earlier flag of the same name with a fresh Flag, so its given mark
// starts false again.
void FlagSet::BoolVar(bool& target, std::string name, bool def) {
  target = def;
  flags_.insert_or_assign(std::move(name), Flag{&target});
}

void FlagSet::StringVar(std::string& target, std::string name, std::string_view def) {
  target = def;
  flags_.insert_or_assign(std::move(name), Flag{&target});
}

// Repeated takes no default and the target is not cleared, so entries it already holds stay in
// front of parsed ones.
void FlagSet::RepeatedVar(Repeated& target, std::string name) {
  flags_.insert_or_assign(std::move(name), Flag{&target});
}

bool FlagSet::Given(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.given;
}

Error FlagSet::fail(std::string message) {
  *err_ << message << '\n' << usage_;
  err_->flush();
  return Error::New(std::move(message));
}

Result<bool> FlagSet::parseOne(std::span<const std::string> args, size_t& i) {
  if (i >= args.size()) return false;
  const std::string& arg = args[i];
  // An empty argument and a lone "-" are positional, not flags.
  if (arg.size() < 2 || arg[0] != '-') return false;
  size_t dashes = 1;
  if (arg[1] == '-') {
    dashes = 2;
    if (arg.size() == 2) {  // "--" ends the flags
      ++i;
      return false;
    }
  }
  std::string_view name = std::string_view(arg).substr(dashes);
  // Rejects "---verbose" (a third dash), "-=x" and "--=x" (no name before the "=").
  if (name.empty() || name[0] == '-' || name[0] == '=') {
    return Fail(fail(fmt::format("bad flag syntax: {}", arg)));
  }
  ++i;

  bool has_value = false;
  std::string_view value;
  if (size_t eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    has_value = true;
  }

  auto it = flags_.find(name);
  if (it == flags_.end()) {
    // Help is handled only when no flag of that name is defined. Because the value is cut off
    // first, "-help=x" is also a help request.
    if (name == "h" || name == "help") {
      *err_ << usage_;
      err_->flush();
      return Fail(HelpRequested());
    }
    return Fail(fail(fmt::format("flag provided but not defined: -{}", name)));
  }
  Flag& flag = it->second;

  if (bool** b = std::get_if<bool*>(&flag.target)) {
    // A boolean never takes the next argument as its value.
    if (has_value) {
      auto parsed = ParseBool(value);
      if (!parsed) {
        return Fail(fail(fmt::format("invalid boolean value {} for -{}: {}", Quote(value), name,
                                     parsed.error().Text())));
      }
      **b = *parsed;
    } else {
      **b = true;
    }
  } else {
    // A text or repeated flag without "=" takes the next argument. It fails only when nothing is
    // left.
    if (!has_value) {
      if (i >= args.size()) return Fail(fail(fmt::format("flag needs an argument: -{}", name)));
      value = args[i++];  // whatever it holds, even a leading dash
    }
    if (std::string** s = std::get_if<std::string*>(&flag.target)) {
      (*s)->assign(value);
    } else {
      std::get<Repeated*>(flag.target)->Set(value);
    }
  }
  // given is set only after the value was stored, so a failed flag never reports as given.
  flag.given = true;
  return true;
}

Result<std::vector<std::string>> FlagSet::Parse(std::span<const std::string> args) {
  size_t i = 0;
  for (;;) {
    // false means parseOne stopped at a positional argument, at the end of the arguments, or just
    // past a "--".
    auto more = parseOne(args, i);
    if (!more) return Fail(more.error());
    if (!*more) break;
  }
  // i is where parsing stopped, already past a consumed "--". For {"--verbose", "--", "--", "x"}
  // it is 2, leaving {"--", "x"}.
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
}

Result<std::vector<std::string>> FlagSet::ParseInterspersed(std::span<const std::string> args) {
  std::vector<std::string> positional;
  size_t i = 0;
  while (i < args.size()) {
    for (;;) {
      auto more = parseOne(args, i);
      if (!more) return Fail(more.error());
      if (!*more) break;
    }
    // Whatever sits at i after a stop is taken as positional, even if it starts with a dash. For
    // {"a", "--", "--", "b"}, the first "--" is consumed, the second is kept, and the result is
    // {"a", "--", "b"}.
    if (i < args.size()) positional.push_back(args[i++]);
  }
  return positional;
}

}  // namespace ironwharf::base
