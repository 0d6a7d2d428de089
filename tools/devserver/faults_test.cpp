// The fault switches that tests of the agent rely on: a refused welcome, a goodbye, a refused
// upgrade, and a dropped connection, with a reconnecting agent asking for its subdomain again.
#include <gtest/gtest.h>

#include "tools/devserver/server.h"
#include "tools/devserver/test_agent_test.h"

namespace ironwharf::devserver {
namespace {

using namespace testing;

TEST(Faults, WelcomeErrorRefusesEverySession) {
  LogCapture logs;
  Options o;
  o.welcome_error = "this account is suspended";
  auto s = StartServer(logs, o);
  ASSERT_TRUE(s);
  for (int i = 1; i <= 2; ++i) {
    auto a = MustConnect(*s, HelloFor({Ask("web", "shop")}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->welcome().error, "this account is suspended");
    EXPECT_TRUE(a->welcome().tunnels.empty());
    EXPECT_EQ(s->OpenTunnels(), 0u);
    a->Close();
    ASSERT_TRUE(s->WaitSessionEnded(i, kPatience));
    EXPECT_EQ(s->Sessions().at(i - 1).end, "welcome refused: this account is suspended");
  }
  EXPECT_EQ(logs.Lines({"msg=\"welcome refused\"", "error=\"this account is suspended\""}).size(), 2u) << logs.Text();
  // What the refused Hellos asked for is on record all the same.
  EXPECT_EQ(logs.Lines({"msg=\"tunnel requested\"", "tunnel=web", "requested=shop"}).size(), 2u) << logs.Text();
}

TEST(Faults, GoodbyeClosesTheTunnelsAndTellsTheAgent) {
  for (bool final : {false, true}) {
    LogCapture logs;
    Options o;
    o.goodbye = "maintenance window";
    o.goodbye_after = 50ms;
    o.goodbye_final = final;
    auto s = StartServer(logs, o);
    ASSERT_TRUE(s);
    auto a = MustConnect(*s, HelloFor({Ask("web", "shop")}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->welcome().error, "");
    proto::Message m;
    ASSERT_FALSE(a->ReadMessage(m));
    EXPECT_EQ(m, (proto::Message{"goodbye", "maintenance window", final}));
    // The tunnels were closed before the goodbye went out, so a reconnecting agent finds its
    // subdomain free.
    EXPECT_EQ(s->OpenTunnels(), 0u);
    auto again = MustConnect(*s, HelloFor({Ask("web", "shop")}));
    ASSERT_TRUE(again);
    EXPECT_EQ(again->info().subdomain, "shop");
    a->Close();
    ASSERT_TRUE(s->WaitSessionEnded(1, kPatience));
    EXPECT_EQ(s->Sessions().at(0).end,
              std::string("goodbye sent (") + (final ? "final" : "not final") + "): maintenance window");
  }
}

TEST(Faults, AnAgentThatStaysAfterAGoodbyeIsCutOff) {
  LogCapture logs;
  Options o;
  o.goodbye = "bye";
  auto s = StartServer(logs, o);
  ASSERT_TRUE(s);
  auto a = MustConnect(*s, HelloFor({Ask("web")}));
  ASSERT_TRUE(a);
  proto::Message m;
  ASSERT_FALSE(a->ReadMessage(m));
  EXPECT_EQ(m.type, "goodbye");
  // The agent does not leave; the server ends the connection itself.
  EXPECT_TRUE(a->WaitEnded());
  EXPECT_TRUE(s->WaitSessionEnded(1, kPatience));
}

TEST(Faults, RefuseAnswersEveryUpgradeWithTheStatus) {
  for (int status : {403, 404, 502}) {
    LogCapture logs;
    Options o;
    o.refuse_status = status;
    auto s = StartServer(logs, o);
    ASSERT_TRUE(s);
    auto a = TestAgent::Connect(*s, "secret", HelloFor({Ask("web")}));
    ASSERT_FALSE(a);
    EXPECT_EQ(RefusedStatus(a.error()), status) << a.error().Text();
    EXPECT_TRUE(s->Sessions().empty());
    EXPECT_EQ(logs.Lines({"msg=\"agent refused\"", "status=" + std::to_string(status)}).size(), 1u) << logs.Text();
  }
}

TEST(Faults, DropAfterCutsTheFirstConnectionAndTheAgentGetsItsSubdomainBack) {
  LogCapture logs;
  Options o;
  o.drop_after = 100ms;
  auto s = StartServer(logs, o);
  ASSERT_TRUE(s);
  auto a = MustConnect(*s, HelloFor({Ask("web")}));
  ASSERT_TRUE(a);
  a->Serve([](net::ResponseWriter& w, net::Request&) { w.Write("ok"); });
  std::string assigned = a->info().subdomain;
  ASSERT_FALSE(assigned.empty());
  EXPECT_TRUE(a->WaitEnded());
  ASSERT_TRUE(s->WaitSessionEnded(1, kPatience));
  EXPECT_EQ(s->Sessions().at(0).end, "dropped (--drop-after)");
  EXPECT_EQ(s->OpenTunnels(), 0u);

  // The agent comes back asking for what it was given, and gets it.
  auto b = MustConnect(*s, HelloFor({Ask("web", assigned)}));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->info().subdomain, assigned);
  auto sessions = s->Sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].hello.tunnels.at(0).subdomain, "");
  EXPECT_EQ(sessions[1].hello.tunnels.at(0).subdomain, assigned);
  EXPECT_EQ(logs.Lines({"msg=\"tunnel opened\"", "session=2", "requested=" + assigned}).size(), 1u) << logs.Text();
  // Only the first connection is dropped: the second outlives many times the delay.
  EXPECT_FALSE(b->WaitEnded(1s));
  b->Serve([](net::ResponseWriter& w, net::Request&) { w.Write("ok"); });
  Visitor v(s->Address());
  EXPECT_EQ(v.Get(assigned + ".localhost").body, "ok");
}

TEST(Faults, DropEveryCutsEachConnection) {
  LogCapture logs;
  Options o;
  o.drop_after = 50ms;
  o.drop_every = true;
  auto s = StartServer(logs, o);
  ASSERT_TRUE(s);
  for (int i = 1; i <= 2; ++i) {
    auto a = MustConnect(*s, HelloFor({Ask("web", "shop")}));
    ASSERT_TRUE(a);
    EXPECT_EQ(a->info().subdomain, "shop");
    EXPECT_TRUE(a->WaitEnded());
    ASSERT_TRUE(s->WaitSessionEnded(i, kPatience));
    EXPECT_EQ(s->Sessions().at(i - 1).end, "dropped (--drop-after)");
  }
}

}  // namespace
}  // namespace ironwharf::devserver
