// Runs the built program and checks what users see: exit status, standard output and standard
// error.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ironwharf/program_test.h"

namespace {

using ironwharf::testing::Outcome;
using ironwharf::testing::RunProgram;

// out and err hold only the text expected before the usage; the usage is appended to a stream when
// its flag is set.
struct Case {
  std::vector<std::string> args;
  int status;
  bool usage_on_out, usage_on_err;
  std::string out, err;  // the rest of each stream, before the usage
};

TEST(Program, StatusesAndStreams) {
  // The usage text is taken from the program's own help output, so each case compares against that
  // same text. The size check makes any change to the usage fail here first.
  Outcome help = RunProgram({"help"});
  const std::string& usage = help.out;
  ASSERT_EQ(usage.size(), 2335u);
  ASSERT_TRUE(usage.starts_with("Usage:\n"));

  // No arguments gives status 2 with the usage on standard error. help, -h and --help give 0 with
  // the usage on standard output, and extra arguments after help or version are ignored. An
  // unknown command is quoted with the tab shown as \t, while the UTF-8 bytes pass through
  // unchanged.
  const Case cases[] = {
      {{}, 2, false, true, "", ""},
      {{"help"}, 0, true, false, "", ""},
      {{"-h"}, 0, true, false, "", ""},
      {{"--help"}, 0, true, false, "", ""},
      {{"help", "--nonsense"}, 0, true, false, "", ""},
      {{"version"}, 0, false, false, "0.1.0\n", ""},
      {{"version", "extra"}, 0, false, false, "0.1.0\n", ""},
      {{"HTTP", "8000"}, 2, false, true, "", "ironwharf: unknown command \"HTTP\"\n\n"},
      {{"-help"}, 2, false, true, "", "ironwharf: unknown command \"-help\"\n\n"},
      {{""}, 2, false, true, "", "ironwharf: unknown command \"\"\n\n"},
      {{"t\xc3\xa9\tst"}, 2, false, true, "", "ironwharf: unknown command \"t\xc3\xa9\\tst\"\n\n"},
  };
  for (const auto& c : cases) {
    std::string where = "args:";
    // Each argument is wrapped in brackets, so an empty argument shows up as "[]" in the failure
    // message.
    for (const auto& a : c.args) where += " [" + a + "]";
    Outcome r = RunProgram(c.args);
    EXPECT_EQ(r.status, c.status) << where;
    EXPECT_EQ(r.out, c.out + (c.usage_on_out ? usage : "")) << where;
    EXPECT_EQ(r.err, c.err + (c.usage_on_err ? usage : "")) << where;
  }
}

}  // namespace
