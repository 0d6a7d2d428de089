#include "internal/net/tls.h"

#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/net/selfsigned.h"
#include "internal/net/tcp.h"

namespace ironwharf::net {
namespace {

using namespace std::chrono_literals;

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // mkdtemp replaces the trailing XXXXXX in place, so afterwards tmpl holds the name of the
    // directory it created.
    char tmpl[] = "/tmp/iw-tls-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr) << "mkdtemp " << tmpl;
    dir_ = tmpl;
    // The certificate names both a host and IP addresses, so one set of files serves both the
    // name-checked and the address-checked cases.
    auto files = WriteSelfSignedCert(dir_, {"localhost", "127.0.0.1", "::1"});
    ASSERT_TRUE(files) << files.error().Text();
    files_ = *files;
    auto cfg = LoadTLSServerConfig(files_.cert_file, files_.key_file);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    config_ = *cfg;
  }
  static void TearDownTestSuite() {
    // Releases the shared server context before the files it was loaded from are deleted.
    config_.reset();
    std::filesystem::remove_all(dir_);
  }

  void SetUp() override {
    // Port 0 lets the kernel choose a free port, so each test has a listener of its own.
    auto ln = ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().Text();
    ln_ = std::move(*ln);
  }

  // Accepts one connection and runs the server handshake on it; the result lands in server_.
  std::jthread AcceptTLS() {
    // If Accept fails, the thread returns with both server_ and server_err_ left empty. The server
    // handshake gets a stop that is never fired, so only the peer's bytes or its close end it.
    return std::jthread([this] {
      auto raw = ln_->Accept();
      if (!raw) return;
      auto c = ServerTLS(std::move(*raw), config_, base::Stop());
      if (c) server_ = std::move(*c);
      else server_err_ = c.error();
    });
  }

  Result<std::unique_ptr<Conn>> Dial(TLSClientOptions opts, const base::Stop& stop = base::Stop()) {
    auto raw = DialTCP(ln_->Address().text, stop);
    if (!raw) return base::Fail(raw.error());
    return ClientTLS(std::move(*raw), opts, stop);
  }

  static std::string dir_;
  static CertFiles files_;
  static std::shared_ptr<TLSServerConfig> config_;
  std::unique_ptr<Listener> ln_;
  std::unique_ptr<Conn> server_;
  Error server_err_;
};
std::string TlsTest::dir_;
CertFiles TlsTest::files_;
std::shared_ptr<TLSServerConfig> TlsTest::config_;

TLSClientOptions Opts(std::string name, std::string ca_file = "", bool insecure = false) {
  TLSClientOptions o;
  o.server_name = std::move(name);
  o.ca_file = std::move(ca_file);
  o.insecure_skip_verify = insecure;
  return o;
}

// A deterministic stream: each byte is (i*131+seed) shifted right by three and cut to a char, so a
// received copy can be compared with a freshly built one.
std::string Pattern(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + seed) >> 3);
  return s;
}

std::string ReadN(Conn& c, size_t n) {
  std::string out(n, '\0');
  // ReadFull must deliver exactly n bytes; on failure the expectation records it and the
  // zero-filled string comes back.
  Error e = ReadFull(c, std::as_writable_bytes(std::span(out.data(), out.size())));
  EXPECT_FALSE(e) << e.Text();
  return out;
}

// Both sides write a large payload while reading the other's: a read waiting for data must not
// hold up a write on another thread, or the two would wait on each other forever.
TEST_F(TlsTest, FullDuplexWithVerifiedNamesAndAddresses) {
  // The loop runs twice, once checking the certificate by DNS name and once by IP address.
  for (std::string name : {"localhost", "127.0.0.1"}) {
    SCOPED_TRACE(name);
    auto t = AcceptTLS();
    TLSClientOptions opts = Opts(name, files_.cert_file);
    opts.alpn = {"http/1.1"};
    auto c = Dial(opts);
    ASSERT_TRUE(c) << c.error().Text();
    t.join();
    ASSERT_TRUE(server_) << server_err_.Text();
    // The client offered only http/1.1, and the server's selection callback accepts exactly that.
    EXPECT_EQ(NegotiatedProtocol(**c), "http/1.1");

    // 4 MiB each way is far more than socket buffers hold, so each side's write completes only
    // while the other side is reading at the same time.
    const size_t n = 4 << 20;
    std::string up = Pattern(n, 1), down = Pattern(n, 2);
    std::string got_up;
    std::jthread srv([&] {
      std::jthread w([&] { EXPECT_TRUE(server_->Write(down)); });
      got_up = ReadN(*server_, n);
    });
    std::jthread w([&] { EXPECT_TRUE((*c)->Write(up)); });
    std::string got_down = ReadN(**c, n);
    w.join();
    srv.join();
    EXPECT_TRUE(got_up == up);
    EXPECT_TRUE(got_down == down);

    // A clean close on one side is a clean end on the other.
    server_->Close();
    std::byte b[8];
    // The server's Close sent a close-notify, which the client's Read reports as EndOfData rather
    // than as an error.
    auto r = (*c)->Read(b);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(base::Kind::EndOfData)) << r.error().Text();
    // Dropped before the next iteration so the next AcceptTLS result is not confused with this
    // one.
    server_.reset();
  }
}

