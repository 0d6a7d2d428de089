// The exchange store: the most recent exchanges in memory, bounded by count and by a byte
// budget, with the list of open tunnels, the replay function and live subscribers.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/inspector/exchange.h"
#include "internal/inspector/summary_queue.h"

namespace ironwharf::net {
struct Request;
}

namespace ironwharf::inspector {

class Recorder;

// Starts sending a stored exchange to the local service again; an error says why it cannot.
using Replayer = std::function<base::Error(std::shared_ptr<const Exchange>)>;

// Capacity of each subscriber's queue.
inline constexpr size_t kSubscriberQueue = 256;

// A live subscription: the queue to receive from, and Cancel, which removes the queue from
// the store. The queue stays valid after Cancel (a put may still be offering to it); a second
// Cancel does nothing.
struct Subscription {
  std::shared_ptr<SummaryQueue> queue;
  std::function<void()> cancel;
};

class Store : public std::enable_shared_from_this<Store> {
  struct Private {};

 public:
  Store(Private, size_t max_items, int64_t max_bytes);

  // An empty store that keeps at most max_items exchanges whose weights add up to at most
  // max_bytes (except that the last exchange is always kept).
  static std::shared_ptr<Store> New(size_t max_items, int64_t max_bytes);

  // Starts recording one request (see recorder.h).
  std::shared_ptr<Recorder> Record(const std::string& tunnel, const net::Request& req,
                                   const std::string& replay_of);

  // Inserts the exchange, or replaces the stored one with the same id in its place; evicts the
  // oldest beyond the limits; offers the new summary to every subscriber without waiting.
  void put(std::shared_ptr<const Exchange> ex);

  std::vector<Summary> List() const;  // newest first
  std::shared_ptr<const Exchange> Get(const std::string& id) const;  // null when not found
  void Clear();
  Subscription Subscribe();

  void SetTunnels(std::vector<Tunnel> tunnels);
  std::vector<Tunnel> Tunnels() const;

  void SetReplayer(Replayer replayer);
  // Calls the replayer outside the lock; "replay is not available" when none is set.
  base::Error Replay(std::shared_ptr<const Exchange> ex) const;

  // Bookkeeping figures, for tests and diagnostics.
  size_t Count() const;
  int64_t Bytes() const;
  size_t Subscribers() const;

 private:
  void cancel(const std::shared_ptr<SummaryQueue>& q);

  const size_t max_items_;
  const int64_t max_bytes_;

  mutable std::mutex mu_;
  // Keyed by the order of first insertion, so the first entry is the oldest.
  std::map<uint64_t, std::shared_ptr<const Exchange>> items_;
  std::unordered_map<std::string, uint64_t> by_id_;
  uint64_t next_seq_ = 0;
  int64_t bytes_ = 0;
  int64_t freed_since_trim_ = 0;  // weight let go since the allocator last gave memory back
  std::vector<Tunnel> tunnels_;
  Replayer replayer_;
  std::vector<std::shared_ptr<SummaryQueue>> subs_;
};

inline std::shared_ptr<Store> NewStore(size_t max_items, int64_t max_bytes) {
  return Store::New(max_items, max_bytes);
}

}  // namespace ironwharf::inspector
