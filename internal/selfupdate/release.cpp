// Reading the release description leniently, the way the control messages are read.
#include <span>

#include <fmt/format.h>

#include "internal/proto/lenient_json.h"
#include "internal/selfupdate/selfupdate.h"

namespace ironwharf::selfupdate {

namespace {

using proto::lenient::Json;

Error TypeError(const Json& v, const std::string& path, std::string_view want) {
  return proto::lenient::TypeError("", v, path, want);
}

Error ReadString(const Json& v, std::string& out, const std::string& path) {
  return proto::lenient::ReadString("", v, out, path);
}

// Calls read(field, value) for each member whose key names one of `keys`: the key spelled
// exactly, else the first that differs only in letter case. Others are skipped.
template <class Read>
Error ReadMembers(const Json& v, std::span<const std::string_view> keys, const std::string& path, Read read) {
  if (!v.is_object()) return TypeError(v, path, "object");
  for (const auto& [key, value] : v.items()) {
    const std::string_view* match = proto::lenient::Match(keys, key, [](std::string_view k) { return k; });
    if (!match) continue;
    if (Error e = read(*match, value, path + "." + std::string(*match))) return e;
  }
  return {};
}

constexpr std::string_view kFileKeys[] = {"name", "sha256"};
constexpr std::string_view kReleaseKeys[] = {"version", "files"};

Error ReadFile(const Json& v, File& out, const std::string& path) {
  if (v.is_null()) return {};
  return ReadMembers(v, kFileKeys, path, [&](std::string_view key, const Json& value, const std::string& at) {
    return ReadString(value, key == "name" ? out.name : out.sha256, at);
  });
}

Error ReadFiles(const Json& v, std::map<std::string, File>& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, path, "map");
  for (const auto& [key, value] : v.items()) {
    File f;
    if (Error e = ReadFile(value, f, fmt::format("{}[{}]", path, key))) return e;
    out[key] = std::move(f);
  }
  return {};
}

// Values nested deeper than any field are checked for syntax but not kept.
constexpr int kKeptDepth = 8;

}  // namespace

Result<Release> DecodeRelease(std::string_view json) {
  auto j = proto::lenient::Parse(json, kKeptDepth);
  if (!j) return base::Fail(j.error());
  Release r;
  if (j->is_null()) return r;
  Error e = ReadMembers(*j, kReleaseKeys, "Release", [&](std::string_view key, const Json& value, const std::string& at) {
    if (key == "version") return ReadString(value, r.version, at);
    return ReadFiles(value, r.files, at);
  });
  if (e) return base::Fail(e);
  return r;
}

}  // namespace ironwharf::selfupdate
