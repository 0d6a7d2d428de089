/*
 * Implements Stop as a shared State under one mutex: a fired flag, a cause, an optional deadline
 * and callbacks keyed by rising ids. Fire sets the flag once, swaps the callbacks out under the
 * lock, wakes waiters, and then runs the callbacks without the lock. A child registers a callback
 * on its parent that fires the child with the parent's cause. Deadlines are handed to CallAt
 * holding only a weak pointer, so the timer does not keep a dropped Stop alive.
 */
#include "internal/base/stop.h"

#include "internal/base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace ironwharf::base {

struct Stop::State {
  std::mutex mu;
  std::condition_variable cv;
  bool fired = false;
  // Together with firing_thread, this lets Registration::Reset wait out a running callback unless
  // Reset is called on the thread that runs it.
  bool firing = false;  // callbacks are running
  std::thread::id firing_thread;
  Error cause;
  std::optional<TimePoint> deadline;
  // Ids start at 1, so 0 marks a registration with nothing to remove.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  Registration parent;  // keeps the link to the parent; dropped with this state

  void Fire(Error why) {
    std::map<uint64_t, std::function<void()>> run;
    {
      std::lock_guard lock(mu);
      // Only the first call fires; later calls keep the first cause.
      if (fired) return;
      fired = true;
      firing = true;
      firing_thread = std::this_thread::get_id();
      // An empty cause becomes CanceledError.
      cause = why ? std::move(why) : Stop::CanceledError();
      run.swap(callbacks);
    }
    // Waiters wake before the callbacks run, so Wait can return while callbacks are still running.
    cv.notify_all();
    // Callbacks run without the lock, so they may call OnStop, Cancel or Reset on this same state
    // without deadlocking.
    for (auto& [id, fn] : run) fn();
    {
      std::lock_guard lock(mu);
      firing = false;
    }
    cv.notify_all();
  }
};

Stop::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(other.id_) {
  other.id_ = 0;
}

Stop::Registration& Stop::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Stop::Registration::~Registration() { Reset(); }

void Stop::Registration::Reset() {
  if (!state_) return;
  // The state is moved into a local, so this registration is empty however the steps below turn
  // out.
  auto s = std::move(state_);
  std::unique_lock lock(s->mu);
  // An erase count of 0 means Fire already took the callback. If Fire is still running callbacks
  // on another thread, Reset waits for it to finish so the callback no longer touches what the
  // caller may free next. On the firing thread itself, waiting would deadlock, so Reset skips the
  // wait.
  if (s->callbacks.erase(id_) == 0 && s->firing && s->firing_thread != std::this_thread::get_id()) {
    s->cv.wait(lock, [&] { return !s->firing; });
  }
  id_ = 0;
}

Stop::Stop() : state_(std::make_shared<State>()) {}

Stop Stop::Child() const {
  auto child = std::make_shared<State>();
  {
    std::lock_guard lock(state_->mu);
    // The child starts with the parent's deadline, so Deadline reports the nearer one.
    child->deadline = state_->deadline;
  }
  std::weak_ptr<State> weak = child;
  std::weak_ptr<State> parent = state_;
  // Only weak pointers are held: the child's state owns this registration, so a strong pointer to
  // the child would form a cycle. If the parent has already fired, OnStop runs this at once and
  // the child starts out stopped.
  child->parent = OnStop([weak, parent] {
    auto c = weak.lock();
    auto p = parent.lock();
    if (c && p) c->Fire(Stop(p).Cause());
  });
  return Stop(child);
}

Stop Stop::WithTimeout(Duration d) const { return WithDeadline(Now() + d); }

Stop Stop::WithDeadline(TimePoint t) const {
  Stop child = Child();
  {
    std::lock_guard lock(child.state_->mu);
    // The earlier deadline wins. For example, a child of a 10s signal that asks for 2h keeps 10s
    // and schedules no new timer.
    if (child.state_->deadline && *child.state_->deadline <= t) return child;
    child.state_->deadline = t;
  }
  // A deadline that has already passed fires at once instead of going to the timer.
  if (t <= Now()) {
    child.state_->Fire(DeadlineExceededError());
  } else {
    CallAt(t, [weak = std::weak_ptr<State>(child.state_)] {
      if (auto s = weak.lock()) s->Fire(DeadlineExceededError());
    });
  }
  return child;
}

void Stop::Cancel(Error cause) const { state_->Fire(std::move(cause)); }

bool Stop::Stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->fired;
}

Error Stop::Cause() const {
  std::lock_guard lock(state_->mu);
  return state_->fired ? state_->cause : Error();
}

std::optional<TimePoint> Stop::Deadline() const {
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Stop::WaitFor(Duration d) const { return WaitUntil(Now() + d); }

bool Stop::WaitUntil(TimePoint t) const {
  std::unique_lock lock(state_->mu);
  // wait_until returns the predicate's final value: true means fired, false means time ran out
  // first.
  return state_->cv.wait_until(lock, t, [&] { return state_->fired; });
}

void Stop::Wait() const {
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->fired; });
}

Stop::Registration Stop::OnStop(std::function<void()> fn) const {
  Registration reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->fired) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  // The signal has already fired, so fn runs now on the caller's thread and the returned
  // registration is empty.
  fn();
  return reg;
}

Error Stop::CanceledError() { return Error::New("context canceled", Kind::Canceled); }
Error Stop::DeadlineExceededError() { return Error::New("context deadline exceeded", Kind::Timeout); }

}  // namespace ironwharf::base
