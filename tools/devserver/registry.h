// The open tunnels of every connected agent, found by public host name (for visitors) and by
// ID (for opening streams). Claiming hands out subdomains that no other tunnel holds.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/transport/mux_session.h"
#include "tools/devserver/rules.h"

namespace ironwharf::devserver {

// One open tunnel. Shared read-only once claimed.
struct Tunnel {
  std::string id;         // carried by the StreamHeader of every visitor stream
  std::string name;       // as the agent named it
  std::string host;       // lower case, without port: "shop.localhost"
  std::string subdomain;  // empty for a tunnel under a full host name of its own
  std::string domain;
  std::string url;
  std::string logging;    // "off", "requests", "bodies"
  std::vector<std::string> auth;  // "sha256:" digests; empty: no password
  std::vector<AllowRule> allow;   // empty: everyone
  uint64_t session = 0;
  std::shared_ptr<transport::mux::Session> mux;  // the agent's connection
};

// What a session asks for, per tunnel.
struct Want {
  Tunnel tunnel;          // everything except id, host, subdomain, domain and url
  std::string hostname;   // a full host name, which must be free; or else
  std::string subdomain;  // the subdomain wanted; empty or taken: a random free one
};

// A subdomain is one DNS label: letters, digits and inner hyphens, at most 63 characters.
bool ValidLabel(std::string_view s);
// A host name of labels joined by dots, at most 253 characters.
bool ValidHostname(std::string_view s);

class Registry {
 public:
  // url_of gives the public URL of a host.
  Registry(std::string domain, std::function<std::string(std::string_view host)> url_of)
      : domain_(std::move(domain)), url_of_(std::move(url_of)) {}

  const std::string& domain() const { return domain_; }

  // Opens every wanted tunnel or none: the only failure is a full host name that another
  // tunnel holds ("hostname %q is in use").
  base::Result<std::vector<std::shared_ptr<const Tunnel>>> Claim(std::vector<Want> wants);
  // Closes the tunnels; those that are no longer open are skipped.
  void Release(const std::vector<std::shared_ptr<const Tunnel>>& tunnels);

  // host: lower case, without port.
  std::shared_ptr<const Tunnel> ByHost(std::string_view host) const;
  std::shared_ptr<const Tunnel> ByID(std::string_view id) const;
  size_t Size() const;

 private:
  std::string domain_;
  std::function<std::string(std::string_view)> url_of_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<const Tunnel>, std::less<>> by_host_;
  std::map<std::string, std::shared_ptr<const Tunnel>, std::less<>> by_id_;
};

// n random characters of lower-case letters and digits, the first a letter.
std::string RandomLabel(size_t n);
// n random bytes in lower-case hex.
std::string RandomHex(size_t n);

}  // namespace ironwharf::devserver
