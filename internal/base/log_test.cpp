// GCC 12 with the sanitizers reports a false maybe-uninitialized inside std::regex's pattern
// compiler (in std::function's copy); the warning is switched off for this file only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include "internal/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/format.h"

namespace ironwharf::base {
namespace {

using namespace std::chrono_literals;

TEST(Logger, ValueQuoting) {
  const std::pair<std::string, std::string> cases[] = {
      {"", R"("")"},
      {"shop", "shop"},
      {"http://127.0.0.1:3000/x", "http://127.0.0.1:3000/x"},
      {R"(a\b)", R"(a\b)"},  // a backslash alone is no reason to quote
      {"-", "-"},
      {"a b", R"("a b")"},
      {"trailing ", R"("trailing ")"},
      {"a=b", R"("a=b")"},
      {"/?q=1", R"("/?q=1")"},
      {R"(say "hi")", R"("say \"hi\"")"},
      {"tab\there", R"("tab\there")"},
      {"line\n", R"("line\n")"},
      {"\x01", R"("\x01")"},
      {"\x7f", R"("\x7f")"},
      {"h\xc3\xa9", "h\xc3\xa9"},              // printable non-ASCII stays bare
      {"a\xc2\xa0" "b", R"("a\u00a0b")"},      // no-break space is white space
      {"a\xe2\x80\x8b" "b", R"("a\u200bb")"},  // zero width space is not printable
      {"\xff", R"("\xff")"},                   // not UTF-8
  };
  // Each failure names its input.
  for (const auto& [in, want] : cases) EXPECT_EQ(Logger::FormatValue(in), want) << in;
}

TEST(Logger, RecordLayout) {
  // Shows the text each Attr constructor produces: the int as 3, 1500ms as 1.5s, the bool as true,
  // and an empty string quoted.
  EXPECT_EQ(Logger::FormatRecord("T", Level::Warn, "dial failed",
                                 {{"tunnel", "shop"}, {"err", "connection refused"}, {"n", 3},
                                  {"in", Duration(1500ms)}, {"ok", true}, {"empty", ""}}),
            R"(time=T level=WARN msg="dial failed" tunnel=shop err="connection refused" n=3 in=1.5s ok=true empty="")");
  // An empty time leaves out the time field, and a key holding a space is quoted like a value.
  EXPECT_EQ(Logger::FormatRecord("", Level::Debug, "x", {{"a key", "v"}}), R"(level=DEBUG msg=x "a key"=v)");
  // An empty message is quoted, and an Error attribute shows its text.
  EXPECT_EQ(Logger::FormatRecord("", Level::Error, "", {{"err", Error::New("EOF")}}),
            R"(level=ERROR msg="" err=EOF)");
}

TEST(Logger, WritesOneLineWithLocalTimeAndMilliseconds) {
  std::vector<std::string> lines;
  // A minimum of Debug lets Info through, and the sink keeps the text of each call separately.
  Logger log([&](std::string_view line) { lines.emplace_back(line); }, Level::Debug);
  auto before = std::chrono::system_clock::now();
  log.Info("tunnel up", {{"tunnel", "shop"}, {"url", "https://shop.example.com"}});
  auto after = std::chrono::system_clock::now();

  ASSERT_EQ(lines.size(), 1u);
  std::smatch m;
  // The newline is part of the line given to the sink, hence the \n before $.
  std::regex re(R"(^time=(\S+) level=INFO msg="tunnel up" tunnel=shop url=https://shop.example.com\n$)");
  ASSERT_TRUE(std::regex_match(lines[0], m, re)) << lines[0];
  std::string time = m[1];
  // Requires millisecond precision with either Z or a numeric offset.
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d))")))
      << time;
  // The same offset and fixed widths: the text sorts like the time it shows.
  EXPECT_LE(FormatTimeMillis(before), time);
  // The times taken before and after the call bracket the record's time, so it must have been
  // taken during Log.
  EXPECT_GE(FormatTimeMillis(after), time);
}

TEST(Logger, LowestLevel) {
  struct LevelCase {
    Level min;
    std::string want;
  };
  // Each raise of the minimum drops the lowest level still shown.
  const LevelCase cases[] = {
      {Level::Debug, "DEBUG INFO WARN ERROR "},
      {Level::Info, "INFO WARN ERROR "},
      {Level::Warn, "WARN ERROR "},
      {Level::Error, "ERROR "},
  };
  for (const auto& c : cases) {
    std::string got;
    Logger log(
        [&](std::string_view line) {
          std::smatch m;
          std::string s(line);
          // An ASSERT inside the sink returns only from the lambda, so a missing level then shows
          // up as a difference in got.
          ASSERT_TRUE(std::regex_search(s, m, std::regex(" level=(\\w+) ")));
          got += m[1].str() + " ";
        },
        c.min);
    log.Debug("d");
    log.Info("i");
    log.Warn("w");
    log.Error("e");
    EXPECT_EQ(got, c.want);
    // Only a Debug minimum enables Debug, while every minimum enables Error.
    EXPECT_EQ(log.Enabled(Level::Debug), c.min == Level::Debug);
    EXPECT_TRUE(log.Enabled(Level::Error));
  }
}

