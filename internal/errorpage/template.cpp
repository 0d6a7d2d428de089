/*
 * Builds the HTML error page as one string in a fixed order. The order is: head with an optional
 * refresh, the inline style, one of four cable pictures, host, heading, text, optional command
 * block, optional detail, then a footer with status and product mark. Every value from the View
 * goes through EscapeHTML via Put; only the constant style and SVG strings are appended as they
 * are. RenderPage turns any std::exception thrown while building into an error result, so the
 * caller can fall back.
 */
#include "internal/errorpage/template.h"

#include <exception>

#include <fmt/format.h>

namespace ironwharf::errorpage {

namespace {

// Light colours first; the dark scheme overrides what differs.
constexpr std::string_view kStyle = R"(:root{color-scheme:light dark;--bg:#f5f6f9;--text:#15173d;--muted:#696e8a;--line:#d9dce6;--cable:#ffc531;--host:#8a6400;--fault:#e5484d;--box:#15173d;--box-text:#ebedf2}
@media (prefers-color-scheme:dark){:root{--bg:#15173d;--text:#ebedf2;--muted:#9197ae;--line:#2f3260;--cable:#ffc531;--host:#ffc531;--fault:#e5484d;--box:#0d0f2b;--box-text:#ebedf2}}
*{box-sizing:border-box}
body{margin:0;background:var(--bg);color:var(--text);font:16px/1.5 system-ui,-apple-system,"Segoe UI",Roboto,"Helvetica Neue",Arial,sans-serif}
main{max-width:36rem;margin:0 auto;padding:14vh 1.5rem 3rem}
.mono,.host,.command,.detail{font-family:ui-monospace,SFMono-Regular,Menlo,Consolas,"Liberation Mono",monospace}
.cable{display:block;width:100%;height:auto}
.wire{stroke:var(--cable);stroke-width:4;stroke-linecap:round;fill:none}
.faded{opacity:.35}
.plug{fill:var(--cable)}
.ring{fill:none;stroke:var(--cable);stroke-width:3}
.pulse{animation:pulse 1.6s ease-in-out infinite}
@keyframes pulse{0%,100%{opacity:1}50%{opacity:.2}}
@media (prefers-reduced-motion:reduce){.pulse{animation:none}}
.socket{fill:none;stroke:var(--muted);stroke-width:2;stroke-dasharray:4 3}
.fault-ring{fill:none;stroke:var(--fault);stroke-width:3}
.fault-cross{stroke:var(--fault);stroke-width:3;stroke-linecap:round}
.lock-body{fill:var(--cable)}
.lock-shackle{fill:none;stroke:var(--cable);stroke-width:3}
.lock-hole{fill:var(--bg)}
.ends{display:flex;justify-content:space-between;gap:1rem;margin:.25rem 0 2rem;font-size:.75rem;color:var(--muted)}
.ends span:last-child{text-align:right}
.host{margin:0 0 .5rem;color:var(--host);font-size:.9rem;overflow-wrap:anywhere}
h1{margin:0 0 1rem;font-size:1.6rem;line-height:1.25}
p{margin:0 0 1rem}
.hint{color:var(--muted)}
.command{margin:0 0 1rem;padding:.75rem 1rem;border-radius:.5rem;background:var(--box);color:var(--box-text);white-space:pre-wrap;overflow-wrap:anywhere;user-select:all;-webkit-user-select:all;cursor:text}
.detail{color:var(--muted);font-size:.8rem}
footer{display:flex;justify-content:space-between;align-items:center;margin-top:2.5rem;padding-top:1rem;border-top:1px solid var(--line);color:var(--muted);font-size:.8rem}
.mark{width:40px;height:10px}
.mark line{stroke:var(--cable);stroke-width:2}
.mark circle{fill:var(--cable)})";

// The cable pictures, 560 by 40 units, with the plug at the left end.
constexpr std::string_view kCableOpen =
    R"(<svg class="cable" viewBox="0 0 560 40" width="560" height="40" aria-hidden="true" focusable="false">)"
    "\n"
    R"(<circle class="plug" cx="12" cy="20" r="8"/>)"
    "\n";

// The wire is broken in the middle: solid up to x=250, faded from 310, with a pulsing ring at the
// right end.
constexpr std::string_view kCableGap =
    R"(<line class="wire" x1="20" y1="20" x2="250" y2="20"/>
<line class="wire faded" x1="310" y1="20" x2="537" y2="20"/>
<circle class="ring pulse" cx="547" cy="20" r="9"/>
)";

// The wire stops at x=300, short of an empty dashed socket.
constexpr std::string_view kCableLoose =
    R"(<line class="wire" x1="20" y1="20" x2="300" y2="20"/>
<circle class="socket" cx="547" cy="20" r="9"/>
)";

// The full wire ends in a red ring with a cross.
constexpr std::string_view kCableFault =
    R"(<line class="wire" x1="20" y1="20" x2="537" y2="20"/>
<circle class="fault-ring" cx="547" cy="20" r="9"/>
<path class="fault-cross" d="M541 14l12 12M553 14l-12 12"/>
)";

