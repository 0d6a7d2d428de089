// Serves the error pages with the real HTTP server and fetches them with curl.
#include <sys/wait.h>

#include <cstdio>
#include <thread>

#include <gtest/gtest.h>

#include "internal/errorpage/errorpage.h"
#include "internal/errorpage/pages.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"

namespace ironwharf::errorpage {
namespace {

// What curl returned. The status stays 0 and the fields and body stay empty when the output could
// not be split.
struct Fetched {
  int status = 0;
  base::HeaderMap header;
  std::string body;
};

// Runs curl with the arguments and splits its -i output into status, header fields and body.
Fetched Curl(const std::string& args) {
  Fetched f;
  // -i puts the status line and header fields ahead of the body, 2>&1 folds curl's own errors into
  // the output so that a failed run shows them, and --max-time 60 stops a hung request.
  std::string cmd = "curl -sS -i --max-time 60 " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  EXPECT_NE(p, nullptr);
  if (!p) return f;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose returns curl's wait status. Exit code 0 means curl got a response, whatever its HTTP
  // status.
  int rc = ::pclose(p);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << cmd << "\n" << out;

  // The first empty line ends the head, and everything after it is the body, kept byte for byte.
  size_t end = out.find("\r\n\r\n");
  EXPECT_NE(end, std::string::npos) << out;
  if (end == std::string::npos) return f;
  f.body = out.substr(end + 4);
  std::string_view head(out.data(), end);
  size_t eol = head.find("\r\n");
  std::string_view status_line = head.substr(0, eol);
  EXPECT_TRUE(status_line.starts_with("HTTP/1.1 ")) << status_line;
  // For "HTTP/1.1 502 Bad Gateway", offset 9 holds the three status digits "502".
  f.status = std::stoi(std::string(status_line.substr(9, 3)));
  // Each pass drops the previous line and its CRLF. The last field line has no CRLF, so eol
  // becomes npos after that line is added, ending the loop.
  while (eol != std::string_view::npos) {
    head.remove_prefix(eol + 2);
    eol = head.find("\r\n");
    std::string_view line = head.substr(0, eol);
    size_t colon = line.find(':');
    EXPECT_NE(colon, std::string_view::npos) << line;
    if (colon == std::string_view::npos) continue;
    // TrimSpace removes the space after the colon, and Add keeps a repeated field's values apart.
    f.header.Add(line.substr(0, colon), base::TrimSpace(line.substr(colon + 1)));
  }
  return f;
}

class WriteOverHTTP : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free port. The chosen address is read back to build the base
    // URL.
    auto ln = net::ListenTCP("127.0.0.1:0");
    ASSERT_TRUE(ln) << ln.error().Text();
    listener_ = std::move(*ln);
    base_ = "http://" + listener_->Address().text;
    // The handler runs on the server's threads. The path /down serves LocalServiceDown, and any
    // other path serves UnknownTunnel.
    server_.handler = [](net::ResponseWriter& w, net::Request& r) {
      // Values set before the page is written must give way to the page's own.
      w.Header().Set("Content-Type", "application/json");
      w.Header().Set("Cache-Control", "max-age=600");
      std::string path = r.url.path();
      Page p = path == "/down" ? LocalServiceDown() : UnknownTunnel();
      Write(w, r, p);
    };
    // The thread starts only after the handler is set, since Serve uses it.
    serving_ = std::jthread([this] { server_.Serve(*listener_); });
  }
  void TearDown() override {
    // Close comes first: assigning an empty jthread requests stop and joins the serving thread,
    // which waits for Serve to return.
    server_.Close();
    serving_ = {};
    // The listener is closed only after the thread that used it has been joined.
    if (listener_) listener_->Close();
  }

  std::unique_ptr<net::Listener> listener_;
  net::Server server_;
  std::jthread serving_;
  std::string base_;
};

// The server may add these; every other field comes from the page.
const char* const kServerFields[] = {"Date", "Content-Length", "Transfer-Encoding", "Connection"};

// Each wanted field must carry exactly the wanted values, a missing one counting as an empty list.
// Every other field received must be one of kServerFields, and a Content-Length present must equal
// the body size.
void ExpectFields(const Fetched& got, const base::HeaderMap& want) {
  for (const auto& [name, values] : want) {
    const auto* have = got.header.Values(name);
    // Values are compared as whole vectors, so order and repeats matter.
    EXPECT_EQ(have ? *have : std::vector<std::string>{}, values) << name;
  }
  for (const auto& [name, values] : got.header) {
    bool known = want.Has(name);
    for (const char* f : kServerFields) known = known || name == f;
    EXPECT_TRUE(known) << "unexpected field " << name;
  }
  if (got.header.Has("Content-Length")) {
    EXPECT_EQ(got.header.Get("Content-Length"), std::to_string(got.body.size()));
  }
}

