// Reading the release description leniently, the way the control messages are read.
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/header.h"
#include "internal/selfupdate/selfupdate.h"

namespace ironwharf::selfupdate {

namespace {

using Json = nlohmann::ordered_json;

std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    default: return "number";
  }
}

Error TypeError(const Json& v, const std::string& path, std::string_view want) {
  return Error::New(fmt::format("cannot decode {} into {} of type {}", TypeName(v), path, want));
}

Error ReadString(const Json& v, std::string& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(v, path, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

// Calls read(field, value) for each member whose key names one of `keys`: the key spelled
// exactly, else the first that differs only in letter case. Others are skipped.
template <class Read>
Error ReadMembers(const Json& v, std::span<const std::string_view> keys, const std::string& path, Read read) {
  if (!v.is_object()) return TypeError(v, path, "object");
  for (const auto& [key, value] : v.items()) {
    const std::string_view* match = nullptr;
    for (const auto& k : keys) {
      if (k == key) match = &k;
    }
    for (const auto& k : keys) {
      if (!match && base::EqualFold(k, key)) match = &k;
    }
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
  auto shallow = [](int depth, Json::parse_event_t, Json&) { return depth < kKeptDepth; };
  Json j;
  try {
    j = Json::parse(json.begin(), json.end(), shallow);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    if (size_t end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return base::Fail(Error::New(what));
  }
  Release r;
  if (j.is_null()) return r;
  Error e = ReadMembers(j, kReleaseKeys, "Release", [&](std::string_view key, const Json& value, const std::string& at) {
    if (key == "version") return ReadString(value, r.version, at);
    return ReadFiles(value, r.files, at);
  });
  if (e) return base::Fail(e);
  return r;
}

}  // namespace ironwharf::selfupdate
