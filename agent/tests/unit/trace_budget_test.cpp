// What a viewer window that answers slowly or not at all costs the agent: any
// process on the desktop can make a window of the viewer's class and title.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent_fixture.h"
#include "app/trace.h"
#include "fake/fake_platform.h"
#include "platform/codes.h"

namespace {

TEST(TraceBudget, ACycleSpendsAtMostItsBudgetOnTheViewer) {
  struct Case {
    const char* name;
    uint32_t answer_ms;  // the viewer's time for one line
    size_t delivered;    // of the eight lines of the first cycle
    uint64_t cost_ms;    // of those eight lines
  } cases[] = {
      {"a viewer that answers at once gets every line", 0, 8, 0},
      {"a slow viewer gets lines until the budget is spent", 600, 3, kTraceCycleBudgetMs},
      {"a viewer that answers just in time", 250, 8, 2000},
      {"a hung viewer costs one bounded send, then is skipped", 600000, 0, 1000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake::FakePlatform os;
    os.viewer_answer_ms = c.answer_ms;
    for (int cycle = 0; cycle < 2; ++cycle) {
      SCOPED_TRACE(cycle);
      os.ClearTimeline();
      TraceCycleBegins();
      const uint64_t start = os.elapsed_ms;
      for (int i = 0; i < 8; ++i) Trace("line " + std::to_string(i));
      // The next cycle gives the viewer the same chance again.
      EXPECT_EQ(os.Traces().size(), c.delivered);
      EXPECT_EQ(os.elapsed_ms - start, c.cost_ms);
      EXPECT_LE(os.elapsed_ms - start, kTraceCycleBudgetMs);
    }
  }
}

// A line that found no viewer, or whose viewer closed, does not count against
// the viewer that opens afterwards.
TEST(TraceBudget, AViewerThatComesLaterInTheCycleGetsItsLines) {
  fake::FakePlatform os;
  TraceCycleBegins();
  os.viewer_present = false;
  Trace("nobody listens");
  os.viewer_present = true;
  Trace("heard");
  EXPECT_EQ(os.Traces(), std::vector<std::string>{"heard"});
}

// The agent itself with a hung viewer: the installer asks it to stop and
// waits 15 s. The stop, with its trace lines, ends well within that, and the
// timer cycles before it lose at most their budget each.
TEST(TraceBudget, AHungViewerDoesNotDelayTheStopBeyondTheBudget) {
  test::Agent a(true, false);
  a.os.viewer_answer_ms = 3600000;
  a.Create();
  a.os.ClearTimeline();
  const uint64_t close_at = a.os.elapsed_ms + 21000;
  a.os.SendAt(close_at, sv::kWmCloseAgent);
  a.RunAndStop(60000);
  EXPECT_LE(a.os.elapsed_ms - close_at, kTraceCycleBudgetMs + 1000) << "the stop took too long";
  // Every cycle tried the viewer once at most, and gave up on it at its first line.
  const auto timeouts = a.os.Events("trace.timeout");
  EXPECT_GE(timeouts.size(), 4u);
  EXPECT_LE(timeouts.size(), 2u * (21000 / 4000 + 1) + 1);
}

}  // namespace
