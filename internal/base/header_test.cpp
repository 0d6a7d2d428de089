/*
 * Checks canonical field names, including names left alone because they hold disallowed bytes. It
 * then checks the map's case-insensitive merging, ordering, replacement and deletion, and the
 * switch of FieldValues between its in-place value and its list. It ends with comma-separated
 * token matching and the ASCII text helpers.
 */
#include "internal/base/header.h"

#include <gtest/gtest.h>

namespace ironwharf::base {
namespace {

using Values = std::vector<std::string>;

TEST(Header, CanonicalKey) {
  // A dash at either end, or a doubled dash, is kept as it is; only the letter after each dash is
  // raised.
  const std::pair<std::string, std::string> cases[] = {
      {"content-type", "Content-Type"},
      {"CONTENT-TYPE", "Content-Type"},
      {"Content-Type", "Content-Type"},
      {"x-forwarded-for", "X-Forwarded-For"},
      {"www-authenticate", "Www-Authenticate"},
      {"etag", "Etag"},
      {"x-1abc", "X-1abc"},
      {"-foo", "-Foo"},
      {"foo-", "Foo-"},
      {"a--b", "A--B"},
      {"content_type", "Content_type"},  // "_" is a field-name character, not a separator
      {"", ""},
      // Names with characters that cannot stand in a field name are left alone.
      {"foo bar", "foo bar"},
      {"foo:bar", "foo:bar"},
      {"h\xc3\xa9" "ader", "h\xc3\xa9" "ader"},
      {"x-\x01", "x-\x01"},
  };
  // The input is streamed onto any failure so that the failing case is named.
  for (const auto& [in, want] : cases) EXPECT_EQ(CanonicalHeaderKey(in), want) << in;
}

TEST(Header, ValuesKeepOrderUnderOneCanonicalName) {
  HeaderMap h;
  h.Add("set-cookie", "a=1");
  h.Add("Content-Length", "5");
  h.Add("SET-COOKIE", "b=2");
  h.Add("Set-Cookie", "c=3");

  ASSERT_EQ(h.size(), 2u);
  // The stored name is canonicalised from the first spelling, "set-cookie"; later spellings only
  // add values.
  EXPECT_EQ(h.Entries()[0].first, "Set-Cookie");  // fields in the order first seen
  EXPECT_EQ(h.Entries()[1].first, "Content-Length");
  ASSERT_NE(h.Values("set-cookie"), nullptr);
  EXPECT_EQ(*h.Values("set-cookie"), (Values{"a=1", "b=2", "c=3"}));
  // Get returns only the first of the three values.
  EXPECT_EQ(h.Get("sEt-CoOkIe"), "a=1");
  EXPECT_TRUE(h.Has("content-length"));
  // There is no prefix matching: EqualFold rejects names of different length.
  EXPECT_FALSE(h.Has("Content"));
  EXPECT_EQ(h.Get("Missing"), "");
  EXPECT_EQ(h.Values("Missing"), nullptr);
}

TEST(Header, SetReplacesAndDelRemovesWithoutCase) {
  HeaderMap h;
  h.Add("X-A", "1");
  h.Add("x-a", "2");
  h.Add("X-B", "3");
  // Set drops both earlier values of X-A, "1" and "2", not just the first.
  h.Set("x-A", "only");
  EXPECT_EQ(*h.Values("X-A"), Values{"only"});
  EXPECT_EQ(h.Entries()[0].first, "X-A");  // keeps its place
  // The braced list picks the initializer-list constructor of FieldValues.
  h.SetValues("x-c", {"p", "q"});
  // A new field goes to the end, after X-A and X-B.
  EXPECT_EQ(h.Entries()[2].first, "X-C");
  EXPECT_EQ(*h.Values("X-C"), (Values{"p", "q"}));
  h.Del("X-a");
  EXPECT_FALSE(h.Has("X-A"));
  // Only X-B and X-C remain.
  EXPECT_EQ(h.size(), 2u);
  // Deleting an absent name changes nothing.
  h.Del("nothing");
  EXPECT_EQ(h.size(), 2u);
}

TEST(Header, FieldValuesStayWholeWhenCopiedMovedAndGrown) {
  // One value lives in place, more move to a list: every step must keep the values and order.
  for (size_t n : {0u, 1u, 2u, 3u, 9u}) {
    // n of 0, 1 and 2 cover the empty state, the in-place value and the move into the list; 9
    // covers regrowth of the list.
    FieldValues v;
    Values want;
    for (size_t i = 0; i < n; ++i) {
      std::string s = "value number " + std::to_string(i) + " long enough to live on the heap";
      v.push_back(s);
      want.push_back(s);
    }
    EXPECT_EQ(v, want) << n;
    EXPECT_EQ(v.size(), n);
    EXPECT_EQ(Values(v.begin(), v.end()), want);
    FieldValues copy = v;
    FieldValues moved = std::move(copy);
    // This push changes the original only. It crosses from empty to in-place when n is 0, and from
    // in-place to the list when n is 1.
    v.push_back("added later");
    EXPECT_EQ(moved, want) << n;  // not touched by the change to the original
    EXPECT_EQ(v.back(), "added later");
    EXPECT_EQ(v.size(), n + 1);
    v.clear();
    EXPECT_TRUE(v.empty());
    // After clear, the next value goes back into the in-place slot.
    v.push_back("again");
    EXPECT_EQ(v, Values{"again"});
  }
}

TEST(Header, TokenListsIgnoreCaseAndSpaces) {
  HeaderMap h;
  h.Add("Connection", "keep-alive");
  // Spaces around tokens are trimmed, and the values from both Add calls are searched.
  h.Add("Connection", " Upgrade ,close");
  EXPECT_TRUE(h.HasToken("connection", "upgrade"));
  EXPECT_TRUE(h.HasToken("Connection", "CLOSE"));
  EXPECT_TRUE(h.HasToken("Connection", "keep-alive"));
  // "keep" is only a prefix of "keep-alive", and tokens must match whole.
  EXPECT_FALSE(h.HasToken("Connection", "keep"));
  EXPECT_FALSE(h.HasToken("Upgrade", "websocket"));
}

TEST(Header, TextHelpers) {
  EXPECT_TRUE(EqualFold("WebSocket", "websocket"));
  EXPECT_FALSE(EqualFold("websocket", "websockets"));
  EXPECT_FALSE(EqualFold("\xc3\xa9", "\xc3\x89"));  // ASCII letters only
  EXPECT_EQ(ToLower("Shop-API_9"), "shop-api_9");
  EXPECT_EQ(TrimSpace(" \t a b \r\n"), "a b");
  // All white space trims to an empty view.
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace ironwharf::base
