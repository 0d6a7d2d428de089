/*
 * Writes the inspector's records as JSON through JsonWriter, each overload emitting one value in
 * the record's field order. The Exchange overload nests the header-map and Body overloads, and
 * Summary and Tunnel stay flat. Optional texts (replay_of, remote, error, content_type) are left
 * out when empty, and the upgraded and protected flags are left out when false. Every other member
 * is written even when zero or empty.
 */
#include "internal/inspector/exchange_json.h"

#include <algorithm>

#include "internal/base/format.h"

namespace ironwharf::inspector {

void WriteJSON(JsonWriter& w, const std::optional<base::HeaderMap>& h) {
  if (!h) {
    w.Null();
    return;
  }
  // Pointers are sorted so that the map itself keeps its order and no entry is copied. The
  // comparison is plain byte order, so capitals sort before lower case: "Accept" < "Content-Type"
  // < "X-B".
  std::vector<const base::HeaderMap::Entry*> entries;
  entries.reserve(h->size());
  for (const auto& e : *h) entries.push_back(&e);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  w.BeginObject();
  for (const auto* e : entries) {
    w.Key(e->first).BeginArray();
    // Each name becomes an array holding its values in stored order, so repeated fields keep all
    // their values.
    for (const auto& v : e->second) w.String(v);
    w.EndArray();
  }
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const Body& b) {
  w.BeginObject();
  w.Key("data");
  if (b.data) {
    // Bytes encodes the kept data as Base64, so binary or invalid UTF-8 bodies still give valid
    // JSON. Absent data writes null.
    w.Bytes(*b.data);
  } else {
    w.Null();
  }
  // size and truncated are written even when data is null.
  w.Key("size").Int(b.size);
  w.Key("truncated").Bool(b.truncated);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const Exchange& ex) {
  w.BeginObject();
  w.Key("id").String(ex.id);
  w.Key("tunnel").String(ex.tunnel);
  if (!ex.replay_of.empty()) w.Key("replay_of").String(ex.replay_of);
  w.Key("started").String(base::FormatTimeNano(ex.started));
  w.Key("duration_ms").Float(ex.duration_ms);
  w.Key("done").Bool(ex.done);
  w.Key("method").String(ex.method);
  w.Key("url").String(ex.url);
  w.Key("host").String(ex.host);
  w.Key("proto").String(ex.proto);
  if (!ex.remote.empty()) w.Key("remote").String(ex.remote);
  if (ex.upgraded) w.Key("upgraded").Bool(true);
  // Both header members are always present: an absent map writes null, as for an in-flight
  // response, while an empty map writes {}.
  w.Key("request_header");
  WriteJSON(w, ex.request_header);
  w.Key("request_body");
  WriteJSON(w, ex.request_body);
  // status is written even while it is 0 for an exchange in flight.
  w.Key("status").Int(ex.status);
  w.Key("response_header");
  WriteJSON(w, ex.response_header);
  w.Key("response_body");
  WriteJSON(w, ex.response_body);
  if (!ex.error.empty()) w.Key("error").String(ex.error);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const Summary& s) {
  w.BeginObject();
  w.Key("id").String(s.id);
  w.Key("tunnel").String(s.tunnel);
  if (!s.replay_of.empty()) w.Key("replay_of").String(s.replay_of);
  w.Key("started").String(base::FormatTimeNano(s.started));
  w.Key("duration_ms").Float(s.duration_ms);
  w.Key("done").Bool(s.done);
  w.Key("method").String(s.method);
  w.Key("url").String(s.url);
  w.Key("status").Int(s.status);
  if (s.upgraded) w.Key("upgraded").Bool(true);
  w.Key("request_size").Int(s.request_size);
  w.Key("size").Int(s.size);
  if (!s.content_type.empty()) w.Key("content_type").String(s.content_type);
  w.EndObject();
}

void WriteJSON(JsonWriter& w, const Tunnel& t) {
  w.BeginObject();
  w.Key("name").String(t.name);
  w.Key("url").String(t.url);
  w.Key("upstream").String(t.upstream);
  if (t.is_protected) w.Key("protected").Bool(true);
  w.EndObject();
}

}  // namespace ironwharf::inspector