// The wire reaches a second plug at the right end, with a lock drawn near the middle.
constexpr std::string_view kCableLocked =
    R"(<line class="wire" x1="20" y1="20" x2="540" y2="20"/>
<circle class="plug" cx="548" cy="20" r="8"/>
<path class="lock-shackle" d="M274 18v-6a6 6 0 0 1 12 0v6"/>
<rect class="lock-body" x="269" y="17" width="22" height="17" rx="3"/>
<circle class="lock-hole" cx="280" cy="25" r="2.5"/>
)";

// Drawn in the footer; its colours come from the .mark rules in kStyle.
constexpr std::string_view kProductMark =
    R"(<svg class="mark" role="img" aria-label="ironwharf" viewBox="0 0 40 10" width="40" height="10"><line x1="5" y1="5" x2="35" y2="5"/><circle cx="5" cy="5" r="3"/><circle cx="35" cy="5" r="3"/></svg>)";

// Exact, case-sensitive comparison: "FAULT", " loose" or "" all fall through to the locked
// picture.
std::string_view CablePicture(const Cable& c) {
  if (c == "gap") return kCableGap;
  if (c == "loose") return kCableLoose;
  if (c == "fault") return kCableFault;
  return kCableLocked;
}

// Appends text to the document, escaped for element text or a quoted attribute value.
void Put(std::string& out, std::string_view s) { out += EscapeHTML(s); }

}  // namespace

// Works byte by byte, so multi-byte UTF-8 passes through unchanged. The reserve covers input
// needing no escapes, and longer output simply grows. Example: "a<b" gives "a&lt;b", and "&amp;"
// gives "&amp;amp;" because existing references are not recognised.
std::string EscapeHTML(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      // A NUL becomes the three UTF-8 bytes of U+FFFD rather than being dropped.
      case '\0': out += "\xEF\xBF\xBD"; break;
      default: out += c;
    }
  }
  return out;
}

base::Result<std::string> RenderPage(const View& v) {
  try {
    const Page& p = v.page;
    std::string out;
    // Reserving up front avoids repeated reallocation while appending; a larger document still
    // grows as needed.
    out.reserve(8192);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    out += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += "<meta name=\"robots\" content=\"noindex, nofollow\">\n";
    // Any non-zero value writes the tag; Compose passes either page.retry or 0.
    if (v.refresh != 0) {
      // No URL in the refresh: the browser reloads the address it is on.
      out += "<meta http-equiv=\"refresh\" content=\"";
      Put(out, fmt::format("{}", v.refresh));
      out += "\">\n";
    }
    out += "<title>";
    // The title is inserted twice, here and as the h1 below, each time escaped.
    Put(out, p.title);
    out += "</title>\n<style>\n";
    out += kStyle;
    out += "\n</style>\n</head>\n<body>\n<main>\n";

    out += kCableOpen;
    out += CablePicture(p.cable);
    out += "</svg>\n";
    out += "<div class=\"ends\"><span>you</span><span>the computer behind this address</span></div>\n";

    out += "<p class=\"host\">";
    Put(out, v.host);
    out += "</p>\n<h1>";
    Put(out, p.title);
    out += "</h1>\n<p>";
    Put(out, p.text);
    out += "</p>\n";
    // The hint is printed only together with a command, so a hint alone is dropped. A command with
    // an empty hint still gives an empty hint paragraph.
    if (!p.command.empty()) {
      out += "<p class=\"hint\">";
      Put(out, p.hint);
      out += "</p>\n<pre class=\"command\">";
      Put(out, p.command);
      out += "</pre>\n";
    }
    if (!p.detail.empty()) {
      out += "<p class=\"detail\">";
      Put(out, p.detail);
      out += "</p>\n";
    }

    out += "<footer><span>";
    // Code and reason phrase go into one escaped string; with an empty status_tx, 599 gives "599 "
    // with a trailing space.
    Put(out, fmt::format("{} {}", p.status, v.status_tx));
    out += "</span>";
    out += kProductMark;
    out += "</footer>\n</main>\n</body>\n</html>\n";
    return out;
  } catch (const std::exception& e) {
    return base::Fail(base::Error::New(fmt::format("render error page: {}", e.what())));
  }
}

}  // namespace ironwharf::errorpage
