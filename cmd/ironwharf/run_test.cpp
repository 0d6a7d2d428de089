// The http command on the built program, against a tunnel server and a local service on the
// loopback address: what it prints while tunnels run, how it ends, which server and token it
// uses, and its refusals before anything starts.
#include <signal.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/ironwharf/program_test.h"
#include "cmd/ironwharf/tunnel_server_test.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/net/testing_test.h"

namespace ironwharf::testing {
namespace {

using namespace std::chrono_literals;

// A local service that answers every request with 200 and "hello".
net::Handler SaysHello() {
  return [](net::ResponseWriter& w, net::Request&) { (void)w.Write("hello"); };
}

// An address where nothing listens.
std::string DeadAddress() {
  // Port "0" makes the system pick a free port; closing the listener right away leaves an address
  // on which connections are refused.
  auto l = net::ListenTCP("127.0.0.1", "0");
  EXPECT_TRUE(l);
  std::string a = (*l)->Address().text;
  (*l)->Close();
  return a;
}

// A raw GET on a plain HTTP server; gives the whole answer.
std::string Fetch(const std::string& address, const std::string& path) {
  // On a failed dial, the error text is returned in place of an answer, so the failing assertion
  // prints why.
  auto c = net::DialTCP(address, base::Stop::Never(), 10s);
  if (!c) return c.error().Text();
  net::testing::RawClient client(std::move(*c));
  // Connection: close makes the server end the connection after its answer, which is what lets
  // ReadToEnd return.
  client.Send("GET " + path + " HTTP/1.1\r\nHost: " + address + "\r\nConnection: close\r\n\r\n");
  return client.ReadToEnd();
}

class HTTPRun : public ::testing::Test {
 protected:
  // Runs the program until `ready` holds for its standard output, then sends `sig`.
  Outcome RunUntil(std::vector<std::string> args, std::function<bool(const std::string& out)> ready,
                   int sig = SIGINT, RunOptions opts = {}) {
    // Each test points the program at a settings file in its own temporary folder, so only
    // settings the test writes are read.
    opts.env.emplace("IRONWHARF_CONFIG", config);
    bool sent = false;
    // This runs each time the program writes output; `sent` makes sure the signal goes out once
    // even though later output calls it again.
    opts.on_output = [&](pid_t pid, const Outcome& so_far) {
      if (!sent && ready && ready(so_far.out)) {
        sent = true;
        kill(pid, sig);
      }
    };
    // The command name is added here, so each test lists only the http command's own arguments.
    args.insert(args.begin(), "http");
    Outcome r = RunProgram(args, opts);
    // A null `ready` is for runs expected to end by themselves, such as refusals and errors; with
    // a predicate, ending before it held is a failure.
    EXPECT_TRUE(sent || !ready) << "the program ended before it was ready:\n" << r.out << r.err;
    return r;
  }
  static std::function<bool(const std::string&)> Has(std::string text) {
    return [text](const std::string& out) { return out.find(text) != std::string::npos; };
  }

