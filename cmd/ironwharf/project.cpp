/*
 * Turns a project file into agent tunnels. readWholeFile loads the bytes, and parseYaml feeds
 * yaml-cpp's events for the first document to TreeBuilder, which builds a YamlNode tree that keeps
 * each alias as a node pointing at its anchor. loadProject then finds the top-level tunnels
 * mapping. For each selected entry it substitutes ${NAME} references in place with expandNode,
 * fills a ProjectTunnel with decodeStrict, turns the log setting into options and hands the result
 * to makeTunnel. expandNode must run before decodeStrict, because decodeStrict reads only the text
 * that substitution left. findProjectFile stands apart: it climbs from a directory toward the
 * root, trying the project file names in order.
 */
#include "cmd/ironwharf/project.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <set>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/exceptions.h>
#include <yaml-cpp/parser.h>

#include "cmd/ironwharf/patterns.h"
#include "cmd/ironwharf/targets.h"
#include "internal/base/format.h"
#include "internal/base/header.h"
#include "internal/base/os.h"

namespace ironwharf::cli {

using base::Error;
using base::Fail;
using Kind = YamlNode::Kind;

namespace {

// Builds the node tree from the parser's events. Anchors are remembered by the parser's own
// numbers; an alias keeps a plain pointer to its anchored node, which the tree owns.
class TreeBuilder : public YAML::EventHandler {
 public:
  // Set to the first node added while no collection is open. It stays null for a document with no
  // content, and parseYaml then returns a default Null node instead.
  std::shared_ptr<YamlNode> root;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override { add(make(Kind::Null, mark), anchor); }
  // An alias whose anchor number was never recorded gets a null alias_of, so follow returns the
  // alias itself and decodeStrict's resolve rejects it. An alias is added with NullAnchor, so it
  // is never registered as an anchor.
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    auto node = make(Kind::Alias, mark);
    auto it = anchors_.find(anchor);
    node->alias_of = it == anchors_.end() ? nullptr : it->second;
    add(node, YAML::NullAnchor);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, const std::string& value) override {
    auto node = make(Kind::Scalar, mark);
    node->text = value;
    add(node, anchor);
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(make(Kind::Sequence, mark), anchor);
  }
  // Pops the innermost open collection, so the events that follow attach to the collection around
  // it.
  void OnSequenceEnd() override { open_.pop_back(); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor, YAML::EmitterStyle::value) override {
    open(make(Kind::Mapping, mark), anchor);
  }
  void OnMapEnd() override { open_.pop_back(); }

 private:
  static std::shared_ptr<YamlNode> make(Kind kind, const YAML::Mark& mark) {
    auto node = std::make_shared<YamlNode>();
    node->kind = kind;
    node->line = mark.line + 1;
    return node;
  }
  // The anchor is recorded before the node is attached. anchors_ holds raw pointers, which stay
  // valid because every node is owned through shared_ptr by its parent's children or by root. With
  // nothing open, the node becomes root only while root is still empty.
  void add(const std::shared_ptr<YamlNode>& node, YAML::anchor_t anchor) {
    if (anchor != YAML::NullAnchor) anchors_[anchor] = node.get();
    if (!open_.empty()) {
      open_.back()->children.push_back(node);
    } else if (!root) {
      root = node;
    }
  }
  // A collection is first attached to its parent, then becomes the target of every event up to its
  // end event.
  void open(const std::shared_ptr<YamlNode>& node, YAML::anchor_t anchor) {
    add(node, anchor);
    open_.push_back(node.get());
  }

