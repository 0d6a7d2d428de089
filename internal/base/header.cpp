/*
 * Keeps HTTP header fields as an ordered list of (canonical name, values) pairs and finds them
 * with a linear scan that ignores ASCII letter case. Each new field goes through Append, which
 * stores the name in canonical form. Add, Set and SetValues first Find an existing entry, so names
 * that differ only in case share one entry and keep the place of the first. FieldValues stores a
 * single value in place and moves to a vector from the second value on.
 */
#include "internal/base/header.h"

#include <array>

namespace ironwharf::base {

namespace {
// The characters that may stand in a field name (RFC 9110 "tchar").
constexpr std::array<bool, 256> kTokenChars = [] {
  // Printable ASCII from 0x21 through 0x7E starts as allowed. Space, control bytes and bytes from
  // 0x7F up stay false, and then the delimiters are struck out.
  std::array<bool, 256> t{};
  for (int c = 0x21; c < 0x7F; ++c) t[c] = true;
  for (unsigned char c : std::string_view("\"(),/:;<=>?@[\\]{}")) t[c] = false;
  return t;
}();
// Only ASCII letters change case; every other byte, non-ASCII included, passes through unchanged.
char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }
char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; }
}  // namespace

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Equal bytes skip the folding. The lengths already match, so "Content" never matches
    // "Content-Length".
    if (a[i] != b[i] && Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = Lower(c);
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string CanonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    // One disallowed byte anywhere returns the caller's name untouched, and any case already
    // changed in out is discarded.
    if (!kTokenChars[static_cast<unsigned char>(c)]) return std::string(name);
    c = upper ? Upper(c) : Lower(c);
    // Each dash makes the next character upper case: "x-forwarded-for" becomes "X-Forwarded-For",
    // and "a--b" becomes "A--B".
    upper = c == '-';
  }
  return out;
}

void FieldValues::push_back(std::string_view v) {
  // With n_ at most one, the value sits in one_ and many_ is empty. From two values on, many_
  // holds every value and one_ is empty, which is what begin() relies on.
  if (n_ == 0) {
    one_.assign(v);
  } else {
    if (n_ == 1) {
      many_.reserve(2);
      many_.push_back(std::move(one_));
      // A moved-from string has unspecified contents, so clearing it keeps one_ empty as the
      // invariant requires.
      one_.clear();
    }
    many_.emplace_back(v);
  }
  ++n_;
}

void FieldValues::clear() {
  one_.clear();
  many_.clear();
  n_ = 0;
}

HeaderMap::Entry* HeaderMap::Find(std::string_view name) {
  for (auto& e : entries_) {
    // The first match wins; Add and Set never create a second entry for a name that folds equal.
    if (EqualFold(e.first, name)) return &e;
  }
  return nullptr;
}

const HeaderMap::Entry* HeaderMap::Find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (EqualFold(e.first, name)) return &e;
  }
  return nullptr;
}

HeaderMap::Entry& HeaderMap::Append(std::string_view name) {
  // Most messages carry a handful of fields: room for them at once saves regrowing.
  if (entries_.empty()) entries_.reserve(8);
  // emplace_back can reallocate, so pointers returned by an earlier Find may no longer be valid
  // after this.
  Entry& e = entries_.emplace_back();
  e.first = CanonicalHeaderKey(name);
  return e;
}

void HeaderMap::Add(std::string_view name, std::string_view value) {
  if (Entry* e = Find(name)) {
    e->second.push_back(value);
  } else {
    Append(name).second.push_back(value);
  }
}

void HeaderMap::Set(std::string_view name, std::string_view value) {
  Entry* e = Find(name);
  if (!e) e = &Append(name);
  // Clearing in place keeps the field's position among the entries.
  e->second.clear();
  e->second.push_back(value);
}

void HeaderMap::SetValues(std::string_view name, FieldValues values) {
  if (Entry* e = Find(name)) {
    e->second = std::move(values);
  } else {
    // values may be empty, which leaves a field that Has reports while Get returns "".
    Append(name).second = std::move(values);
  }
}

std::string HeaderMap::Get(std::string_view name) const {
  const Entry* e = Find(name);
  // Returns a copy of the first value, so the result stays valid after the map changes.
  return e && !e->second.empty() ? e->second.front() : std::string();
}

const FieldValues* HeaderMap::Values(std::string_view name) const {
  const Entry* e = Find(name);
  return e ? &e->second : nullptr;
}

bool HeaderMap::Has(std::string_view name) const { return Find(name) != nullptr; }

void HeaderMap::Del(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return EqualFold(e.first, name); });
}

bool HeaderMap::HasToken(std::string_view name, std::string_view token) const {
  const Entry* e = Find(name);
  if (!e) return false;
  for (const std::string& v : e->second) {
    std::string_view rest = v;
    while (!rest.empty()) {
      size_t comma = rest.find(',');
      // substr with npos takes the remainder, so the last part needs no special case: " Upgrade
      // ,close" yields "Upgrade" and then "close".
      std::string_view part = TrimSpace(rest.substr(0, comma));
      if (EqualFold(part, token)) return true;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return false;
}

}  // namespace ironwharf::base