// The fields Write is expected to set. A retry of 0 means no Retry-After, and only the HTML form
// adds the Content-Security-Policy and Referrer-Policy fields.
base::HeaderMap PageFields(bool html, int retry) {
  base::HeaderMap h;
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  if (retry > 0) h.Set("Retry-After", std::to_string(retry));
  if (!html) {
    h.Set("Content-Type", "text/plain; charset=utf-8");
    return h;
  }
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Security-Policy",
        "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
        "frame-ancestors 'none'");
  h.Set("Referrer-Policy", "no-referrer");
  return h;
}

TEST_F(WriteOverHTTP, PlainText) {
  struct Case {
    std::string args;
    std::string body;
    int retry;
  };
  const Case cases[] = {
      {base_ + "/unknown", "ironwharf: the agent does not know this tunnel\n", 0},
      {"-H 'Accept: */*' " + base_ + "/unknown", "ironwharf: the agent does not know this tunnel\n", 0},
      {base_ + "/down", "ironwharf: the local service behind this tunnel did not answer\n", 5},
      {"-H 'Accept: application/json' -X POST -d x=1 " + base_ + "/down",
       "ironwharf: the local service behind this tunnel did not answer\n", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    Fetched f = Curl(c.args);
    EXPECT_EQ(f.status, 502);
    EXPECT_EQ(f.body, c.body);
    ExpectFields(f, PageFields(false, c.retry));
  }
}

TEST_F(WriteOverHTTP, HTML) {
  struct Case {
    std::string args;
    Page page;
    std::string method;
    bool refresh;
  };
  const Case cases[] = {
      {base_ + "/unknown", UnknownTunnel(), "GET", false},
      {base_ + "/down", LocalServiceDown(), "GET", true},
      {"-X POST -d x=1 " + base_ + "/down", LocalServiceDown(), "POST", false},
      {"-X DELETE " + base_ + "/down", LocalServiceDown(), "DELETE", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    // The Accept value names text/html. The Host value is mixed case with a port, which the
    // rendered page must show lowercased without the port.
    Fetched f = Curl("-H 'Accept: text/html,application/xhtml+xml,*/*;q=0.8' -H 'Host: Abc.Tunnel.Example:8443' " +
                     c.args);
    EXPECT_EQ(f.status, 502);
    ExpectFields(f, PageFields(true, c.page.retry));
    // Only a GET of the down page expects a refresh, equal to the page's retry of 5. POST and
    // DELETE get 0, as does the unknown page, whose retry is 0.
    View want{.page = c.page, .host = "abc.tunnel.example", .refresh = c.refresh ? c.page.retry : 0,
              .status_tx = "Bad Gateway"};
    // The body must equal the page rendered from this View byte for byte. The finds that follow
    // pin particular pieces of it.
    EXPECT_EQ(f.body, *RenderPage(want));
    EXPECT_NE(f.body.find("<p class=\"host\">abc.tunnel.example</p>"), std::string::npos);
    EXPECT_NE(f.body.find("<h1>" + c.page.title + "</h1>"), std::string::npos);
    // The meta refresh with content 5 must be present exactly when refresh is expected.
    EXPECT_EQ(f.body.find("<meta http-equiv=\"refresh\" content=\"5\">") != std::string::npos, c.refresh);
  }
}

// The server turns away a Host field with angle brackets or double quotes, but quotes and
// ampersands pass and must still be escaped.
TEST_F(WriteOverHTTP, HostIsEscaped) {
  // "O'Neil&Co.example:80" is expected lowercased, with its port dropped, the apostrophe as &#39;
  // and the ampersand as &amp;.
  Fetched f = Curl("-H 'Accept: text/html' -H \"Host: O'Neil&Co.example:80\" " + base_ + "/down");
  EXPECT_EQ(f.status, 502);
  EXPECT_EQ(f.body.find("O'Neil"), std::string::npos);
  EXPECT_NE(f.body.find("<p class=\"host\">o&#39;neil&amp;co.example</p>"), std::string::npos) << f.body;
}

TEST_F(WriteOverHTTP, IPv6Host) {
  // An IPv6 Host keeps its brackets and loses its port.
  Fetched f = Curl("-H 'Accept: text/html' -H 'Host: [::1]:8080' " + base_ + "/down");
  EXPECT_EQ(f.status, 502);
  EXPECT_NE(f.body.find("<p class=\"host\">[::1]</p>"), std::string::npos) << f.body;
}

}  // namespace
}  // namespace ironwharf::errorpage
