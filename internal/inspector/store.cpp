#include "internal/inspector/store.h"

#include <algorithm>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ironwharf::inspector {

Store::Store(Private, size_t max_items, int64_t max_bytes)
    : max_items_(max_items), max_bytes_(max_bytes) {}

std::shared_ptr<Store> Store::New(size_t max_items, int64_t max_bytes) {
  return std::make_shared<Store>(Private{}, max_items, max_bytes);
}

namespace {
// The glibc allocator keeps freed memory for reuse, and evicted bodies that lie between memory
// still in use (in any of its per-thread arenas) never go back with a heap's end: after many
// large exchanges the process would hold far more than the budget. After this much weight has
// been let go, the free pages are handed back to the system.
constexpr int64_t kTrimEvery = 16 << 20;

void GiveBackFreeMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}
}  // namespace

void Store::put(std::shared_ptr<const Exchange> ex) {
  std::vector<std::shared_ptr<SummaryQueue>> subs;
  // What leaves the store is released after the lock, and possibly the last reference.
  std::vector<std::shared_ptr<const Exchange>> gone;
  bool trim = false;
  {
    std::lock_guard lock(mu_);
    const int64_t w = Weight(*ex);
    auto found = by_id_.find(ex->id);
    if (found != by_id_.end()) {
      auto& slot = items_.at(found->second);
      bytes_ -= Weight(*slot);
      freed_since_trim_ += Weight(*slot);
      gone.push_back(std::move(slot));
      slot = ex;
    } else {
      uint64_t seq = next_seq_++;
      items_.emplace(seq, ex);
      by_id_.emplace(ex->id, seq);
    }
    bytes_ += w;
    while (!items_.empty() &&
           (items_.size() > max_items_ || (bytes_ > max_bytes_ && items_.size() > 1))) {
      auto oldest = items_.begin();
      bytes_ -= Weight(*oldest->second);
      freed_since_trim_ += Weight(*oldest->second);
      by_id_.erase(oldest->second->id);
      gone.push_back(std::move(oldest->second));
      items_.erase(oldest);
    }
    if (freed_since_trim_ >= kTrimEvery) {
      freed_since_trim_ = 0;
      trim = true;
    }
    subs = subs_;
  }
  if (!subs.empty()) {
    Summary summary = MakeSummary(*ex);
    for (const auto& q : subs) q->TryPush(summary);
  }
  gone.clear();
  if (trim) GiveBackFreeMemory();
}

std::vector<Summary> Store::List() const {
  std::lock_guard lock(mu_);
  std::vector<Summary> out;
  out.reserve(items_.size());
  for (auto it = items_.rbegin(); it != items_.rend(); ++it) out.push_back(MakeSummary(*it->second));
  return out;
}

std::shared_ptr<const Exchange> Store::Get(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto found = by_id_.find(id);
  if (found == by_id_.end()) return nullptr;
  return items_.at(found->second);
}

void Store::Clear() {
  std::lock_guard lock(mu_);
  items_.clear();
  by_id_.clear();
  bytes_ = 0;
}

Subscription Store::Subscribe() {
  auto q = std::make_shared<SummaryQueue>(kSubscriberQueue);
  {
    std::lock_guard lock(mu_);
    subs_.push_back(q);
  }
  std::weak_ptr<Store> self = weak_from_this();
  std::weak_ptr<SummaryQueue> weak_q = q;
  return Subscription{q, [self, weak_q] {
                        auto s = self.lock();
                        auto q = weak_q.lock();
                        if (s && q) s->cancel(q);
                      }};
}

void Store::cancel(const std::shared_ptr<SummaryQueue>& q) {
  std::lock_guard lock(mu_);
  std::erase(subs_, q);
}

void Store::SetTunnels(std::vector<Tunnel> tunnels) {
  std::lock_guard lock(mu_);
  tunnels_ = std::move(tunnels);
}

std::vector<Tunnel> Store::Tunnels() const {
  std::lock_guard lock(mu_);
  return tunnels_;
}

void Store::SetReplayer(Replayer replayer) {
  std::lock_guard lock(mu_);
  replayer_ = std::move(replayer);
}

base::Error Store::Replay(std::shared_ptr<const Exchange> ex) const {
  Replayer r;
  {
    std::lock_guard lock(mu_);
    r = replayer_;
  }
  if (!r) return base::Error::New("replay is not available");
  return r(std::move(ex));
}

size_t Store::Count() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

int64_t Store::Bytes() const {
  std::lock_guard lock(mu_);
  return bytes_;
}

size_t Store::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

}  // namespace ironwharf::inspector
