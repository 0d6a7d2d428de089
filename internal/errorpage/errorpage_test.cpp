/*
 * Tests the choice between the HTML and plain-text answers and what each carries. Accept and
 * Fields build request headers. PlainHeaders and HTMLHeaders build the exact header maps expected,
 * setting fields in the same order Compose does. The Compose cases use the catalogue pages
 * UnknownTunnel and LocalServiceDown, both status 502, the second with a retry of 5.
 */
#include "internal/errorpage/errorpage.h"

#include <gtest/gtest.h>

#include "internal/errorpage/pages.h"

namespace ironwharf::errorpage {
namespace {

// Must equal kContentSecurityPolicy in errorpage.cpp character for character, or every HTML header
// comparison fails.
constexpr const char* kCSP =
    "default-src 'none'; style-src 'unsafe-inline'; img-src data:; base-uri 'none'; form-action 'none'; "
    "frame-ancestors 'none'";

// Each string becomes its own Accept line, so several arguments model a request that repeats the
// field.
base::HeaderMap Accept(std::initializer_list<const char*> lines) {
  base::HeaderMap h;
  for (const char* line : lines) h.Add("Accept", line);
  return h;
}

// Adds fields in the order given, for tests that need a field chosen by name.
base::HeaderMap Fields(std::initializer_list<std::pair<const char*, const char*>> fields) {
  base::HeaderMap h;
  for (const auto& [name, value] : fields) h.Add(name, value);
  return h;
}

TEST(WantsHTML, AcceptLines) {
  struct Case {
    base::HeaderMap header;
    bool want;
  };
  base::HeaderMap other;
  // A "text/html" value under another field name must not count; only Accept lines are looked at.
  other.Add("User-Agent", "text/html");
  const Case cases[] = {
      {{}, false},
      {other, false},
      {Accept({"text/html"}), true},
      {Accept({"text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"}), true},
      {Accept({"application/xhtml+xml, text/html;q=0.9"}), true},
      {Accept({"*/*"}), false},
      {Accept({"application/json"}), false},
      {Accept({"TEXT/HTML"}), false},
      {Accept({""}), false},
      {Accept({"application/json", "text/html"}), true},
      {Accept({"*/*", "image/png"}), false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) EXPECT_EQ(wantsHTML(cases[i].header), cases[i].want) << "case " << i;
}

TEST(HostOnly, Hosts) {
  // A trailing "]" protects IPv6 colons. A colon at the very start is never cut. Lower-casing also
  // reaches markup in a host, which is escaped later when rendered.
  const std::pair<std::string, std::string> cases[] = {
      {"example.com", "example.com"},
      {"Example.COM:8080", "example.com"},
      {"abc.tunnel.example:443", "abc.tunnel.example"},
      {"[::1]:8080", "[::1]"},
      {"[::1]", "[::1]"},
      {"[FE80::1]:80", "[fe80::1]"},
      {":8080", ":8080"},
      {"host:", "host"},
      {"", ""},
      {"<B>Host</B>:80", "<b>host</b>"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(hostOnly(in), want) << in;
}

// The headers every answer starts with, then those of its form.
base::HeaderMap PlainHeaders(int retry) {
  base::HeaderMap h;
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  // Retry-After comes before Content-Type, the position Compose gives it.
  if (retry > 0) h.Set("Retry-After", std::to_string(retry));
  h.Set("Content-Type", "text/plain; charset=utf-8");
  return h;
}

// Same opening fields as PlainHeaders, then the three fields only the HTML form has.
base::HeaderMap HTMLHeaders(int retry) {
  base::HeaderMap h;
  h.Set("Cache-Control", "no-store");
  h.Set("X-Content-Type-Options", "nosniff");
  if (retry > 0) h.Set("Retry-After", std::to_string(retry));
  h.Set("Content-Type", "text/html; charset=utf-8");
  h.Set("Content-Security-Policy", kCSP);
  h.Set("Referrer-Policy", "no-referrer");
  return h;
}

TEST(Compose, PlainText) {
  struct Case {
    Page page;
    base::HeaderMap header;
    std::string body;
    int retry;
  };
  // None of these headers asks for HTML, so each gets the plain line; LocalServiceDown's retry of
  // 5 still adds Retry-After to the plain form.
  const Case cases[] = {
      {UnknownTunnel(), {}, "ironwharf: the agent does not know this tunnel\n", 0},
      {UnknownTunnel(), Accept({"*/*"}), "ironwharf: the agent does not know this tunnel\n", 0},
      {LocalServiceDown(), {}, "ironwharf: the local service behind this tunnel did not answer\n", 5},
      {LocalServiceDown(), Accept({"application/json", "*/*"}),
       "ironwharf: the local service behind this tunnel did not answer\n", 5},
  };
  for (const auto& c : cases) {
    // The method plays no part in the plain form, so each case runs with both GET and POST.
    for (const char* method : {"GET", "POST"}) {
      SCOPED_TRACE(c.page.plain + " " + method);
      Answer a = Compose(c.page, method, "abc.tunnel.example", c.header);
      EXPECT_EQ(a.status, 502);
      EXPECT_EQ(a.header, PlainHeaders(c.retry));
      EXPECT_EQ(a.body, c.body);
    }
  }
}

TEST(Compose, HTML) {
  struct Case {
    Page page;
    std::string method;
    int refresh;
  };
  // Only a GET of a page with a retry gets a refresh; "get" gets 0 because the method comparison
  // is exact.
  const Case cases[] = {
      {UnknownTunnel(), "GET", 0},     {UnknownTunnel(), "POST", 0},   {LocalServiceDown(), "GET", 5},
      {LocalServiceDown(), "POST", 0}, {LocalServiceDown(), "HEAD", 0}, {LocalServiceDown(), "get", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page.title + " " + c.method);
    // The host has upper case and a port, so the expected View's "abc.tunnel.example" shows
    // hostOnly was applied before rendering.
    Answer a = Compose(c.page, c.method, "ABC.Tunnel.Example:443", Accept({"text/html,*/*;q=0.8"}));
    EXPECT_EQ(a.status, 502);
    EXPECT_EQ(a.header, HTMLHeaders(c.page.retry));
    View want{.page = c.page, .host = "abc.tunnel.example", .refresh = c.refresh, .status_tx = "Bad Gateway"};
    EXPECT_EQ(a.body, *RenderPage(want));
    EXPECT_NE(a.body.find("<footer><span>502 Bad Gateway</span>"), std::string::npos);
    // The refresh tag is present exactly when the expected refresh is positive.
    EXPECT_EQ(a.body.find("http-equiv=\"refresh\"") != std::string::npos, c.refresh > 0);
  }
}

TEST(Compose, RenderFailureFallsBackToPlainText) {
  View seen;
  int calls = 0;
  // Records the View it was given and then fails, so both the values passed to the renderer and
  // the fallback can be checked.
  Renderer failing = [&](const View& v) -> base::Result<std::string> {
    seen = v;
    ++calls;
    return base::Fail(base::Error::New("template broke"));
  };
  Answer a = Compose(LocalServiceDown(), "GET", "[::1]:8080", Accept({"text/html"}), failing);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(seen.host, "[::1]");
  EXPECT_EQ(seen.refresh, 5);
  EXPECT_EQ(seen.status_tx, "Bad Gateway");
  EXPECT_EQ(seen.page, LocalServiceDown());

  EXPECT_EQ(a.status, 502);
  // The fallback keeps Retry-After but has no Content-Security-Policy or Referrer-Policy.
  EXPECT_EQ(a.header, PlainHeaders(5));
  EXPECT_EQ(a.body, "ironwharf: the local service behind this tunnel did not answer\n");
}

TEST(Compose, PageFieldsReachTheAnswer) {
  // Every field is set and the status is not 502, so each value can be traced into one answer or
  // the other.
  Page p;
  p.status = 503;
  p.cable = "loose";
  p.title = "Down for <maintenance>";
  p.text = "Back soon.";
  p.hint = "Run this:";
  p.command = "ironwharf http 3000";
  p.retry = 30;
  p.plain = "down";

  // "text/plain" contains no "text/html", so this is the plain form.
  Answer plain = Compose(p, "GET", "x.example", Fields({{"Accept", "text/plain"}}));
  EXPECT_EQ(plain.status, 503);
  EXPECT_EQ(plain.header.Get("Retry-After"), "30");
  EXPECT_EQ(plain.body, "down\n");

  Answer html = Compose(p, "GET", "x.example", Fields({{"Accept", "text/html"}}));
  EXPECT_EQ(html.status, 503);
  EXPECT_EQ(html.header.Get("Retry-After"), "30");
  // The title's angle brackets come out escaped.
  EXPECT_NE(html.body.find("<title>Down for &lt;maintenance&gt;</title>"), std::string::npos);
  EXPECT_NE(html.body.find("<meta http-equiv=\"refresh\" content=\"30\">"), std::string::npos);
  EXPECT_NE(html.body.find("<pre class=\"command\">ironwharf http 3000</pre>"), std::string::npos);
  EXPECT_NE(html.body.find("<footer><span>503 Service Unavailable</span>"), std::string::npos);

  // The expected footer "599 " holds the code, a space and no reason phrase.
  p.status = 599;
  Answer odd = Compose(p, "GET", "x.example", Fields({{"Accept", "text/html"}}));
  EXPECT_NE(odd.body.find("<footer><span>599 </span>"), std::string::npos);
}

}  // namespace
}  // namespace ironwharf::errorpage
