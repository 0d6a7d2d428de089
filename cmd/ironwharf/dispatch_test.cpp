/*
 * Runs Dispatch over a small table of test commands with string streams, so each case's status,
 * output and error text can be compared exactly. echo shows the arguments and input a handler
 * receives, fail shows how a handler's error is reported, and flags shows a flag parser's failure
 * passing through the dispatcher. Dispatched wraps the streams around a single call.
 */
#include "cmd/ironwharf/dispatch.h"

#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ironwharf/usage.h"
#include "internal/base/flags.h"

namespace ironwharf::cli {
namespace {

using Args = std::vector<std::string>;

// Commands that show what the dispatcher hands them and what it does with their result.
const Command kTestCommands[] = {
    {"echo",
     [](std::span<const std::string> args, Io& io) {
       std::string line;
       // Brackets make empty arguments visible: {"a", "-b", ""} prints "[a][-b][]".
       for (const auto& a : args) line += "[" + a + "]";
       io.out << line << '\n';
       std::string in;
       // With no input, getline leaves `in` empty and nothing goes to err.
       std::getline(io.in, in);
       if (!in.empty()) io.err << "read " << in << '\n';
       return base::Error();
     }},
    {"fail", [](std::span<const std::string>, Io&) { return base::Error::New("boom: \"x\""); }},
    {"flags",
     [](std::span<const std::string> args, Io& io) {
       base::FlagSet fs(UsageText(), io.err);
       bool verbose = false;
       fs.BoolVar(verbose, "verbose");
       auto rest = fs.Parse(args);
       // The parser's error is returned as the handler's error, so the parser's own message and
       // usage come first and the dispatcher's "ironwharf: " line follows.
       if (!rest) return rest.error();
       io.out << "verbose=" << verbose << '\n';
       return base::Error();
     }},
};

struct Outcome {
  int status;
  std::string out, err;
};

Outcome Dispatched(const Args& args, const std::string& input = "") {
  std::istringstream in(input);
  std::ostringstream out, err;
  Io io{in, out, err};
  int status = Dispatch(args, kTestCommands, io);
  return {status, out.str(), err.str()};
}

struct Case {
  Args args;
  int status;
  std::string out, err;
};

TEST(Dispatch, StatusesAndStreams) {
  const std::string usage(UsageText());
  auto unknown = [&](std::string quoted) { return "ironwharf: unknown command " + quoted + "\n\n" + usage; };
  // Arguments after "help" or "version" are ignored. Words differing only in case, an extra dash
  // or a trailing blank count as unknown, as does an empty word, and control characters show
  // escaped in the quoted word.
  const Case cases[] = {
      {{}, kExitUsage, "", usage},
      {{"help"}, kExitOK, usage, ""},
      {{"-h"}, kExitOK, usage, ""},
      {{"--help"}, kExitOK, usage, ""},
      {{"help", "-x", "whatever"}, kExitOK, usage, ""},
      {{"version"}, kExitOK, "0.1.0\n", ""},
      {{"version", "extra", "--x"}, kExitOK, "0.1.0\n", ""},
      {{"echo", "a", "-b", ""}, kExitOK, "[a][-b][]\n", ""},
      {{"echo"}, kExitOK, "\n", ""},
      {{"fail", "ignored"}, kExitFailed, "", "ironwharf: boom: \"x\"\n"},
      {{"flags", "--verbose"}, kExitOK, "verbose=1\n", ""},
      {{"flags", "-x", "8000"}, kExitFailed, "",
       "flag provided but not defined: -x\n" + usage + "ironwharf: flag provided but not defined: -x\n"},
      {{"flags", "--help"}, kExitFailed, "", usage + "ironwharf: flag: help requested\n"},
      // Anything that is not exactly a command word.
      {{"HTTP", "8000"}, kExitUsage, "", unknown(R"("HTTP")")},
      {{"-help"}, kExitUsage, "", unknown(R"("-help")")},
      {{"Help"}, kExitUsage, "", unknown(R"("Help")")},
      {{"--version"}, kExitUsage, "", unknown(R"("--version")")},
      {{"Echo"}, kExitUsage, "", unknown(R"("Echo")")},
      {{"echo "}, kExitUsage, "", unknown(R"("echo ")")},
      {{""}, kExitUsage, "", unknown(R"("")")},
      {{"a\"b\\c\n\x01"}, kExitUsage, "", unknown(R"("a\"b\\c\n\x01")")},
  };
  for (const auto& c : cases) {
    // Failures are labelled with each argument bracketed, so empty arguments and trailing blanks
    // stay visible.
    std::string where = "args:";
    for (const auto& a : c.args) where += " [" + a + "]";
    Outcome r = Dispatched(c.args);
    EXPECT_EQ(r.status, c.status) << where;
    EXPECT_EQ(r.out, c.out) << where;
    EXPECT_EQ(r.err, c.err) << where;
  }
}

TEST(Dispatch, HandlerReadsTheGivenInput) {
  // The input line goes through the Io given to Dispatch and reaches the handler's getline.
  Outcome r = Dispatched({"echo", "x"}, "token-123\n");
  EXPECT_EQ(r.status, kExitOK);
  EXPECT_EQ(r.out, "[x]\n");
  EXPECT_EQ(r.err, "read token-123\n");
}

}  // namespace
}  // namespace ironwharf::cli
