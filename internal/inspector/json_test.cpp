/*
 * Pins the exact JSON text of the inspector's records and of the JsonWriter helpers for floats,
 * Base64 and string quoting. Tests that format a timestamp first create a LocalZone, which sets TZ
 * for the test's lifetime and restores it afterwards, so local-time output is predictable. The
 * expected strings fix field order, omitted members, sorted header names, null for absent data and
 * the escaping of control and invalid bytes.
 */
#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "internal/inspector/exchange_json.h"

namespace ironwharf::inspector {
namespace {

using namespace std::chrono;

// Sets the local zone for one test and restores it afterwards.
class LocalZone {
 public:
  // The old TZ is remembered when set, so the destructor can restore it, or unset TZ when there
  // was none.
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ; without it, local-time conversions could keep using the
    // previous zone.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Builds an instant from calendar parts taken as UTC. The nanoseconds are cast down to
// system_clock's own tick, which may drop digits.
system_clock::time_point At(int y, unsigned m, unsigned d, int h, int min, int s, int64_t ns) {
  sys_days date = year(y) / month(m) / std::chrono::day(d);
  return time_point_cast<system_clock::duration>(date + hours(h) + minutes(min) + seconds(s) + nanoseconds(ns));
}

Exchange FullExchange() {
  Exchange ex;
  ex.id = "0123456789abcdef";
  ex.tunnel = "web";
  ex.replay_of = "fedcba9876543210";
  ex.started = At(2026, 12, 15, 4, 8, 56, 123456700);
  ex.duration_ms = 1234.567;
  ex.done = true;
  ex.method = "POST";
  ex.url = "/api/items?x=1&y=%20";
  ex.host = "demo.example.test";
  ex.proto = "HTTP/1.1";
  ex.remote = "203.0.113.7";
  ex.upgraded = true;
  ex.request_header = base::HeaderMap();
  ex.request_header->Add("X-B", "2");
  ex.request_header->Add("Content-Type", "application/json");
  ex.request_header->Add("Accept", "a");
  ex.request_header->Add("Accept", "b");
  // Four bytes are kept out of 9 that passed, including a NUL and a 0xff, so the data must come
  // out as Base64 with truncated true.
  ex.request_body = Body{std::string("hi\0\xff", 4), 9, true};
  ex.status = 201;
  ex.response_header = base::HeaderMap();
  ex.response_header->Add("Content-Type", "text/plain; charset=utf-8");
  ex.response_body = Body{std::string("ok\n"), 3, false};
  ex.error = "bad \"thing\"\n<b>\x01\xc3";
  return ex;
}

TEST(ExchangeJSON, FullyPopulatedExchange) {
  LocalZone utc("UTC");
  // Header names appear sorted as Accept, Content-Type, X-B, and Accept keeps both of its values
  // in insertion order.
  EXPECT_EQ(ToJSON(FullExchange()),
            R"({"id":"0123456789abcdef","tunnel":"web","replay_of":"fedcba9876543210",)"
            R"("started":"2026-12-15T04:08:56.1234567Z","duration_ms":1234.567,"done":true,)"
            R"("method":"POST","url":"/api/items?x=1&y=%20","host":"demo.example.test",)"
            R"("proto":"HTTP/1.1","remote":"203.0.113.7","upgraded":true,)"
            R"("request_header":{"Accept":["a","b"],"Content-Type":["application/json"],"X-B":["2"]},)"
            R"("request_body":{"data":"aGkA/w==","size":9,"truncated":true},"status":201,)"
            R"("response_header":{"Content-Type":["text/plain; charset=utf-8"]},)"
            R"("response_body":{"data":"b2sK","size":3,"truncated":false},)"
            R"("error":"bad \"thing\"\n<b>\u0001\ufffd"})");
}

TEST(ExchangeJSON, InFlightExchangeLeavesOutEmptyMembers) {
  // In POSIX TZ syntax a negative offset lies east of UTC, so 03:04:05 UTC is written as
  // 04:34:05+01:30.
  LocalZone zone("XST-01:30");  // a zone 1 h 30 min east of UTC, whole second
  Exchange ex;
  ex.id = "00000000000000ff";
  ex.tunnel = "api";
  ex.started = At(2026, 1, 2, 3, 4, 5, 0);
  ex.method = "GET";
  ex.url = std::string("/");  // a plain assignment of "/" trips a false -Wrestrict in g++ 12
  ex.host = "localhost:3000";
  ex.proto = "HTTP/1.0";
  ex.request_header = base::HeaderMap();
  // replay_of, remote, upgraded and error are left out, and the whole-second time has no fraction.
  // The empty request map writes {}, while the absent response map writes null and the empty
  // bodies write data as null.
  EXPECT_EQ(ToJSON(ex),
            R"({"id":"00000000000000ff","tunnel":"api","started":"2026-01-02T04:34:05+01:30",)"
            R"("duration_ms":0,"done":false,"method":"GET","url":"/","host":"localhost:3000",)"
            R"("proto":"HTTP/1.0","request_header":{},)"
            R"("request_body":{"data":null,"size":0,"truncated":false},"status":0,)"
            R"("response_header":null,"response_body":{"data":null,"size":0,"truncated":false}})");
}

TEST(ExchangeJSON, Summary) {
  LocalZone utc("UTC");
  Summary s = MakeSummary(FullExchange());
  EXPECT_EQ(ToJSON(s),
            R"({"id":"0123456789abcdef","tunnel":"web","replay_of":"fedcba9876543210",)"
            R"("started":"2026-12-15T04:08:56.1234567Z","duration_ms":1234.567,"done":true,)"
            R"("method":"POST","url":"/api/items?x=1&y=%20","status":201,"upgraded":true,)"
            R"("request_size":9,"size":3,"content_type":"text/plain; charset=utf-8"})");
  Exchange bare;
  bare.id = "1";
  bare.started = At(2026, 3, 4, 5, 6, 7, 500000000);
  // Empty texts such as tunnel and method are still written, content_type is left out, and half a
  // second is written as ".5" with its trailing zeros dropped.
  EXPECT_EQ(ToJSON(std::vector<Summary>{MakeSummary(bare)}),
            R"([{"id":"1","tunnel":"","started":"2026-03-04T05:06:07.5Z","duration_ms":0,)"
            R"("done":false,"method":"","url":"","status":0,"request_size":0,"size":0}])");
  // An empty list writes "[]".
  EXPECT_EQ(ToJSON(std::vector<Summary>{}), "[]");
}

TEST(ExchangeJSON, SummaryContentTypeIgnoresFieldCase) {
  Exchange ex;
  ex.response_header = base::HeaderMap();
  ex.response_header->Add("content-TYPE", "application/json; charset=utf-8");
  ex.response_header->Add("Content-Type", "text/plain");
  // Of two fields that differ only in letter case, the first one added supplies the content type,
  // and its whole value is kept.
  EXPECT_EQ(MakeSummary(ex).content_type, "application/json; charset=utf-8");
}

TEST(ExchangeJSON, Tunnels) {
  std::vector<Tunnel> list{{"web", "https://web.example.test", "http://localhost:3000", true},
                           {"api", "https://api.example.test", "http://127.0.0.1:8080", false}};
  // The false protected flag is left out of the second tunnel.
  EXPECT_EQ(ToJSON(list),
            R"([{"name":"web","url":"https://web.example.test","upstream":"http://localhost:3000","protected":true},)"
            R"({"name":"api","url":"https://api.example.test","upstream":"http://127.0.0.1:8080"}])");
}

TEST(JsonWriter, ShortestFloats) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {0, "0"},         {-0.0, "0"},         {1234.567, "1234.567"}, {0.001, "0.001"},
      {1, "1"},         {100, "100"},        {0.1 + 0.2, "0.30000000000000004"},
      {1e21, "1e+21"},  {123456789012.345, "123456789012.345"}, {1e-7, "1e-07"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatJsonFloat(c.v), c.text) << c.v;
}

TEST(JsonWriter, Base64Vectors) {
  // RFC 4648, section 10.
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}};
  for (const auto& c : cases) EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
  // The bytes fb ff bf map onto the last two symbols of the standard alphabet, '+' and '/', not
  // the URL-safe pair.
  EXPECT_EQ(Base64Encode(std::string("\xfb\xff\xbf", 3)), "+/+/");
}

TEST(JsonWriter, QuotesTextAsValidJson) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\t\r\n\b\f", R"("\t\r\n\b\f")"},
      {std::string("\0\x1f\x7f", 3), R"("\u0000\u001f\u007f")"},
      {"caf\xc3\xa9 \xe2\x82\xac", "\"caf\xc3\xa9 \xe2\x82\xac\""},
      {"\xff\xfe", R"("\ufffd\ufffd")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
  };
  for (const auto& c : cases) EXPECT_EQ(JsonQuote(c.in), c.out) << c.in;
}

TEST(JsonWriter, NestedContainersGetCommasRight) {
  JsonWriter w;
  // Commas must appear between siblings at every depth, and never after an opening bracket or
  // before a closing one.
  w.BeginObject().Key("a").BeginArray().Int(1).BeginObject().EndObject().BeginArray().EndArray().EndArray();
  w.Key("b").Null().Key("c").Bool(false).EndObject();
  EXPECT_EQ(w.Text(), R"({"a":[1,{},[]],"b":null,"c":false})");
}

}  // namespace
}  // namespace ironwharf::inspector
