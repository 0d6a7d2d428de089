// A small JSON writer that emits members exactly in the order they are written, so that the
// inspector's records keep their documented key order and omission rules.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace ironwharf::inspector {

class JsonWriter {
 public:
  JsonWriter& BeginObject();
  JsonWriter& EndObject();
  JsonWriter& BeginArray();
  JsonWriter& EndArray();
  JsonWriter& Key(std::string_view k);
  // Text as a JSON string; bytes that are not valid UTF-8 become U+FFFD.
  JsonWriter& String(std::string_view s);
  JsonWriter& Int(int64_t v);
  JsonWriter& Bool(bool v);
  // The shortest decimal form that reads back to the same value.
  JsonWriter& Float(double v);
  JsonWriter& Null();
  // Bytes as standard Base64 with padding, in a JSON string.
  JsonWriter& Bytes(std::string_view b);

  const std::string& Text() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void BeforeValue();
  std::string out_;
  // One entry per open container: true once it holds a member.
  std::vector<bool> filled_;
  bool after_key_ = false;
};

// Standard Base64 (RFC 4648) with padding.
std::string Base64Encode(std::string_view b);
// Quoted and escaped as a JSON string.
std::string JsonQuote(std::string_view s);
// The shortest decimal text that reads back to v ("1234.567", "0", "1e+21"); "null" for NaN
// and infinities, which JSON cannot hold.
std::string FormatJsonFloat(double v);

}  // namespace ironwharf::inspector
