/*
 * Converts the control records to and from JSON on top of the lenient helpers. Writing builds an
 * insertion-ordered object per record, adds optional members only when they are set, and dumps it
 * compactly with invalid UTF-8 replaced. Reading parses with a kept depth and then walks the tree:
 * ReadRecord finds the record's field table through FieldsOf, ReadObject matches each document
 * member to a field and calls its reader, and the Read overloads handle strings, booleans,
 * integers and lists, building error paths such as Hello.tunnels[0].allow as they descend.
 * Decoding fills a fresh record and moves it into the destination only on success.
 */
#include "internal/proto/json.h"

#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/base/header.h"
#include "internal/proto/lenient_json.h"

namespace ironwharf::proto {

using base::Error;
// Written objects keep the order of the field lists.
using Json = lenient::Json;

namespace {

// ---- Writing ----

Json ToJson(const TunnelRequest& v) {
  // name and proto are always written. Every other member is written only when non-empty or true,
  // so a false flag and an empty list are both left out.
  Json j = Json::object();
  j["name"] = v.name;
  j["proto"] = v.proto;
  if (!v.domain.empty()) j["domain"] = v.domain;
  if (!v.subdomain.empty()) j["subdomain"] = v.subdomain;
  if (!v.hostname.empty()) j["hostname"] = v.hostname;
  if (v.log_bodies) j["log_bodies"] = true;
  if (v.no_log) j["no_log"] = true;
  if (!v.allow.empty()) j["allow"] = v.allow;
  if (!v.auth.empty()) j["auth"] = v.auth;
  return j;
}

Json ToJson(const Hello& v) {
  // All three members are always written, so Hello{} gives version 0, an empty string and an empty
  // array.
  Json j = Json::object();
  j["version"] = v.version;
  j["agent_version"] = v.agent_version;
  Json tunnels = Json::array();
  for (const auto& t : v.tunnels) tunnels.push_back(ToJson(t));
  j["tunnels"] = std::move(tunnels);
  return j;
}

Json ToJson(const TunnelInfo& v) {
  // The first five members are written even when empty; logging, protected and access are written
  // only when set.
  Json j = Json::object();
  j["name"] = v.name;
  j["id"] = v.id;
  j["url"] = v.url;
  j["domain"] = v.domain;
  j["subdomain"] = v.subdomain;
  if (!v.logging.empty()) j["logging"] = v.logging;
  if (v.is_protected) j["protected"] = true;
  if (!v.access.empty()) j["access"] = v.access;
  return j;
}

Json ToJson(const Welcome& v) {
  // Every member is optional here, so an empty Welcome encodes as {}.
  Json j = Json::object();
  if (!v.error.empty()) j["error"] = v.error;
  if (!v.tunnels.empty()) {
    Json tunnels = Json::array();
    for (const auto& t : v.tunnels) tunnels.push_back(ToJson(t));
    j["tunnels"] = std::move(tunnels);
  }
  if (!v.agent_version.empty()) j["agent_version"] = v.agent_version;
  return j;
}

Json ToJson(const Message& v) {
  Json j = Json::object();
  j["type"] = v.type;
  if (!v.reason.empty()) j["reason"] = v.reason;
  if (v.final) j["final"] = true;
  return j;
}

Json ToJson(const StreamHeader& v) {
  Json j = Json::object();
  j["tunnel"] = v.tunnel;
  return j;
}

// An indent of -1 gives the compact form with no spaces. ensure_ascii set to false keeps UTF-8
// bytes as they are. The replace handler turns invalid bytes into U+FFFD instead of throwing.
std::string Dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// ---- Reading ----

constexpr std::string_view kPrefix = "proto: ";

Error TypeError(const Json& v, const std::string& path, std::string_view want) {
  return lenient::TypeError(kPrefix, v, path, want);
}

// A null value leaves the field as it is (empty, in a fresh record).
Error Read(const Json& v, std::string& out, const std::string& path) {
  return lenient::ReadString(kPrefix, v, out, path);
}

Error Read(const Json& v, bool& out, const std::string& path) {
  // A null leaves the boolean as it was. A number such as 0 is a type error, not false.
  if (v.is_null()) return {};
  if (!v.is_boolean()) return TypeError(v, path, "boolean");
  out = v.get<bool>();
  return {};
}

Error Read(const Json& v, int64_t& out, const std::string& path) {
  if (v.is_null()) return {};
  // The parser stores non-negative integers as unsigned, so values up to INT64_MAX come through
  // this branch; 9223372036854775808, one past that, fails.
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(INT64_MAX)) return TypeError(v, path, "integer");
    out = static_cast<int64_t>(u);
    return {};
  }
  // Numbers written with a point or an exponent, such as 1.0 or 1e2, are stored as floating
  // numbers, so they fail here as well.
  if (!v.is_number_integer()) return TypeError(v, path, "integer");  // fractions too
  out = v.get<int64_t>();
  return {};
}

