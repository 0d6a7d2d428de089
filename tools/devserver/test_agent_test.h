// Test support: an agent made from the transport pieces directly (WebSocket dial, multiplexer
// client, Hello and Welcome on the control stream, StreamHeader on every visitor stream, HTTP
// on the rest), and a visitor that speaks raw HTTP over TCP, so that the tests see the server
// from both sides on the loopback address.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/stop.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/net/testing_test.h"
#include "internal/proto/frame.h"
#include "internal/transport/http_head.h"
#include "internal/transport/mux_session.h"
#include "internal/transport/ws_conn.h"
#include "internal/transport/ws_dial.h"
#include "tools/devserver/server.h"

namespace ironwharf::devserver::testing {

using namespace std::chrono_literals;

// A generous bound for anything a test waits for; no passing test comes near it.
inline constexpr base::Duration kPatience = 20s;

inline proto::TunnelRequest Ask(std::string name, std::string subdomain = "") {
  proto::TunnelRequest t;
  t.name = std::move(name);
  t.proto = "http";
  t.subdomain = std::move(subdomain);
  return t;
}

inline proto::Hello HelloFor(std::vector<proto::TunnelRequest> tunnels) {
  proto::Hello h;
  h.version = 1;
  h.agent_version = "0.1.0";
  h.tunnels = std::move(tunnels);
  return h;
}

// The status of a refused upgrade, or 0 when no answer came.
inline int RefusedStatus(const base::Error& e) {
  const auto* head = e.Detail<transport::ResponseHead>();
  return head ? head->status : 0;
}

class TestAgent {
 public:
  // Dials with the token, writes the Hello and reads the Welcome. With a tls_ca, the server's
  // certificate is checked against it.
  static base::Result<std::unique_ptr<TestAgent>> Connect(const Server& server, const std::string& token,
                                                          const proto::Hello& hello, const std::string& tls_ca = "") {
    return ConnectTo(server.BaseURL(), token, hello, tls_ca);
  }
  // The same for a server at base_url ("http://127.0.0.1:41234").
  static base::Result<std::unique_ptr<TestAgent>> ConnectTo(const std::string& base_url, const std::string& token,
                                                            const proto::Hello& hello, const std::string& tls_ca = "") {
    std::unique_ptr<TestAgent> a(new TestAgent());
    transport::ws::DialOptions o;
    o.header.Set("Authorization", "Bearer " + token);
    o.header.Set("User-Agent", "ironwharf-agent/" + hello.agent_version);
    o.ca_file = tls_ca;
    std::string url = base_url + "/_ironwharf/agent";
    auto ws = transport::ws::Dial(a->stop_.WithTimeout(kPatience), url, o);
    if (!ws) return base::Fail(ws.error());
    auto mux = transport::mux::Session::Client(transport::NetConn(a->stop_, std::move(*ws)),
                                               transport::MuxConfig(base::Logger()));
    if (!mux) return base::Fail(mux.error());
    a->mux_ = std::move(*mux);
    auto ctl = a->mux_->Open();
    if (!ctl) return base::Fail(ctl.error());
    a->ctl_ = std::move(*ctl);
    a->ctl_->SetDeadline(base::Now() + kPatience);
    if (base::Error e = proto::WriteFrame(*a->ctl_, hello)) return base::Fail(e);
    if (base::Error e = proto::ReadFrame(*a->ctl_, a->welcome_)) return base::Fail(e);
    a->ctl_->SetDeadline({});
    return a;
  }

  ~TestAgent() { Close(); }

  const proto::Welcome& welcome() const { return welcome_; }
  const proto::TunnelInfo& info(size_t i = 0) const { return welcome_.tunnels.at(i); }
  transport::mux::Session& mux() { return *mux_; }

  // Serves the streams that the server opens: reads each one's StreamHeader, then runs HTTP
  // with the handler on the rest of the stream.
  void Serve(net::Handler handler) {
    http_.handler = std::move(handler);
    listener_ = std::make_unique<HeaderListener>(mux_->Listener(), *this);
    serving_ = std::jthread([this] { http_.Serve(*listener_); });
  }

  // The tunnel IDs of the StreamHeaders read so far, in order.
  std::vector<std::string> Streams() const {
    std::lock_guard lock(mu_);
    return streams_;
  }

  // The next control message, within the patience.
  base::Error ReadMessage(proto::Message& m) {
    ctl_->SetReadDeadline(base::Now() + kPatience);
    return proto::ReadFrame(*ctl_, m);
  }

  // True once the connection to the server has ended (within the time).
  bool WaitEnded(base::Duration limit = kPatience) { return mux_->Done().WaitFor(limit); }

  void Close() {
    http_.Close();
    if (serving_.joinable()) serving_.join();
    if (mux_) mux_->Close();
    stop_.Cancel();
  }

 private:
  TestAgent() = default;

