/*
 * Tests the router through a real server: each case is a raw HTTP/1.1 request on one kept-alive
 * client, and its status, body and some headers are compared. Say builds handlers that echo their
 * own name and path values, and for "files" the encoded path, so each body shows which route won
 * and what it captured.
 */
#include "internal/net/router.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/net/testing_test.h"

namespace ironwharf::net {
namespace {

using testing::RawClient;
using testing::TestServer;

Handler Say(std::string what) {
  return [what](ResponseWriter& w, Request& r) {
    std::string body = what;
    for (const auto& [k, v] : r.path_values) body += fmt::format(" {}={}", k, v);
    if (what == "files") body += fmt::format(" {}", std::string_view(r.url.encoded_path()));
    w.Write(body);
  };
}

// The inspector's routes, with a catch-all for its files.
Router InspectorLikeRouter() {
  Router rt;
  // An empty Error converts to false, so EXPECT_FALSE passes when registration succeeds.
  EXPECT_FALSE(rt.Handle("GET /", Say("files")));
  EXPECT_FALSE(rt.Handle("GET /api/tunnels", Say("tunnels")));
  EXPECT_FALSE(rt.Handle("GET /api/requests", Say("list")));
  EXPECT_FALSE(rt.Handle("GET /api/requests/{id}", Say("show")));
  EXPECT_FALSE(rt.Handle("POST /api/requests/{id}/replay", Say("replay")));
  EXPECT_FALSE(rt.Handle("DELETE /api/requests", [](ResponseWriter& w, Request&) { w.WriteHeader(204); }));
  EXPECT_FALSE(rt.Handle("GET /api/events", Say("events")));
  return rt;
}

struct Case {
  std::string method, target;
  int status;
  std::string body;   // for 404 and 405 the plain-text message
  std::string extra;  // Allow for 405, Location for 301
};

// All cases share one connection, so each answer must leave it open for the next case.
void RunCases(const std::string& addr, const std::vector<Case>& cases) {
  RawClient c(addr);
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.method + " " + tc.target);
    c.Send(tc.method + " " + tc.target + " HTTP/1.1\r\nHost: h\r\n\r\n");
    // The flag marks a HEAD request, whose answer has no body to read.
    auto r = c.ReadResponse(tc.method == "HEAD");
    EXPECT_EQ(r.status, tc.status);
    EXPECT_EQ(r.body, tc.body);
    if (tc.status == 405) {
      EXPECT_EQ(r.header.Get("Allow"), tc.extra);
    }
    if (tc.status == 301) {
      EXPECT_EQ(r.header.Get("Location"), tc.extra);
    }
    if (tc.status == 404 || tc.status == 405) {
      EXPECT_EQ(r.header.Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(Router, MostSpecificRouteWinsAndGetAlsoAnswersHead) {
  Router rt = InspectorLikeRouter();
  TestServer srv(rt.AsHandler());
  // "/api/requests/" falls to the "/" subtree because {id} refuses an empty segment, "a%2Fb"
  // arrives as the single value "a/b", and GET on the replay path goes to "/" since that route is
  // POST only.
  RunCases(srv.addr(), {
      {"GET", "/", 200, "files /", ""},
      {"GET", "/app.js", 200, "files /app.js", ""},
      {"GET", "/fonts/a.woff2", 200, "files /fonts/a.woff2", ""},
      {"GET", "/api/tunnels", 200, "tunnels", ""},
      {"HEAD", "/api/tunnels", 200, "", ""},
      {"GET", "/api/requests", 200, "list", ""},
      {"GET", "/api/requests/0123abcd", 200, "show id=0123abcd", ""},
      {"GET", "/api/requests/a%2Fb", 200, "show id=a/b", ""},
      {"GET", "/api/requests/", 200, "files /api/requests/", ""},  // {id} needs a segment
      {"POST", "/api/requests/7/replay", 200, "replay id=7", ""},
      {"GET", "/api/requests/7/replay", 200, "files /api/requests/7/replay", ""},
      {"DELETE", "/api/requests", 204, "", ""},
      {"GET", "/api/events?x=1", 200, "events", ""},
  });
}

TEST(Router, MethodsThatNoRouteOfThePathTakesGet405WithAllow) {
  Router rt = InspectorLikeRouter();
  TestServer srv(rt.AsHandler());
  // The "GET /" catch-all matches every path, so Allow always holds GET and HEAD. For POST
  // /api/requests the list route and the catch-all each add GET and HEAD, and the DELETE route
  // adds DELETE; these merge to "DELETE, GET, HEAD".
  RunCases(srv.addr(), {
      {"POST", "/api/requests", 405, "Method Not Allowed\n", "DELETE, GET, HEAD"},
      {"DELETE", "/api/requests/7", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"OPTIONS", "/anything", 405, "Method Not Allowed\n", "GET, HEAD"},
      {"PUT", "/api/requests/7/replay", 405, "Method Not Allowed\n", "GET, HEAD, POST"},
  });
}

TEST(Router, UnmatchedPathsGet404AndUncleanPathsARedirect) {
  Router rt;
  ASSERT_FALSE(rt.Handle("GET /api/tunnels", Say("tunnels")));
  ASSERT_FALSE(rt.Handle("/static/", Say("files")));  // any method, a subtree
  ASSERT_FALSE(rt.Handle("GET /dl/{path...}", Say("dl")));
  TestServer srv(rt.AsHandler());
  // This router has no catch-all, so "/" is 404. "/static" misses "/static/", which needs a
  // segment past its prefix. "%2e%2e" passes CleanPath untouched but decodes to "..", so it gets
  // 404 and never reaches the subtree.
  RunCases(srv.addr(), {
      {"GET", "/", 404, "404 page not found\n", ""},
      {"GET", "/api/tunnels/x", 404, "404 page not found\n", ""},
      {"GET", "/static", 404, "404 page not found\n", ""},
      {"PUT", "/static/a/b", 200, "files /static/a/b", ""},
      {"GET", "/dl/a/b/c", 200, "dl path=a/b/c", ""},
      {"GET", "/api/../api/tunnels?q=1", 301, "<a href=\"/api/tunnels?q=1\">Moved Permanently</a>.\n\n",
       "/api/tunnels?q=1"},
      {"GET", "//api//tunnels", 301, "<a href=\"/api/tunnels\">Moved Permanently</a>.\n\n", "/api/tunnels"},
      {"GET", "/static/%2e%2e/secret", 404, "404 page not found\n", ""},
  });
}

TEST(Router, RejectsBadAndDuplicatePatterns) {
  Router rt;
  ASSERT_FALSE(rt.Handle("GET /a/{id}", Say("a")));
  EXPECT_EQ(rt.Handle("GET /a/{id}", Say("b")).Text(), "pattern \"GET /a/{id}\" is registered twice");
  EXPECT_FALSE(rt.Handle("POST /a/{id}", Say("c")));  // another method is another route
  // Refused in turn: no leading slash, an empty wildcard name, braces inside a literal, and a rest
  // wildcard that is not last.
  EXPECT_TRUE(rt.Handle("GET a", Say("x")));
  EXPECT_TRUE(rt.Handle("GET /a/{}", Say("x")));
  EXPECT_TRUE(rt.Handle("GET /a/x{y}", Say("x")));
  EXPECT_TRUE(rt.Handle("GET /{rest...}/x", Say("x")));
}

TEST(CleanPath, Table) {
  struct {
    std::string in, out;
  } cases[] = {{"", "/"}, {"/", "/"}, {"/a/b", "/a/b"}, {"/a/b/", "/a/b/"}, {"//a", "/a"},
               {"/a/./b", "/a/b"}, {"/a/../b", "/b"}, {"/../a", "/a"}, {"/a/..", "/"}, {"/a/.", "/a"}};
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ironwharf::net