TEST_F(TlsTest, VerificationRefusesUnknownAuthorityAndWrongNameUnlessSwitchedOff) {
  struct Case {
    TLSClientOptions opts;
    std::string error;  // empty: the handshake succeeds
  } cases[] = {
      {Opts("localhost"), "tls: failed to verify certificate: self-signed certificate"},
      {Opts("example.com", files_.cert_file), "tls: failed to verify certificate: hostname mismatch"},
      {Opts("127.0.0.2", files_.cert_file), "tls: failed to verify certificate: IP address mismatch"},
      {Opts("example.com", "", true), ""},
      {Opts("", "", true), ""},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.opts.server_name);
    auto t = AcceptTLS();
    auto c = Dial(tc.opts);
    if (tc.error.empty()) {
      ASSERT_TRUE(c) << c.error().Text();
      ASSERT_TRUE((*c)->Write(std::string_view("ping")));
      t.join();
      ASSERT_TRUE(server_);
      EXPECT_EQ(ReadN(*server_, 4), "ping");
    } else {
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().Text(), tc.error);
      t.join();
      // When client verification fails, the test expects the server's handshake to fail as well.
      EXPECT_FALSE(server_);
    }
    server_.reset();
  }
}

TEST_F(TlsTest, StopEndsAHandshakeWithASilentPeer) {
  std::unique_ptr<Conn> silent;
  std::jthread t([&] {
    auto c = ln_->Accept();
    // Keeping the accepted socket alive stops the client from seeing an end of stream, so only the
    // stop can end its handshake.
    if (c) silent = std::move(*c);  // accepts, never answers
  });
  // After 100 ms the stop's registration sets the raw deadline in the past, and the handshake
  // reports Timeout because that is the stop's cause.
  base::Stop stop = base::Stop().WithTimeout(100ms);
  auto start = base::Now();
  auto c = Dial(Opts("localhost"), stop);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Is(base::Kind::Timeout)) << c.error().Text();
  EXPECT_LT(base::Now() - start, 10s);
}

TEST_F(TlsTest, CloseWakesAWaitingReadAndAReadTimeoutKeepsTheStream) {
  auto t = AcceptTLS();
  auto c = Dial(Opts("localhost", files_.cert_file));
  ASSERT_TRUE(c) << c.error().Text();
  t.join();
  ASSERT_TRUE(server_);

  std::byte b[16];
  (*c)->SetReadDeadline(base::Now() + 20ms);
  // The deadline passes to the raw socket; the timeout leaves the TLS stream usable, as the read
  // of "after" shows.
  auto r = (*c)->Read(b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(base::Kind::Timeout));
  (*c)->SetReadDeadline({});
  ASSERT_TRUE(server_->Write(std::string_view("after")));
  EXPECT_EQ(ReadN(**c, 5), "after");

  std::jthread reader([&] {
    auto r2 = (*c)->Read(b);
    ASSERT_FALSE(r2);
    EXPECT_TRUE(r2.error().Is(base::Kind::Closed)) << r2.error().Text();
  });
  // Gives the reader time to block inside Read, so Close has to wake it and the read fails with
  // Closed.
  std::this_thread::sleep_for(20ms);
  (*c)->Close();
  reader.join();
  // The peer may see the close-notify or the bare end of the connection, but nothing else.
  auto pr = server_->Read(b);
  ASSERT_FALSE(pr);
  EXPECT_TRUE(pr.error().Is(base::Kind::EndOfData)) << pr.error().Text();
}

TEST(SelfSigned, LoadsAsServerConfigAndRejectsMissingFiles) {
  auto cfg = LoadTLSServerConfig("/nonexistent/cert.pem", "/nonexistent/key.pem");
  // Only the missing-file path is checked; the error begins with the certificate path that failed
  // to load.
  ASSERT_FALSE(cfg);
  EXPECT_NE(cfg.error().Text().find("tls: load certificate /nonexistent/cert.pem"), std::string::npos)
      << cfg.error().Text();
}

}  // namespace
}  // namespace ironwharf::net
