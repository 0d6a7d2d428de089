/*
 * Checks each catalogue function field by field against a page built here. It then checks that
 * changing a returned copy leaves the next call's result unchanged.
 */
#include "internal/errorpage/pages.h"

#include <gtest/gtest.h>

namespace ironwharf::errorpage {
namespace {

TEST(Pages, Catalogue) {
  Page unknown;
  unknown.status = 502;
  unknown.cable = "fault";
  unknown.title = "This tunnel is not ready";
  unknown.text = "The computer behind this address does not serve it at the moment. Reload the page in a moment.";
  unknown.plain = "ironwharf: the agent does not know this tunnel";

  Page down;
  down.status = 502;
  down.cable = "fault";
  down.title = "The site behind this tunnel is not answering";
  down.text =
      "The tunnel works, but nothing answered on the computer behind it. The service may be stopped or "
      "still starting. This page tries again every 5 seconds.";
  down.detail = "If this is your tunnel, the terminal running ironwharf and its inspector show why.";
  down.retry = 5;
  down.plain = "ironwharf: the local service behind this tunnel did not answer";

  // Pairs each factory with its expected page so one loop covers both.
  const std::pair<Page (*)(), Page> cases[] = {{UnknownTunnel, unknown}, {LocalServiceDown, down}};
  for (const auto& [make, want] : cases) {
    SCOPED_TRACE(want.title);
    Page got = make();
    // Compared field by field so a failure names the field that differs.
    EXPECT_EQ(got.status, want.status);
    EXPECT_EQ(got.cable, want.cable);
    EXPECT_EQ(got.title, want.title);
    EXPECT_EQ(got.text, want.text);
    EXPECT_EQ(got.hint, want.hint);
    EXPECT_EQ(got.command, want.command);
    EXPECT_EQ(got.detail, want.detail);
    EXPECT_EQ(got.retry, want.retry);
    EXPECT_EQ(got.plain, want.plain);

    // Each call gives a copy of its own: changing one leaves the catalogue as it was.
    got.title = "changed";
    got.retry = 99;
    // A fresh call must still equal the expected page in every field after the earlier copy was
    // changed.
    EXPECT_EQ(make(), want);
  }
}

}  // namespace
}  // namespace ironwharf::errorpage
