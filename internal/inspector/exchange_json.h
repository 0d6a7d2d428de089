// The JSON forms of the inspector's records: keys in the records' field order, optional
// members left out when empty or false, RFC 3339 local times, Base64 bodies, null for absent
// bytes and header maps, header maps with their names in ascending order.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/header.h"
#include "internal/inspector/exchange.h"
#include "internal/inspector/json_writer.h"

namespace ironwharf::inspector {

void WriteJSON(JsonWriter& w, const std::optional<base::HeaderMap>& h);
void WriteJSON(JsonWriter& w, const Body& b);
void WriteJSON(JsonWriter& w, const Exchange& ex);
void WriteJSON(JsonWriter& w, const Summary& s);
void WriteJSON(JsonWriter& w, const Tunnel& t);

template <class T>
void WriteJSON(JsonWriter& w, const std::vector<T>& list) {
  w.BeginArray();
  for (const T& v : list) WriteJSON(w, v);
  w.EndArray();
}

template <class T>
std::string ToJSON(const T& v) {
  JsonWriter w;
  WriteJSON(w, v);
  return w.Take();
}

}  // namespace ironwharf::inspector
