// The header map: field names in canonical form ("Content-Type"), each with its values in the
// order received; lookups ignore letter case. Field order is kept as first seen.
#pragma once

#include <algorithm>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ironwharf::base {

// Each dash-separated word capitalised, the rest lower-cased. A name holding a character that
// may not stand in a field name (a space, for instance) is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

// The values of one field, in the order received. Nearly every field has exactly one value,
// which is kept in place; only a second value moves them all into a list of their own.
class FieldValues {
 public:
  FieldValues() = default;
  FieldValues(std::initializer_list<std::string_view> values) {
    for (std::string_view v : values) push_back(v);
  }
  // Not explicit: a plain list of values stands wherever field values are asked for.
  FieldValues(const std::vector<std::string>& values) {
    for (const std::string& v : values) push_back(v);
  }

  const std::string* begin() const { return n_ <= 1 ? &one_ : many_.data(); }
  const std::string* end() const { return begin() + n_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  const std::string& front() const { return *begin(); }
  const std::string& back() const { return end()[-1]; }
  const std::string& operator[](size_t i) const { return begin()[i]; }

  void push_back(std::string_view v);
  void clear();

  friend bool operator==(const FieldValues& a, const FieldValues& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }
  friend bool operator==(const FieldValues& a, const std::vector<std::string>& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  std::string one_;                // the value while there is at most one
  std::vector<std::string> many_;  // all the values once there are two or more
  size_t n_ = 0;
};

class HeaderMap {
 public:
  using Entry = std::pair<std::string, FieldValues>;

  void Add(std::string_view name, std::string_view value);
  void Set(std::string_view name, std::string_view value);
  void SetValues(std::string_view name, FieldValues values);
  // The first value, or "" when the field is absent.
  std::string Get(std::string_view name) const;
  const FieldValues* Values(std::string_view name) const;
  bool Has(std::string_view name) const;
  void Del(std::string_view name);
  // Removes every field whose name pred(std::string_view) accepts, in one pass.
  template <class Pred>
  void DelIf(Pred pred) {
    std::erase_if(entries_, [&](const Entry& e) { return pred(std::string_view(e.first)); });
  }

  bool empty() const { return entries_.empty(); }
  size_t size() const { return entries_.size(); }
  const std::vector<Entry>& Entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  void Clear() { entries_.clear(); }

  // True when a comma-separated value of the field holds token, compared without case.
  bool HasToken(std::string_view name, std::string_view token) const;

  friend bool operator==(const HeaderMap&, const HeaderMap&) = default;

 private:
  Entry& Append(std::string_view name);  // a new field, without values yet
  Entry* Find(std::string_view name);
  const Entry* Find(std::string_view name) const;
  std::vector<Entry> entries_;
};

bool EqualFold(std::string_view a, std::string_view b);
std::string ToLower(std::string_view s);
std::string_view TrimSpace(std::string_view s);

}  // namespace ironwharf::base