  TempDir dir;
  std::string config = dir / "config.json";
  net::testing::TestServer service{SaysHello()};
};

TEST_F(HTTPRun, ShowsItsTunnelsAndRequestsAndEndsWithSuccessOnASignal) {
  // Both signals must end the run with status 0 and nothing on standard error.
  for (int sig : {SIGINT, SIGTERM}) {
    TunnelServer server(OpenAll);
    std::string inspector;
    std::string visit;
    bool visited = false;
    Outcome r = RunUntil({"web=" + service.addr(), "--server", server.BaseURL(), "--token", "tok", "--inspect",
                          "127.0.0.1:0"},
                         [&](const std::string& out) {
                           // The "Logging" line follows "Forwarding", so when it appears the
                           // tunnel is set up and can be visited.
                           if (!visited && out.find("Logging") != std::string::npos) {
                             visited = true;
                             inspector = out.substr(out.find("http://") + 7, out.find('\n') - out.find("http://") - 7);
                             // The visit happens inside the output callback and blocks until the
                             // whole answer arrives.
                             visit = server.Visit("id-web",
                                                  "GET /hello?x=1 HTTP/1.1\r\nHost: web.tunnels.test\r\nConnection: close\r\n\r\n");
                           }
                           // The signal is sent only once the request's summary line is printed,
                           // so that line is in the output.
                           return out.find("/hello?x=1") != std::string::npos;
                         },
                         sig);
    EXPECT_EQ(r.status, 0) << "signal " << sig;
    EXPECT_EQ(r.err, "") << "signal " << sig;
    EXPECT_TRUE(visit.starts_with("HTTP/1.1 200 OK\r\n")) << visit;
    EXPECT_TRUE(visit.ends_with("\r\n\r\nhello")) << visit;
    auto lines = Lines(r.out);
    // Four lines are expected: inspector, forwarding, logging and the single request.
    ASSERT_EQ(lines.size(), 4u) << r.out;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(Inspector   http://127\.0\.0\.1:[1-9][0-9]*)"))) << lines[0];
    EXPECT_EQ(lines[1], "Forwarding  https://web.tunnels.test  ->  http://" + service.addr());
    EXPECT_EQ(lines[2], "Logging     a summary of each request goes to your request log in the dashboard (--no-log to stop)");
    // The request line holds the time, the method padded to a column, the status, a duration in ms
    // or s, and the path with its query.
    EXPECT_TRUE(std::regex_match(lines[3], std::regex(R"(\d\d:\d\d:\d\d  GET     200 +\d+(\.\d+)?(ms|s)  /hello\?x=1)")))
        << lines[3];
    // The token reached the server once, as a bearer token.
    EXPECT_EQ(server.Tokens(), std::vector<std::string>{"Bearer tok"});
    // The inspector is closed with the run.
    EXPECT_FALSE(net::DialTCP(inspector, base::Stop::Never(), 10s)) << inspector;
  }
}

TEST_F(HTTPRun, TheInspectorHoldsTheRequestsOfTheRun) {
  TunnelServer server(OpenAll);
  std::string requests;
  bool visited = false;
  Outcome r = RunUntil({"web=" + service.addr(), "--server", server.BaseURL(), "--token", "tok", "--inspect", "127.0.0.1:0"},
                       [&](const std::string& out) {
                         if (!visited && out.find("Logging") != std::string::npos) {
                           visited = true;
                           server.Visit("id-web", "GET /seen HTTP/1.1\r\nHost: web.tunnels.test\r\nConnection: close\r\n\r\n");
                         }
                         // The inspector API is fetched here, before the signal, because the
                         // inspector closes with the run.
                         if (out.find("/seen") == std::string::npos) return false;
                         std::string inspector = out.substr(out.find("http://") + 7, out.find('\n') - out.find("http://") - 7);
                         requests = Fetch(inspector, "/api/requests");
                         return true;
                       });
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(requests.starts_with("HTTP/1.1 200 OK\r\n")) << requests;
  EXPECT_NE(requests.find("\"/seen\""), std::string::npos) << requests;
}

TEST_F(HTTPRun, SeveralTunnelsCarryLabelsAndUnreachableServicesAreNamed) {
  // This server offers a newer agent version, which must print a notice on standard error without
  // changing the status.
  TunnelServer server([](const proto::Hello& h) {
    proto::Welcome w = OpenAll(h);
    w.agent_version = "9.9.9";
    return w;
  });
  const std::string dead = DeadAddress();
  // Targets and flags are mixed, and the inspector is turned off before the targets.
  Outcome r = RunUntil({"--inspect", "off", "api=" + dead, "--server", server.BaseURL(), "shop-hooks=" + service.addr(),
                        "--token", "tok", "--log-bodies"},
                       Has("Waiting"));
  EXPECT_EQ(r.status, 0);
  // Labels are padded to the longest name plus two spaces: "shop-hooks" has 10 characters, so
  // "api" gets 7 spaces and then 2 more.
  const std::string api = "api" + std::string(7, ' ') + "  ", shop = "shop-hooks  ";
  EXPECT_EQ(Lines(r.out), (std::vector<std::string>{
                              "Forwarding  " + api + "https://api.tunnels.test  ->  http://" + dead,
                              "Logging     " + api + "each request, with headers and bodies",
                              "Forwarding  " + shop + "https://shop-hooks.tunnels.test  ->  http://" + service.addr(),
                              "Logging     " + shop + "each request, with headers and bodies",
                              "Waiting     " + api + "nothing answers at http://" + dead +
                                  " yet; visitors see an error page until it does",
                          }));
  EXPECT_EQ(r.err, "The server offers agent 9.9.9 (this is 0.1.0). Update with: ironwharf update\n");
  ASSERT_EQ(server.Hellos().size(), 1u);
  // --log-bodies reaches the server for the first tunnel in its hello.
  EXPECT_TRUE(server.Hellos()[0].tunnels[0].log_bodies);
}

TEST_F(HTTPRun, AnUnconfirmedAccessLimitEndsTheRunWithAnError) {
  TunnelServer server([](const proto::Hello& h) {
    proto::Welcome w = OpenAll(h);
    for (auto& t : w.tunnels) t.access.clear();  // a server that ignores the limit
    return w;
  });
  // There is no ready predicate here: the run must end by itself once the welcome comes back
  // without the access limit.
  Outcome r = RunUntil({"web=" + service.addr(), "--allow", "203.0.113.0/24", "--inspect=false", "--server",
                        server.BaseURL(), "--token", "tok"},
                       nullptr);
  EXPECT_EQ(r.status, 1);
  // Only the Forwarding line is printed; the run stops before the Logging line.
  EXPECT_EQ(r.out, "Forwarding  https://web.tunnels.test  ->  http://" + service.addr() + "\n");
  EXPECT_EQ(r.err,
            "ironwharf: the server did not confirm the limit on who may reach https://web.tunnels.test (it may be an "
            "older version); stopped so the tunnel is not open to everyone\n");
  ASSERT_EQ(server.Hellos().size(), 1u);
  // The limit was sent to the server as given, so the failure lies in the server's answer.
  EXPECT_EQ(server.Hellos()[0].tunnels[0].allow, std::vector<std::string>{"203.0.113.0/24"});
}

TEST_F(HTTPRun, VerboseLogsDebugLinesOnStandardErrorButNotTheToken) {
  // The token is distinctive so that the searches below cannot match it by chance.
  const std::string token = "tk-7f3e90a1c4";
  TunnelServer server(OpenAll);
  Outcome r = RunUntil({"8000", "--verbose", "--inspect", "off", "--server", server.BaseURL(), "--token", token},
                       Has("Forwarding"));
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find(" level=DEBUG "), std::string::npos) << r.err;
  // With --verbose, every line on standard error is a structured log line.
  for (const std::string& line : Lines(r.err)) EXPECT_TRUE(line.starts_with("time=")) << line;
  EXPECT_EQ(server.Tokens(), std::vector<std::string>{"Bearer " + token});
  // Debug logging must not reveal the token on either stream.
  EXPECT_EQ(r.err.find(token), std::string::npos);
  EXPECT_EQ(r.out.find(token), std::string::npos);
}

TEST_F(HTTPRun, ServerAndTokenComeFromFlagThenEnvironmentThenSavedSettings) {
  TunnelServer right(OpenAll), wrong(OpenAll);
  struct Case {
    std::string saved_server, saved_token;
    std::optional<std::string> env_server, env_token;
    std::vector<std::string> flags;
    std::string token;  // what the right server sees
  };
  const std::string R = right.BaseURL(), W = wrong.BaseURL();
  // The order is checked case by case: saved only; environment over saved; empty environment
  // values fall back to saved (the third case expects "saved" from R); flags over both.
  const Case cases[] = {
      {R, "saved", std::nullopt, std::nullopt, {}, "saved"},
      {W, "saved", R, "env", {}, "env"},
      {R, "saved", "", "", {}, "saved"},
      {W, "saved", W, "env", {"--server", R, "--token", "flag"}, "flag"},
  };
  size_t seen = 0;
  for (const auto& c : cases) {
    WriteFileText(config, R"({"server": ")" + c.saved_server + R"(", "token": ")" + c.saved_token + "\"}");
    RunOptions opts;
    opts.env["IRONWHARF_SERVER"] = c.env_server;
    opts.env["IRONWHARF_TOKEN"] = c.env_token;
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"8000", "--inspect", "off"});
    Outcome r = RunUntil(args, Has("Forwarding"), SIGINT, opts);
    EXPECT_EQ(r.status, 0) << c.token << ": " << r.err;
    ++seen;
    auto tokens = right.Tokens();
    // Each case adds exactly one token at the right server, and the newest token tells which
    // source was used.
    ASSERT_EQ(tokens.size(), seen) << c.token;
    EXPECT_EQ(tokens.back(), "Bearer " + c.token);
  }
  // No case may ever reach the wrong server.
  EXPECT_TRUE(wrong.Tokens().empty());
}

