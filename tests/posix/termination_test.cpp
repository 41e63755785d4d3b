// Ctrl-C, SIGTERM and a hang-up reach a console program as requests it can act on, and the
// system's own handling is back once it no longer listens.
#include "corvane/platform/termination.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>

#include "eventually.h"

namespace corvane {
namespace {

TEST(TerminationRequestsTest, EachSignalBecomesARequestInsteadOfEndingTheProcess) {
  for (const int signal_number : {SIGINT, SIGTERM, SIGHUP}) {
    std::atomic<int> requests{0};
    {
      platform::TerminationRequests termination([&] { ++requests; });
      ASSERT_EQ(::raise(signal_number), 0);
      EXPECT_TRUE(testing::Eventually([&] { return requests.load() == 1; })) << signal_number;
    }
    EXPECT_EQ(requests.load(), 1) << signal_number;
  }
}

TEST(TerminationRequestsTest, ASignalRaisedJustBeforeTheEndStillArrives) {
  std::atomic<int> requests{0};
  {
    platform::TerminationRequests termination([&] { ++requests; });
    ASSERT_EQ(::raise(SIGTERM), 0);
    ASSERT_EQ(::raise(SIGINT), 0);
  }
  EXPECT_EQ(requests.load(), 2) << "requests written before the end are delivered, not dropped";
}

TEST(TerminationRequestsTest, TheSystemsHandlingIsRestoredAfterwards) {
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &before), 0);
  {
    platform::TerminationRequests termination([] {});
    struct sigaction during {};
    ASSERT_EQ(::sigaction(SIGTERM, nullptr, &during), 0);
    EXPECT_NE(during.sa_handler, before.sa_handler);
  }
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGTERM, nullptr, &after), 0);
  EXPECT_EQ(after.sa_handler, before.sa_handler);

  // A second listener works as the first did.
  std::atomic<int> requests{0};
  platform::TerminationRequests again([&] { ++requests; });
  ASSERT_EQ(::raise(SIGHUP), 0);
  EXPECT_TRUE(testing::Eventually([&] { return requests.load() == 1; }));
}

}  // namespace
}  // namespace corvane
