/*
 * Builds the two catalogue pages as fresh Page values. Unset fields keep their defaults, so
 * neither page has a hint or command. Only LocalServiceDown sets a detail and a retry.
 */
#include "internal/errorpage/pages.h"

namespace ironwharf::errorpage {

Page UnknownTunnel() {
  Page p;
  p.status = 502;
  p.cable = "fault";
  p.title = "This tunnel is not ready";
  p.text = "The computer behind this address does not serve it at the moment. Reload the page in a moment.";
  p.plain = "ironwharf: the agent does not know this tunnel";
  return p;
}

Page LocalServiceDown() {
  Page p;
  p.status = 502;
  p.cable = "fault";
  p.title = "The site behind this tunnel is not answering";
  p.text =
      "The tunnel works, but nothing answered on the computer behind it. The service may be stopped or still "
      "starting. This page tries again every 5 seconds.";
  p.detail = "If this is your tunnel, the terminal running ironwharf and its inspector show why.";
  // Matches the "every 5 seconds" promised in text; change both together.
  p.retry = 5;
  p.plain = "ironwharf: the local service behind this tunnel did not answer";
  return p;
}

}  // namespace ironwharf::errorpage
