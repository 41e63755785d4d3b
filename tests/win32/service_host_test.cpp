// The Win32 service host: refused arguments and a command-line start here; the control handler
// and status reports through a fixture service that the Service Control Manager starts.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "scm_test_helpers.h"
#include "test_environment.h"
#include "win32/service_host.h"
#include "win32/wide_text.h"
#include "win32_test_helpers.h"

namespace corvane::platform::win32 {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FixtureProgram;
using corvane::testing::ReadWholeFile;
using corvane::testing::TempDirectory;
using corvane::testing::win32::TemporaryService;
using corvane::testing::win32::UniqueServiceName;

TEST(Win32ServiceHost, RunFromACommandLineFailsAsTheDispatcherDoes) {
  Win32ServiceHost host;
  bool ran = false;
  EXPECT_EQ(host.Run("CorvaneTunnel", [&](ServiceControl&) { ran = true; }),
            static_cast<std::uint32_t>(ERROR_FAILED_SERVICE_CONTROLLER_CONNECT));
  EXPECT_FALSE(ran);
}

struct RefusedRun {
  const char* name;
  std::string service_name;
  bool with_main;
  DWORD error;
};

class RefusedRuns : public ::testing::TestWithParam<RefusedRun> {};

TEST_P(RefusedRuns, FailBeforeTheDispatcher) {
  const RefusedRun& c = GetParam();
  Win32ServiceHost host;
  bool ran = false;
  std::function<void(ServiceControl&)> main;
  if (c.with_main) main = [&](ServiceControl&) { ran = true; };
  EXPECT_EQ(host.Run(c.service_name, main), static_cast<std::uint32_t>(c.error));
  EXPECT_FALSE(ran);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedRuns,
    ::testing::Values(RefusedRun{"EmptyName", "", true, ERROR_INVALID_NAME},
                      RefusedRun{"Slash", "Corvane/Tunnel", true, ERROR_INVALID_NAME},
                      RefusedRun{"Backslash", "Corvane\\Tunnel", true, ERROR_INVALID_NAME},
                      RefusedRun{"EmbeddedNul", std::string("Corvane\0Tunnel", 14), true,
                                 ERROR_INVALID_NAME},
                      RefusedRun{"InvalidUtf8", "Corvane\xC0\x80", true, ERROR_INVALID_NAME},
                      RefusedRun{"TooLong", std::string(257, 'a'), true, ERROR_INVALID_NAME},
                      RefusedRun{"NoMain", "CorvaneTunnel", false, ERROR_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<RefusedRun>& info) { return std::string(info.param.name); });

// ---- Through the Service Control Manager ---------------------------------------------------

std::wstring Wide(const std::string& utf8) { return Utf8ToWide(utf8).value(); }

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return lines;
}

// The fixture's log once it holds the line Run writes when it returns (the last one).
std::vector<std::string> FinalLog(const std::filesystem::path& log) {
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  for (;;) {
    std::vector<std::string> lines = Lines(ReadWholeFile(log));
    if (!lines.empty() && lines.back().rfind("run=", 0) == 0) return lines;
    if (std::chrono::steady_clock::now() >= deadline) return lines;
    std::this_thread::sleep_for(50ms);
  }
}

struct ServiceCase {
  const char* name;
  std::string mode;
  bool waits_for_stop;                 // runs until the test stops it
  DWORD exit_code;                     // reported once stopped
  std::vector<std::string> log_lines;  // what the fixture records, in order
};

class FixtureService : public ::testing::TestWithParam<ServiceCase> {};

TEST_P(FixtureService, ReportsThroughTheServiceControlManager) {
  const ServiceCase& c = GetParam();
  TempDirectory temp;
  const std::filesystem::path log = temp.path() / "service.log";
  const std::wstring name = UniqueServiceName(L"CorvaneHostTest");
  const std::wstring command = L"\"" + Wide(FixtureProgram("corvane_service_fixture")) + L"\" " +
                               name + L" " + Wide(c.mode) + L" \"" + log.wstring() + L"\"";
  TemporaryService service(name, command);
  if (!service.installed() && service.error() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "installing a service needs an administrator";
  }
  ASSERT_TRUE(service.installed()) << service.error();
  const bool started = StartServiceW(service.handle(), 0, nullptr) != FALSE;
  const DWORD start_error = started ? ERROR_SUCCESS : GetLastError();
  if (c.waits_for_stop) {
    ASSERT_TRUE(started) << start_error;
  } else if (!started) {
    // Wine's StartServiceW calls a service that stops before it ever reported running one that
    // did not start in time; Windows reports the start. Either way it must end stopped, below.
    EXPECT_EQ(start_error, static_cast<DWORD>(ERROR_SERVICE_REQUEST_TIMEOUT));
  }

  if (c.waits_for_stop) {
    const std::optional<SERVICE_STATUS_PROCESS> running =
        service.WaitForState(SERVICE_RUNNING, 30s);
    ASSERT_TRUE(running.has_value());
    EXPECT_EQ(running->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
    EXPECT_EQ(running->dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP));
    EXPECT_NE(running->dwProcessId, 0u);

    // A user-defined control reaches the handler as "other" and leaves the service running.
    SERVICE_STATUS status{};
    ControlService(service.handle(), 200, &status);
    ASSERT_TRUE(service.WaitForState(SERVICE_RUNNING, 30s).has_value());

    ASSERT_TRUE(ControlService(service.handle(), SERVICE_CONTROL_STOP, &status)) << GetLastError();
  }
  const std::optional<SERVICE_STATUS_PROCESS> stopped = service.WaitForState(SERVICE_STOPPED, 30s);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->dwWin32ExitCode, c.exit_code);
  EXPECT_EQ(stopped->dwServiceSpecificExitCode, 0u);
  EXPECT_EQ(FinalLog(log), c.log_lines);
}

// What every fixture that registers records first: the registration worked, a second one is
// refused, and a second Run inside the service is refused as the dispatcher would refuse it.
std::vector<std::string> Registered(std::vector<std::string> then) {
  std::vector<std::string> lines = {"registered=1", "second=0", "nested=1056"};
  lines.insert(lines.end(), then.begin(), then.end());
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FixtureService,
    ::testing::Values(
        ServiceCase{"StopsWhenAsked", "stop:0", true, NO_ERROR,
                    Registered({"control=other", "control=stop", "run=0"})},
        ServiceCase{"ReportsItsExitCode", "stop:42", true, 42,
                    Registered({"control=other", "control=stop", "run=0"})},
        // The stop is reported from the dispatcher's thread while service_main still runs; Run
        // returns only after service_main has.
        ServiceCase{"HandlerReportsTheStop", "handler-stops:5", true, 5,
                    Registered({"control=other", "control=stop", "main-returns", "run=0"})},
        // Both report the stop at once; Wine makes a stop report from another thread wait for
        // a running handler, which must not wait for that report in turn.
        ServiceCase{"StopReportedDuringASlowHandler", "slow-handler:6", true, 6,
                    Registered({"control=other", "control=stop", "handler-returns", "run=0"})},
        // The host reports the stop that service_main left out, or the dispatcher
        // would wait forever.
        ServiceCase{"ReturnsWithoutReportingTheStop", "return", false, NO_ERROR,
                    Registered({"run=0"})},
        ServiceCase{"Throws", "throw", false, ERROR_EXCEPTION_IN_SERVICE, Registered({"run=0"})},
        ServiceCase{"NeverRegisters", "silent", false, NO_ERROR, {"run=0"}}),
    [](const ::testing::TestParamInfo<ServiceCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace corvane::platform::win32