  // Collections still being filled, innermost last. These are pointers into nodes the tree owns.
  std::vector<YamlNode*> open_;
  std::unordered_map<YAML::anchor_t, YamlNode*> anchors_;
};

Error lineError(int line, std::string_view text) { return Error::New(fmt::format("line {}: {}", line, text)); }

// The node an alias stands for; any other node itself.
const YamlNode& follow(const YamlNode& node) {
  // A single step is enough, because anchors_ only records non-alias nodes. An alias with no
  // target stands for itself.
  return node.kind == Kind::Alias && node.alias_of ? *node.alias_of : node;
}

// Every node of the tree below and including `node`, aliases not followed.
void collect(const YamlNode& node, std::unordered_set<const YamlNode*>& nodes) {
  // Only children are walked and alias_of is not, so a chain of nested aliases adds no work.
  nodes.insert(&node);
  for (const auto& child : node.children) collect(*child, nodes);
}

// Only ASCII letters and the underscore can start a name. A byte of a multibyte character such as
// é ends or refuses a name.
bool isNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isNameChar(char c) { return isNameStart(c) || (c >= '0' && c <= '9'); }

// A ${NAME} reference: where it begins and ends in the text, and the name.
struct Reference {
  size_t begin = 0, end = 0;
  std::string_view name;
};

// The leftmost reference at or after `from`, as the variable reference pattern finds it. The
// text is scanned by hand: std::regex recurses once per character of a name and would run out
// of stack on a long one.
std::optional<Reference> nextReference(std::string_view text, size_t from) {
  // Each "${" is tried in turn, and the search restarts one character later rather than past the
  // match. In "${${A}}" the first "${" fails on '$' and the second yields A. A candidate fails on
  // an empty name, a leading digit, or anything but '}' right after the name, so "${A-B}" fails at
  // '-'.
  for (size_t at = text.find("${", from); at != std::string_view::npos; at = text.find("${", at + 1)) {
    size_t i = at + 2;
    if (i >= text.size() || !isNameStart(text[i])) continue;
    while (i < text.size() && isNameChar(text[i])) ++i;
    // For "x${AB}y", at is 1 and i stops at 5 on '}', giving begin 1, end 6 and name "AB".
    if (i < text.size() && text[i] == '}') return Reference{at, i + 1, text.substr(at + 2, i - at - 2)};
  }
  return std::nullopt;
}

// The text with every ${NAME} replaced, in one pass; a replacement is not scanned again.
base::Result<std::string> expandText(std::string_view text, const EnvLookup& env) {
  std::string out;
  // The scan goes on past an unset name, but only the first such name is reported, and the text
  // built so far is discarded.
  std::optional<std::string> unset;
  size_t last = 0;
  // Scanning resumes in the original text at the end of the reference, never inside an appended
  // value, so a value holding ${C} stays as written.
  for (auto ref = nextReference(text, 0); ref; ref = nextReference(text, ref->end)) {
    // Copies the literal run since the previous reference. For "x${A}y${B}" the runs are "x" and
    // "y", and the tail after the loop is empty.
    out.append(text.substr(last, ref->begin - last));
    std::string name(ref->name);
    // An empty value counts as set and simply removes the reference.
    if (auto value = env(name)) {
      out += *value;
    } else if (!unset) {
      unset = name;
    }
    last = ref->end;
  }
  if (unset) return Fail(Error::New(fmt::format("the environment variable {} is not set", *unset)));
  out.append(text.substr(last));
  return out;
}

base::Result<std::string> readWholeFile(const std::string& path) {
  // O_CLOEXEC keeps the descriptor out of any program this process executes.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(base::PathError("open", path, errno));
  std::string text;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read interrupted by a signal is retried instead of being reported.
    if (n < 0 && errno == EINTR) continue;
    // Opening a directory read-only succeeds, so for a directory the failure surfaces here and the
    // message names read.
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int err = errno;
      ::close(fd);
      return Fail(base::PathError("read", path, err));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return text;
}

// The keys of an entry and the fields they fill.
struct Field {
  // Each entry sets exactly one of text and list. decodeStrict picks its branch by which pointer
  // is non-null.
  std::string_view key;
  std::string* text = nullptr;                // a single value
  std::vector<std::string>* list = nullptr;   // a list of values
};

// Lists the keys in the order of decodeStrict's field table. It goes word for word into the
// unknown-key message.
constexpr std::string_view kKeys = "target, subdomain, hostname, domain, auth, allow, log and host_header";

}  // namespace

base::Result<std::shared_ptr<YamlNode>> parseYaml(std::string_view text) {
  std::istringstream in{std::string(text)};
  TreeBuilder builder;
  try {
    YAML::Parser parser(in);
    // Only the first document is handled. Any document after it in the text is never read.
    parser.HandleNextDocument(builder);
  } catch (const YAML::Exception& e) {
    // yaml-cpp marks count from 0, so one is added to both line and column for the message.
    return Fail(Error::New(fmt::format("line {}, column {}: {}", e.mark.line + 1, e.mark.column + 1, e.msg)));
  }
  if (!builder.root) builder.root = std::make_shared<YamlNode>();
  return builder.root;
}

