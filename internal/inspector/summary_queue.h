// A bounded queue of summaries between the store and one event-stream reader: the store
// offers without ever waiting, the reader waits with a deadline and a stop signal.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/stop.h"
#include "internal/inspector/exchange.h"

namespace ironwharf::inspector {

class SummaryQueue {
 public:
  explicit SummaryQueue(size_t capacity) : capacity_(capacity) {}

  // Adds the summary unless the queue is full; never waits. False when it was dropped.
  bool TryPush(const Summary& s);
  // Takes the oldest summary, or nothing when the queue is empty.
  std::optional<Summary> TryPop();
  // Waits for the oldest summary until the deadline passes or the stop signal fires; nothing
  // in those cases.
  std::optional<Summary> Pop(const base::Stop& stop, base::TimePoint deadline);

  size_t Size() const;
  size_t Capacity() const { return capacity_; }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Summary> items_;
};

}  // namespace ironwharf::inspector
