// Fuzz target: the project file. The input is the file's text. It is parsed into the node tree,
// variables are substituted, every entry under "tunnels" is decoded strictly, and the whole
// file is loaded the way the start command loads it. Checked: walking the tree never meets a
// node twice and aliases only point back to nodes already met; substituting every ${NAME} by
// its own text "${NAME}" changes nothing (a value is never scanned again).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/ironwharf/project.h"
#include "fuzz/check.h"

namespace {

using namespace ironwharf;
using cli::YamlNode;

// Visits every node once, in file order; false when a node is met a second time or an alias
// points to a node not met before it.
bool walk(const YamlNode& node, std::set<const YamlNode*>& seen, const std::function<void(const YamlNode&)>& f) {
  if (!seen.insert(&node).second) return false;
  f(node);
  if (node.kind == YamlNode::Kind::Alias) {
    return node.children.empty() && (node.alias_of == nullptr || seen.contains(node.alias_of));
  }
  for (const auto& child : node.children) {
    if (!child || !walk(*child, seen, f)) return false;
  }
  return true;
}

std::vector<std::string> scalars(const YamlNode& root) {
  std::vector<std::string> out;
  std::set<const YamlNode*> seen;
  IW_FUZZ_CHECK(walk(root, seen, [&](const YamlNode& n) {
    if (n.kind == YamlNode::Kind::Scalar) out.push_back(n.text);
  }));
  return out;
}

const YamlNode* tunnelsOf(const YamlNode& root) {
  if (root.kind != YamlNode::Kind::Mapping) return nullptr;
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const auto& key = root.children[i];
    if (key && key->kind == YamlNode::Kind::Scalar && key->text == "tunnels") return root.children[i + 1].get();
  }
  return nullptr;
}

// The folder of the file that each input is written to; removed when the process ends.
struct TempDir {
  std::string path = "/tmp/ironwharf-fuzz-XXXXXX";
  TempDir() { IW_FUZZ_CHECK(mkdtemp(path.data()) != nullptr); }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
};

std::string tempFile() {
  static const TempDir dir;
  return dir.path + "/ironwharf.yml";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  auto tree = cli::parseYaml(text);
  if (tree) {
    IW_FUZZ_CHECK(*tree != nullptr);
    std::vector<std::string> before = scalars(**tree);

    // Each variable stands for its own reference: substitution must leave every text as it was.
    cli::EnvLookup self = [](const std::string& name) -> std::optional<std::string> { return "${" + name + "}"; };
    if (!cli::expandNode(**tree, self)) IW_FUZZ_CHECK(scalars(**tree) == before);

    if (const YamlNode* tunnels = tunnelsOf(**tree); tunnels && tunnels->kind == YamlNode::Kind::Mapping) {
      for (size_t i = 1; i < tunnels->children.size(); i += 2) {
        if (!tunnels->children[i]) continue;
        cli::ProjectTunnel entry;
        (void)cli::decodeStrict(*tunnels->children[i], entry);
      }
    }
  }

  // The whole load, from a file, with some variables set and the rest not.
  std::string path = tempFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  cli::EnvLookup env = [](const std::string& name) -> std::optional<std::string> {
    if (name.starts_with("U")) return std::nullopt;
    if (name == "PORT") return "8080";
    return "value";
  };
  (void)cli::loadProject(path, {}, env);
  return 0;
}