// Declared ahead so that list elements can be records whose field tables appear further down.
template <class T>
Error ReadRecord(const Json& v, T& out, const std::string& path);

template <class T>
Error Read(const Json& v, std::vector<T>& out, const std::string& path) {
  // The list is cleared first, so a null yields an empty list rather than keeping the old
  // elements.
  out.clear();
  if (v.is_null()) return {};
  if (!v.is_array()) return TypeError(v, path, "array");
  // Sized up front, so a null element keeps its default value: an empty string or a default
  // record. The first bad element stops the loop and is named by its index, as in
  // Welcome.tunnels[1].
  out.resize(v.size());
  for (size_t i = 0; i < v.size(); ++i) {
    std::string at = fmt::format("{}[{}]", path, i);
    Error e;
    if constexpr (std::is_same_v<T, std::string>) {
      e = Read(v[i], out[i], at);
    } else {
      e = ReadRecord(v[i], out[i], at);
    }
    if (e) return e;
  }
  return {};
}

// One member of a record: its key and where its value goes.
template <class T>
struct Field {
  std::string_view key;
  // A plain function pointer; the non-capturing lambdas made by IW_FIELD convert to it.
  Error (*read)(const Json& v, T& out, const std::string& path);
};

// Each entry's lambda forwards to the Read overload chosen by the member's type, so a new member
// needs only its key and member name in the table.
#define IW_FIELD(T, key, member) \
  Field<T> { key, [](const Json& v, T& out, const std::string& path) { return Read(v, out.member, path); } }

template <class T>
Error ReadObject(const Json& v, T& out, std::span<const Field<T>> fields, const std::string& path) {
  if (v.is_null()) return {};
  if (!v.is_object()) return TypeError(v, path, "object");
  // Members come in document order, so a key given twice, in any letter case, is applied twice and
  // the later value stays.
  for (const auto& [key, value] : v.items()) {
    const Field<T>* f = lenient::Match(fields, key, [](const Field<T>& f) { return f.key; });
    if (!f) continue;  // a member this record does not have
    // The path uses the field's key, not the document's, so a member written as "Error" is
    // reported as Welcome.error.
    if (Error e = f->read(value, out, path + "." + std::string(f->key))) return e;
  }
  return {};
}

