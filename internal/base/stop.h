// The stop signal: cancellation with an optional cause and deadline, inherited by children.
// Blocking I/O registers a callback that closes or shuts down its socket, so that a stop
// wakes every waiting read and write at once.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include "internal/base/clock.h"
#include "internal/base/error.h"

namespace ironwharf::base {

class Stop {
 public:
  struct State;

  // Removes its callback when destroyed; if the callback is running on another thread at that
  // moment, waits for it to finish, so the callback never outlives what it touches.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();
    void Reset();

   private:
    friend class Stop;
    std::shared_ptr<State> state_;
    uint64_t id_ = 0;
  };

  Stop();  // a root that fires only when cancelled
  static Stop Never() { return Stop(); }

  Stop Child() const;                       // fires with its parent, or when cancelled itself
  Stop WithTimeout(Duration d) const;       // also fires after d, with a Timeout cause
  Stop WithDeadline(TimePoint t) const;

  // Fires the signal. Without a cause the cause is "context canceled". Only the first call counts.
  void Cancel(Error cause = {}) const;
  bool Stopped() const;
  Error Cause() const;  // empty while not stopped
  std::optional<TimePoint> Deadline() const;

  bool WaitFor(Duration d) const;        // true once stopped
  bool WaitUntil(TimePoint t) const;     // true once stopped
  void Wait() const;

  // Runs fn once when the signal fires, on the firing thread; at once if it has already fired.
  [[nodiscard]] Registration OnStop(std::function<void()> fn) const;

  static Error CanceledError();          // "context canceled"
  static Error DeadlineExceededError();  // "context deadline exceeded" (Timeout)

 private:
  explicit Stop(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace ironwharf::base
