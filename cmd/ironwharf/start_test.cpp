// The start command on the built program: a project file found from a lower directory, two of
// its tunnels run against the stand-in tunnel server and reached by a visitor, and the
// refusals before anything starts.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <regex>
#include <sstream>

#include <gtest/gtest.h>

#include "cmd/ironwharf/program_test.h"
#include "internal/net/server.h"
#include "internal/net/tcp.h"
#include "internal/net/testing_test.h"

namespace ironwharf::testing {
namespace {

using namespace std::chrono_literals;

const std::string kToken = "start-test-token-31c9";

// The working directory of the test process, changed for one scope (the program inherits it).
class ScopedCwd {
 public:
  explicit ScopedCwd(const std::string& dir) : old_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedCwd() { std::filesystem::current_path(old_); }

 private:
  std::filesystem::path old_;
};

// The stand-in tunnel server as a program on a free loopback port; its log goes to a file.
class Devserver {
 public:
  explicit Devserver(const std::string& log) {
    int out[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::vector<std::string> argv_text{std::string(IRONWHARF_BUILD_DIR) + "/ironwharf-devserver", "--addr", "127.0.0.1:0",
                                       "--token", kToken};
    std::vector<std::string> env_text{"PATH=/usr/bin:/bin"};
    auto argv = Pointers(argv_text);
    auto envp = Pointers(env_text);
    int rc = posix_spawn(&pid_, argv_text[0].c_str(), &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    close(out[1]);
    EXPECT_EQ(rc, 0) << "spawn " << argv_text[0];
    if (rc != 0) pid_ = -1;
    out_ = out[0];
    // The first line: "listening on http://127.0.0.1:PORT".
    std::string line;
    char c;
    pollfd p{out_, POLLIN, 0};
    while (pid_ > 0 && line.find('\n') == std::string::npos && poll(&p, 1, 60'000) > 0 && read(out_, &c, 1) == 1) line += c;
    constexpr std::string_view kPrefix = "listening on ";
    EXPECT_TRUE(line.starts_with(kPrefix)) << line;
    if (line.starts_with(kPrefix)) url_ = line.substr(kPrefix.size(), line.size() - kPrefix.size() - 1);
  }
  ~Devserver() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitStatus(pid_);
    }
    close(out_);
  }
  const std::string& URL() const { return url_; }                          // http://127.0.0.1:PORT
  std::string Address() const { return url_.substr(url_.find("//") + 2); }  // 127.0.0.1:PORT

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string url_;
};

// A local service's handler: every request is answered with 200, its own word and the target.
net::Handler Word(std::string word) {
  return [word](net::ResponseWriter& w, net::Request& r) { (void)w.Write(word + " " + r.target); };
}

// A visitor's GET through the tunnel server for a public URL ("http://shop.localhost:PORT");
// gives the whole answer.
std::string Visit(const std::string& server_address, const std::string& public_url, const std::string& path) {
  auto c = net::DialTCP(server_address, base::Stop::Never(), 10s);
  if (!c) return c.error().Text();
  std::string host = public_url.substr(public_url.find("//") + 2);
  net::testing::RawClient client(std::move(*c));
  client.Send("GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n");
  return client.ReadToEnd();
}

TEST(StartCommand, RunsTheNamedTunnelsOfTheFileFoundAboveAndVisitorsReachThem) {
  TempDir dir;
  Devserver server(dir / "devserver.log");
  ASSERT_FALSE(server.URL().empty());
  net::testing::TestServer shop(Word("shop")), api(Word("api"));
  // "later" refers to a variable that is not set; it is not started, so it is not checked.
  WriteFileText(dir / "ironwharf.yml", "tunnels:\n"
                                       "  Shop:\n"
                                       "    target: " + shop.addr() + "\n"
                                       "    subdomain: shop\n"
                                       "  later:\n"
                                       "    target: ${NOT_SET_ANYWHERE}\n"
                                       "  api:\n"
                                       "    target: ${API_TARGET}\n"
                                       "    subdomain: api\n"
                                       "    log: bodies\n");
  std::filesystem::create_directories(dir / "web/src");
  ScopedCwd cwd(dir / "web/src");

  RunOptions opts;
  opts.env["IRONWHARF_CONFIG"] = dir / "config.json";
  opts.env["API_TARGET"] = api.addr();
  opts.env["IRONWHARF_TOKEN"] = kToken;
  std::string shop_answer, api_answer;
  bool visited = false, sent = false;
  opts.on_output = [&](pid_t pid, const Outcome& so_far) {
    static const std::regex forwarding(R"(Forwarding  (shop|api) +(http://\S+)  ->)");
    std::map<std::string, std::string> urls;
    for (const auto& line : Lines(so_far.out)) {
      std::smatch m;
      if (std::regex_search(line, m, forwarding)) urls[m[1]] = m[2];
    }
    if (!visited && urls.size() == 2 && so_far.out.find("Logging     api") != std::string::npos) {
      visited = true;
      shop_answer = Visit(server.Address(), urls["shop"], "/cart?id=7");
      api_answer = Visit(server.Address(), urls["api"], "/v1/items");
    }
    if (!sent && so_far.out.find("/cart?id=7") != std::string::npos && so_far.out.find("/v1/items") != std::string::npos) {
      sent = true;
      kill(pid, SIGINT);
    }
  };
  // Names and flags mixed; SHOP is matched without regard to case.
  Outcome r = RunProgram({"start", "--server", server.URL(), "SHOP", "--inspect", "off", "api", "--verbose=false"}, opts);
  ASSERT_TRUE(sent) << "the program ended before both visitors got through:\n" << r.out << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(shop_answer.starts_with("HTTP/1.1 200 OK\r\n")) << shop_answer;
  EXPECT_TRUE(shop_answer.ends_with("\r\n\r\nshop /cart?id=7")) << shop_answer;
  EXPECT_TRUE(api_answer.starts_with("HTTP/1.1 200 OK\r\n")) << api_answer;
  EXPECT_TRUE(api_answer.ends_with("\r\n\r\napi /v1/items")) << api_answer;

  auto lines = Lines(r.out);
  ASSERT_EQ(lines.size(), 7u) << r.out;
  EXPECT_EQ(lines[0], "Project     " + (dir / "ironwharf.yml"));
  const std::string port = server.Address().substr(server.Address().rfind(':') + 1);
  // File order, each with its own subdomain and logging.
  EXPECT_EQ(lines[1], "Forwarding  shop  http://shop.localhost:" + port + "  ->  http://" + shop.addr());
  EXPECT_EQ(lines[2], "Logging     shop  a summary of each request");
  EXPECT_EQ(lines[3], "Forwarding  api   http://api.localhost:" + port + "  ->  http://" + api.addr());
  EXPECT_EQ(lines[4], "Logging     api   each request, with headers and bodies");
  std::string requests = lines[5] + "\n" + lines[6];
  EXPECT_TRUE(std::regex_search(requests, std::regex(R"(\d\d:\d\d:\d\d  shop  GET     200 +\S+  /cart\?id=7)"))) << requests;
  EXPECT_TRUE(std::regex_search(requests, std::regex(R"(\d\d:\d\d:\d\d  api   GET     200 +\S+  /v1/items)"))) << requests;
}

TEST(StartCommand, RefusalsBeforeAnythingStarts) {
  TempDir dir;
  const std::string logged_in = R"({"server": "http://127.0.0.1:1", "token": "tok"})";
  WriteFileText(dir / "conf/project.yml", "tunnels:\n  shop:\n    target: 8000\n");
  WriteFileText(dir / "bad/ironwharf.yml", "tunnels:\n  shop:\n    target: 8000\n    port: 1\n");
  struct Case {
    std::string label;
    std::string cwd;  // below the temporary folder
    std::vector<std::string> args;
    std::string saved;
    std::string out, err;
  };
  const Case cases[] = {
      // --file is used as typed, relative to the working directory; the Project line comes
      // before the run's own checks.
      {"--file relative", "", {"--file", "conf/project.yml"}, "{}", "Project     conf/project.yml\n",
       "ironwharf: not logged in; run: ironwharf login\n"},
      {"--file missing", "", {"--file", "nothing.yml"}, logged_in, "", "ironwharf: open nothing.yml: no such file or directory\n"},
      {"failing entry", "bad", {}, logged_in, "",
       "ironwharf: " + (dir / "bad/ironwharf.yml") +
           ", tunnel shop: line 4: unknown key \"port\"; a tunnel takes target, subdomain, hostname, domain, auth, allow, "
           "log and host_header\n"},
      {"missing name", "conf", {"--file", "project.yml", "shop", "api"}, logged_in, "",
       "ironwharf: project.yml has no tunnel called api\n"},
      {"name before a bad flag", "conf", {"shop", "--nosuch"}, logged_in, "",
       "ironwharf: flag provided but not defined: -nosuch\n"},
  };
  for (const auto& c : cases) {
    WriteFileText(dir / "config.json", c.saved);
    ScopedCwd cwd(dir / c.cwd);
    RunOptions opts;
    opts.env["IRONWHARF_CONFIG"] = dir / "config.json";
    std::vector<std::string> args{"start"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Outcome r = RunProgram(args, opts);
    EXPECT_EQ(r.status, 1) << c.label;
    EXPECT_EQ(r.out, c.out) << c.label;
    EXPECT_TRUE(r.err.ends_with(c.err)) << c.label << ": " << r.err;
  }
}

}  // namespace
}  // namespace ironwharf::testing
