#include "internal/inspector/summary_queue.h"

namespace ironwharf::inspector {

bool SummaryQueue::TryPush(const Summary& s) {
  {
    std::lock_guard lock(mu_);
    if (items_.size() >= capacity_) return false;
    items_.push_back(s);
  }
  cv_.notify_one();
  return true;
}

std::optional<Summary> SummaryQueue::TryPop() {
  std::lock_guard lock(mu_);
  if (items_.empty()) return std::nullopt;
  Summary s = std::move(items_.front());
  items_.pop_front();
  return s;
}

std::optional<Summary> SummaryQueue::Pop(const base::Stop& stop, base::TimePoint deadline) {
  // The registration is made before the lock is taken and released after it is given up:
  // its callback takes the lock, and Reset waits for a running callback.
  bool fired = false;
  base::Stop::Registration reg = stop.OnStop([this, &fired] {
    {
      std::lock_guard lock(mu_);
      fired = true;
    }
    cv_.notify_all();
  });
  std::optional<Summary> out;
  {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return fired || !items_.empty(); });
    if (!fired && !items_.empty()) {
      out = std::move(items_.front());
      items_.pop_front();
    }
  }
  reg.Reset();
  return out;
}

size_t SummaryQueue::Size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

}  // namespace ironwharf::inspector