const Field<TunnelRequest> kTunnelRequestFields[] = {
    IW_FIELD(TunnelRequest, "name", name),
    IW_FIELD(TunnelRequest, "proto", proto),
    IW_FIELD(TunnelRequest, "domain", domain),
    IW_FIELD(TunnelRequest, "subdomain", subdomain),
    IW_FIELD(TunnelRequest, "hostname", hostname),
    IW_FIELD(TunnelRequest, "log_bodies", log_bodies),
    IW_FIELD(TunnelRequest, "no_log", no_log),
    IW_FIELD(TunnelRequest, "allow", allow),
    IW_FIELD(TunnelRequest, "auth", auth),
};
const Field<Hello> kHelloFields[] = {
    IW_FIELD(Hello, "version", version),
    IW_FIELD(Hello, "agent_version", agent_version),
    IW_FIELD(Hello, "tunnels", tunnels),
};
const Field<TunnelInfo> kTunnelInfoFields[] = {
    IW_FIELD(TunnelInfo, "name", name),
    IW_FIELD(TunnelInfo, "id", id),
    IW_FIELD(TunnelInfo, "url", url),
    IW_FIELD(TunnelInfo, "domain", domain),
    IW_FIELD(TunnelInfo, "subdomain", subdomain),
    IW_FIELD(TunnelInfo, "logging", logging),
    IW_FIELD(TunnelInfo, "protected", is_protected),
    IW_FIELD(TunnelInfo, "access", access),
};
const Field<Welcome> kWelcomeFields[] = {
    IW_FIELD(Welcome, "error", error),
    IW_FIELD(Welcome, "tunnels", tunnels),
    IW_FIELD(Welcome, "agent_version", agent_version),
};
const Field<Message> kMessageFields[] = {
    IW_FIELD(Message, "type", type),
    IW_FIELD(Message, "reason", reason),
    IW_FIELD(Message, "final", final),
};
const Field<StreamHeader> kStreamHeaderFields[] = {
    IW_FIELD(StreamHeader, "tunnel", tunnel),
};

#undef IW_FIELD

// Overloaded on the record type so that ReadRecord can find the table for T.
std::span<const Field<TunnelRequest>> FieldsOf(const TunnelRequest&) { return kTunnelRequestFields; }
std::span<const Field<Hello>> FieldsOf(const Hello&) { return kHelloFields; }
std::span<const Field<TunnelInfo>> FieldsOf(const TunnelInfo&) { return kTunnelInfoFields; }
std::span<const Field<Welcome>> FieldsOf(const Welcome&) { return kWelcomeFields; }
std::span<const Field<Message>> FieldsOf(const Message&) { return kMessageFields; }
std::span<const Field<StreamHeader>> FieldsOf(const StreamHeader&) { return kStreamHeaderFields; }

template <class T>
Error ReadRecord(const Json& v, T& out, const std::string& path) {
  return ReadObject(v, out, FieldsOf(out), path);
}

// Far deeper than the deepest field any record reads, which is a string inside a list inside a
// record inside a list.
constexpr int kKeptDepth = 16;

template <class T>
Error DecodeAs(std::string_view text, T& out, const char* name) {
  // Values nested deeper than any field are checked for syntax but not kept: no record reads
  // them, and a tree as deep as a frame allows would cost a recursion per level to copy.
  auto j = lenient::Parse(text, kKeptDepth);
  if (!j) return Error::New("proto: invalid JSON: " + j.error().Text());
  // Because the record is fresh, members missing from the document end up with their defaults
  // instead of keeping values from out. out is touched only after every field has been read.
  T fresh;
  // The record's name is the root of every error path.
  if (Error e = ReadRecord(*j, fresh, name)) return e;
  out = std::move(fresh);
  return {};
}

}  // namespace

std::string Encode(const Hello& v) { return Dump(ToJson(v)); }
std::string Encode(const TunnelRequest& v) { return Dump(ToJson(v)); }
std::string Encode(const Welcome& v) { return Dump(ToJson(v)); }
std::string Encode(const TunnelInfo& v) { return Dump(ToJson(v)); }
std::string Encode(const Message& v) { return Dump(ToJson(v)); }
std::string Encode(const StreamHeader& v) { return Dump(ToJson(v)); }

Error Decode(std::string_view json, Hello& out) { return DecodeAs(json, out, "Hello"); }
Error Decode(std::string_view json, TunnelRequest& out) { return DecodeAs(json, out, "TunnelRequest"); }
Error Decode(std::string_view json, Welcome& out) { return DecodeAs(json, out, "Welcome"); }
Error Decode(std::string_view json, TunnelInfo& out) { return DecodeAs(json, out, "TunnelInfo"); }
Error Decode(std::string_view json, Message& out) { return DecodeAs(json, out, "Message"); }
Error Decode(std::string_view json, StreamHeader& out) { return DecodeAs(json, out, "StreamHeader"); }

}  // namespace ironwharf::proto
