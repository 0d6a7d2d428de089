/*
 * Turns values into JSON text. Free functions quote and escape strings, encode bytes as padded
 * Base64 and print doubles, and JsonWriter appends those pieces to one growing string. The writer
 * places commas using a stack with one flag per open container, plus a flag that Key sets. So the
 * caller must pair each Begin with its End and give every object member as Key followed by exactly
 * one value; the writer checks neither.
 */
#include "internal/inspector/json_writer.h"

#include <charconv>
#include <cmath>

#include "internal/base/format.h"

namespace ironwharf::inspector {

namespace {
constexpr char kHex[] = "0123456789abcdef";
}

std::string Base64Encode(std::string_view b) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Every started group of three bytes yields four characters, so 5 bytes reserve (5+2)/3*4 = 8.
  out.reserve((b.size() + 2) / 3 * 4);
  size_t i = 0;
  // Bytes go through unsigned char first, so values of 0x80 and above are not sign-extended into
  // the high bits of n.
  auto byte = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(b[k])); };
  for (; i + 3 <= b.size(); i += 3) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += kAlphabet[n & 63];
  }
  // One or two leftover bytes are zero-filled on the right. One byte 0x4d gives indexes 19 and 16
  // and then "==". Two bytes give three characters and one '='.
  size_t rest = b.size() - i;
  if (rest == 1) {
    uint32_t n = byte(i) << 16;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += "==";
  } else if (rest == 2) {
    uint32_t n = byte(i) << 16 | byte(i + 1) << 8;
    out += kAlphabet[n >> 18 & 63];
    out += kAlphabet[n >> 12 & 63];
    out += kAlphabet[n >> 6 & 63];
    out += '=';
  }
  return out;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    unsigned char c = static_cast<unsigned char>(s[0]);
    // ASCII is handled one byte at a time, and only the characters JSON reserves get short
    // escapes.
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      s.remove_prefix(1);
      continue;
    }
    char32_t rune;
    size_t size;
    // Bytes of 0x80 and above start a UTF-8 sequence. When DecodeRune rejects one, only that
    // single byte is replaced and skipped, so valid text right after it survives.
    if (!base::DecodeRune(s, rune, size)) {
      out += "\\ufffd";
      s.remove_prefix(1);
      continue;
    }
    if (rune == 0x2028 || rune == 0x2029) {
      // Valid JSON, but not valid inside a script; escaped so the text is safe either way.
      out += rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      // A valid multi-byte sequence is copied as its original size bytes.
      out.append(s.data(), size);
    }
    s.remove_prefix(size);
  }
  out += '"';
  return out;
}

std::string FormatJsonFloat(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[64];
  double a = std::fabs(v);
  // Magnitudes below 1e-6, or from 1e21 up, use exponent form, so 1e21 gives "1e+21". Zero and
  // everything in between print as plain decimals with no precision given, so to_chars picks the
  // fewest digits that read back to v.
  auto fmt = (a != 0 && (a < 1e-6 || a >= 1e21)) ? std::chars_format::scientific : std::chars_format::fixed;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, fmt);
  if (ec != std::errc()) return "null";
  std::string out(buf, end);
  // Negative zero prints as "-0" and is folded into "0".
  if (out == "-0") out = "0";
  return out;
}

// Runs before each value or key. A value right after Key only clears the flag, because the key
// already placed any comma. Otherwise a comma goes in when the innermost container already has a
// member. At top level the stack is empty and nothing is added.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!filled_.empty()) {
    if (filled_.back()) out_ += ',';
    filled_.back() = true;
  }
}

JsonWriter& JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  // A new container starts with no members, so its first value gets no comma.
  filled_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndObject() {
  out_ += '}';
  filled_.pop_back();
  return *this;
}

JsonWriter& JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  filled_.push_back(false);
  return *this;
}

JsonWriter& JsonWriter::EndArray() {
  out_ += ']';
  filled_.pop_back();
  return *this;
}

// The key counts as the member for comma purposes; after_key_ then stops the value that follows
// from adding a second comma.
JsonWriter& JsonWriter::Key(std::string_view k) {
  BeforeValue();
  out_ += JsonQuote(k);
  out_ += ':';
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::String(std::string_view s) {
  BeforeValue();
  out_ += JsonQuote(s);
  return *this;
}

JsonWriter& JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
  return *this;
}

JsonWriter& JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::Float(double v) {
  BeforeValue();
  out_ += FormatJsonFloat(v);
  return *this;
}

JsonWriter& JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
  return *this;
}

// Base64 output uses only letters, digits, '+', '/' and '=', so it needs no escaping inside the
// quotes.
JsonWriter& JsonWriter::Bytes(std::string_view b) {
  BeforeValue();
  out_ += '"';
  out_ += Base64Encode(b);
  out_ += '"';
  return *this;
}

}  // namespace ironwharf::inspector
