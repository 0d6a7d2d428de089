#include "internal/inspector/store.h"

#include <algorithm>

namespace ironwharf::inspector {

Store::Store(Private, size_t max_items, int64_t max_bytes)
    : max_items_(max_items), max_bytes_(max_bytes) {}

std::shared_ptr<Store> Store::New(size_t max_items, int64_t max_bytes) {
  return std::make_shared<Store>(Private{}, max_items, max_bytes);
}

void Store::put(std::shared_ptr<const Exchange> ex) {
  Summary summary = MakeSummary(*ex);
  std::vector<std::shared_ptr<SummaryQueue>> subs;
  {
    std::lock_guard lock(mu_);
    const int64_t w = Weight(*ex);
    auto found = by_id_.find(ex->id);
    if (found != by_id_.end()) {
      auto& slot = items_.at(found->second);
      bytes_ -= Weight(*slot);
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
      by_id_.erase(oldest->second->id);
      items_.erase(oldest);
    }
    subs = subs_;
  }
  for (const auto& q : subs) q->TryPush(summary);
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