TEST(Logger, DiscardingLoggerIsDisabledAndDropsRecords) {
  // Checks both ways of getting a discarding logger.
  for (const Logger& log : {Logger(), Logger::Discard()}) {
    for (Level l : {Level::Debug, Level::Info, Level::Warn, Level::Error}) EXPECT_FALSE(log.Enabled(l));
    // Log returns at Enabled, before it would touch the absent shared block.
    log.Error("dropped", {{"k", "v"}});  // must not crash
  }
  // A copy shares the sink of the original.
  int calls = 0;
  Logger log([&](std::string_view) { ++calls; }, Level::Info);
  Logger copy = log;
  copy.Info("x");
  log.Info("y");
  // Both records reach the one counter, so the copy did not get a sink of its own.
  EXPECT_EQ(calls, 2);
}

TEST(Logger, ConcurrentRecordsArriveWholeOnePerSinkCall) {
  // The sink is deliberately not thread-safe: the logger's lock must serialise the calls.
  std::string out;
  int calls = 0;
  Logger log(
      [&](std::string_view line) {
        ++calls;
        out.append(line);
      },
      Level::Debug);
  // 8 threads of 200 records each give 1600 lines to check.
  constexpr int kThreads = 8, kRecords = 200;
  {
    // The jthreads join when this block ends, so every record is in out before the checks below.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        // Each thread's payload has its own length and letter: 100 'a's for thread 0, 101 'b's for
        // thread 1. Any mixing inside a line therefore breaks the match.
        std::string payload(100 + t, static_cast<char>('a' + t));
        for (int i = 0; i < kRecords; ++i) log.Info("rec", {{"t", t}, {"i", i}, {"p", payload}});
      });
    }
  }
  EXPECT_EQ(calls, kThreads * kRecords);
  std::istringstream lines(out);
  std::string line;
  std::vector<int> next(kThreads, 0);
  // A single digit is enough for t because t stays below 8.
  std::regex re(R"(^time=\S+ level=INFO msg=rec t=(\d) i=(\d+) p=([a-z]+)$)");
  int count = 0;
  while (std::getline(lines, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, re)) << line;
    int t = std::stoi(m[1]);
    // next[t] counts the records seen from thread t, so i must run 0, 1, 2 and on for each thread.
    EXPECT_EQ(std::stoi(m[2]), next[t]++) << "records of one thread keep their order";
    EXPECT_EQ(m[3].str(), std::string(100 + t, static_cast<char>('a' + t)));
    ++count;
  }
  // Every line matched and none went missing.
  EXPECT_EQ(count, kThreads * kRecords);
}

TEST(Logger, StderrLoggerWritesToFileDescriptorTwo) {
  char path[] = "/tmp/iw-log-test-XXXXXX";
  // mkstemp replaces XXXXXX with a unique name and opens the file.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The name is removed at once, but the open descriptor keeps the file readable.
  unlink(path);
  // Whatever is still buffered in stdio's stderr is flushed first, so it cannot land in the file.
  fflush(stderr);
  // Saves the real stderr so it can be restored after the logging.
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_EQ(dup2(fd, 2), 2);
  Logger log = Logger::Stderr(Level::Warn);
  // Info is below the Warn minimum, so this record must not appear in the file.
  log.Info("hidden");
  log.Warn("shown", {{"k", "v w"}});
  // Stderr is restored before any check that could fail, so failure output goes to the real
  // stderr.
  dup2(saved, 2);
  close(saved);

  std::string got(4096, '\0');
  // Reads from offset 0, because the writes through descriptor 2 moved the file offset it shares
  // with fd to the end.
  ssize_t n = pread(fd, got.data(), got.size(), 0);
  close(fd);
  ASSERT_GE(n, 0);
  got.resize(static_cast<size_t>(n));
  // The whole file must be one line: the Warn record, with its value containing a space quoted.
  EXPECT_TRUE(std::regex_match(got, std::regex(R"(time=\S+ level=WARN msg=shown k="v w"\n)"))) << got;
}

}  // namespace
}  // namespace ironwharf::base
