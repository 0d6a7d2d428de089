/*
 * Table tests for the two shared patterns. IsTunnelName is checked against whole strings for
 * length, hyphen placement, case, whitespace and non-ASCII bytes. VariableReferencePattern is
 * checked through a helper that collects group 1 of each match in order, and one regex_replace
 * shows that the whole ${...} is replaced.
 */
#include "cmd/ironwharf/patterns.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ironwharf::cli {
namespace {

TEST(Patterns, TunnelName) {
  // The limits follow from the pattern: one first character, up to 61 middle ones and one last
  // character make 63. So 63 letters, or "a", 61 hyphens and "z", pass, and 64 letters fail.
  // Because regex_match needs the whole string, a leading or trailing newline fails.
  const std::pair<std::string, bool> cases[] = {
      {"a", true},
      {"0", true},
      {"shop", true},
      {"shop-hooks", true},
      {"a-b-c", true},
      {"a--b", true},
      {"tunnel-2", true},
      {"9lives", true},
      {std::string(63, 'a'), true},
      {"a" + std::string(61, '-') + "z", true},
      {std::string(64, 'a'), false},
      {"", false},
      {"-shop", false},
      {"shop-", false},
      {"-", false},
      {"my_api", false},
      {"Shop", false},  // callers lower-case first
      {"shop.example", false},
      {"sh op", false},
      {"shop\n", false},
      {"\nshop", false},
      {"caf\xc3\xa9", false},
  };
  for (const auto& [name, want] : cases) {
    // The brackets make whitespace visible, and the length tells apart the long cases that are
    // hard to read.
    EXPECT_EQ(IsTunnelName(name), want) << "[" << name << "] length " << name.size();
  }
}

// The names of the references in text, in order.
std::vector<std::string> References(const std::string& text) {
  std::vector<std::string> names;
  // The iterator walks the matches left to right without overlap; the default-constructed one
  // marks the end.
  for (std::sregex_iterator it(text.begin(), text.end(), VariableReferencePattern()), end; it != end; ++it) {
    // Group 1 is the bare name, without the dollar sign or the braces.
    names.push_back((*it)[1]);
  }
  return names;
}

TEST(Patterns, VariableReference) {
  using Names = std::vector<std::string>;
  // In "$${A}}" the first dollar is not followed by a brace, so the match starts at the second one
  // and the extra closing brace is left over. In "${A-B}" the hyphen ends the name before any
  // closing brace, so nothing matches.
  const std::pair<std::string, Names> cases[] = {
      {"ada:${SHOP_PASSWORD}", {"SHOP_PASSWORD"}},
      {"${A}${b_1}", {"A", "b_1"}},
      {"${_x}", {"_x"}},
      {"$${A}}", {"A"}},
      {"pre ${A} post ${B9}", {"A", "B9"}},
      // Literal dollars: no braces, empty braces, a leading digit, other characters.
      {"$HOME", {}},
      {"${}", {}},
      {"${9LIVES}", {}},
      {"${A-B}", {}},
      {"${A", {}},
      {"$ {A}", {}},
      {"${ A}", {}},
      {"plain text", {}},
  };
  // In the replacement, $1 stands for group 1, so "ada:${P}!" becomes "ada:<P>!".
  for (const auto& [text, want] : cases) EXPECT_EQ(References(text), want) << text;

  // The whole reference is what gets replaced.
  EXPECT_EQ(std::regex_replace(std::string("ada:${P}!"), VariableReferencePattern(), "<$1>"), "ada:<P>!");
}

}  // namespace
}  // namespace ironwharf::cli
