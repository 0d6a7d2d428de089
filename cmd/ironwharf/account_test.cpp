// The account commands on the built program: what login, logout and server print, where, with
// which exit status, and what they leave in the settings file.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cmd/ironwharf/program_test.h"

namespace ironwharf::testing {
namespace {

// Must match the prompt that runLogin passes to readSecret exactly; the terminal test waits for
// this text.
constexpr std::string_view kPrompt = "Paste your agent token from the dashboard: ";

// Each test gets a fresh temporary folder, and every run is pointed at the settings file inside it
// through IRONWHARF_CONFIG.
class Account : public ::testing::Test {
 protected:
  TempDir dir;
  // The settings file sits in folders that do not exist yet.
  std::string config = dir / "conf/ironwharf/config.json";

  Outcome Run(const std::vector<std::string>& args, RunOptions opts = {}) {
    opts.env.emplace("IRONWHARF_CONFIG", config);
    return RunProgram(args, opts);
  }
  // Prepends "login" and feeds the given input to the program.
  Outcome Login(const std::vector<std::string>& args, std::string input, RunOptions opts = {}) {
    opts.input = std::move(input);
    std::vector<std::string> all{"login"};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all, std::move(opts));
  }
  void Saved(std::string_view text) { WriteFileText(config, text); }
  std::optional<std::string> File() { return ReadFileText(config); }
  // The exact success line that runLogin prints.
  std::string SavedLine() { return "Saved to " + config + ". Start a tunnel with: ironwharf http 8000\n"; }
};

TEST_F(Account, PipedLoginSavesTheTrimmedFirstLineWithoutPrompt) {
  struct Case {
    std::string input;
    std::string token;
  };
  // The second case shows that only the first line counts and that spaces, tabs and a carriage
  // return around it are trimmed.
  const Case cases[] = {
      {"s3cret-token\n", "s3cret-token"},
      {"  s3cret-token \t\r\nsecond line\n", "s3cret-token"},
      {"s3cret-token", "s3cret-token"},  // an end of input after text ends the line
  };
  for (const auto& c : cases) {
    // Removing the file makes each case start with no settings.
    std::filesystem::remove(config);
    Outcome r = Login({"--server", "HTTP://127.0.0.1:8080/some/path?q=1"}, c.input);
    EXPECT_EQ(r.status, 0) << c.input;
    EXPECT_EQ(r.err, "Logging in to http://127.0.0.1:8080\n") << c.input;
    EXPECT_EQ(r.out, SavedLine()) << c.input;
    // The saved file has a fixed layout: two-space indent, server before token, and a trailing
    // newline.
    EXPECT_EQ(File(), "{\n  \"server\": \"http://127.0.0.1:8080\",\n  \"token\": \"" + c.token + "\"\n}\n")
        << c.input;
  }
}

// Every failure must leave the earlier file byte for byte unchanged.
TEST_F(Account, LoginFailuresSaveNothing) {
  const std::string before = "{\n  \"server\": \"https://old.example.com\",\n  \"token\": \"old\"\n}\n";
  struct Case {
    std::vector<std::string> args;
    std::string input;
    std::string err;  // all of standard error
  };
  // Empty input fails as "EOF"; a whitespace-only line trims to empty; a blank first line fails
  // even with a token on the next line, because only one line is read.
  const Case cases[] = {
      {{"--server", "a.example"}, "", "Logging in to https://a.example\nironwharf: EOF\n"},
      {{"--server", "a.example"}, "  \t \n", "Logging in to https://a.example\nironwharf: no token entered; nothing was saved\n"},
      {{"--server", "a.example"}, "\nlate-token\n", "Logging in to https://a.example\nironwharf: no token entered; nothing was saved\n"},
      // Argument and address mistakes come before the prompt.
      {{"extra"}, "tok\n", "ironwharf: login takes no arguments; the token is asked for\n"},
      {{"--server", "ftp://a.example"}, "tok\n", "ironwharf: unsupported server scheme \"ftp\"\n"},
      {{"--server", ""}, "tok\n", "ironwharf: which tunnel server? run: ironwharf login --server https://tunnels.example.com\n"},
  };
  for (const auto& c : cases) {
    Saved(before);
    Outcome r = Login(c.args, c.input);
    // Labels failures with the last argument and the input; the last argument is empty for
    // --server "".
    std::string where = c.args.back() + " / " + c.input;
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.out, "") << where;
    EXPECT_EQ(r.err, c.err) << where;
    EXPECT_EQ(File(), before) << where;
  }
}

