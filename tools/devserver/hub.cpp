/*
 * Keeps the record of agent sessions and builds tunnel URLs. History guards its records with one
 * mutex and wakes every waiter after each change, and Hub gives its Registry a callback into
 * UrlOf.
 */
#include "tools/devserver/hub.h"

namespace ironwharf::devserver {

void History::Begin(SessionRecord r) {
  {
    std::lock_guard lock(mu_);
    records_.push_back(std::move(r));
  }
  cv_.notify_all();
}

// Marks every record with this id; an unknown id changes nothing but still wakes the waiters.
void History::End(uint64_t id, std::string why) {
  {
    std::lock_guard lock(mu_);
    for (auto& r : records_) {
      if (r.id == id) {
        r.ended = true;
        r.end = std::move(why);
      }
    }
  }
  cv_.notify_all();
}

std::vector<SessionRecord> History::All() const {
  std::lock_guard lock(mu_);
  return records_;
}

bool History::WaitCount(size_t n, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return records_.size() >= n; });
}

// Until a record with this id has begun, the wait goes on for the whole timeout.
bool History::WaitEnded(uint64_t id, base::Duration timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& r : records_) {
      if (r.id == id) return r.ended;
    }
    return false;
  });
}

Hub::Hub(Options o, base::Logger l, std::string scheme_, std::string port_)
    : opts(std::move(o)),
      log(std::move(l)),
      scheme(std::move(scheme_)),
      port(std::move(port_)),
      registry(opts.domain, [this](std::string_view host) { return UrlOf(host); }) {}

std::string Hub::UrlOf(std::string_view host) const {
  std::string url = scheme + "://" + std::string(host);
  if (!((scheme == "http" && port == "80") || (scheme == "https" && port == "443"))) url += ":" + port;
  return url;
}

}  // namespace ironwharf::devserver