TEST_F(HTTPRun, RefusalsBeforeAnythingStarts) {
  struct Case {
    std::vector<std::string> args;
    std::string saved;
    std::string err;  // after the usage text, when usage is set
    bool usage;
  };
  // These settings count as logged in; the refusals come before any connection, so the server
  // address is never dialed.
  const std::string logged_in = R"({"server": "http://127.0.0.1:1", "token": "tok"})";
  const Case cases[] = {
      {{}, logged_in, "ironwharf: give a target, for example: ironwharf http 8000, or several: ironwharf http shop=8000 api=3000\n", false},
      {{"8000", "3000", "--hostname", "x"}, logged_in,
       "ironwharf: --subdomain and --hostname name one tunnel; with several targets, name each one (shop=8000 api=3000) or use a project file\n",
       false},
      {{"shop=8000", "--subdomain", "x"}, logged_in,
       "ironwharf: shop= already names the tunnel; leave out --subdomain and --hostname\n", false},
      {{"8000", "-x"}, logged_in, "ironwharf: flag provided but not defined: -x\n", true},
      {{"8000"}, "{}", "ironwharf: not logged in; run: ironwharf login\n", false},
      {{"8000", "--server", "http://127.0.0.1:1"}, "{}", "ironwharf: not logged in; run: ironwharf login\n", false},
      {{"8000", "--token", ""}, logged_in, "ironwharf: not logged in; run: ironwharf login\n", false},
      {{"8000", "--inspect", "0.0.0.0:4040"}, logged_in,
       "ironwharf: --inspect \"0.0.0.0:4040\": the inspector only listens on this machine (127.0.0.1, ::1 or localhost)\n", false},
  };
  // The usage text is taken from the help command so that it can be compared exactly.
  const std::string usage = RunProgram({"help"}).out;
  for (const auto& c : cases) {
    WriteFileText(config, c.saved);
    Outcome r = RunUntil(c.args, nullptr);
    // Failure messages name the case by its last argument.
    std::string where = c.args.empty() ? "(none)" : c.args.back();
    EXPECT_EQ(r.status, 1) << where;
    EXPECT_EQ(r.out, "") << where;
    if (c.usage) {
      // For an undefined flag, the flag parser prints its own line, then the usage text, and then
      // the command repeats the error with the "ironwharf:" prefix.
      EXPECT_EQ(r.err, "flag provided but not defined: -x\n" + usage + c.err) << where;
    } else {
      EXPECT_EQ(r.err, c.err) << where;
    }
  }
}

TEST_F(HTTPRun, ABusyExplicitInspectorPortStopsTheCommand) {
  // The listener is held open for the whole test, so the inspector's explicit port stays taken.
  auto busy = net::ListenTCP("127.0.0.1", "0");
  ASSERT_TRUE(busy);
  const std::string address = (*busy)->Address().text;
  WriteFileText(config, R"({"server": "http://127.0.0.1:1", "token": "tok"})");
  Outcome r = RunUntil({"8000", "--inspect", address}, nullptr);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  // The message carries the system's bind error inside parentheses.
  EXPECT_EQ(r.err, "ironwharf: the inspector cannot listen on " + address + " (listen tcp " + address +
                       ": bind: address already in use); choose another address with --inspect, or turn it off with "
                       "--inspect off\n");
}

}  // namespace
}  // namespace ironwharf::testing
