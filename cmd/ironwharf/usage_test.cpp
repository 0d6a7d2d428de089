/*
 * Checks the layout of the usage text, then checks the version. Lines and Blocks split the text
 * the same way a reader sees it. CheckColumns walks one two-column block and returns the forms on
 * its left, so each test can compare both the alignment and the list of commands or flags. The
 * sample block is cut out of the text, loses its indent and is parsed with yaml-cpp.
 */
#include "cmd/ironwharf/usage.h"

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

namespace ironwharf::cli {
namespace {

// std::getline drops each '\n', and a final newline adds no empty last line. For example,
// "a\n\nb\n" gives {"a", "", "b"}.
std::vector<std::string> Lines(std::string_view text) {
  std::vector<std::string> lines;
  std::istringstream in{std::string(text)};
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The blocks of the text, split at empty lines.
std::vector<std::vector<std::string>> Blocks(std::string_view text) {
  // Starting with one block puts the lines before the first empty line in blocks[0]. Two empty
  // lines in a row would make an empty block, which SizeAndShape rules out.
  std::vector<std::vector<std::string>> blocks(1);
  for (const std::string& line : Lines(text)) {
    if (line.empty()) {
      blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  return blocks;
}

TEST(Usage, SizeAndShape) {
  std::string_view text = UsageText();
  // This must match the byte count stated in usage.h, so any edit to kUsage changes both numbers.
  EXPECT_EQ(text.size(), 2335u);
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n\n"), std::string_view::npos);  // one empty line between blocks
  EXPECT_EQ(text.find('\t'), std::string_view::npos);
  for (const std::string& line : Lines(text)) {
    EXPECT_TRUE(line.empty() || line.back() != ' ') << "trailing blank: [" << line << "]";
  }
  auto blocks = Blocks(text);
  // There are four blocks: the commands, the http flags, the start flags and the sample file.
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(blocks[0][0], "Usage:");
  EXPECT_EQ(blocks[1][0], "Flags for http (they apply to every target):");
  EXPECT_EQ(blocks[2], std::vector<std::string>{"Flags for start: --file PATH, --inspect, --server, --token, --verbose."});
  EXPECT_EQ(blocks[3][0], "ironwharf.yml, found in the current directory or a parent:");
}

// Lines of a two-column block: "  form" then the description at `column` (0-based), or a
// continuation that begins with `column` blanks. Returns the forms in order.
std::vector<std::string> CheckColumns(const std::vector<std::string>& block, size_t column) {
  std::vector<std::string> forms;
  for (size_t i = 1; i < block.size(); ++i) {
    const std::string& line = block[i];
    SCOPED_TRACE(line);
    // A line that opens with `column` blanks continues the description above it. Its text must
    // begin exactly at `column`.
    if (line.compare(0, column, std::string(column, ' ')) == 0) {
      EXPECT_FALSE(forms.empty()) << "continuation without a first line";
      EXPECT_NE(line[column], ' ');
      continue;
    }
    EXPECT_EQ(line.compare(0, 2, "  "), 0);
    EXPECT_NE(line[2], ' ');
    // A form ends at its first run of two blanks. "ironwharf version" has none, so the whole rest
    // of the line becomes the form.
    size_t end = line.find("  ", 2);
    forms.push_back(line.substr(2, end == std::string::npos ? std::string::npos : end - 2));
    if (end == std::string::npos) continue;  // a form without a description
    EXPECT_GE(line.size(), column + 1);
    // The 0-based column here is one less than the 1-based columns in usage.cpp's comment, so 37
    // means column 38.
    EXPECT_EQ(line.find_first_not_of(' ', end), column);
  }
  return forms;
}

TEST(Usage, CommandAndFlagColumns) {
  auto blocks = Blocks(UsageText());
  ASSERT_EQ(blocks.size(), 4u);
  EXPECT_EQ(CheckColumns(blocks[0], 37),
            (std::vector<std::string>{"ironwharf login", "ironwharf http TARGET... [flags]",
                                      "ironwharf start [NAME...] [flags]", "ironwharf logout",
                                      "ironwharf server [URL]", "ironwharf update", "ironwharf version"}));
  // The flag descriptions sit at 0-based column 24, which is column 25 in usage.cpp's comment.
  EXPECT_EQ(CheckColumns(blocks[1], 24),
            (std::vector<std::string>{"--subdomain NAME", "--hostname HOST", "--auth USER:PASSWORD",
                                      "--allow ADDR|NETWORK", "--domain DOMAIN", "--host-header MODE",
                                      "--log-bodies", "--no-log", "--inspect ADDR", "--server URL",
                                      "--token TOKEN", "--verbose"}));
}

TEST(Usage, SampleProjectFileIsValidAndInOrder) {
  auto blocks = Blocks(UsageText());
  ASSERT_EQ(blocks.size(), 4u);
  std::string yaml;
  int comments = 0;
  for (size_t i = 1; i < blocks[3].size(); ++i) {
    const std::string& line = blocks[3][i];
    ASSERT_EQ(line.compare(0, 2, "  "), 0) << line;
    if (size_t hash = line.find(" #"); hash != std::string::npos) {
      // hash points at the blank before '#'. Adding one gives the '#' itself at 0-based 41, which
      // is column 42.
      EXPECT_EQ(hash + 1, 41u) << line;
      ++comments;
    }
    // Stripping the two-space indent makes "tunnels:" a top-level key for YAML::Load.
    yaml += line.substr(2) + "\n";
  }
  EXPECT_EQ(comments, 2);

  YAML::Node root = YAML::Load(yaml);
  YAML::Node tunnels = root["tunnels"];
  ASSERT_TRUE(tunnels.IsMap());
  std::vector<std::string> names;
  for (const auto& entry : tunnels) names.push_back(entry.first.as<std::string>());
  // The test relies on yaml-cpp iterating the map in document order.
  EXPECT_EQ(names, (std::vector<std::string>{"shop", "hooks", "docs"}));

  YAML::Node shop = tunnels["shop"];
  // The YAML scalar 8000 is read back as the text "8000".
  EXPECT_EQ(shop["target"].as<std::string>(), "8000");
  EXPECT_EQ(shop["auth"].as<std::vector<std::string>>(), std::vector<std::string>{"ada:${SHOP_PASSWORD}"});
  EXPECT_EQ(shop["allow"].as<std::vector<std::string>>(),
            (std::vector<std::string>{"Office VPN", "203.0.113.0/24"}));
  EXPECT_EQ(tunnels["hooks"]["subdomain"].as<std::string>(), "shop-hooks");
  EXPECT_EQ(tunnels["hooks"]["log"].as<std::string>(), "bodies");

  YAML::Node docs = tunnels["docs"];
  std::string target = docs["target"].as<std::string>();
  EXPECT_EQ(target.find(':'), std::string::npos) << "no port or scheme: " << target;
  std::string hostname = docs["hostname"].as<std::string>();
  // The hostname in the sample must be under a reserved example domain.
  EXPECT_TRUE(hostname.ends_with(".example.com") || hostname.ends_with(".example.org") ||
              hostname.ends_with(".example.net") || hostname.ends_with(".example"))
      << hostname;
  EXPECT_EQ(docs["host_header"].as<std::string>(), "preserve");
  // The sample file is the last thing in the usage text.
  EXPECT_TRUE(UsageText().ends_with("      host_header: preserve\n"));
}

TEST(Version, IsTheProjectVersion) { EXPECT_EQ(Version(), "0.1.0"); }

}  // namespace
}  // namespace ironwharf::cli
