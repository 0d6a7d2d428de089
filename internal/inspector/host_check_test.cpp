#include "internal/inspector/host_check.h"

#include <gtest/gtest.h>

namespace ironwharf::inspector {
namespace {

TEST(LoopbackHost, Table) {
  struct Case {
    const char* host;
    bool ok;
  } cases[] = {
      {"localhost:4040", true},
      {"LOCALHOST", true},
      {"LocalHost:80", true},
      {"localhost", true},
      {"127.0.0.1:4040", true},
      {"127.0.0.2:4040", true},
      {"127.255.255.254", true},
      {"[::1]:4040", true},
      {"[::1]", true},
      {"::1", true},
      {"[::ffff:127.0.0.1]:4040", true},
      {"[0:0:0:0:0:0:0:1]:4040", true},
      {"0.0.0.0:4040", false},
      {"localhost.:4040", false},
      {"localhost.", false},
      {"example.com:4040", false},
      {"localhost.example.com", false},
      {"127.0.0.1.nip.io:4040", false},
      {"192.168.1.10:4040", false},
      {"[::]:4040", false},
      {"[::ffff:10.0.0.1]:4040", false},
      {"[fe80::1%25lo]:4040", false},
      {"2130706433", false},
      {"0x7f.0.0.1", false},
      {"127.1", false},
      {"", false},
      {"[]", false},
      {":4040", false},
  };
  // Each failure prints the host it came from, so one bad row does not hide the others.
  for (const auto& c : cases) EXPECT_EQ(loopbackHost(c.host), c.ok) << c.host;
}

// Only an exact textual match passes. Another name for the same address, a missing or different
// port, different letter case, the literal "null", a value with no scheme, trailing text and an
// unclosed bracket all fail.
TEST(OriginMatchesHost, Table) {
  struct Case {
    const char* host;
    const char* origin;
    bool ok;
  } cases[] = {
      {"localhost:4040", "http://localhost:4040", true},
      {"127.0.0.1:4040", "http://127.0.0.1:4040", true},
      {"[::1]:4040", "http://[::1]:4040", true},
      {"localhost:4040", "http://127.0.0.1:4040", false},
      {"localhost:4040", "http://localhost", false},
      {"localhost:4040", "http://localhost:4041", false},
      {"localhost:4040", "http://LOCALHOST:4040", false},  // byte for byte
      {"localhost:4040", "https://evil.example", false},
      {"localhost:4040", "null", false},
      {"localhost:4040", "localhost:4040", false},  // a scheme and a path, no host
      {"localhost:4040", "http://localhost:4040 x", false},
      {"localhost:4040", "http://[::1", false},
  };
  // The argument order is origin first, the reverse of the table's columns.
  for (const auto& c : cases) EXPECT_EQ(originMatchesHost(c.origin, c.host), c.ok) << c.host << " " << c.origin;
}

}  // namespace
}  // namespace ironwharf::inspector
