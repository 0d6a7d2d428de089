// The project file: where it is found, how its entries are selected, substituted, checked and
// turned into tunnels, and every message on the way, over small files in temporary folders.
#include "cmd/ironwharf/project.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cmd/ironwharf/patterns.h"
#include "cmd/ironwharf/program_test.h"
#include "cmd/ironwharf/usage.h"
#include "internal/base/os.h"

namespace ironwharf::cli {
namespace {

using testing::TempDir;
using testing::WriteFileText;
using Env = std::map<std::string, std::string>;

// The map is copied into the closure, so the lookup outlives the caller's Env. An absent key is
// unset, while a present key with an empty value is set.
EnvLookup Lookup(const Env& env) {
  return [env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// One tunnel on one line, every field shown.
std::string Describe(const agent::Tunnel& t) {
  // Uses the same layout as T below, so each tunnel is compared as one string and a mismatch shows
  // every field.
  return fmt::format("{} {} sub={} host={} dom={} auth=[{}] allow=[{}] bodies={} nolog={} hh={}", t.name,
                     std::string(t.upstream.buffer()), t.subdomain, t.hostname, t.domain, fmt::join(t.auth, "|"),
                     fmt::join(t.allow, "|"), t.log_bodies, t.no_log, t.host_header);
}

// The outcome of loading: the tunnels described, or "error: " and the message with the path
// written as P.
std::vector<std::string> Load(const std::string& path, const std::vector<std::string>& names, const Env& env) {
  auto got = loadProject(path, names, Lookup(env));
  if (!got) {
    std::string text = got.error().Text();
    // Every occurrence of the temporary path becomes P, so messages compare equal across runs. The
    // search resumes at the replaced spot, where the single letter cannot contain the path again.
    for (size_t at = text.find(path); at != std::string::npos; at = text.find(path, at)) text.replace(at, path.size(), "P");
    return {"error: " + text};
  }
  std::vector<std::string> out;
  for (const auto& t : *got) out.push_back(Describe(t));
  return out;
}

TEST(FindProjectFile, WalksUpToTheNearestFileAndPrefersYml) {
  struct Case {
    std::string label;
    std::vector<std::string> files, dirs;
    std::string want;  // relative to the temporary folder
  };
  const Case cases[] = {
      {"two levels up", {"ironwharf.yml"}, {"a/b"}, "ironwharf.yml"},
      {"both names", {"a/b/ironwharf.yaml", "a/b/ironwharf.yml"}, {}, "a/b/ironwharf.yml"},
      {"only yaml", {"a/ironwharf.yaml"}, {"a/b"}, "a/ironwharf.yaml"},
      {"nearest wins", {"ironwharf.yml", "a/ironwharf.yaml"}, {"a/b"}, "a/ironwharf.yaml"},
      {"directory skipped", {"ironwharf.yml"}, {"a/b/ironwharf.yml", "a/b/ironwharf.yaml"}, "ironwharf.yml"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // a/b always exists because every search starts there. Each case adds its own files and
    // directories.
    std::filesystem::create_directories(dir / "a/b");
    for (const auto& d : c.dirs) std::filesystem::create_directories(dir / d);
    // Only the files' existence matters here, so each gets the smallest content that parses.
    for (const auto& f : c.files) WriteFileText(dir / f, "tunnels: {}\n");
    auto got = findProjectFile(dir / "a/b");
    ASSERT_TRUE(got) << c.label << ": " << got.error().Text();
    EXPECT_EQ(*got, dir / c.want) << c.label;
  }
}

TEST(FindProjectFile, FollowsLinksAndFailsAtTheRoot) {
  TempDir dir;
  std::filesystem::create_directories(dir / "a");
  WriteFileText(dir / "real.yml", "tunnels: {}\n");
  // A link to a file counts; a link that leads nowhere does not.
  std::filesystem::create_symlink(dir / "real.yml", dir / "a/ironwharf.yaml");
  // ironwharf.yml is tried first and is a dangling link, so the search has to fall through to the
  // ironwharf.yaml link.
  std::filesystem::create_symlink(dir / "missing.yml", dir / "a/ironwharf.yml");
  auto got = findProjectFile(dir / "a");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, dir / "a/ironwharf.yaml");

  // Nothing up to the root. (A project file left in a parent of the temporary folder would make
  // this case meaningless, so it is checked first.)
  std::filesystem::path up = std::filesystem::path(dir.path()).parent_path();
  if (findProjectFile(up.string())) GTEST_SKIP() << "a parent of " << dir.path() << " holds a project file";
  // The search starts in the temporary folder itself and climbs to the root.
  auto none = findProjectFile(dir.path());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Text(),
            "no ironwharf.yml here or in a parent directory; create one (see ironwharf help) or give --file");
}

// A tunnel as Describe shows it, from the fields that differ from the defaults.
struct Want {
  // Every field defaults to empty or false, so designated initializers name only what differs.
  std::string name{}, upstream{}, sub{}, host{}, dom{};
  std::vector<std::string> auth{}, allow{};
  bool bodies = false, nolog = false;
  std::string hh{};
};
// Must match Describe's format character for character.
std::string T(const Want& w) {
  return fmt::format("{} {} sub={} host={} dom={} auth=[{}] allow=[{}] bodies={} nolog={} hh={}", w.name, w.upstream,
                     w.sub, w.host, w.dom, fmt::join(w.auth, "|"), fmt::join(w.allow, "|"), w.bodies, w.nolog, w.hh);
}

TEST(LoadProject, EntriesChecksAndMessages) {
  struct Case {
    std::string label;
    std::string yaml;
    std::vector<std::string> names;
    Env env;
    std::vector<std::string> want;
  };
  // api's ${API_PASSWORD} is never set in these cases. Any case that loaded api would fail, so the
  // cases using two also show that unselected entries are not substituted.
  const std::string two = "tunnels:\n  shop:\n    target: 8000\n  api:\n    target: 3000\n    auth: [\"ada:${API_PASSWORD}\"]\n";
  std::string eleven = "tunnels:\n";
  std::vector<std::string> ten_names, ten_tunnels;
  // Builds t1 to t11 with targets 8001 to 8011, and the expected tunnels for the first ten names.
  for (int i = 1; i <= 11; ++i) {
    eleven += fmt::format("  t{}:\n    target: {}\n", i, 8000 + i);
    if (i <= 10) {
      ten_names.push_back(fmt::format("t{}", i));
      ten_tunnels.push_back(T({.name = fmt::format("t{}", i), .upstream = fmt::format("http://localhost:{}", 8000 + i)}));
    }
  }
  // Scalars such as 0x1F and yes stay text. An empty SHOP_PASSWORD counts as set, so the failure
  // comes from makeTunnel. In the substitution case, A's value ${C} is not expanded again, and
  // $${C} keeps one dollar sign before C's value. ${B}${A} reports B, the first unset name. Shop
  // and SHOP both load as shop.
  const Case cases[] = {
      {"every key", R"(tunnels:
  shop:
    target: localhost:8000
    subdomain: shop
    auth: ["ada:${PW}", bob:x]
    allow: ["Office VPN", " 203.0.113.0/24 "]
    log: bodies
    host_header: rewrite
  docs:
    target: https://docs.lan/base
    hostname: docs.example.com
    log: off
    host_header: preserve
  plain:
    target: 9000
    domain: tunnels.example.net
    log: requests
)",
       {}, {{"PW", "k3ttle"}},
       {T({.name = "shop", .upstream = "http://localhost:8000", .sub = "shop", .auth = {"ada:k3ttle", "bob:x"},
           .allow = {"Office VPN", " 203.0.113.0/24 "}, .bodies = true, .hh = "rewrite"}),
        T({.name = "docs", .upstream = "https://docs.lan/base", .host = "docs.example.com", .nolog = true, .hh = "preserve"}),
        T({.name = "plain", .upstream = "http://localhost:9000", .dom = "tunnels.example.net"})}},
      {"scalars are their text", "tunnels:\n  a:\n    target: 8000\n    subdomain: 0x1F\n    domain: yes\n", {}, {},
       {T({.name = "a", .upstream = "http://localhost:8000", .sub = "0x1F", .dom = "yes"})}},
      {"name lower-cased, not the subdomain", "tunnels:\n  Shop:\n    target: 1\n", {}, {}, {T({.name = "shop", .upstream = "http://localhost:1"})}},
      {"selected by name and case", two, {"SHOP"}, {}, {T({.name = "shop", .upstream = "http://localhost:8000"})}},
      {"repeated names collapse", two, {"shop", "Shop"}, {}, {T({.name = "shop", .upstream = "http://localhost:8000"})}},
      {"unselected entry unchecked", "tunnels:\n  shop:\n    target: 8000\n  api:\n    port: 1\n    target: ${UNSET}\n", {"shop"},
       {}, {T({.name = "shop", .upstream = "http://localhost:8000"})}},
      {"missing name", two, {"shop", "nosuch"}, {}, {"error: P has no tunnel called nosuch"}},
      {"invalid name, not selected", "tunnels:\n  shop:\n    target: 8000\n  my_api:\n    target: 3000\n", {"shop"}, {},
       {"error: P: \"my_api\" is not a valid tunnel name; use letters, digits and hyphens"}},
      {"empty name", "tunnels:\n  \"\":\n    target: 8000\n", {}, {},
       {"error: P: \"\" is not a valid tunnel name; use letters, digits and hyphens"}},
      {"log case matters", "tunnels:\n  shop:\n    target: 8000\n    log: Bodies\n", {}, {},
       {"error: P, tunnel shop: log must be requests, bodies or off"}},
      {"log empty", "tunnels:\n  shop:\n    target: 8000\n    log:\n", {}, {}, {T({.name = "shop", .upstream = "http://localhost:8000"})}},
      {"unknown key", "tunnels:\n  shop:\n    target: 8000\n    port: 8000\n", {}, {},
       {"error: P, tunnel shop: line 4: unknown key \"port\"; a tunnel takes target, subdomain, hostname, domain, auth, "
        "allow, log and host_header"}},
      {"duplicate key", "tunnels:\n  shop:\n    target: 8000\n    subdomain: a\n    target: 9000\n", {}, {},
       {"error: P, tunnel shop: line 5: key \"target\" is given twice (first on line 3)"}},
      {"list where a value belongs", "tunnels:\n  shop:\n    target: [8000]\n", {}, {},
       {"error: P, tunnel shop: line 3: target takes a single value, not a list"}},
      {"mapping where a value belongs", "tunnels:\n  shop:\n    target: 8000\n    subdomain: {a: b}\n", {}, {},
       {"error: P, tunnel shop: line 4: subdomain takes a single value, not a mapping"}},
      {"value where a list belongs", "tunnels:\n  shop:\n    target: 8000\n    auth: ada:x\n", {}, {},
       {"error: P, tunnel shop: line 4: auth takes a list, for example auth: [\"...\"], not a single value"}},
      {"list inside a list", "tunnels:\n  shop:\n    target: 8000\n    allow:\n      - 10.0.0.1\n      - [a]\n", {}, {},
       {"error: P, tunnel shop: line 6: each entry of allow is a single value, not a list or a mapping"}},
      {"entry that is a value", "tunnels:\n  shop: 8000\n", {}, {},
       {"error: P, tunnel shop: line 2: the settings of a tunnel are keys with values, for example target: 8000"}},
      {"no target", "tunnels:\n  shop:\n    subdomain: shop\n", {}, {},
       {"error: P, tunnel shop: target is missing, for example target: 8000"}},
      {"no value at all", "tunnels:\n  shop:\n", {}, {}, {"error: P, tunnel shop: target is missing, for example target: 8000"}},
      {"password variable unset", "tunnels:\n  shop:\n    target: 8000\n    auth: [\"ada:${SHOP_PASSWORD}\"]\n", {}, {},
       {"error: P, tunnel shop: the environment variable SHOP_PASSWORD is not set"}},
      {"password variable empty", "tunnels:\n  shop:\n    target: 8000\n    auth: [\"ada:${SHOP_PASSWORD}\"]\n", {},
       {{"SHOP_PASSWORD", ""}},
       {"error: P: shop: a password takes a name and a password joined by a colon, for example ada:k3ttle"}},
      {"first unset variable of the scalar", "tunnels:\n  shop:\n    target: ${PORT}\n    subdomain: ${B}${A}\n", {},
       {{"PORT", "1"}}, {"error: P, tunnel shop: the environment variable B is not set"}},
      {"variable as target", "tunnels:\n  shop:\n    target: ${PORT}\n", {}, {{"PORT", "8000"}},
       {T({.name = "shop", .upstream = "http://localhost:8000"})}},
      {"variable in a key", "tunnels:\n  shop:\n    ${KEY}: 8000\n", {}, {{"KEY", "target"}}, {T({.name = "shop", .upstream = "http://localhost:8000"})}},
      {"substituted once, as text", "tunnels:\n  shop:\n    target: 8000\n    subdomain: \"${A}|$B|${}|${1X}|$${C}\"\n    auth: [\"ada:${PW}\"]\n",
       {}, {{"A", "${C}"}, {"C", "no"}, {"PW", "p: #'\"x\n  y: z"}},
       {T({.name = "shop", .upstream = "http://localhost:8000", .sub = "${C}|$B|${}|${1X}|$no",
           .auth = {"ada:p: #'\"x\n  y: z"}})}},
      {"tunnels a sequence", "tunnels:\n  - shop: {target: 8000}\n", {}, {}, {"error: P has no tunnels; list them under \"tunnels:\""}},
      {"tunnels missing", "version: 2\n", {}, {}, {"error: P has no tunnels; list them under \"tunnels:\""}},
      {"tunnels empty", "tunnels: {}\n", {}, {}, {"error: P has no tunnels; list them under \"tunnels:\""}},
      {"empty file", "", {}, {}, {"error: P has no tunnels; list them under \"tunnels:\""}},
      {"other top-level keys ignored", "version: [2]\ntunnels:\n  shop:\n    target: 8000\nextra: {x: y}\n", {}, {},
       {T({.name = "shop", .upstream = "http://localhost:8000"})}},
      {"top level not a mapping", "- tunnels\n", {}, {},
       {"error: P: line 1: the file holds keys with values, the tunnels under \"tunnels:\""}},
      {"tunnels given twice", "tunnels:\n  shop:\n    target: 8000\ntunnels:\n  api:\n    target: 3000\n", {}, {},
       {"error: P: line 4: key \"tunnels\" is given twice (first on line 1)"}},
      {"eleven", eleven, {}, {},
       {"error: one agent opens at most 10 tunnels; start a few by name: ironwharf start shop api"}},
      {"ten of eleven by name", eleven, ten_names, {}, ten_tunnels},
      {"syntax error", "tunnels:\n  shop:\n    target: 8000\n   subdomain: x\n", {}, {},
       {"error: P: line 4, column 4: end of map not found"}},
      {"check of makeTunnel, prefixed by the path", "tunnels:\n  shop:\n    target: 8000\n    hostname: h\n    subdomain: s\n", {},
       {}, {"error: P: shop: a hostname of your own cannot be combined with a subdomain or a domain"}},
      {"bad target", "tunnels:\n  shop:\n    target: 99999\n", {}, {}, {"error: P: shop: 99999 is not a valid port"}},
      {"names that differ in case both pass", "tunnels:\n  shop:\n    target: 1\n  SHOP:\n    target: 2\n", {}, {},
       {T({.name = "shop", .upstream = "http://localhost:1"}), T({.name = "shop", .upstream = "http://localhost:2"})}},
      // An alias inside an entry reads the anchored value as substituted, and is not substituted again.
      {"alias within an entry", "tunnels:\n  shop:\n    target: 8000\n    subdomain: &s \"${A}\"\n    domain: *s\n", {},
       {{"A", "${B}"}, {"B", "x"}}, {T({.name = "shop", .upstream = "http://localhost:8000", .sub = "${B}", .dom = "${B}"})}},
      {"alias to another entry", "tunnels:\n  shop:\n    target: &p 8000\n  api:\n    target: *p\n", {}, {},
       {"error: P, tunnel api: line 5: an alias may only point to a value within the same tunnel"}},
      {"entry that is an alias", "tunnels:\n  shop: &s\n    target: 8000\n  api: *s\n", {}, {},
       {"error: P, tunnel api: line 4: an alias may only point to a value within the same tunnel"}},
  };
  // Each case gets a fresh temporary folder holding only its file.
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "ironwharf.yml";
    WriteFileText(path, c.yaml);
    EXPECT_EQ(Load(path, c.names, c.env), c.want) << c.label;
  }
}

TEST(LoadProject, NestedAliasesAreNotMultiplied) {
  // Each level names the one before it ten times; written out in full, the last would hold
  // 10^12 texts. The tree keeps each node once, so reading and checking stay small.
  std::string yaml = "a0: &a0 [\"${X}\"]\n";
  // Builds a1 to a12, each a list of ten aliases to the level before.
  for (int i = 1; i <= 12; ++i) {
    yaml += fmt::format("a{}: &a{} [", i, i);
    for (int j = 0; j < 10; ++j) yaml += fmt::format("{}*a{}", j ? ", " : "", i - 1);
    yaml += "]\n";
  }
  // allow points at a12, which lies outside the entry, so resolve rejects it before any item is
  // read.
  yaml += "tunnels:\n  shop:\n    target: 8000\n    allow: *a12\n";
  TempDir dir;
  WriteFileText(dir / "ironwharf.yml", yaml);
  EXPECT_EQ(Load(dir / "ironwharf.yml", {}, {}),
            std::vector<std::string>{"error: P, tunnel shop: line 17: an alias may only point to a value within the same tunnel"});
}

TEST(LoadProject, FileErrorsKeepTheSystemText) {
  TempDir dir;
  // open fails for a missing file.
  EXPECT_EQ(Load(dir / "missing.yml", {}, {}), std::vector<std::string>{"error: open P: no such file or directory"});
  // open succeeds on a directory, so the error comes from read.
  EXPECT_EQ(Load(dir.path(), {}, {}), std::vector<std::string>{"error: read P: is a directory"});
  auto got = loadProject(dir / "missing.yml", {}, Lookup({}));
  ASSERT_FALSE(got);
  // The error keeps the system error, not only its text, so IsNotExist recognises it.
  EXPECT_TRUE(base::IsNotExist(got.error()));
}

// The sample project file of the usage text loads as it stands once its variable is set.
TEST(LoadProject, TheUsageSampleLoads) {
  std::string_view usage = UsageText();
  const std::string_view head = "ironwharf.yml, found in the current directory or a parent:\n";
  size_t at = usage.find(head);
  ASSERT_NE(at, std::string_view::npos);
  std::string sample;
  std::istringstream in{std::string(usage.substr(at + head.size()))};
  // Each line of the sample loses its first two characters of indentation. min keeps substr from
  // throwing on a line shorter than two characters.
  for (std::string line; std::getline(in, line);) sample += line.substr(std::min<size_t>(2, line.size())) + "\n";
  TempDir dir;
  WriteFileText(dir / "ironwharf.yml", sample);
  auto got = Load(dir / "ironwharf.yml", {}, {{"SHOP_PASSWORD", "k3ttle"}});
  ASSERT_EQ(got.size(), 3u) << sample << got[0];
  EXPECT_EQ(got[0], T({.name = "shop", .upstream = "http://localhost:8000", .sub = "shop", .auth = {"ada:k3ttle"},
                        .allow = {"Office VPN", "203.0.113.0/24"}}));
  EXPECT_EQ(got[1], T({.name = "hooks", .upstream = "http://localhost:8000", .sub = "shop-hooks", .bodies = true}));
  // Only the docs tunnel's name and host_header are pinned, so the middle of its description may
  // change with the sample.
  EXPECT_TRUE(got[2].starts_with("docs ")) << got[2];
  EXPECT_TRUE(got[2].ends_with(" hh=preserve")) << got[2];
}

TEST(ExpandNode, ReplacesInKeysValuesAndItemsButNotInAliases) {
  // The key is ${K}, the list holds "${V}" and an anchored "${V}-", and b aliases that anchored
  // item.
  auto root = parseYaml("${K}: [\"${V}\", &x \"${V}-\"]\nb: *x\n");
  ASSERT_TRUE(root) << root.error().Text();
  // V's value ${K} is inserted as text and not scanned again.
  ASSERT_FALSE(expandNode(**root, Lookup({{"K", "key"}, {"V", "${K}"}})));
  const YamlNode& map = **root;
  // Four children: the key, the list, the key b and the alias.
  ASSERT_EQ(map.children.size(), 4u);
  EXPECT_EQ(map.children[0]->text, "key");
  ASSERT_EQ(map.children[1]->children.size(), 2u);
  EXPECT_EQ(map.children[1]->children[0]->text, "${K}");
  EXPECT_EQ(map.children[1]->children[1]->text, "${K}-");
  ASSERT_EQ(map.children[3]->kind, YamlNode::Kind::Alias);
  // The alias still points at the anchored node, which was substituted in place.
  EXPECT_EQ(map.children[3]->alias_of, map.children[1]->children[1].get());

  // The first failure stops the walk; later scalars are left as they were.
  auto other = parseYaml("- ${SET}\n- ${UNSET}\n- ${SET}\n");
  ASSERT_TRUE(other);
  // The walk stops at the second item, so the third keeps ${SET}.
  base::Error e = expandNode(**other, Lookup({{"SET", "x"}}));
  EXPECT_EQ(e.Text(), "the environment variable UNSET is not set");
  EXPECT_EQ((*other)->children[0]->text, "x");
  EXPECT_EQ((*other)->children[2]->text, "${SET}");
}

// References are found exactly where the variable reference pattern finds them, and a name of
// any length is read without running out of stack.
TEST(ExpandNode, FindsTheReferencesOfThePattern) {
  // Covers empty and digit-led names, nesting, an unclosed brace, a space after the brace, a
  // doubled dollar sign, a non-ASCII name, adjacent references and a newline.
  const std::string texts[] = {
      "${A}",        "x${A}y${B_1}z", "$A ${} ${1A} $ {A}", "$${A}",     "${${A}}",  "${A",
      "${A-B}${C}",  "${_}",          "${a9_Z}}",           "}${A}{",    "${ A}",    "${A}${A}",
      "${é}${A}",    "",              "no references",      "${A}\n${B}",
  };
  // Every name is set and maps to itself in angle brackets, which shows exactly which spans were
  // taken as references.
  auto angle = [](const std::string& name) -> std::optional<std::string> { return "<" + name + ">"; };
  for (const auto& text : texts) {
    YamlNode node{.kind = YamlNode::Kind::Scalar, .text = text};
    ASSERT_FALSE(expandNode(node, angle)) << text;
    // The handwritten scanner has to agree with the regex, which replaces each match by its first
    // group in angle brackets.
    EXPECT_EQ(node.text, std::regex_replace(text, VariableReferencePattern(), "<$1>")) << text;
  }
  // A name of a million characters checks that the scanner reads a very long name without running
  // out of stack.
  const std::string name(1'000'000, 'N');
  YamlNode long_name{.kind = YamlNode::Kind::Scalar, .text = "a${" + name + "}b"};
  ASSERT_FALSE(expandNode(long_name, [](const std::string& n) -> std::optional<std::string> {
    // A value is returned only for the full-length name, which proves the whole name was read as
    // one.
    return n.size() == 1'000'000 ? std::optional<std::string>("v") : std::nullopt;
  }));
  EXPECT_EQ(long_name.text, "avb");
}

}  // namespace
}  // namespace ironwharf::cli
