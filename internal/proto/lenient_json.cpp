/*
 * Parses text while keeping only the shallow levels, turns parser exceptions into errors, and
 * provides the type errors and string reads that the record readers share.
 */
#include "internal/proto/lenient_json.h"

#include <fmt/format.h>

namespace ironwharf::proto::lenient {

using base::Error;

base::Result<Json> Parse(std::string_view text, int kept_depth) {
  // Returning false for a value at kept_depth or deeper tells the parser to drop that value after
  // checking its syntax.
  auto shallow = [kept_depth](int depth, Json::parse_event_t, Json&) { return depth < kept_depth; };
  try {
    return Json::parse(text.begin(), text.end(), shallow);
  } catch (const Json::exception& e) {
    std::string what = e.what();
    // Removes the leading bracketed exception tag and the space after it. A message without that
    // shape is kept whole.
    if (size_t end = what.find("] "); what.starts_with("[json.exception.") && end != std::string::npos) {
      what.erase(0, end + 2);
    }
    return base::Fail(Error::New(what));
  }
}

namespace {

std::string_view TypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "boolean";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "array";
    case Json::value_t::object: return "object";
    // Every remaining value type, including integer, unsigned and floating values, is reported as
    // number.
    default: return "number";
  }
}

}  // namespace

Error TypeError(std::string_view prefix, const Json& v, const std::string& path, std::string_view want) {
  return Error::New(fmt::format("{}cannot decode {} into {} of type {}", prefix, TypeName(v), path, want));
}

Error ReadString(std::string_view prefix, const Json& v, std::string& out, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_string()) return TypeError(prefix, v, path, "string");
  out = v.get_ref<const std::string&>();
  return {};
}

}  // namespace ironwharf::proto::lenient