base::Result<std::string> findProjectFile(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // If the directory cannot be made absolute, the given text is used as it is.
  fs::path d = fs::absolute(dir, ec);
  if (ec) d = dir;
  d = d.lexically_normal();
  // lexically_normal keeps a trailing separator as an empty filename. Dropping it makes the first
  // parent_path step go up a directory instead of only removing the separator. A root path has no
  // relative path and is left alone.
  if (!d.has_filename() && d.has_relative_path()) d = d.parent_path();  // a trailing separator
  for (;;) {
    for (std::string_view name : kProjectFileNames) {
      fs::path candidate = d / name;
      struct stat st {};
      // stat follows symlinks, so a link to a file counts and a dangling link is passed over. A
      // directory carrying a project file name is skipped.
      if (::stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return candidate.string();
    }
    fs::path parent = d.parent_path();
    // The root is its own parent. A relative path runs out into an empty parent. Either ends the
    // climb.
    if (parent == d || parent.empty()) break;
    d = parent;
  }
  return Fail(Error::New("no ironwharf.yml here or in a parent directory; create one (see ironwharf help) or give --file"));
}

// Mapping keys and values are both children, so keys are substituted too. The walk stops at the
// first error and leaves later scalars unchanged. An anchored node is substituted once, where it
// stands in the tree, and its aliases see that text.
Error expandNode(YamlNode& node, const EnvLookup& env) {
  switch (node.kind) {
    case Kind::Scalar: {
      auto text = expandText(node.text, env);
      if (!text) return text.error();
      node.text = std::move(*text);
      return {};
    }
    case Kind::Sequence:
    case Kind::Mapping:
      for (const auto& child : node.children) {
        if (Error e = expandNode(*child, env)) return e;
      }
      return {};
    case Kind::Null:
    case Kind::Alias:
      return {};
  }
  // Reached only for a kind value outside the enum.
  return {};
}

Error decodeStrict(const YamlNode& entry, ProjectTunnel& out) {
  // An alias counts only when it points inside this entry: settings of another tunnel (or
  // outside the tunnels) have not been checked or substituted for this one.
  std::unordered_set<const YamlNode*> own;
  // Holds the nodes reachable through children alone. Since aliases are not entered, an alias is
  // accepted only if its target was collected here.
  collect(entry, own);
  auto resolve = [&own](const YamlNode& node) -> base::Result<const YamlNode*> {
    if (node.kind != Kind::Alias) return &node;
    if (!node.alias_of || !own.contains(node.alias_of)) {
      return Fail(lineError(node.line, "an alias may only point to a value within the same tunnel"));
    }
    return node.alias_of;
  };

  auto top = resolve(entry);
  if (!top) return top.error();
  const YamlNode& map = **top;
  // An entry with no settings leaves out untouched, and loadProject then reports the missing
  // target.
  if (map.kind == Kind::Null) return {};
  if (map.kind != Kind::Mapping) {
    return lineError(map.line, "the settings of a tunnel are keys with values, for example target: 8000");
  }

  const Field fields[] = {
      {"target", &out.target},       {"subdomain", &out.subdomain}, {"hostname", &out.hostname},
      {"domain", &out.domain},       {"auth", nullptr, &out.auth},  {"allow", nullptr, &out.allow},
      {"log", &out.log},             {"host_header", &out.host_header},
  };
  std::unordered_map<std::string, int> seen;  // key -> its line
  // Children alternate key and value, and the i + 1 bound keeps each pair whole.
  for (size_t i = 0; i + 1 < map.children.size(); i += 2) {
    const YamlNode& key_node = *map.children[i];
    auto key = resolve(key_node);
    if (!key) return key.error();
    // A Null key has empty text, so it falls through to the unknown-key error below.
    if ((*key)->kind != Kind::Scalar && (*key)->kind != Kind::Null) {
      return lineError(key_node.line, "a key is a single word, not a list or a mapping");
    }
    const std::string& name = (*key)->text;
    const Field* field = nullptr;
    for (const Field& f : fields) {
      if (f.key == name) field = &f;
    }
    if (!field) {
      return lineError(key_node.line, fmt::format("unknown key {}; a tunnel takes {}", base::Quote(name), kKeys));
    }
    if (auto [it, fresh] = seen.emplace(name, key_node.line); !fresh) {
      return lineError(key_node.line, fmt::format("key {} is given twice (first on line {})", base::Quote(name), it->second));
    }

    auto value = resolve(*map.children[i + 1]);
    if (!value) return value.error();
    const YamlNode& v = **value;
    // A Null value copies its empty text, the same as leaving the key out. A scalar is copied as
    // written.
    if (field->text) {
      if (v.kind == Kind::Sequence || v.kind == Kind::Mapping) {
        return lineError(key_node.line, fmt::format("{} takes a single value, not a {}", name,
                                                    v.kind == Kind::Sequence ? "list" : "mapping"));
      }
      *field->text = v.text;
      continue;
    }
    // Clearing first makes a null value mean an empty list.
    field->list->clear();
    if (v.kind == Kind::Null) continue;
    if (v.kind != Kind::Sequence) {
      return lineError(key_node.line, fmt::format("{} takes a list, for example {}: [\"...\"], not a {}", name, name,
                                                  v.kind == Kind::Scalar ? "single value" : "mapping"));
    }
    for (const auto& item_node : v.children) {
      auto item = resolve(*item_node);
      if (!item) return item.error();
      if ((*item)->kind != Kind::Scalar && (*item)->kind != Kind::Null) {
        return lineError(item_node->line, fmt::format("each entry of {} is a single value, not a list or a mapping", name));
      }
      // A Null item adds an empty string.
      field->list->push_back((*item)->text);
    }
  }
  return {};
}

base::Result<std::vector<agent::Tunnel>> loadProject(const std::string& path, std::span<const std::string> names,
                                                     const EnvLookup& env) {
  auto text = readWholeFile(path);
  if (!text) return Fail(text.error());
  auto root = parseYaml(*text);
  if (!root) return Fail(Error::Wrap(path, root.error()));

  // The top level: only "tunnels" is read.
  const YamlNode& top = **root;
  const YamlNode* tunnels = nullptr;
  int tunnels_line = 0;
  // Top-level keys other than tunnels are skipped, whatever their values hold.
  if (top.kind == Kind::Mapping) {
    for (size_t i = 0; i + 1 < top.children.size(); i += 2) {
      const YamlNode& key = follow(*top.children[i]);
      if (key.kind != Kind::Scalar || key.text != "tunnels") continue;
      if (tunnels) {
        return Fail(Error::Wrap(path, lineError(top.children[i]->line,
                                                fmt::format("key \"tunnels\" is given twice (first on line {})", tunnels_line))));
      }
      // The value is followed through an alias, so tunnels: *x reads the anchored mapping.
      tunnels = &follow(*top.children[i + 1]);
      tunnels_line = top.children[i]->line;
    }
  } else if (top.kind != Kind::Null) {
    return Fail(Error::Wrap(path, lineError(top.line, "the file holds keys with values, the tunnels under \"tunnels:\"")));
  }
  // A missing, non-mapping or empty tunnels value all give the same message.
  if (!tunnels || tunnels->kind != Kind::Mapping || tunnels->children.empty()) {
    return Fail(Error::New(fmt::format("{} has no tunnels; list them under \"tunnels:\"", path)));
  }

  // Names are compared in lower case, and the set collapses repeats such as shop and Shop.
  std::set<std::string> selected;
  for (const auto& n : names) selected.insert(base::ToLower(n));
  std::set<std::string> present;
  std::vector<agent::Tunnel> out;
  for (size_t i = 0; i + 1 < tunnels->children.size(); i += 2) {
    const YamlNode& key = follow(*tunnels->children[i]);
    // A key that is not a scalar gets an empty name, which is reported like an empty key.
    std::string name = key.kind == Kind::Scalar ? base::ToLower(key.text) : std::string();
    // Every entry's name is checked, selected or not, so one bad name fails the whole file. An
    // unselected entry is otherwise never substituted or decoded.
    if (!IsTunnelName(name)) {
      return Fail(Error::New(
          fmt::format("{}: {} is not a valid tunnel name; use letters, digits and hyphens", path, base::Quote(name))));
    }
    present.insert(name);
    if (!selected.empty() && !selected.contains(name)) continue;

    const std::string where = fmt::format("{}, tunnel {}", path, name);
    YamlNode& entry = *tunnels->children[i + 1];
    // Substitution changes the tree in place, and only for selected entries, so an unset variable
    // in another entry is not an error.
    if (Error e = expandNode(entry, env)) return Fail(Error::Wrap(where, e));
    ProjectTunnel pt;
    if (Error e = decodeStrict(entry, pt)) return Fail(Error::Wrap(where, e));
    if (pt.target.empty()) return Fail(Error::New(where + ": target is missing, for example target: 8000"));

    TunnelOptions opts{.subdomain = pt.subdomain,
                       .hostname = pt.hostname,
                       .domain = pt.domain,
                       .auth = pt.auth,
                       .allow = pt.allow,
                       .host_header = pt.host_header};
    // The comparison is case-sensitive: "Bodies" is rejected. An empty log (key absent or null)
    // and "requests" both keep the defaults.
    if (pt.log == "bodies") {
      opts.log_bodies = true;
    } else if (pt.log == "off") {
      opts.no_log = true;
    } else if (!pt.log.empty() && pt.log != "requests") {
      return Fail(Error::New(where + ": log must be requests, bodies or off"));
    }
    auto tunnel = makeTunnel(name, pt.target, opts);
    // Only the path is prefixed, because makeTunnel's messages already name the tunnel, as in "P:
    // shop: ...".
    if (!tunnel) return Fail(Error::Wrap(path, tunnel.error()));
    out.push_back(std::move(*tunnel));
  }

  // This runs only after every selected entry has passed. Names are matched against all entries,
  // selected or not.
  for (const auto& n : names) {
    std::string name = base::ToLower(n);
    if (!present.contains(name)) return Fail(Error::New(fmt::format("{} has no tunnel called {}", path, name)));
  }
  // The limit counts the selected tunnels, so ten of eleven entries load when named.
  if (out.size() > kMaxTunnels) {
    return Fail(Error::New(
        fmt::format("one agent opens at most {} tunnels; start a few by name: ironwharf start shop api", kMaxTunnels)));
  }
  return out;
}

}  // namespace ironwharf::cli
