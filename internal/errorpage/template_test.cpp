/*
 * Tests the HTML document. It covers single-character escaping, the order of sections and escaping
 * of every inserted value. It also covers which optional parts show, the cable pictures, the
 * absence of scripts and outside resources, and the light and dark colour values. FullView sets
 * every field so each part appears. Render unwraps the result while recording a failure. Count
 * counts overlapping occurrences.
 */
#include "internal/errorpage/template.h"

#include <gtest/gtest.h>

namespace ironwharf::errorpage {
namespace {

// A page with every field set, so that every part of the document shows.
View FullView() {
  View v;
  v.page.status = 503;
  v.page.cable = "gap";
  v.page.title = "Title words";
  v.page.text = "Text words";
  v.page.hint = "Hint words";
  v.page.command = "command words";
  v.page.detail = "Detail words";
  v.page.retry = 7;
  v.page.plain = "plain words";
  v.host = "example.test";
  // Refresh and retry share the value 7 so the refresh tag can be found by that number.
  v.refresh = 7;
  v.status_tx = "Service Unavailable";
  return v;
}

std::string Render(const View& v) {
  auto html = RenderPage(v);
  // The error is read only when the expectation fails, that is, when html holds an error.
  EXPECT_TRUE(html) << html.error().Text();
  // An empty string on failure lets the test go on, its finds simply missing.
  return html ? *html : std::string();
}

size_t Count(std::string_view hay, std::string_view needle) {
  size_t n = 0;
  // Searching restarts one past each match, so overlapping matches count: "aa" occurs twice in
  // "aaa".
  for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(EscapeHTML, Characters) {
  // "&amp;" is escaped again, and the last case shows bytes above 0x7F passing through untouched.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a&b", "a&amp;b"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\"quoted\" and 'single'", "&#34;quoted&#34; and &#39;single&#39;"},
      {"&amp;", "&amp;amp;"},
      {std::string("a\0b", 3), "a\xEF\xBF\xBD" "b"},
      {"gr\xC3\xBC\xC3\x9F", "gr\xC3\xBC\xC3\x9F"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(EscapeHTML(in), want) << in;
}

TEST(RenderPage, SectionsInOrder) {
  std::string html = Render(FullView());
  const std::string_view parts[] = {
      "<!DOCTYPE html>",
      "<html lang=\"en\">",
      "<meta charset=\"utf-8\">",
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">",
      "<meta name=\"robots\" content=\"noindex",
      "<meta http-equiv=\"refresh\" content=\"7\">",
      "<title>Title words</title>",
      "<svg class=\"cable\" viewBox=\"0 0 560 40\"",
      "<span>you</span><span>the computer behind this address</span>",
      "<p class=\"host\">example.test</p>",
      "<h1>Title words</h1>",
      "<p>Text words</p>",
      "<p class=\"hint\">Hint words</p>",
      "<pre class=\"command\">command words</pre>",
      "<p class=\"detail\">Detail words</p>",
      "<footer><span>503 Service Unavailable</span>",
      "aria-label=\"ironwharf\"",
      "</footer>",
      "</html>",
  };
  // Each part is searched from the end of the previous match, so a missing part and a part out of
  // order both fail.
  size_t at = 0;
  for (std::string_view part : parts) {
    size_t found = html.find(part, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << part << "\n" << html;
    at = found + part.size();
  }
  // Page.plain is set in FullView but never rendered.
  EXPECT_EQ(Count(html, "plain words"), 0u) << "the plain-text body is not part of the page";
}

TEST(RenderPage, EveryValueIsEscaped) {
  // Each field in turn holds markup, quotes and an ampersand.
  const std::string evil = "<b x='1'>\"&\"</b>";
  // This is evil with each of & < > " ' replaced exactly as EscapeHTML does.
  const std::string escaped = "&lt;b x=&#39;1&#39;&gt;&#34;&amp;&#34;&lt;/b&gt;";
  using Setter = void (*)(View&, const std::string&);
  const std::pair<const char*, Setter> fields[] = {
      {"host", [](View& v, const std::string& s) { v.host = s; }},
      {"title", [](View& v, const std::string& s) { v.page.title = s; }},
      {"text", [](View& v, const std::string& s) { v.page.text = s; }},
      {"hint", [](View& v, const std::string& s) { v.page.hint = s; }},
      {"command", [](View& v, const std::string& s) { v.page.command = s; }},
      {"detail", [](View& v, const std::string& s) { v.page.detail = s; }},
      {"status_tx", [](View& v, const std::string& s) { v.status_tx = s; }},
  };
  for (const auto& [name, set] : fields) {
    SCOPED_TRACE(name);
    View v = FullView();
    set(v, evil);
    std::string html = Render(v);
    EXPECT_EQ(Count(html, evil), 0u);
    // No "<b " anywhere shows the value was not inserted raw in any position.
    EXPECT_EQ(Count(html, "<b "), 0u);
    // At least once, because the title is inserted twice.
    EXPECT_GE(Count(html, escaped), 1u);
  }
}

TEST(RenderPage, HostWithMarkupShowsAsText) {
  View v = FullView();
  // The markup must appear only as text inside the host paragraph.
  v.host = "<script>alert(document.cookie)</script>";
  std::string html = Render(v);
  EXPECT_EQ(Count(html, "<script"), 0u);
  EXPECT_NE(html.find("<p class=\"host\">&lt;script&gt;alert(document.cookie)&lt;/script&gt;</p>"),
            std::string::npos)
      << html;
}

TEST(RenderPage, OptionalParts) {
  struct Case {
    const char* name;
    std::string hint, command, detail;
    int refresh;
    bool hint_shown, command_shown, detail_shown, refresh_shown;
  };
  // The hint paragraph depends on the command. With only a hint nothing shows; with only a command
  // an empty hint paragraph still appears. A refresh of 1 is the smallest that writes the tag.
  const Case cases[] = {
      {"all", "Hint words", "command words", "Detail words", 5, true, true, true, true},
      {"hint without command", "Hint words", "", "", 0, false, false, false, false},
      {"command without hint", "", "command words", "", 0, true, true, false, false},
      {"detail only", "", "", "Detail words", 0, false, false, true, false},
      {"refresh only", "", "", "", 1, false, false, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    View v = FullView();
    v.page.hint = c.hint;
    v.page.command = c.command;
    v.page.detail = c.detail;
    v.refresh = c.refresh;
    std::string html = Render(v);
    EXPECT_EQ(html.find("class=\"hint\"") != std::string::npos, c.hint_shown);
    // The hint words show only when the paragraph is printed and the hint is not empty.
    EXPECT_EQ(html.find("Hint words") != std::string::npos, c.hint_shown && !c.hint.empty());
    EXPECT_EQ(html.find("<pre class=\"command\">") != std::string::npos, c.command_shown);
    EXPECT_EQ(html.find("Detail words") != std::string::npos, c.detail_shown);
    EXPECT_EQ(Count(html, "http-equiv=\"refresh\""), c.refresh_shown ? 1u : 0u);
    if (c.refresh_shown) {
      EXPECT_NE(html.find("<meta http-equiv=\"refresh\" content=\"" + std::to_string(c.refresh) + "\">"),
                std::string::npos);
    }
  }
}

TEST(RenderPage, CablePictures) {
  auto picture = [](const Cable& cable) {
    View v = FullView();
    v.page.cable = cable;
    std::string html = Render(v);
    size_t start = html.find("<svg class=\"cable\"");
    // Cuts from the cable svg to the first "</svg>" after it, which leaves out the product mark's
    // separate svg in the footer.
    size_t end = html.find("</svg>", start);
    EXPECT_NE(start, std::string::npos);
    EXPECT_NE(end, std::string::npos);
    return html.substr(start, end - start);
  };
  const std::string gap = picture("gap"), loose = picture("loose"), fault = picture("fault");
  const std::string locked = picture("");

  // What sets each picture apart.
  EXPECT_NE(gap.find("class=\"wire faded\""), std::string::npos);
  EXPECT_NE(gap.find("pulse"), std::string::npos);
  EXPECT_NE(loose.find("class=\"socket\""), std::string::npos);
  EXPECT_NE(fault.find("class=\"fault-ring\""), std::string::npos);
  EXPECT_NE(fault.find("class=\"fault-cross\""), std::string::npos);
  EXPECT_NE(locked.find("class=\"lock-body\""), std::string::npos);
  // The locked picture adds a second plug to the one kCableOpen always draws.
  EXPECT_EQ(Count(locked, "class=\"plug\""), 2u) << "a plug at each end";
  for (const std::string* p : {&gap, &loose, &fault}) {
    EXPECT_EQ(Count(*p, "class=\"plug\""), 1u);
    EXPECT_EQ(p->find("lock-body"), std::string::npos);
  }
  EXPECT_NE(gap, loose);
  EXPECT_NE(gap, fault);
  EXPECT_NE(loose, fault);

  // Every other value, the names in another case included, draws the locked cable.
  for (const char* other : {"locked", "FAULT", "Gap", " loose", "unknown"}) {
    EXPECT_EQ(picture(other), locked) << other;
  }
}

TEST(RenderPage, SelfContained) {
  std::string html = Render(FullView());
  // Any of these strings would mean a script, a link or an outside resource; the inline style's
  // var() references match none of them.
  for (std::string_view banned : {"<script", "src=", "href=", "url(", "@import", "http://", "https://", "<link",
                                  "<img", "<iframe", "<form"}) {
    EXPECT_EQ(Count(html, banned), 0u) << banned;
  }
}

TEST(RenderPage, ColourSchemes) {
  std::string html = Render(FullView());
  size_t dark = html.find("@media (prefers-color-scheme:dark)");
  ASSERT_NE(dark, std::string::npos);
  // The dark block ends at the first "}}", which closes both the :root rule and the media query.
  size_t dark_end = html.find("}}", dark);
  ASSERT_NE(dark_end, std::string::npos);
  // Everything before the media query, so the light values are looked for in the first :root rule.
  std::string light_part = html.substr(0, dark);
  std::string dark_part = html.substr(dark, dark_end - dark);
  struct Role {
    const char* var;
    const char* light;
    const char* dark;
  };
  const Role roles[] = {
      {"--bg", "#f5f6f9", "#15173d"},    {"--text", "#15173d", "#ebedf2"}, {"--muted", "#696e8a", "#9197ae"},
      {"--line", "#d9dce6", "#2f3260"},  {"--cable", "#ffc531", "#ffc531"}, {"--host", "#8a6400", "#ffc531"},
      {"--fault", "#e5484d", "#e5484d"}, {"--box", "#15173d", "#0d0f2b"},   {"--box-text", "#ebedf2", "#ebedf2"},
  };
  // A declaration "var:value" that starts a rule or follows another one.
  auto declares = [](const std::string& css, const char* var, const char* value) {
    // Requiring ";" or "{" before the name keeps one variable from matching inside a longer one.
    // Example: the dark "--text:#ebedf2" would otherwise be found inside "--box-text:#ebedf2".
    std::string decl = std::string(var) + ":" + value;
    return css.find(";" + decl) != std::string::npos || css.find("{" + decl) != std::string::npos;
  };
  for (const auto& r : roles) {
    EXPECT_TRUE(declares(light_part, r.var, r.light)) << r.var;
    EXPECT_TRUE(declares(dark_part, r.var, r.dark)) << r.var;
  }
  // The pulsing ring stands still for readers who ask for less motion.
  EXPECT_NE(html.find("@media (prefers-reduced-motion:reduce){.pulse{animation:none}}"), std::string::npos);
}

}  // namespace
}  // namespace ironwharf::errorpage
