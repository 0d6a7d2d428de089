// The error page record: what a visitor is told when the agent cannot serve a request, as an
// HTML page for browsers and as one line of plain text for everything else.
#pragma once

#include <string>

namespace ironwharf::errorpage {

// The state the cable picture shows: "gap", "loose" or "fault"; any other value, the empty one
// included, draws the locked cable.
using Cable = std::string;

struct Page {
  int status = 0;        // HTTP status code of the response
  Cable cable;           // which picture the HTML page draws
  std::string title;     // document title and main heading
  std::string text;      // the explanation under the heading
  std::string hint;      // introduces command; shown only together with it
  std::string command;   // a command the reader can copy; empty for none
  std::string detail;    // small print for the owner of the tunnel; empty for none
  int retry = 0;         // seconds after which a retry makes sense; 0 for none
  std::string plain;     // the whole plain-text body, without the final newline

  friend bool operator==(const Page&, const Page&) = default;
};

}  // namespace ironwharf::errorpage
