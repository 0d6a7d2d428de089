/*
 * Holds the open tunnels in two maps, by lower-case host and by ID, under one mutex, and makes the
 * random names they need. Claim draws its random values before locking and adds tunnels to the
 * maps only after every want succeeds, so a failure leaves them untouched.
 */
#include "tools/devserver/registry.h"

#include <openssl/rand.h>

#include <atomic>
#include <cctype>

#include "internal/base/format.h"
#include "internal/base/header.h"

namespace ironwharf::devserver {

using base::Error;
using base::Fail;

namespace {

// Falls back to bytes made from a counter and the clock when RAND_bytes fails, so callers still
// get n bytes.
std::string RandomBytes(size_t n) {
  std::string b(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(n)) != 1) {
    // The system's random source failed; names only need to differ, not to be secret.
    static std::atomic<uint64_t> counter{0};
    uint64_t c = counter.fetch_add(1) + static_cast<uint64_t>(base::Now().time_since_epoch().count());
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>(c >> (8 * (i % 8)) ^ i);
  }
  return b;
}

// Random subdomains for the tunnels that need one, drawn before the lock is taken.
constexpr int kCandidates = 8;
constexpr size_t kRandomLabelLength = 8;

}  // namespace

// The first byte picks among the 26 letters, later ones among all 36 characters: byte 200 gives
// 's' first (200 % 26 = 18) and 'u' later (200 % 36 = 20).
std::string RandomLabel(size_t n) {
  static const char* const kAlnum = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string b = RandomBytes(n);
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    out += i == 0 ? kAlnum[c % 26] : kAlnum[c % 36];
  }
  return out;
}

// Each byte becomes two hex digits, high nibble first, so RandomHex(8) is 16 characters; byte 0xa7
// gives "a7".
std::string RandomHex(size_t n) {
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : RandomBytes(n)) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

bool ValidLabel(std::string_view s) {
  if (s.empty() || s.size() > 63 || s.front() == '-' || s.back() == '-') return false;
  for (unsigned char c : s) {
    if (!std::isalnum(c) && c != '-') return false;
  }
  return true;
}

// Splits on dots and checks each label, so an empty label, as in "a..b" or after a trailing dot,
// fails.
bool ValidHostname(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  for (;;) {
    size_t dot = s.find('.');
    if (!ValidLabel(s.substr(0, dot))) return false;
    if (dot == std::string_view::npos) return true;
    s.remove_prefix(dot + 1);
  }
}

base::Result<std::vector<std::shared_ptr<const Tunnel>>> Registry::Claim(std::vector<Want> wants) {
  std::vector<std::vector<std::string>> spare(wants.size());
  std::vector<std::string> ids(wants.size());
  for (size_t i = 0; i < wants.size(); ++i) {
    ids[i] = RandomHex(8);
    if (wants[i].hostname.empty()) {
      // Eight spare names for each want without a hostname, tried in order when its wanted
      // subdomain is empty or taken.
      for (int k = 0; k < kCandidates; ++k) spare[i].push_back(RandomLabel(kRandomLabelLength));
    }
  }

  std::vector<std::shared_ptr<const Tunnel>> out;
  std::lock_guard lock(mu_);
  // Stops two wants in one call from getting the same host before either is in by_host_.
  std::map<std::string, bool, std::less<>> taken_now;  // hosts claimed by this call
  auto free = [&](const std::string& host) { return !by_host_.contains(host) && !taken_now.contains(host); };
  std::vector<std::shared_ptr<Tunnel>> made;
  for (size_t i = 0; i < wants.size(); ++i) {
    Want& w = wants[i];
    auto t = std::make_shared<Tunnel>(std::move(w.tunnel));
    if (!w.hostname.empty()) {
      t->host = base::ToLower(w.hostname);
      if (!free(t->host)) return Fail(Error::New("hostname " + base::Quote(w.hostname) + " is in use"));
    } else {
      std::string sub = base::ToLower(w.subdomain);
      if (sub.empty() || !free(sub + "." + domain_)) {
        sub.clear();
        for (const auto& c : spare[i]) {
          if (free(c + "." + domain_)) {
            sub = c;
            break;
          }
        }
        if (sub.empty()) return Fail(Error::New("no free subdomain could be found; try again"));
      }
      t->subdomain = sub;
      t->domain = domain_;
      t->host = sub + "." + domain_;
    }
    if (by_id_.contains(ids[i])) return Fail(Error::New("tunnel IDs ran into each other; try again"));
    t->id = ids[i];
    t->url = url_of_(t->host);
    taken_now[t->host] = true;
    made.push_back(std::move(t));
  }
  // Reached only once every want has a host and an ID, which makes the claim all or none.
  for (auto& t : made) {
    by_host_[t->host] = t;
    by_id_[t->id] = t;
    out.push_back(std::move(t));
  }
  return out;
}

void Registry::Release(const std::vector<std::shared_ptr<const Tunnel>>& tunnels) {
  // Declared before the lock, so it is destroyed after the unlock and any last reference to a
  // tunnel is dropped outside the mutex.
  std::vector<std::shared_ptr<const Tunnel>> dropped;  // released after the lock
  std::lock_guard lock(mu_);
  for (const auto& t : tunnels) {
    // Erasing only when the map holds this very pointer leaves a newer tunnel under the same host
    // or ID alone.
    if (auto it = by_host_.find(t->host); it != by_host_.end() && it->second == t) {
      dropped.push_back(it->second);
      by_host_.erase(it);
    }
    if (auto it = by_id_.find(t->id); it != by_id_.end() && it->second == t) by_id_.erase(it);
  }
}

std::shared_ptr<const Tunnel> Registry::ByHost(std::string_view host) const {
  std::lock_guard lock(mu_);
  auto it = by_host_.find(host);
  return it == by_host_.end() ? nullptr : it->second;
}

std::shared_ptr<const Tunnel> Registry::ByID(std::string_view id) const {
  std::lock_guard lock(mu_);
  auto it = by_id_.find(id);
  return it == by_id_.end() ? nullptr : it->second;
}

size_t Registry::Size() const {
  std::lock_guard lock(mu_);
  return by_id_.size();
}

}  // namespace ironwharf::devserver
