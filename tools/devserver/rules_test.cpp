// Allow rules, credentials and the checks of a Hello, as plain functions.
#include <gtest/gtest.h>

#include "tools/devserver/credentials.h"
#include "tools/devserver/rules.h"
#include "tools/devserver/welcome.h"

namespace ironwharf::devserver {
namespace {

// Each case parses its allow list against one named network and expects Allowed to return want for
// the address. A parse failure stops the test.
TEST(Rules, AddressesAndRangesMatch) {
  const std::vector<NamedNetwork> nets = {{"Office VPN", {"10.1.0.0/16", "192.0.2.7"}}};
  struct Case {
    std::vector<std::string> allow;
    std::string ip;
    bool want;
  };
  const Case cases[] = {
      {{}, "198.51.100.1", true},  // no rules: everyone
      {{"10.0.0.0/8"}, "127.0.0.1", false},
      {{"10.0.0.0/8"}, "10.255.0.1", true},
      {{"10.0.0.0/8"}, "11.0.0.0", false},
      {{"10.1.2.3/8"}, "10.9.9.9", true},  // host bits are ignored
      {{"203.0.113.7"}, "203.0.113.7", true},
      {{"203.0.113.7"}, "203.0.113.8", false},
      {{"203.0.113.0/25"}, "203.0.113.127", true},
      {{"203.0.113.0/25"}, "203.0.113.128", false},
      {{"0.0.0.0/0"}, "198.51.100.1", true},
      {{"0.0.0.0/0"}, "::1", false},  // an IPv4 range holds no IPv6 address
      {{"::1"}, "::1", true},
      {{"2001:db8::/32"}, "2001:db8:ffff::1", true},
      {{"2001:db8::/32"}, "2001:db9::1", false},
      {{"127.0.0.1"}, "::ffff:127.0.0.1", true},  // a mapped address counts as IPv4
      {{"127.0.0.1"}, "[::ffff:127.0.0.1]", true},
      {{"10.0.0.0/8", "Office VPN"}, "192.0.2.7", true},
      {{"office vpn"}, "10.1.200.3", true},  // names without regard to case
      {{"Office VPN"}, "10.2.0.1", false},
      {{"Team Net"}, "127.0.0.1", false},  // unknown: nobody
      {{" 127.0.0.1 "}, "127.0.0.1", true},
      {{"10.0.0.0/8"}, "not-an-ip", false},
  };
  for (const auto& c : cases) {
    auto rules = ParseAllow(c.allow, nets);
    ASSERT_TRUE(rules) << rules.error().Text();
    EXPECT_EQ(Allowed(*rules, c.ip), c.want) << ::testing::PrintToString(c.allow) << " " << c.ip;
  }
}

// Every entry here looks like an address, so each must fail with the same message rather than be
// taken for a network name.
TEST(Rules, MalformedAddressesAreRefused) {
  // Covers a length past 32, an octet past 255, an empty length, a leading zero and a length past
  // 128. It also covers a zone, too few octets, a second slash and non-hex IPv6.
  for (std::string bad : {"10.0.0.0/33", "10.0.0.256", "10.0.0.0/", "10.0.0.0/08", "::1/129", "fe80::1%eth0",
                          "1.2.3", "10.0.0.0/8/8", "abc::xyz"}) {
    auto rules = ParseAllow({bad}, {});
    ASSERT_FALSE(rules) << bad;
    EXPECT_EQ(rules.error().Text(), "\"" + bad + "\" is not a valid address or network");
  }
  // Blanks alone hit the empty check after trimming.
  EXPECT_EQ(ParseAllow({"  "}, {}).error().Text(), "an empty value to allow");
  // Names are anything else, even hex-like words.
  auto named = ParseAllow({"cafe", "Office VPN", "team-1"}, {});
  ASSERT_TRUE(named);
  for (const auto& r : *named) EXPECT_TRUE(r.named) << r.text;
}

// Addresses print trimmed, and a known name prints with its configured ranges in order. An unknown
// name gets the nobody note, and every entry keeps the case it was written in.
TEST(Rules, AccessTextNamesEveryRule) {
  const std::vector<NamedNetwork> nets = {{"Office VPN", {"10.1.0.0/16", "192.0.2.7"}}};
  auto rules = ParseAllow({" 203.0.113.0/24", "office vpn", "Lab"}, nets);
  ASSERT_TRUE(rules);
  EXPECT_EQ(AccessText(*rules), "only 203.0.113.0/24, office vpn (10.1.0.0/16, 192.0.2.7), Lab (unknown here, admits nobody)");
  EXPECT_EQ(AccessText({}), "");
}

// The cases expect the scheme word in any case and tolerate blanks around the token. Only a whole
// token may match, never a prefix, a longer string or another scheme.
TEST(Credentials, TokensCompareWhole) {
  const std::vector<std::string> tokens = {"alpha", "beta-token"};
  const std::pair<std::string, bool> cases[] = {
      {"Bearer alpha", true},   {"Bearer beta-token", true}, {"BEARER alpha", true}, {"Bearer  alpha ", true},
      {"Bearer alph", false},   {"Bearer alphaa", false},    {"Bearer", false},      {"Bearer ", false},
      {"Basic alpha", false},   {"alpha", false},            {"Bearer beta", false},
  };
  for (const auto& [value, want] : cases) {
    base::HeaderMap h;
    h.Set("Authorization", value);
    EXPECT_EQ(TokenAccepted(tokens, h), want) << value;
  }
  // An empty header map has no Authorization field and is refused.
  EXPECT_FALSE(TokenAccepted(tokens, {}));
  base::HeaderMap h;
  h.Set("Authorization", "Bearer ");
  EXPECT_FALSE(TokenAccepted({""}, h));  // an empty token never lets anyone in
}

TEST(Credentials, DigestsAreTheAgentsForm) {
  // SHA-256 of the whole entry, as the agent sends it: 71 characters in all.
  EXPECT_EQ(AuthDigest("ada:lovelace"), "sha256:17bd7e8269c93411b7aa78a5ef13bb990d961a975739909179397b4cf50549c8");
  // The 7 characters of "sha256:" plus 64 hex digits make 71.
  EXPECT_EQ(AuthDigest("ada:lovelace").size(), 71u);
  EXPECT_EQ(AuthDigest(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(AuthDigest("abc"), "sha256:ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(ValidAuthDigest(AuthDigest("x:y")));
  // Refused forms: no hex, 63 or 65 digits, an upper-case prefix, upper-case hex, a non-hex digit
  // and another algorithm name.
  for (std::string bad : {std::string("sha256:"), "sha256:" + std::string(63, 'a'), "sha256:" + std::string(65, 'a'),
                          "SHA256:" + std::string(64, 'a'), "sha256:" + std::string(64, 'A'),
                          "sha256:" + std::string(63, 'a') + "g", "md5:" + std::string(64, 'a')}) {
    EXPECT_FALSE(ValidAuthDigest(bad)) << bad;
  }
}

TEST(Credentials, BasicCredentialsDecode) {
  // Correctly padded input decodes, and the scheme word is read in any case. Extra padding,
  // padding inside the text, a character outside the alphabet and another scheme give no
  // credential.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"Basic YWRhOmxvdmVsYWNl", "ada:lovelace"},
      {"basic YWRhOmxvdmVsYWNl", "ada:lovelace"},
      {"Basic YQ==", "a"},
      {"Basic YWI=", "ab"},
      {"Basic YWJj", "abc"},
      {"Basic YWJj=", std::nullopt},
      {"Basic Y=Jj", std::nullopt},
      {"Basic YW!j", std::nullopt},
      {"Bearer YWJj", std::nullopt},
  };
  for (const auto& [value, want] : cases) {
    base::HeaderMap h;
    h.Set("Authorization", value);
    EXPECT_EQ(BasicCredential(h), want) << value;
  }
}

// A minimal http tunnel request holding only a name, which WantsOf accepts under default options.
proto::TunnelRequest Req(std::string name) {
  proto::TunnelRequest t;
  t.name = std::move(name);
  t.proto = "http";
  return t;
}

TEST(Hello, RequestsThatCannotBeServedAreRefused) {
  // Builds a Hello at version 1 unless another version is given.
  auto hello = [](std::vector<proto::TunnelRequest> ts, int64_t version = 1) {
    proto::Hello h;
    h.version = version;
    h.tunnels = std::move(ts);
    return h;
  };
  // Starts from Req("web") and applies one change, so each case differs from a valid request in a
  // single field.
  auto with = [](auto change) {
    auto t = Req("web");
    change(t);
    return t;
  };
  // Eleven tunnels, one more than the limit the expected message names.
  std::vector<proto::TunnelRequest> eleven;
  for (int i = 0; i < 11; ++i) eleven.push_back(Req("t" + std::to_string(i)));
  // WantsOf must refuse each case with exactly this text. Tunnel errors are prefixed with the
  // tunnel's name, and allow errors carry ParseAllow's message unchanged.
  const std::pair<proto::Hello, std::string> cases[] = {
      {hello({Req("web")}, 2), "unsupported protocol version 2; this server speaks version 1"},
      {hello({}), "no tunnels requested"},
      {hello(eleven), "too many tunnels: 11 (at most 10)"},
      {hello({Req("web"), Req("web")}), "tunnel \"web\" requested twice"},
      {hello({with([](auto& t) { t.proto = "tcp"; })}), "tunnel \"web\": protocol \"tcp\" is not supported"},
      {hello({with([](auto& t) { t.domain = "example.com"; })}),
       "tunnel \"web\": domain \"example.com\" is not served here (this server serves \"localhost\")"},
      {hello({with([](auto& t) { t.subdomain = "-shop"; })}), "tunnel \"web\": invalid subdomain \"-shop\""},
      {hello({with([](auto& t) { t.subdomain = "a.b"; })}), "tunnel \"web\": invalid subdomain \"a.b\""},
      {hello({with([](auto& t) { t.subdomain = std::string(64, 'a'); })}),
       "tunnel \"web\": invalid subdomain \"" + std::string(64, 'a') + "\""},
      {hello({with([](auto& t) { t.hostname = "127.0.0.1"; })}), "tunnel \"web\": invalid hostname \"127.0.0.1\""},
      {hello({with([](auto& t) { t.hostname = "LocalHost"; })}), "tunnel \"web\": invalid hostname \"LocalHost\""},
      {hello({with([](auto& t) { t.hostname = "a..b"; })}), "tunnel \"web\": invalid hostname \"a..b\""},
      {hello({with([](auto& t) { t.auth = {"ada:lovelace"}; })}),
       "tunnel \"web\": invalid password digest \"ada:lovelace\""},
      {hello({with([](auto& t) { t.allow = {"10.0.0.0/33"}; })}),
       "tunnel \"web\": \"10.0.0.0/33\" is not a valid address or network"},
  };
  // Default options, under which the served domain reads "localhost" in the expected message.
  Options o;
  for (const auto& [h, want] : cases) {
    auto got = WantsOf(h, o);
    ASSERT_FALSE(got) << want;
    EXPECT_EQ(got.error().Text(), want);
  }
}

// WantsOf should lower-case subdomains and hostnames and accept the domain in any case. A hostname
// should clear the subdomain, and the logging mode should follow the flags.
TEST(Hello, WantsCarryWhatWasAsked) {
  proto::Hello h;
  h.version = 1;
  auto a = Req("a");
  a.subdomain = "Shop";
  a.domain = "LOCALHOST";
  auto b = Req("b");
  b.hostname = "Dev.Example.Test";
  b.subdomain = "ignored";
  b.log_bodies = true;
  auto c = Req("c");
  // no_log wins over log_bodies, giving "off" below.
  c.no_log = true;
  c.log_bodies = true;
  h.tunnels = {a, b, c};
  auto got = WantsOf(h, Options{});
  ASSERT_TRUE(got) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].subdomain, "shop");
  EXPECT_EQ((*got)[0].hostname, "");
  EXPECT_EQ((*got)[0].tunnel.logging, "requests");
  EXPECT_EQ((*got)[1].hostname, "dev.example.test");
  EXPECT_EQ((*got)[1].subdomain, "");
  EXPECT_EQ((*got)[1].tunnel.logging, "bodies");
  EXPECT_EQ((*got)[2].tunnel.logging, "off");
}

}  // namespace
}  // namespace ironwharf::devserver
