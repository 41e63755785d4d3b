// The Service Control Manager backend against Wine's Service Control Manager: a service of the
// test's own, installed for the test, opened, started, queried and stopped through the port; and
// the failures for a service that is not there.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "scm_test_helpers.h"
#include "test_environment.h"
#include "win32/service_manager.h"
#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FixtureProgram;
using corvane::testing::TempDirectory;
using corvane::testing::win32::TemporaryService;
using corvane::testing::win32::UniqueServiceName;

// The state once it is `state`, polled through the port; nullopt if not within `bound`.
std::optional<InstalledServiceStatus> AwaitState(ManagedService& service, ServiceState state,
                                                 std::chrono::milliseconds bound = 30s) {
  const auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    const std::optional<InstalledServiceStatus> status = service.Query();
    if (status && status->state == state) return status;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(50ms);
  }
}

TEST(Win32ServiceManager, AServiceThatIsNotInstalledCannotBeOpened) {
  Win32ServiceManager manager;
  const ServiceOpening opening =
      manager.Open("CorvaneNoSuchService-" + std::to_string(GetCurrentProcessId()), {});
  EXPECT_EQ(opening.status, ServiceOpening::Status::kServiceUnavailable);
  EXPECT_EQ(opening.service, nullptr);
  EXPECT_EQ(opening.system_error, static_cast<std::uint32_t>(ERROR_SERVICE_DOES_NOT_EXIST));
}

// Wine's service manager grants every right asked for, so the refusal Windows gives an ordinary
// user under a service's default access list is judged from its documented error.
TEST(Win32ServiceManager, AccessDeniedIsARefusalOfTheRightsAskedFor) {
  EXPECT_EQ(OpeningFailure(ERROR_ACCESS_DENIED), ServiceOpening::Status::kRightsRefused);
  EXPECT_EQ(OpeningFailure(ERROR_SERVICE_DOES_NOT_EXIST),
            ServiceOpening::Status::kServiceUnavailable);
  EXPECT_EQ(OpeningFailure(ERROR_INVALID_NAME), ServiceOpening::Status::kServiceUnavailable);
}

TEST(Win32ServiceManager, StartsQueriesAndStopsAnInstalledService) {
  TempDirectory temp;
  const std::wstring name = UniqueServiceName(L"CorvaneManagerTest");
  const std::wstring command = L"\"" + *Utf8ToWide(FixtureProgram("corvane_service_fixture")) +
                               L"\" " + name + L" stop:0 \"" +
                               (temp.path() / "service.log").wstring() + L"\"";
  TemporaryService service(name, command);
  if (!service.installed() && service.error() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "installing a service needs an administrator";
  }
  ASSERT_TRUE(service.installed()) << service.error();
  const std::string utf8_name = WideToUtf8(name);
  Win32ServiceManager manager;

  // Opened for queries only: stopped, no process; a start is refused for lack of the right.
  ServiceOpening query_only = manager.Open(utf8_name, {});
  ASSERT_EQ(query_only.status, ServiceOpening::Status::kOpened);
  const std::optional<InstalledServiceStatus> stopped = query_only.service->Query();
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->state, ServiceState::kStopped);
  EXPECT_EQ(stopped->process_id, 0u);
  EXPECT_EQ(query_only.service->Start(), ServiceStartOutcome::kFailed);
  EXPECT_FALSE(query_only.service->SendStop());

  ServiceOpening control = manager.Open(utf8_name, {true, true, true});
  ASSERT_EQ(control.status, ServiceOpening::Status::kOpened);
  ASSERT_EQ(control.service->Start(), ServiceStartOutcome::kStarted);
  const std::optional<InstalledServiceStatus> running =
      AwaitState(*control.service, ServiceState::kRunning);
  ASSERT_TRUE(running.has_value());
  // The process the system runs the service in, as the system itself reports it.
  SERVICE_STATUS_PROCESS reported{};
  ASSERT_TRUE(service.Query(reported));
  EXPECT_NE(running->process_id, 0u);
  EXPECT_EQ(running->process_id, reported.dwProcessId);
  EXPECT_EQ(control.service->Start(), ServiceStartOutcome::kAlreadyRunning);

  EXPECT_TRUE(control.service->SendStop());
  EXPECT_TRUE(AwaitState(*control.service, ServiceState::kStopped).has_value());
}

}  // namespace
}  // namespace corvane::platform::win32
