// Helpers for the self-update tests: a download server on a loopback port and the digest
// that a release description gives for a file.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "internal/net/testing_test.h"

namespace ironwharf::selfupdate::testing {

// What the download server answers for one path.
struct Answer {
  Answer(int status = 200, std::string body = {}, std::string location = {})
      : status(status), body(std::move(body)), location(std::move(location)) {}
  int status;
  std::string body;
  std::string location;  // for redirects
};

// A download server: fixed answers by path, 404 for every other path, and the list of the
// paths asked for.
class Downloads {
 public:
  Downloads() : srv_([this](net::ResponseWriter& w, net::Request& r) { Serve(w, r); }) {}

  void Set(const std::string& path, Answer a) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(a);
  }
  std::vector<std::string> Requested() {
    std::lock_guard lock(mu_);
    return requested_;
  }
  std::string Base() const { return "http://" + srv_.addr(); }
  net::testing::TestServer& server() { return srv_; }

 private:
  void Serve(net::ResponseWriter& w, net::Request& r) {
    Answer a;
    {
      std::lock_guard lock(mu_);
      requested_.push_back(r.target);
      auto it = answers_.find(r.target);
      if (it == answers_.end()) {
        net::NotFound(w, r);
        return;
      }
      a = it->second;
    }
    if (!a.location.empty()) w.Header().Set("Location", a.location);
    w.Header().Set("Content-Length", std::to_string(a.body.size()));
    w.WriteHeader(a.status);
    w.Write(a.body);
  }

  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::vector<std::string> requested_;
  net::testing::TestServer srv_;  // last: stops serving before the answers go
};

// The SHA-256 digest as a release description gives it: 64 lower-case hexadecimal digits.
inline std::string Sha256(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EXPECT_EQ(EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

}  // namespace ironwharf::selfupdate::testing