  // Reads the StreamHeader of each accepted stream before the HTTP server sees the stream.
  class HeaderListener final : public net::Listener {
   public:
    HeaderListener(std::unique_ptr<net::Listener> inner, TestAgent& agent) : inner_(std::move(inner)), agent_(agent) {}
    base::Result<std::unique_ptr<net::Conn>> Accept() override {
      for (;;) {
        auto c = inner_->Accept();
        if (!c) return c;
        (*c)->SetReadDeadline(base::Now() + 10s);
        proto::StreamHeader h;
        if (base::Error e = proto::ReadFrame(**c, h)) {
          ADD_FAILURE() << "stream without header: " << e.Text();
          (*c)->Close();
          continue;
        }
        (*c)->SetReadDeadline({});
        {
          std::lock_guard lock(agent_.mu_);
          agent_.streams_.push_back(h.tunnel);
        }
        return c;
      }
    }
    base::Error Close() override { return inner_->Close(); }
    net::Addr Address() const override { return inner_->Address(); }

   private:
    std::unique_ptr<net::Listener> inner_;
    TestAgent& agent_;
  };

  base::Stop stop_;
  std::unique_ptr<transport::mux::Session> mux_;
  std::unique_ptr<transport::mux::Stream> ctl_;
  proto::Welcome welcome_;
  net::Server http_;
  std::unique_ptr<net::Listener> listener_;
  std::jthread serving_;
  mutable std::mutex mu_;
  std::vector<std::string> streams_;
};

// One visitor connection to the server, speaking raw HTTP so that the tests control every byte.
class Visitor : public net::testing::RawClient {
 public:
  using RawClient::RawClient;

  struct Answer : Response {
    std::string Field(std::string_view name) const { return header.Get(name); }
  };
  // Reads one answer, framed by its Content-Length or chunks (not for HEAD).
  Answer ReadAnswer() { return Answer{ReadResponse()}; }
  // Reads to the end of the connection.
  std::string ReadAll() { return ReadToEnd(); }

  // Sends a GET for host and path and reads the answer.
  Answer Get(std::string_view host, std::string_view path = "/", std::string_view extra = "") {
    Send(std::string("GET ") + std::string(path) + " HTTP/1.1\r\nHost: " + std::string(host) + "\r\n" +
         std::string(extra) + "\r\n");
    return ReadAnswer();
  }
};

// A new, empty folder of the test's own under the temporary folder, so that runs side by side
// (and trust anchors, which are loaded once per file name) never meet.
// The folder is removed with the object.
class TempFolder {
 public:
  explicit TempFolder(const std::string& name) {
    std::string tmpl = ::testing::TempDir() + name + "-XXXXXX";
    if (!mkdtemp(tmpl.data())) ADD_FAILURE() << "mkdtemp " << tmpl;
    path_ = tmpl;
  }
  ~TempFolder() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string string() const { return path_.string(); }

 private:
  std::filesystem::path path_;
};

// A logger whose lines the test can read.
class LogCapture {
 public:
  base::Logger Logger(base::Level min = base::Level::Info) {
    return base::Logger(
        [this](std::string_view line) {
          std::lock_guard lock(mu_);
          text_ += line;
        },
        min);
  }
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // The lines that hold every one of the parts.
  std::vector<std::string> Lines(std::initializer_list<std::string_view> parts) const {
    std::vector<std::string> out;
    std::string all = Text();
    size_t pos = 0;
    while (pos < all.size()) {
      size_t end = all.find('\n', pos);
      if (end == std::string::npos) end = all.size();
      std::string line = all.substr(pos, end - pos);
      bool ok = true;
      for (auto p : parts) ok = ok && line.find(p) != std::string::npos;
      if (ok) out.push_back(line);
      pos = end + 1;
    }
    return out;
  }
  // Lines as above once at least n of them are there: a request's line follows its answer.
  std::vector<std::string> WaitLines(std::initializer_list<std::string_view> parts, size_t n = 1) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto lines = Lines(parts);
    while (lines.size() < n && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      lines = Lines(parts);
    }
    return lines;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

// A server on a free loopback port, logging to logs, accepting the tokens "secret" and "other"
// unless the options name tokens of their own.
inline std::unique_ptr<Server> StartServer(LogCapture& logs, Options o = {}) {
  o.addr = "127.0.0.1:0";
  if (o.tokens.empty()) o.tokens = {"secret", "other"};
  auto s = Server::Start(std::move(o), logs.Logger());
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::move(*s) : nullptr;
}

// An agent that got in (null, with a test failure, when it did not).
inline std::unique_ptr<TestAgent> MustConnect(const Server& s, const proto::Hello& hello,
                                              const std::string& token = "secret") {
  auto a = TestAgent::Connect(s, token, hello);
  EXPECT_TRUE(a) << a.error().Text();
  return a ? std::move(*a) : nullptr;
}

inline std::string PortOf(const Server& s) { return s.Address().substr(s.Address().rfind(':') + 1); }

}  // namespace ironwharf::devserver::testing
