/*
 * Derives the list form of an exchange and the exchange's charge against the store's byte budget,
 * both read from the given Exchange alone.
 */
#include "internal/inspector/exchange.h"

namespace ironwharf::inspector {

Summary MakeSummary(const Exchange& ex) {
  Summary s;
  s.id = ex.id;
  s.tunnel = ex.tunnel;
  s.replay_of = ex.replay_of;
  s.started = ex.started;
  s.duration_ms = ex.duration_ms;
  s.done = ex.done;
  s.method = ex.method;
  s.url = ex.url;
  s.status = ex.status;
  s.upgraded = ex.upgraded;
  s.request_size = ex.request_body.size;
  s.size = ex.response_body.size;
  // A response with no header map leaves content_type empty. Get returns the first value, and the
  // tests show the name is matched regardless of letter case.
  if (ex.response_header) s.content_type = ex.response_header->Get("Content-Type");
  return s;
}

int64_t Weight(const Exchange& ex) {
  auto kept = [](const Body& b) -> int64_t { return b.data ? static_cast<int64_t>(b.data->size()) : 0; };
  // Only kept bytes count, not the full size. For example, 100 kept request bytes and 3 kept
  // response bytes weigh 100 + 3 + 2048 = 2151.
  return kept(ex.request_body) + kept(ex.response_body) + 2048;
}

}  // namespace ironwharf::inspector