// With no flag and nothing saved, the command fails and no settings file is created.
TEST_F(Account, LoginWithoutAnyServerAsksForOne) {
  Outcome r = Login({}, "tok\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ironwharf: which tunnel server? run: ironwharf login --server https://tunnels.example.com\n");
  EXPECT_FALSE(File());
}

TEST_F(Account, LoginServerComesFromFlagThenEnvironmentThenSavedSettings) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string saved_server;
    std::string used;
  };
  const Case cases[] = {
      {{}, "env.example.com", "", "https://env.example.com"},
      {{}, "env.example.com", "https://saved.example.com", "https://env.example.com"},
      {{}, "", "https://saved.example.com", "https://saved.example.com"},  // empty counts as unset
      {{}, std::nullopt, "https://saved.example.com", "https://saved.example.com"},
      {{"--server", "ws://flag.example.com:81"}, "env.example.com", "https://saved.example.com", "http://flag.example.com:81"},
  };
  for (const auto& c : cases) {
    // "{}" stands for settings with no server saved.
    Saved(c.saved_server.empty() ? "{}\n" : "{\"server\": \"" + c.saved_server + "\", \"token\": \"old\"}\n");
    RunOptions opts;
    opts.env["IRONWHARF_SERVER"] = c.env;
    Outcome r = Login(c.args, "new-token\n", opts);
    EXPECT_EQ(r.status, 0) << c.used;
    EXPECT_EQ(r.err, "Logging in to " + c.used + "\n");
    EXPECT_EQ(File(), "{\n  \"server\": \"" + c.used + "\",\n  \"token\": \"new-token\"\n}\n");
  }
}

// Runs the program on a pseudo-terminal, which takes the no-echo path of readSecret.
TEST_F(Account, LoginOnATerminalPromptsAndDoesNotEchoTheToken) {
  const std::string token = "tk-81f3a9c0e7";
  RunOptions opts;
  opts.env["IRONWHARF_CONFIG"] = config;
  TerminalSession term({"login", "--server", "https://a.example"}, opts);
  ASSERT_TRUE(term.ReadUntil(kPrompt)) << term.Output();
  // Typing only after echo is off shows that the token never reaches the screen.
  ASSERT_TRUE(term.WaitEchoOff()) << "the terminal still echoes while the token is read";
  term.Type(token + "\n");
  EXPECT_EQ(term.Finish(), 0) << term.Output();
  // The terminal turns "\n" into "\r\n". The newline after the prompt comes from the program.
  EXPECT_EQ(term.Output(), "Logging in to https://a.example\r\n" + std::string(kPrompt) + "\r\n" +
                               "Saved to " + config + ". Start a tunnel with: ironwharf http 8000\r\n");
  // The token must not appear anywhere in the terminal output.
  EXPECT_EQ(term.Output().find(token), std::string::npos);
  EXPECT_EQ(File(), "{\n  \"server\": \"https://a.example\",\n  \"token\": \"" + token + "\"\n}\n");
}

