/*
 * Pins down the JSON forms: the exact encoded text, including member order and omitted members;
 * escaping and UTF-8 replacement; round trips; lenient reading of unknown members,
 * case-insensitive keys, duplicates and nulls; the integer rules; the text of each kind of decode
 * error; and the skipping of deeply nested unknown values. ExpectDecodeErrors also checks that a
 * failed decode leaves its destination unchanged.
 */
#include "internal/proto/json.h"

#include <gtest/gtest.h>

namespace ironwharf::proto {
namespace {

using base::Error;

// Every member is set, including both flags, so encoding writes all nine members.
TunnelRequest FullRequest() {
  return {.name = "shop",
          .proto = "http",
          .domain = "example.net",
          .subdomain = "shop",
          .hostname = "shop.example.com",
          .log_bodies = true,
          .no_log = true,
          .allow = {"203.0.113.0/24", " Office VPN "},
          .auth = {"sha256:" + std::string(64, 'a')}};
}

// Every member is set, so the optional logging, protected and access members all appear when
// encoded.
TunnelInfo FullInfo() {
  return {.name = "shop",
          .id = "t1",
          .url = "https://shop.example.net",
          .domain = "example.net",
          .subdomain = "shop",
          .logging = "bodies",
          .is_protected = true,
          .access = "203.0.113.0/24"};
}

TEST(Json, WritesCompactMembersInOrder) {
  EXPECT_EQ(Encode(StreamHeader{"abc"}), R"({"tunnel":"abc"})");
  EXPECT_EQ(Encode(FullRequest()),
            R"({"name":"shop","proto":"http","domain":"example.net","subdomain":"shop",)"
            R"("hostname":"shop.example.com","log_bodies":true,"no_log":true,)"
            R"("allow":["203.0.113.0/24"," Office VPN "],"auth":["sha256:)" +
                std::string(64, 'a') + R"("]})");
  EXPECT_EQ(Encode(Hello{.version = 1, .agent_version = "0.1.0", .tunnels = {{.name = "shop", .proto = "http"}}}),
            R"({"version":1,"agent_version":"0.1.0","tunnels":[{"name":"shop","proto":"http"}]})");
  // Hello has no optional members, so even the empty record writes all three.
  EXPECT_EQ(Encode(Hello{}), R"({"version":0,"agent_version":"","tunnels":[]})");
  EXPECT_EQ(Encode(FullInfo()),
            R"({"name":"shop","id":"t1","url":"https://shop.example.net","domain":"example.net",)"
            R"("subdomain":"shop","logging":"bodies","protected":true,"access":"203.0.113.0/24"})");
  // Only the five always-written members appear; logging, protected and access are dropped when
  // empty or false.
  EXPECT_EQ(Encode(TunnelInfo{}), R"({"name":"","id":"","url":"","domain":"","subdomain":""})");
  EXPECT_EQ(Encode(Welcome{}), "{}");
  EXPECT_EQ(Encode(Welcome{.error = "no such token"}), R"({"error":"no such token"})");
  EXPECT_EQ(Encode(Welcome{.tunnels = {TunnelInfo{.name = "a"}}, .agent_version = "0.2.0"}),
            R"({"tunnels":[{"name":"a","id":"","url":"","domain":"","subdomain":""}],"agent_version":"0.2.0"})");
  EXPECT_EQ(Encode(Message{}), R"({"type":""})");
  EXPECT_EQ(Encode(Message{.type = "goodbye", .reason = "closed", .final = true}),
            R"({"type":"goodbye","reason":"closed","final":true})");
}

TEST(Json, WritesEscapesAndValidUtf8) {
  EXPECT_EQ(Encode(StreamHeader{"a\"b\\c\n\x01/<>&"}), R"({"tunnel":"a\"b\\c\n\u0001/<>&"})");
  // Valid UTF-8 passes through byte for byte.
  EXPECT_EQ(Encode(StreamHeader{"caf\xc3\xa9"}), "{\"tunnel\":\"caf\xc3\xa9\"}");
  // Bytes that are not UTF-8 become the replacement character.
  EXPECT_EQ(Encode(StreamHeader{"a\xff" "b"}), "{\"tunnel\":\"a\xef\xbf\xbd" "b\"}");
}

