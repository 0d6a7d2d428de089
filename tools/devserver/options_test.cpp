// The command line of the stand-in server: flags, the token from the environment, and the
// mistakes it refuses before anything starts.
#include <gtest/gtest.h>

#include <sstream>

#include "tools/devserver/options.h"

namespace ironwharf::devserver {
namespace {

using namespace std::chrono_literals;

// Runs ParseArgs with an optional token variable and hands back whatever it wrote to err, for the
// checks on the usage.
base::Result<Options> Parse(std::vector<std::string> args, std::optional<std::string> env = std::nullopt,
                            std::string* err_out = nullptr) {
  std::ostringstream err;
  auto o = ParseArgs(args, err, env);
  if (err_out) *err_out = err.str();
  return o;
}

TEST(Options, DefaultsAndEveryFlag) {
  auto d = Parse({"--token", "t"});
  ASSERT_TRUE(d) << d.error().Text();
  EXPECT_EQ(d->addr, "127.0.0.1:8080");
  EXPECT_EQ(d->domain, "localhost");
  EXPECT_EQ(d->tokens, std::vector<std::string>{"t"});
  // drop_after is unset, not zero, when the flag is absent.
  EXPECT_FALSE(d->drop_after);
  EXPECT_EQ(d->refuse_status, 0);

  // Mixes the -flag=value, --flag=value and --flag value spellings; the variable's token "c" is
  // expected after both flag tokens.
  auto o = Parse({"-addr=127.0.0.1:0", "--token", "a", "--token=b", "--domain", "Tunnels.Test", "--downloads", "/srv/dl",
                  "--network", "Office VPN = 10.1.0.0/16, 192.0.2.7", "--welcome-error", "no", "--goodbye", "bye",
                  "--goodbye-after", "1m30s", "--goodbye-final", "--refuse", "503", "--drop-after", "250ms",
                  "--drop-every", "--verbose"},
                 "c");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->addr, "127.0.0.1:0");
  // Flag tokens keep their order.
  EXPECT_EQ(o->tokens, (std::vector<std::string>{"a", "b", "c"}));
  // Lower-cased by ParseArgs from "Tunnels.Test".
  EXPECT_EQ(o->domain, "tunnels.test");
  EXPECT_EQ(o->downloads, "/srv/dl");
  ASSERT_EQ(o->networks.size(), 1u);
  // The spaces around the name and the ranges are trimmed; the space inside the name is kept.
  EXPECT_EQ(o->networks[0].name, "Office VPN");
  EXPECT_EQ(o->networks[0].ranges, (std::vector<std::string>{"10.1.0.0/16", "192.0.2.7"}));
  EXPECT_EQ(o->welcome_error, "no");
  EXPECT_EQ(o->goodbye, "bye");
  // 1m30s parses to 90 seconds.
  EXPECT_EQ(o->goodbye_after, 90s);
  EXPECT_TRUE(o->goodbye_final);
  EXPECT_EQ(o->refuse_status, 503);
  ASSERT_TRUE(o->drop_after);
  EXPECT_EQ(*o->drop_after, 250ms);
  EXPECT_TRUE(o->drop_every);
  EXPECT_TRUE(o->verbose);
}

// With no flags at all, the variable alone meets the need for at least one token.
TEST(Options, TheEnvironmentAloneGivesAToken) {
  auto o = Parse({}, "from-env");
  ASSERT_TRUE(o) << o.error().Text();
  EXPECT_EQ(o->tokens, std::vector<std::string>{"from-env"});
  // An empty variable counts as unset.
  EXPECT_FALSE(Parse({}, ""));
}

// Each case is a single mistake. Its error text must match exactly and must also begin the output,
// followed by a newline and the usage. The unknown-flag case shows that the FlagSet's own messages
// take the same form as ParseArgs' later checks.
TEST(Options, MistakesAreRefusedWithTheUsage) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{}, "no agent token: give --token or set IRONWHARF_DEVSERVER_TOKEN"},
      {{"--token", ""}, "invalid value \"\" for -token: a token cannot be empty"},
      {{"--token", "t", "--port", "1"}, "flag provided but not defined: -port"},
      {{"--token", "t", "extra"}, "unexpected argument \"extra\""},
      {{"--token", "t", "--refuse", "101"}, "invalid value \"101\" for -refuse: a status from 200 to 599"},
      {{"--token", "t", "--refuse", "4o4"}, "invalid value \"4o4\" for -refuse: a status from 200 to 599"},
      {{"--token", "t", "--drop-after", "soon"}, "invalid value \"soon\" for -drop-after: time: invalid duration \"soon\""},
      {{"--token", "t", "--drop-after", "-1s"}, "invalid value \"-1s\" for -drop-after: a duration cannot be negative"},
      {{"--token", "t", "--drop-every"}, "--drop-every needs --drop-after"},
      {{"--token", "t", "--goodbye-after", "1s"}, "--goodbye-after needs --goodbye"},
      {{"--token", "t", "--goodbye-final"}, "--goodbye-final needs --goodbye"},
      {{"--token", "t", "--goodbye", ""}, "invalid value \"\" for -goodbye: the reason cannot be empty"},
      {{"--token", "t", "--goodbye", "x", "--goodbye-after", "5"},
       "invalid value \"5\" for -goodbye-after: time: missing unit in duration \"5\""},
      {{"--token", "t", "--domain", "-bad.test"}, "invalid value \"-bad.test\" for -domain: not a domain name"},
      {{"--token", "t", "--domain", "a..b"}, "invalid value \"a..b\" for -domain: not a domain name"},
      {{"--token", "t", "--network", "Lab"}, "invalid value \"Lab\" for -network: want NAME=RANGE[,RANGE...]"},
      {{"--token", "t", "--network", "=10.0.0.0/8"}, "invalid value \"=10.0.0.0/8\" for -network: the name is empty"},
      {{"--token", "t", "--network", "Lab=10.0.0.0/40"},
       "invalid value \"Lab=10.0.0.0/40\" for -network: \"10.0.0.0/40\" is not a valid address or network"},
      {{"--token", "t", "--tls-cert", "c.pem"}, "--tls-cert and --tls-key go together"},
  };
  // Every case runs without the token variable, so the first case, with no arguments, has no token
  // from anywhere.
  for (const auto& [args, want] : cases) {
    std::string err;
    auto o = Parse(args, std::nullopt, &err);
    // The expected text is printed on failure to name the case.
    ASSERT_FALSE(o) << want;
    EXPECT_EQ(o.error().Text(), want);
    // starts_with with the newline proves the message is the first line, not just somewhere in the
    // output.
    EXPECT_TRUE(err.starts_with(want + "\n")) << err;
    EXPECT_NE(err.find("Usage: ironwharf-devserver"), std::string::npos);
  }
}

// Help comes back as an error that IsHelp recognizes; main turns that into the usage on standard
// output and exit status 0.
TEST(Options, HelpIsNoMistake) {
  // The single-dash, double-dash and long single-dash forms are all treated as help.
  for (std::string flag : {"-h", "--help", "-help"}) {
    std::string err;
    auto o = Parse({flag}, std::nullopt, &err);
    ASSERT_FALSE(o);
    EXPECT_TRUE(IsHelp(o.error())) << flag;
  }
}

}  // namespace
}  // namespace ironwharf::devserver
