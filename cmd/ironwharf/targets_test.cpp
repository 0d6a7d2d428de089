// The http command's reading of its arguments: targets and names, every check and its message,
// flags between the targets, and where the server and the token come from.
#include "cmd/ironwharf/targets.h"

#include <stdlib.h>

#include <map>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/ironwharf/http_command.h"
#include "cmd/ironwharf/program_test.h"
#include "cmd/ironwharf/usage.h"

namespace ironwharf::cli {
namespace {

using Args = std::vector<std::string>;

// Sets environment variables for one test and puts the old values back afterwards.
class ScopedEnv {
 public:
  // The old value is recorded only on the first Set of a name, so a later Set in the same test
  // cannot overwrite what the destructor restores. A nullopt value unsets the variable.
  void Set(const std::string& name, std::optional<std::string> value) {
    if (!old_.contains(name)) {
      const char* v = getenv(name.c_str());
      old_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    if (value) {
      setenv(name.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name.c_str());
    }
  }
  // Restores every variable this object touched, unsetting those that had no value before.
  ~ScopedEnv() {
    for (const auto& [name, value] : old_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }

 private:
  // The value each name had before the first Set; nullopt means it was unset.
  std::map<std::string, std::optional<std::string>> old_;
};

// Fixture that points IRONWHARF_CONFIG at a file under a temporary directory and unsets the server
// and token variables, so the machine's own settings and environment cannot change the results.
class HTTPArgs : public ::testing::Test {
 protected:
  HTTPArgs() {
    env.Set("IRONWHARF_CONFIG", config);
    env.Set("IRONWHARF_SERVER", std::nullopt);
    env.Set("IRONWHARF_TOKEN", std::nullopt);
  }
  // err is cleared first so each check of err sees only this call's output; in and out are not
  // reset.
  base::Result<TunnelRun> Parse(const Args& args) {
    err.str("");
    Io io{in, out, err};
    return parseHTTP(args, io);
  }
  // A parse that wrongly succeeds shows up as "(no error)" in the comparison, rather than as an
  // access to a missing error.
  std::string Failure(const Args& args) {
    auto r = Parse(args);
    if (r) return "(no error)";
    return r.error().Text();
  }

  // dir must stay declared before config, which is built from it; both are ready before the
  // constructor body sets the environment.
  testing::TempDir dir;
  std::string config = dir / "config.json";
  ScopedEnv env;
  std::istringstream in;
  std::ostringstream out, err;
};

TEST_F(HTTPArgs, EveryCheckHasItsMessage) {
  struct Case {
    Args args;
    std::string message;
  };
  // Eleven plain targets, one more than kMaxTunnels.
  const Args eleven = {"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11"};
  const Case cases[] = {
      // The list as a whole.
      {{}, "give a target, for example: ironwharf http 8000, or several: ironwharf http shop=8000 api=3000"},
      {{"--verbose"}, "give a target, for example: ironwharf http 8000, or several: ironwharf http shop=8000 api=3000"},
      {eleven, "one agent opens at most 10 tunnels"},
      {{"8000", "3000", "--hostname", "x.example.com"},
       "--subdomain and --hostname name one tunnel; with several targets, name each one (shop=8000 api=3000) or use a project file"},
      {{"--subdomain", "s", "a=8000", "b=3000"},
       "--subdomain and --hostname name one tunnel; with several targets, name each one (shop=8000 api=3000) or use a project file"},
      // One target's name.
      {{"=8000"}, "\"\" is not a valid name for a tunnel; use letters, digits and hyphens"},
      {{"Shop_1=8000"}, "\"shop_1\" is not a valid name for a tunnel; use letters, digits and hyphens"},
      {{"-shop=8000"}, "flag provided but not defined: -shop"},
      {{"--", "-shop=8000"}, "\"-shop\" is not a valid name for a tunnel; use letters, digits and hyphens"},
      {{"http://localhost:3000/?a=b"}, "\"http://localhost:3000/?a\" is not a valid name for a tunnel; use letters, digits and hyphens"},
      {{std::string(64, 'a') + "=8000"},
       "\"" + std::string(64, 'a') + "\" is not a valid name for a tunnel; use letters, digits and hyphens"},
      {{"shop="}, "shop= needs a target, for example shop=8000"},
      {{" SHOP =  \t"}, "shop= needs a target, for example shop=8000"},
      {{"shop=8000", "--subdomain", "x"}, "shop= already names the tunnel; leave out --subdomain and --hostname"},
      {{"--hostname", "h.example.com", "shop=8000"}, "shop= already names the tunnel; leave out --subdomain and --hostname"},
      {{"tunnel-2=8000", "3000"}, "the name tunnel-2 is used twice"},
      {{"Shop=8000", "shop=3000"}, "the name shop is used twice"},
      // One tunnel's settings, each message after the tunnel's name.
      {{"0"}, "tunnel-1: 0 is not a valid port"},
      {{"8000", "web=ftp://192.0.2.1"}, "web: \"ftp://192.0.2.1\" is not a port, a host or an http(s) URL"},
      {{"8000", "--host-header", "Preserve"}, "tunnel-1: host header must be preserve or rewrite"},
      {{"8000", "--log-bodies", "--no-log"}, "tunnel-1: logging bodies and logging nothing contradict each other; choose one"},
      {{"8000", "--hostname", "h", "--subdomain", "s"},
       "tunnel-1: a hostname of your own cannot be combined with a subdomain or a domain"},
      {{"8000", "--hostname", "h", "--domain", "d.example"},
       "tunnel-1: a hostname of your own cannot be combined with a subdomain or a domain"},
      {{"8000", "--auth", "ada"}, "tunnel-1: a password takes a name and a password joined by a colon, for example ada:k3ttle"},
      {{"8000", "--auth", ":x"}, "tunnel-1: a password takes a name and a password joined by a colon, for example ada:k3ttle"},
      {{"8000", "--auth", "ok:1", "--auth", "ada:"},
       "tunnel-1: a password takes a name and a password joined by a colon, for example ada:k3ttle"},
      {{"8000", "--allow", " \t "}, "tunnel-1: an empty value to allow"},
      {{"8000", "--allow", ""}, "tunnel-1: an empty value to allow"},
      // The first failing target ends it, in command-line order.
      {{"a=0", "b=ftp://x"}, "a: 0 is not a valid port"},
      // Flag errors.
      {{"8000", "--inspect"}, "flag needs an argument: -inspect"},
      {{"8000", "--no-log=maybe"}, "invalid boolean value \"maybe\" for -no-log: parse error"},
  };
  // Each argument is bracketed in the failure output so that spaces and empty arguments can be
  // seen.
  for (const auto& c : cases) {
    std::string where;
    for (const auto& a : c.args) where += " [" + a + "]";
    EXPECT_EQ(Failure(c.args), c.message) << where;
  }
}

// An unknown flag between targets: the error text is the flag message alone, while err gets that
// message followed by the usage text.
TEST_F(HTTPArgs, TheFirstErrorOfAFlagGoesWithTheUsage) {
  EXPECT_EQ(Failure({"8000", "-x", "3000"}), "flag provided but not defined: -x");
  EXPECT_EQ(err.str(), "flag provided but not defined: -x\n" + std::string(UsageText()));
}

TEST_F(HTTPArgs, TunnelsGetNamesSubdomainsAndSharedSettings) {
  // Flags placed before, between and after targets apply to every tunnel. Repeated --auth and
  // --allow values accumulate in command-line order, untrimmed.
  auto run = Parse({"--auth", "ada:p:q", "shop=8000", "--allow", " 203.0.113.0/24 ", "3000", "--domain", "d.example",
                    "--auth", "bob:x", "--log-bodies", "--host-header", "rewrite", "web=localhost:3000/app?a=b",
                    "--allow", "Office VPN"});
  ASSERT_TRUE(run) << run.error().Text();
  struct Want {
    std::string name, subdomain, upstream;
  };
  // Only the named targets ask for a subdomain. Bare ports and host:port targets are expected to
  // come out as http URLs, with path and query kept.
  const Want want[] = {
      {"shop", "shop", "http://localhost:8000"},
      {"tunnel-2", "", "http://localhost:3000"},
      {"web", "web", "http://localhost:3000/app?a=b"},
  };
  ASSERT_EQ(run->tunnels.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const agent::Tunnel& t = run->tunnels[i];
    EXPECT_EQ(t.name, want[i].name);
    EXPECT_EQ(t.subdomain, want[i].subdomain);
    EXPECT_EQ(t.upstream.buffer(), want[i].upstream);
    // Flags apply to every tunnel alike, entries unchanged and in order.
    EXPECT_EQ(t.domain, "d.example");
    EXPECT_EQ(t.hostname, "");
    EXPECT_EQ(t.auth, (std::vector<std::string>{"ada:p:q", "bob:x"}));
    EXPECT_EQ(t.allow, (std::vector<std::string>{" 203.0.113.0/24 ", "Office VPN"}));
    EXPECT_TRUE(t.log_bodies);
    EXPECT_FALSE(t.no_log);
    EXPECT_EQ(t.host_header, "rewrite");
  }
  // Without --inspect or --verbose the TunnelRun defaults stay.
  EXPECT_EQ(run->inspect, "127.0.0.1:4040");
  EXPECT_FALSE(run->verbose);
}

TEST_F(HTTPArgs, FlagsAndTargetsMix) {
  struct Case {
    Args args;
    std::vector<std::string> names;
    std::string subdomain;  // of the first tunnel
    bool verbose;
    std::string inspect;
  };
  // As these cases expect, --verbose takes no separate value, so "false" becomes a second target.
  // The last --inspect wins. After "--" the next argument is a target, yet a later -verbose is
  // read as a flag again.
  const Case cases[] = {
      {{"8000", "--subdomain", "Shop_X"}, {"tunnel-1"}, "Shop_X", false, "127.0.0.1:4040"},  // as typed
      {{"--verbose", "false", "8000"}, {"tunnel-1", "tunnel-2"}, "", true, "127.0.0.1:4040"},
      {{"8000", "--verbose=false"}, {"tunnel-1"}, "", false, "127.0.0.1:4040"},
      {{"-inspect", "off", "8000", "--inspect=[::1]:0", "3000"}, {"tunnel-1", "tunnel-2"}, "", false, "[::1]:0"},
      {{"8000", "--", "3000", "-verbose"}, {"tunnel-1", "tunnel-2"}, "", true, "127.0.0.1:4040"},
      {{"shop=8000", "3000"}, {"shop", "tunnel-2"}, "shop", false, "127.0.0.1:4040"},
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "10"},
       {"tunnel-1", "tunnel-2", "tunnel-3", "tunnel-4", "tunnel-5", "tunnel-6", "tunnel-7", "tunnel-8", "tunnel-9", "tunnel-10"},
       "", false, "127.0.0.1:4040"},
  };
  for (const auto& c : cases) {
    std::string where;
    for (const auto& a : c.args) where += " [" + a + "]";
    auto run = Parse(c.args);
    ASSERT_TRUE(run) << where << ": " << run.error().Text();
    std::vector<std::string> names;
    for (const auto& t : run->tunnels) names.push_back(t.name);
    EXPECT_EQ(names, c.names) << where;
    // Safe to index, since every case yields at least one tunnel and the parse was asserted to
    // succeed.
    EXPECT_EQ(run->tunnels[0].subdomain, c.subdomain) << where;
    EXPECT_EQ(run->verbose, c.verbose) << where;
    EXPECT_EQ(run->inspect, c.inspect) << where;
  }
}

// Precedence checked case by case: a flag beats the environment, which beats the saved file. An
// empty variable counts as unset, while an empty flag value is kept.
TEST_F(HTTPArgs, ServerAndTokenComeFromFlagThenEnvironmentThenSavedSettings) {
  struct Case {
    Args flags;
    std::optional<std::string> env_server, env_token;
    std::string saved;
    std::string server, token;
  };
  const std::string saved = R"({"server": "https://saved.example", "token": "saved-token"})";
  const Case cases[] = {
      {{}, std::nullopt, std::nullopt, saved, "https://saved.example", "saved-token"},
      {{}, "env.example", "env-token", saved, "env.example", "env-token"},
      {{}, "", "", saved, "https://saved.example", "saved-token"},  // empty counts as unset
      {{"--server", "flag.example", "--token", "flag-token"}, "env.example", "env-token", saved, "flag.example", "flag-token"},
      {{"--token", ""}, std::nullopt, "env-token", saved, "https://saved.example", ""},  // a flag may empty it
      {{}, std::nullopt, std::nullopt, "{}", "", ""},
  };
  // Each case rewrites the file and sets both variables, so no case depends on the one before it.
  for (const auto& c : cases) {
    testing::WriteFileText(config, c.saved);
    env.Set("IRONWHARF_SERVER", c.env_server);
    env.Set("IRONWHARF_TOKEN", c.env_token);
    Args args = c.flags;
    args.push_back("8000");
    auto run = Parse(args);
    ASSERT_TRUE(run) << run.error().Text();
    // c.server is streamed to tell the cases apart in a failure.
    EXPECT_EQ(run->server, c.server) << c.server;
    EXPECT_EQ(run->token, c.token) << c.server;
  }
}

// A corrupt settings file is reported before any flag is read. Even an unknown flag then yields
// the config error, and no usage text is written to err.
TEST_F(HTTPArgs, AnUnreadableSettingsFileComesFirst) {
  testing::WriteFileText(config, "not json");
  EXPECT_EQ(Failure({"--server", "s", "--token", "t", "8000"}), config + " is not valid; run ironwharf login again");
  EXPECT_EQ(Failure({"-x"}), config + " is not valid; run ironwharf login again");
  EXPECT_EQ(err.str(), "") << "no flag was read";
}

// splitTarget on its own: the name is trimmed and lower-cased, while the target keeps its spaces
// and any later '='.
TEST(SplitTarget, NamesAndTargets) {
  struct Case {
    std::string arg, name, target;
  };
  const Case cases[] = {
      {"8000", "", "8000"},
      {" Web-1 =localhost:3000/?a=b", "web-1", "localhost:3000/?a=b"},  // only the first "=" separates
      {"web= 8000 ", "web", " 8000 "},                                    // the target as written
  };
  for (const auto& c : cases) {
    auto r = splitTarget(c.arg);
    ASSERT_TRUE(r) << c.arg << ": " << r.error().Text();
    EXPECT_EQ(r->first, c.name);
    EXPECT_EQ(r->second, c.target);
  }
}

// Default options, so only the upstream can fail. The error text must be the name, ": " and the
// cause's own text, with the cause still attached.
TEST(MakeTunnel, KeepsTheCauseOfABadTarget) {
  auto t = makeTunnel("web", "localhost:abc", {});
  ASSERT_FALSE(t);
  ASSERT_NE(t.error().Cause(), nullptr);
  EXPECT_EQ(t.error().Text(), "web: " + t.error().Cause()->Text());
}

}  // namespace
}  // namespace ironwharf::cli
