/*
 * Tests the flag parser through a typical command with text, repeated and boolean flags. Every
 * case builds a fresh Command, parses, then compares the bound variables and the remaining
 * arguments with an expected State. Successful cases also require that nothing was written to the
 * error stream. Error cases check both the returned text and the message-then-usage output.
 */
#include "internal/base/flags.h"

#include <sstream>

#include <gtest/gtest.h>

namespace ironwharf::base {
namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kUsage = "Usage:\n  cmd [flags]\n";

// The flags of a typical command, with their defaults.
struct Command {
  std::ostringstream err;
  FlagSet fs{kUsage, err};
  // Both booleans start true and server starts as "unset" so the tests can see that defining a
  // flag overwrites the variable with the flag's default.
  bool verbose = true, log_bodies = true;
  std::string server = "unset", inspect;
  Repeated auth;

  Command() {
    fs.StringVar(server, "server");
    fs.RepeatedVar(auth, "auth");
    fs.StringVar(inspect, "inspect", "127.0.0.1:4040");
    fs.BoolVar(log_bodies, "log-bodies");
    fs.BoolVar(verbose, "verbose");
  }
};

// The expected result of a parse. Its defaults equal the flag defaults, so each case names only
// the fields its arguments change.
struct State {
  Args rest{};
  bool verbose = false;
  std::string server{};
  Args auth{};
  std::string inspect = "127.0.0.1:4040";
};

struct ParseCase {
  Args args;
  State want;
};

// Also requires log_bodies to be false and the error stream to be empty: no case sets that flag,
// and a successful parse writes nothing.
void ExpectState(const Command& c, const Args& rest, const State& want, const Args& args) {
  std::string where = "args:";
  // Brackets around each argument make empty and space-padded arguments visible in a failure
  // message.
  for (const auto& a : args) where += " [" + a + "]";
  EXPECT_EQ(rest, want.rest) << where;
  EXPECT_EQ(c.verbose, want.verbose) << where;
  EXPECT_EQ(c.server, want.server) << where;
  EXPECT_EQ(c.auth.entries, want.auth) << where;
  EXPECT_EQ(c.inspect, want.inspect) << where;
  EXPECT_FALSE(c.log_bodies) << where;
  EXPECT_EQ(c.err.str(), "") << where;
}

TEST(Flags, DefineStoresDefaults) {
  Command c;
  EXPECT_FALSE(c.verbose);
  EXPECT_EQ(c.server, "");
  EXPECT_EQ(c.inspect, "127.0.0.1:4040");
  EXPECT_TRUE(c.auth.entries.empty());
}

TEST(Flags, ParseStopsAtTheFirstPositionalArgument) {
  // {"--verbose", "--", "--", "x"} shows that only the first "--" ends the flags; the second is
  // left as the first remaining argument.
  const ParseCase cases[] = {
      {{}, {}},
      {{"8000"}, {.rest = {"8000"}}},
      {{"--verbose", "8000"}, {.rest = {"8000"}, .verbose = true}},
      {{"-verbose", "8000"}, {.rest = {"8000"}, .verbose = true}},
      {{"--verbose=false", "8000"}, {.rest = {"8000"}}},
      {{"--verbose=true", "--verbose=0"}, {}},
      // A boolean never takes the next argument: "false" is positional.
      {{"--verbose", "false", "8000"}, {.rest = {"false", "8000"}, .verbose = true}},
      {{"--server", "https://a", "x"}, {.rest = {"x"}, .server = "https://a"}},
      {{"-server=https://a?b=c"}, {.server = "https://a?b=c"}},  // cut at the first "="
      {{"--server="}, {.server = ""}},
      // The next argument is the value whatever it holds.
      {{"--server", "--verbose"}, {.server = "--verbose"}},
      {{"--server", "-"}, {.server = "-"}},
      {{"--server", "a", "--server", "b"}, {.server = "b"}},  // the last one counts
      {{"--inspect", "off"}, {.inspect = "off"}},
      {{"--auth", "a:b", "--auth=c:d"}, {.auth = {"a:b", "c:d"}}},
      {{"--auth", "a:b,c:d"}, {.auth = {"a:b,c:d"}}},  // no splitting at commas
      {{"--auth", " a:b "}, {.auth = {" a:b "}}},      // nor trimming
      {{"-", "--verbose"}, {.rest = {"-", "--verbose"}}},
      {{"--", "--verbose"}, {.rest = {"--verbose"}}},
      {{"--verbose", "--", "--", "x"}, {.rest = {"--", "x"}, .verbose = true}},
      {{"8000", "--verbose"}, {.rest = {"8000", "--verbose"}}},  // once: no resuming
      {{""}, {.rest = {""}}},
  };
  // A fresh Command per case keeps values and given marks from leaking between cases.
  for (const auto& c : cases) {
    Command cmd;
    auto rest = cmd.fs.Parse(c.args);
    ASSERT_TRUE(rest) << rest.error().Text();
    ExpectState(cmd, *rest, c.want, c.args);
  }
}

TEST(Flags, InterspersedParsingResumesAfterEachPositionalArgument) {
  // Unlike Parse, each "--" here makes only the one argument after it positional, and then flag
  // parsing resumes. That is why "--verbose" after "-5" still sets the flag.
  const ParseCase cases[] = {
      {{}, {}},
      {{"8000", "--verbose", "3000"}, {.rest = {"8000", "3000"}, .verbose = true}},
      {{"8000", "--server", "s", "--auth", "a:b", "3000", "--auth=c:d"},
       {.rest = {"8000", "3000"}, .server = "s", .auth = {"a:b", "c:d"}}},
      // "--" makes the next argument positional, then parsing resumes.
      {{"--", "-5", "--verbose"}, {.rest = {"-5"}, .verbose = true}},
      {{"a", "--", "--", "b"}, {.rest = {"a", "--", "b"}}},
      {{"-", "x"}, {.rest = {"-", "x"}}},
      {{"--verbose", "false"}, {.rest = {"false"}, .verbose = true}},
      {{"--"}, {}},
  };
  for (const auto& c : cases) {
    Command cmd;
    auto rest = cmd.fs.ParseInterspersed(c.args);
    ASSERT_TRUE(rest) << rest.error().Text();
    ExpectState(cmd, *rest, c.want, c.args);
  }
}

TEST(Flags, BooleanValues) {
  // verbose is forced to the opposite value before each parse, so the check proves the parsed
  // value was written rather than left over.
  for (std::string v : {"1", "t", "T", "TRUE", "true", "True"}) {
    Command c;
    c.verbose = false;
    ASSERT_TRUE(c.fs.Parse(Args{"--verbose=" + v})) << v;
    EXPECT_TRUE(c.verbose) << v;
  }
  for (std::string v : {"0", "f", "F", "FALSE", "false", "False"}) {
    Command c;
    c.verbose = true;
    ASSERT_TRUE(c.fs.Parse(Args{"--verbose=" + v})) << v;
    EXPECT_FALSE(c.verbose) << v;
  }
}

struct ErrorCase {
  Args args;
  std::string message;
};

TEST(Flags, ErrorsWriteTheMessageThenTheUsage) {
  // "--verbose=" passes an empty value, which ParseBool rejects, and Quote shows it as "". In the
  // last case Quote escapes the value's own quotes.
  const ErrorCase cases[] = {
      {{"-x", "8000"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"--Verbose"}, "flag provided but not defined: -Verbose"},  // names are case-sensitive
      {{"---verbose"}, "bad flag syntax: ---verbose"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--server"}, "flag needs an argument: -server"},
      {{"--verbose", "--auth"}, "flag needs an argument: -auth"},
      {{"--verbose=yes"}, R"(invalid boolean value "yes" for -verbose: parse error)"},
      {{"--verbose="}, R"(invalid boolean value "" for -verbose: parse error)"},
      {{"-verbose=\"1\""}, R"(invalid boolean value "\"1\"" for -verbose: parse error)"},
  };
  for (const auto& c : cases) {
    Command cmd;
    auto rest = cmd.fs.Parse(c.args);
    ASSERT_FALSE(rest) << c.message;
    EXPECT_EQ(rest.error().Text(), c.message);
    // The error stream holds exactly one message line followed by the usage, with nothing else
    // around them.
    EXPECT_EQ(cmd.err.str(), c.message + "\n" + std::string(kUsage));
  }
}

TEST(Flags, InterspersedErrorsAfterAPositionalArgument) {
  Command cmd;
  // An unknown flag after a positional argument is still found, because interspersed parsing reads
  // flags after each positional argument.
  auto rest = cmd.fs.ParseInterspersed(Args{"8000", "-x", "3000"});
  ASSERT_FALSE(rest);
  EXPECT_EQ(rest.error().Text(), "flag provided but not defined: -x");
  EXPECT_EQ(cmd.err.str(), "flag provided but not defined: -x\n" + std::string(kUsage));
}

TEST(Flags, HelpRequestWritesOnlyTheUsage) {
  // "-help=x" is still a help request because the value is cut off before the lookup. The last
  // case shows that flags before "-h" are parsed and the request stops parsing before "8000".
  for (Args args : {Args{"-h"}, Args{"--help"}, Args{"-help=x"}, Args{"--verbose", "-h", "8000"}}) {
    Command cmd;
    auto rest = cmd.fs.Parse(args);
    ASSERT_FALSE(rest) << args[0];
    EXPECT_EQ(rest.error().Text(), "flag: help requested");
    // A help request writes the usage alone, with no message line in front.
    EXPECT_EQ(cmd.err.str(), kUsage);
  }
  // A command that defines "help" gets the flag instead.
  std::ostringstream err;
  FlagSet fs(kUsage, err);
  bool help = false;
  // Once "help" is defined, the lookup finds it, and the built-in help handling is never reached.
  fs.BoolVar(help, "help");
  ASSERT_TRUE(fs.Parse(Args{"-help"}));
  EXPECT_TRUE(help);
  EXPECT_EQ(err.str(), "");
}

TEST(Flags, GivenTellsWhichFlagsWereOnTheCommandLine) {
  Command cmd;
  // verbose counts as given even though its value equals the default.
  ASSERT_TRUE(cmd.fs.Parse(Args{"--verbose=false", "--auth", "x"}));
  EXPECT_TRUE(cmd.fs.Given("verbose"));
  EXPECT_TRUE(cmd.fs.Given("auth"));
  EXPECT_FALSE(cmd.fs.Given("server"));
  // Names that were never defined report false rather than failing.
  EXPECT_FALSE(cmd.fs.Given("undefined"));
}

TEST(Flags, RepeatedTextForm) {
  Repeated r;
  EXPECT_EQ(r.String(), "");
  r.Set("a:b");
  r.Set("");
  r.Set("c:d,e");
  EXPECT_EQ(r.entries, (Args{"a:b", "", "c:d,e"}));
  // String joins entries as they stand, so the empty entry leaves two adjacent commas and the
  // comma inside "c:d,e" is not escaped.
  EXPECT_EQ(r.String(), "a:b,,c:d,e");
}

}  // namespace
}  // namespace ironwharf::base
