// The project file, ironwharf.yml: finding it in a directory or a parent, reading its tunnels,
// substituting ${NAME} references from the environment, and checking each entry strictly
// before it becomes an agent tunnel.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/records.h"
#include "internal/base/error.h"

namespace ironwharf::cli {

// Looked for in this order in each directory.
inline constexpr std::array<std::string_view, 2> kProjectFileNames = {"ironwharf.yml", "ironwharf.yaml"};

// An environment variable's value, or nothing when it is not set (empty text is a value).
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

// One node of the parsed file, in file order. Every scalar keeps its text as written (quotes
// removed), whatever it looks like; an empty value or a plain null is Null. An alias stays a
// node of its own that points to the anchored node, so that walking the tree never enters the
// same node twice.
struct YamlNode {
  enum class Kind { Null, Scalar, Sequence, Mapping, Alias };
  Kind kind = Kind::Null;
  std::string text{};  // a scalar's text
  int line = 0;      // where the node starts in the file, counted from 1
  // A sequence's items; a mapping's keys and values taken in turn (key, value, key, value...).
  std::vector<std::shared_ptr<YamlNode>> children{};
  const YamlNode* alias_of = nullptr;  // an alias's anchored node
};

// Parses the first document of a YAML text; a document with no content gives a Null node.
// Syntax errors read "line L, column C: <what is wrong>".
base::Result<std::shared_ptr<YamlNode>> parseYaml(std::string_view text);

// The settings of one entry under "tunnels:", each as it stands in the file.
struct ProjectTunnel {
  std::string target;
  std::string subdomain;
  std::string hostname;
  std::string domain;
  std::vector<std::string> auth;
  std::vector<std::string> allow;
  std::string log;          // "", "requests", "bodies" or "off"
  std::string host_header;  // "", "preserve" or "rewrite"
};

// The path of ironwharf.yml (else ironwharf.yaml) in dir or the nearest parent that has one;
// directories of those names are passed over.
base::Result<std::string> findProjectFile(const std::string& dir);

// Replaces every ${NAME} in the node's scalars (mapping keys and sequence items included) by
// the variable's value, once: a value is never scanned again. A variable that is not set is an
// error naming the first one in the scalar. Aliases are not followed.
base::Error expandNode(YamlNode& node, const EnvLookup& env);

// Fills `out` from one entry's settings. A key outside the record, a key given twice and a
// value of the wrong shape are errors that name the key and its line. An alias is taken only
// when it points inside the same entry.
base::Error decodeStrict(const YamlNode& entry, ProjectTunnel& out);

// Reads the project file at `path` and gives the agent tunnels of the entries named in `names`
// (all when empty; case does not matter), in file order. Every check is made before anything
// is returned.
base::Result<std::vector<agent::Tunnel>> loadProject(const std::string& path, std::span<const std::string> names,
                                                     const EnvLookup& env);

}  // namespace ironwharf::cli