TEST(Json, RoundTrip) {
  Hello hello{.version = 1, .agent_version = "0.1.0", .tunnels = {FullRequest(), {.name = "b", .proto = "http"}}};
  Hello h;
  ASSERT_FALSE(Decode(Encode(hello), h));
  EXPECT_EQ(h, hello);

  // error is empty, which encoding drops and decoding restores as empty, so the round trip still
  // compares equal.
  Welcome welcome{.error = "", .tunnels = {FullInfo(), TunnelInfo{.name = "x", .id = "2"}}, .agent_version = "0.2.0"};
  Welcome w;
  ASSERT_FALSE(Decode(Encode(welcome), w));
  EXPECT_EQ(w, welcome);

  Message m;
  ASSERT_FALSE(Decode(Encode(Message{"goodbye", "bye", true}), m));
  EXPECT_EQ(m, (Message{"goodbye", "bye", true}));
}

TEST(Json, ReadsLeniently) {
  Welcome w;
  // Unknown members of any shape are skipped; keys match without regard to case.
  ASSERT_FALSE(Decode(R"({"motd":{"a":[1,{"b":null}]},"Tunnels":[{"NAME":"shop","Id":"t1","url":"u",)"
                      R"("protected":true,"extra":1.5}],"Agent_Version":"0.2.0","region":"eu"})",
                      w));
  // tunnels and agent_version were matched by case folding ("Tunnels", "Agent_Version"), while
  // motd, region and extra were skipped whatever their shape.
  ASSERT_EQ(w.tunnels.size(), 1u);
  EXPECT_EQ(w.tunnels[0].name, "shop");
  EXPECT_EQ(w.tunnels[0].id, "t1");
  EXPECT_EQ(w.tunnels[0].url, "u");
  EXPECT_TRUE(w.tunnels[0].is_protected);
  // Members absent from the document stay empty.
  EXPECT_EQ(w.tunnels[0].logging, "");
  EXPECT_EQ(w.agent_version, "0.2.0");
  EXPECT_EQ(w.error, "");

  // A key given twice, in different case, counts in document order: the last one wins.
  ASSERT_FALSE(Decode(R"({"tunnels":[{"name":"first"}],"Tunnels":[{"name":"second"}]})", w));
  // Both keys resolve to the tunnels field. The second assignment clears the list and replaces it,
  // leaving one entry.
  ASSERT_EQ(w.tunnels.size(), 1u);
  EXPECT_EQ(w.tunnels[0].name, "second");
  Message m;
  // "TYPE" matches by case folding and "type" matches exactly. Either way document order decides,
  // so an exact match gives no priority over a differently cased key.
  ASSERT_FALSE(Decode(R"({"TYPE":"a","type":"b"})", m));
  EXPECT_EQ(m.type, "b");
  ASSERT_FALSE(Decode(R"({"type":"b","TYPE":"a"})", m));
  EXPECT_EQ(m.type, "a");

  // Null leaves a field empty, in lists too; surrounding white space is fine.
  Hello h;
  // A null in the tunnels list gives a default TunnelRequest, and a null in allow gives an empty
  // string. A null version and agent_version stay zero and empty.
  ASSERT_FALSE(Decode(" {\"version\":null,\"agent_version\":null,\"tunnels\":[null,{\"allow\":[null,\"x\"]}]}\n", h));
  EXPECT_EQ(h, (Hello{.tunnels = {TunnelRequest{}, TunnelRequest{.allow = {"", "x"}}}}));

  StreamHeader s{"old"};
  // A top-level null reads as an empty record, which then replaces the old one and clears "old".
  ASSERT_FALSE(Decode("null", s));
  EXPECT_EQ(s.tunnel, "");
}

TEST(Json, MissingMembersReplaceWhatWasThere) {
  Welcome w{.error = "old", .tunnels = {FullInfo()}, .agent_version = "0.0.1"};
  // Decode fills a fresh record, so an empty object resets every member.
  ASSERT_FALSE(Decode("{}", w));
  EXPECT_EQ(w, Welcome{});
}

TEST(Json, IntegersOnlyForIntegerFields) {
  Hello h;
  // 9223372036854775807 is INT64_MAX, the largest value accepted; the -1 case shows that negatives
  // pass.
  ASSERT_FALSE(Decode(R"({"version":9223372036854775807})", h));
  EXPECT_EQ(h.version, INT64_MAX);
  ASSERT_FALSE(Decode(R"({"version":-1})", h));
  EXPECT_EQ(h.version, -1);
  // Each case fails for a different reason: a fraction, numbers written with a point or an
  // exponent, one past INT64_MAX, and a quoted number.
  for (const char* bad : {R"({"version":1.5})", R"({"version":1.0})", R"({"version":1e2})",
                          R"({"version":9223372036854775808})", R"({"version":"1"})"}) {
    Error e = Decode(bad, h);
    ASSERT_TRUE(e) << bad;
    EXPECT_EQ(e.Text().find("proto: cannot decode "), 0u) << e.Text();
  }
}

