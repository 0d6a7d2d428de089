#include "internal/net/tcp.h"

#include <thread>

#include <gtest/gtest.h>

namespace ironwharf::net {
namespace {

using namespace std::chrono_literals;

// Reads until an error and expects that error to be end of data, so a timeout or reset fails the
// test.
std::string ReadAll(Conn& c) {
  std::string out;
  std::byte buf[4096];
  for (;;) {
    auto n = c.Read(buf);
    if (!n) {
      EXPECT_TRUE(n.error().Is(base::Kind::EndOfData)) << n.error().Text();
      return out;
    }
    out.append(reinterpret_cast<const char*>(buf), *n);
  }
}

// The server echoes only after its ReadAll sees EOF, so the client's CloseWrite is what lets it
// reply, while the client's read half stays open for the echo.
TEST(Tcp, EchoAndHalfClose) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln) << ln.error().Text();
  std::jthread server([&] {
    auto c = (*ln)->Accept();
    ASSERT_TRUE(c);
    std::string got = ReadAll(**c);
    ASSERT_TRUE((*c)->Write(got));
    (*c)->Close();
  });
  auto c = DialTCP((*ln)->Address().text, base::Stop());
  ASSERT_TRUE(c) << c.error().Text();
  std::string payload(1 << 20, 'x');
  // i*7 truncated to char repeats every 256 bytes (0, 7, 14, ...), so a dropped or reordered chunk
  // breaks the comparison.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  ASSERT_TRUE((*c)->Write(payload));
  // An Error tests false on success, hence ASSERT_FALSE.
  ASSERT_FALSE((*c)->CloseWrite());
  EXPECT_EQ(ReadAll(**c), payload);
}

TEST(Tcp, ReadDeadlineTimesOutAndSettingItWakesAWaitingRead) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto c = DialTCP((*ln)->Address().text, base::Stop());
  ASSERT_TRUE(c);
  auto peer = (*ln)->Accept();
  ASSERT_TRUE(peer);
  std::byte buf[16];
  (*c)->SetReadDeadline(base::Now() + 20ms);
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Kind::Timeout));
  EXPECT_EQ(r.error().Text(), "i/o timeout");

  (*c)->SetReadDeadline({});
  std::jthread t([&] {
    std::this_thread::sleep_for(30ms);
    (*c)->SetReadDeadline(base::Now() - 1s);
  });
  r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Kind::Timeout));
}

TEST(Tcp, CloseWakesBlockedReadAndAccept) {
  auto ln = ListenTCP("127.0.0.1:0");
  ASSERT_TRUE(ln);
  auto c = DialTCP((*ln)->Address().text, base::Stop());
  ASSERT_TRUE(c);
  auto peer = (*ln)->Accept();
  ASSERT_TRUE(peer);
  // Read blocks until the connection is closed. Accept may start before or after the listener
  // closes, and either way it must report Closed.
  std::jthread closer([&] {
    std::this_thread::sleep_for(30ms);
    (*c)->Close();
    (*ln)->Close();
  });
  std::byte buf[16];
  auto r = (*c)->Read(buf);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Kind::Closed));
  auto a = (*ln)->Accept();
  ASSERT_FALSE(a);
  EXPECT_TRUE(a.error().Is(base::Kind::Closed));
}

TEST(Tcp, DialRefusedNamesTheAddress) {
  // Nothing is expected to listen on loopback port 1, so the connect is refused and the full
  // SysError wording is checked.
  auto c = DialTCP("127.0.0.1:1", base::Stop());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "dial tcp 127.0.0.1:1: connect: connection refused");
}

TEST(Tcp, SplitHostPort) {
  struct Case { std::string in, host, port, err; };
  // Each case expects either a host and a port or the exact error text.
  for (const Case& c : std::vector<Case>{
           {"127.0.0.1:80", "127.0.0.1", "80", ""},
           {"[::1]:4040", "::1", "4040", ""},
           {":0", "", "0", ""},
           {"localhost", "", "", "address localhost: missing port in address"},
           {"::1:80", "", "", "address ::1:80: too many colons in address"},
           {"[::1", "", "", "address [::1: missing ']' in address"},
       }) {
    auto r = SplitHostPort(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().Text(), c.err);
    }
  }
  EXPECT_EQ(JoinHostPort("::1", "80"), "[::1]:80");
}

}  // namespace
}  // namespace ironwharf::net
