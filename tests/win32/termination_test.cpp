// Console events (Ctrl-C, Ctrl-Break, the console closing) reach a console program as requests it
// can act on while it listens; a closing console waits for the program's clean-up, within the
// system's limit; and once it no longer listens the events are the system's again.
#include "corvane/platform/termination.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <chrono>
#include <future>

#include "eventually.h"
#include "win32/termination.h"

namespace corvane {
namespace {

using platform::win32::OnConsoleControl;

TEST(TerminationRequestsTest, EachConsoleEventBecomesARequest) {
  for (const DWORD event : {CTRL_C_EVENT, CTRL_BREAK_EVENT}) {
    std::atomic<int> requests{0};
    platform::TerminationRequests termination([&] { ++requests; });
    EXPECT_TRUE(OnConsoleControl(event)) << "handled, so the process is not ended";
    EXPECT_EQ(requests.load(), 1) << event;
  }
}

TEST(TerminationRequestsTest, AClosingConsoleWaitsForTheCleanUp) {
  for (const DWORD event : {CTRL_CLOSE_EVENT, CTRL_LOGOFF_EVENT, CTRL_SHUTDOWN_EVENT}) {
    std::atomic<int> requests{0};
    platform::TerminationRequests termination([&] { ++requests; });
    // As Windows runs it: on a thread of its own; the process ends when it returns.
    std::future<BOOL> handler =
        std::async(std::launch::async, [event] { return OnConsoleControl(event); });
    ASSERT_TRUE(testing::Eventually([&] { return requests.load() == 1; }));
    EXPECT_EQ(handler.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
        << "the handler holds the process while the clean-up runs";
    termination.ReadyToEnd();
    ASSERT_EQ(handler.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(handler.get());
  }
}

TEST(TerminationRequestsTest, AHandlerHoldingTheProcessIsReleasedWhenTheListenerGoes) {
  std::future<BOOL> handler;
  {
    std::atomic<int> requests{0};
    platform::TerminationRequests termination([&] { ++requests; });
    handler = std::async(std::launch::async, [] { return OnConsoleControl(CTRL_CLOSE_EVENT); });
    ASSERT_TRUE(testing::Eventually([&] { return requests.load() == 1; }));
  }
  ASSERT_EQ(handler.wait_for(std::chrono::seconds(10)), std::future_status::ready);
}

// A console program that has loaded user32 hears of a log-off or shutdown only through a
// top-level window: WM_QUERYENDSESSION is answered yes, and WM_ENDSESSION that ends the session
// is a request, held as a closing console is until the clean-up is done.
TEST(TerminationRequestsTest, TheEndOfTheSessionReachesAHiddenTopLevelWindow) {
  std::atomic<int> requests{0};
  platform::TerminationRequests termination([&] { ++requests; });
  HWND window = platform::win32::SessionEndWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow())
      << "top-level: a message-only window gets no broadcast";
  EXPECT_FALSE(IsWindowVisible(window));
  EXPECT_NE(GetWindowThreadProcessId(window, nullptr), GetCurrentThreadId())
      << "its own thread, so the program's threads need not pump messages";

  EXPECT_EQ(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), TRUE);
  // A log-off that was cancelled after all ends nothing.
  EXPECT_EQ(SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF), 0);
  EXPECT_EQ(requests.load(), 0);

  std::future<LRESULT> ending = std::async(std::launch::async, [window] {
    return SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
  });
  ASSERT_TRUE(testing::Eventually([&] { return requests.load() == 1; }));
  EXPECT_EQ(ending.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the session is held while the clean-up runs";
  termination.ReadyToEnd();
  ASSERT_EQ(ending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_EQ(requests.load(), 1);
}

TEST(TerminationRequestsTest, TheWindowGoesWithTheListenerEvenWhileItHoldsTheSession) {
  std::future<LRESULT> ending;
  HWND window = nullptr;
  {
    std::atomic<int> requests{0};
    platform::TerminationRequests termination([&] { ++requests; });
    window = platform::win32::SessionEndWindow();
    ASSERT_NE(window, nullptr);
    ending = std::async(std::launch::async, [window] {
      return SendMessageW(window, WM_ENDSESSION, TRUE, ENDSESSION_CLOSEAPP);
    });
    ASSERT_TRUE(testing::Eventually([&] { return requests.load() == 1; }));
  }
  ASSERT_EQ(ending.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_FALSE(IsWindow(window));
  EXPECT_EQ(platform::win32::SessionEndWindow(), nullptr);
}

TEST(TerminationRequestsTest, WithoutAListenerEventsAreTheSystems) {
  {
    platform::TerminationRequests termination([] {});
  }
  EXPECT_FALSE(OnConsoleControl(CTRL_C_EVENT)) << "the next handler, the system's, decides";
}

// A real console event, where the system can deliver one: a process run with its output in files
// (as under Wine here) may have no console to raise it on, and the test then says so.
TEST(TerminationRequestsTest, ARealCtrlBreakArrivesThroughTheRegisteredHandler) {
  if (!AllocConsole() && GetLastError() != ERROR_ACCESS_DENIED)
    GTEST_SKIP() << "no console for this process: " << GetLastError();
  std::atomic<int> requests{0};
  platform::TerminationRequests termination([&] { ++requests; });
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0))
    GTEST_SKIP() << "the console raises no events here: " << GetLastError();
  EXPECT_TRUE(testing::Eventually([&] { return requests.load() == 1; }));
}

}  // namespace
}  // namespace corvane