struct BadCase {
  std::string json;
  std::string message;  // the whole text, or its beginning when it ends with "…"
};

template <class T>
void ExpectDecodeErrors(std::initializer_list<BadCase> cases) {
  for (const auto& c : cases) {
    // T must have a tunnels list, which is filled so that the destination differs from a default
    // record.
    T v{};
    v.tunnels.push_back({});  // a failed decode leaves the destination alone
    // This copy is compared with v after the failed decode.
    T before = v;
    Error e = Decode(c.json, v);
    ASSERT_TRUE(e) << c.json;
    // The ellipsis is three UTF-8 bytes; removing them leaves the expected prefix.
    if (c.message.ends_with("\xe2\x80\xa6")) {
      std::string prefix = c.message.substr(0, c.message.size() - 3);
      EXPECT_EQ(e.Text().substr(0, prefix.size()), prefix) << c.json;
    } else {
      EXPECT_EQ(e.Text(), c.message) << c.json;
    }
    EXPECT_EQ(v, before) << c.json;
  }
}

TEST(Json, DecodeErrors) {
  // Empty input, truncation, trailing text, a second value, a trailing comma and an invalid UTF-8
  // byte are syntax errors. The remaining cases parse but have the wrong type somewhere along the
  // path.
  ExpectDecodeErrors<Welcome>({
      {"", "proto: invalid JSON: parse error at line 1, column 1: \xe2\x80\xa6"},
      {"{", "proto: invalid JSON: \xe2\x80\xa6"},
      {R"({"error":"x"} x)", "proto: invalid JSON: \xe2\x80\xa6"},
      {R"({"error":"x"}{})", "proto: invalid JSON: \xe2\x80\xa6"},
      {R"({"error":"x",})", "proto: invalid JSON: \xe2\x80\xa6"},
      {"{\"error\":\"\xff\"}", "proto: invalid JSON: \xe2\x80\xa6"},
      {"[]", "proto: cannot decode array into Welcome of type object"},
      {R"("x")", "proto: cannot decode string into Welcome of type object"},
      {"1", "proto: cannot decode number into Welcome of type object"},
      {R"({"error":1})", "proto: cannot decode number into Welcome.error of type string"},
      {R"({"Error":false})", "proto: cannot decode boolean into Welcome.error of type string"},
      {R"({"tunnels":{}})", "proto: cannot decode object into Welcome.tunnels of type array"},
      {R"({"tunnels":[{},1]})", "proto: cannot decode number into Welcome.tunnels[1] of type object"},
      {R"({"tunnels":[{"protected":"true"}]})",
       "proto: cannot decode string into Welcome.tunnels[0].protected of type boolean"},
      {R"({"agent_version":["0.2.0"]})", "proto: cannot decode array into Welcome.agent_version of type string"},
  });
  // Errors for Hello reach into list elements, down to auth[0], and a number is not accepted as a
  // boolean.
  ExpectDecodeErrors<Hello>({
      {R"({"tunnels":[{"allow":"x"}]})", "proto: cannot decode string into Hello.tunnels[0].allow of type array"},
      {R"({"tunnels":[{"auth":[1]}]})", "proto: cannot decode number into Hello.tunnels[0].auth[0] of type string"},
      {R"({"tunnels":[{"no_log":0}]})", "proto: cannot decode number into Hello.tunnels[0].no_log of type boolean"},
  });
}

TEST(Json, DeeplyNestedUnknownMemberIsSkipped) {
  // The deepest nesting that fits in one frame.
  std::string deep = R"({"x":)" + std::string(32000, '[') + std::string(32000, ']') + R"(,"tunnel":"t"})";
  StreamHeader s;
  ASSERT_FALSE(Decode(deep, s));
  EXPECT_EQ(s.tunnel, "t");

  // A wrong type stays an error, however deep the wrong value goes.
  Hello h;
  // allow[0] sits at a kept level, so its type is still seen and reported.
  Error e = Decode(R"({"tunnels":[{"allow":[)" + std::string(32000, '[') + std::string(32000, ']') + "]}]}", h);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Text(), "proto: cannot decode array into Hello.tunnels[0].allow[0] of type string");
  // One closing bracket short: dropped levels are still checked for syntax.
  e = Decode(std::string(32000, '[') + std::string(31999, ']'), h);
  ASSERT_TRUE(e);
  EXPECT_TRUE(e.Text().starts_with("proto: invalid JSON: ")) << e.Text();
}

}  // namespace
}  // namespace ironwharf::proto
