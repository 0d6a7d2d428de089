// Lenient JSON reading shared by the control messages and the release description: documents
// parsed keeping only the shallow levels, members matched by key (an exact match first, else
// one that differs only in letter case), and type errors that name the value's path.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/header.h"

namespace ironwharf::proto::lenient {

// Objects keep their members in document order, so that repeated keys are applied in the
// order they were written.
using Json = nlohmann::ordered_json;

// Parses `text`; values nested `kept_depth` levels or deeper are checked for syntax but not
// kept. A syntax error's text is the parser's message without its exception tag.
base::Result<Json> Parse(std::string_view text, int kept_depth);

// "cannot decode string into Hello.version of type boolean", after `prefix`.
base::Error TypeError(std::string_view prefix, const Json& v, const std::string& path, std::string_view want);

// A null value leaves `out` as it is; anything but a string is a type error.
base::Error ReadString(std::string_view prefix, const Json& v, std::string& out, const std::string& path);

// The entry of `items` whose key (by `key_of`) is `key` exactly, else the first that differs
// only in letter case, else none.
template <class T, class KeyOf>
const T* Match(std::span<const T> items, std::string_view key, KeyOf key_of) {
  for (const auto& it : items) {
    if (key_of(it) == key) return &it;
  }
  for (const auto& it : items) {
    if (base::EqualFold(key_of(it), key)) return &it;
  }
  return nullptr;
}

}  // namespace ironwharf::proto::lenient