// Login creates the missing folders; the file must be mode 0600 and its folder 0700.
TEST_F(Account, SettingsFileAndFolderAreTheOwnersAlone) {
  ASSERT_EQ(Login({"--server", "a.example"}, "tok\n").status, 0);
  struct stat file {}, folder{};
  ASSERT_EQ(stat(config.c_str(), &file), 0);
  ASSERT_EQ(stat((dir / "conf/ironwharf").c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(folder.st_mode & 0777, 0700u);
}

// Cases: no file stays absent; a server with a token keeps only the server; a token without a
// server removes the file; a server alone is rewritten in the fixed layout.
TEST_F(Account, LogoutKeepsTheServerOrLeavesNoFile) {
  const std::string line = "Removed the token from " + config + ". It stays valid until you revoke it in the dashboard.\n";
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt},
      {"{\"server\": \"https://a.example\", \"token\": \"tok\"}", "{\n  \"server\": \"https://a.example\"\n}\n"},
      {"{\"token\": \"tok\"}", std::nullopt},
      {"{\"server\": \"https://a.example\"}", "{\n  \"server\": \"https://a.example\"\n}\n"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(config);
    if (c.before) Saved(*c.before);
    // Logout ignores its arguments, including ones that look like flags.
    Outcome r = Run({"logout", "ignored", "--flags-too"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, line);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(File(), c.after) << c.before.value_or("(nothing saved)");
  }
}

TEST_F(Account, ServerChangesDropTheTokenOfAnotherServer) {
  struct Case {
    std::string before;
    std::vector<std::string> args;
    std::string out;
    std::string after;
  };
  auto saved_line = [&](std::string_view base) {
    return "Saved " + std::string(base) + " as the tunnel server in " + config + ".\n";
  };
  const std::string hint = "The token saved for the previous server was removed. Log in again: ironwharf login\n";
  // The first case keeps the token because the normalized address equals the saved one. A
  // different scheme counts as another server and drops the token with a hint. With no token saved
  // there is no hint. The last case shows that an address given with --saved still saves.
  const Case cases[] = {
      // The same base URL, written differently, keeps the token.
      {R"({"server": "https://a.example", "token": "tok"})", {"server", "a.example/some/path"},
       saved_line("https://a.example"), "{\n  \"server\": \"https://a.example\",\n  \"token\": \"tok\"\n}\n"},
      {R"({"server": "https://a.example", "token": "tok"})", {"server", "http://a.example"},
       saved_line("http://a.example") + hint, "{\n  \"server\": \"http://a.example\"\n}\n"},
      // No token saved: nothing to drop, no hint.
      {R"({"server": "https://a.example"})", {"server", "b.example"},
       saved_line("https://b.example"), "{\n  \"server\": \"https://b.example\"\n}\n"},
      {"{}", {"server", "wss://b.example:8443"}, saved_line("https://b.example:8443"),
       "{\n  \"server\": \"https://b.example:8443\"\n}\n"},
      // --saved is ignored when an address is given.
      {R"({"token": "tok"})", {"server", "--saved", "x.example"}, saved_line("https://x.example") + hint,
       "{\n  \"server\": \"https://x.example\"\n}\n"},
  };
  for (const auto& c : cases) {
    Saved(c.before);
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, 0) << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args.back();
    EXPECT_EQ(r.err, "") << c.args.back();
    EXPECT_EQ(File(), c.after) << c.args.back();
  }
}

// Showing follows the same order as a command's default server and labels the source. An empty
// variable falls through to the saved server. --saved shows only the stored server, and
// --saved=false acts like no flag.
TEST_F(Account, ServerShowsTheServerACommandWouldUse) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> env;
    std::string saved;
    std::string out;
  };
  const Case cases[] = {
      {{"server"}, "ws://env.example", R"({"server": "https://saved.example"})", "ws://env.example (from IRONWHARF_SERVER)\n"},
      {{"server"}, "", R"({"server": "https://saved.example"})", "https://saved.example (saved)\n"},
      {{"server"}, std::nullopt, "{}", "No tunnel server set. Run: ironwharf server https://tunnels.example.com\n"},
      {{"server", "--saved"}, "ws://env.example", R"({"server": "https://saved.example"})", "https://saved.example\n"},
      {{"server", "--saved"}, "ws://env.example", "{}", ""},
      {{"server", "--saved=false"}, std::nullopt, R"({"server": "https://saved.example"})", "https://saved.example (saved)\n"},
  };
  for (const auto& c : cases) {
    Saved(c.saved);
    RunOptions opts;
    opts.env["IRONWHARF_SERVER"] = c.env;
    Outcome r = Run(c.args, opts);
    EXPECT_EQ(r.status, 0) << c.out;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    // Comparing the raw text proves that showing never rewrites the file.
    EXPECT_EQ(File(), c.saved) << "showing changes nothing";
  }
}

// Two addresses or an unsupported scheme fail with status 1 and leave the file untouched.
TEST_F(Account, ServerRefusesTwoAddressesAndBadOnes) {
  const std::string before = R"({"server": "https://a.example", "token": "tok"})";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"server", "a.example", "b.example"},
       "ironwharf: give one server address, for example: ironwharf server https://tunnels.example.com\n"},
      {{"server", "gopher://b.example"}, "ironwharf: unsupported server scheme \"gopher\"\n"},
  };
  for (const auto& c : cases) {
    Saved(before);
    Outcome r = Run(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(File(), before);
  }
}

// Because each command loads the settings first, invalid JSON gives the same error even for calls
// that also have argument mistakes, and the file stays as it was.
TEST_F(Account, AnUnreadableSettingsFileStopsEveryCommandFirst) {
  Saved("}");
  const std::string err = "ironwharf: " + config + " is not valid; run ironwharf login again\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"login", "--server", "a.example"}, {"login", "extra"}, {"logout"},
        {"server"}, {"server", "b.example"}, {"server", "a", "b"}}) {
    RunOptions opts;
    opts.input = "tok\n";
    Outcome r = Run(args, opts);
    EXPECT_EQ(r.status, 1) << args.back();
    EXPECT_EQ(r.out, "") << args.back();
    EXPECT_EQ(r.err, err) << args.back();
    EXPECT_EQ(File(), "}");
  }
}

}  // namespace
}  // namespace ironwharf::testing
