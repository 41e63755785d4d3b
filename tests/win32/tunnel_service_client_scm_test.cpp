// The plugin's tunnel service client with the real Service Control Manager and CorvaneTunnel.exe
// installed as a service of the test's own: a pipe server that is not the service's process is
// sent nothing; a stopped service is started through the manager, verified and talked to, and
// the session's stop reaches it. Uses the product's fixed pipe name, so it runs alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "eventually.h"
#include "scm_test_helpers.h"
#include "test_environment.h"
#include "this_process.h"
#include "vpn_ipc_client.h"
#include "win32/ipc_transport.h"
#include "win32/service_manager.h"
#include "win32/wide_text.h"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;
using corvane::testing::FixtureProgram;
using corvane::testing::win32::TemporaryService;
using corvane::testing::win32::UniqueServiceName;
using platform::AcceptResult;
using platform::IoResult;

struct Logged {
  std::mutex mutex;
  std::vector<std::string> lines;
  bool Has(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex);
    for (const std::string& entry : lines) {
      if (entry == line) return true;
    }
    return false;
  }
};

TEST(TunnelServiceClientScm, RefusesAnImpostorThenStartsAndVerifiesTheRealService) {
  platform::win32::Win32IpcTransport transport;
  const std::string endpoint = transport.DefaultEndpoint();
  {
    const platform::ConnectResult other = transport.Connect(endpoint, 0ms);
    ASSERT_TRUE(other.connection == nullptr && other.system_error != ERROR_PIPE_BUSY)
        << "another CorvaneTunnel serves the pipe";
  }
  const std::wstring name = UniqueServiceName(L"CorvaneTunnelClientTest");
  TemporaryService service(
      name, L"\"" + platform::win32::Utf8ToWide(FixtureProgram("CorvaneTunnel")).value() + L"\"");
  if (!service.installed() && service.error() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "installing a service needs an administrator";
  }
  ASSERT_TRUE(service.installed()) << service.error();

  platform::win32::Win32ServiceManager manager;
  Logged log;
  TunnelServiceClient client(
      {transport, endpoint, manager,
       [&log](std::string_view line) {
         std::lock_guard<std::mutex> lock(log.mutex);
         log.lines.emplace_back(line);
       },
       [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
       platform::win32::WideToUtf8(name)});
  ASSERT_TRUE(client.IsServiceInstalled());
  ASSERT_FALSE(client.IsServiceRunning());

  // While the service is stopped, this process serves the pipe's name.
  {
    auto impostor = transport.Listen(endpoint);
    ASSERT_NE(impostor, nullptr);
    std::atomic<std::size_t> received{0};
    std::atomic<bool> client_gone{false};
    std::thread serve([&] {
      AcceptResult accepted = impostor->Accept();
      if (accepted.status != AcceptResult::Status::kConnected) return;
      char buffer[64];
      for (;;) {
        const IoResult read =
            accepted.connection->Read(buffer, std::chrono::steady_clock::now() + 20s);
        if (read.status != IoResult::Status::kDone) break;
        received += read.bytes;
      }
      client_gone = true;
    });
    // The service is stopped, so the client does not wait for a pipe that is not there yet:
    // the impostor's instance must be listening first.
    const std::wstring pipe_name = platform::win32::Utf8ToWide(endpoint).value();
    ASSERT_TRUE(corvane::testing::Eventually([&] { return WaitNamedPipeW(pipe_name.c_str(), 1); }));
    std::string error;
    EXPECT_FALSE(client.Start("{\"secret\": \"credentials\"}", false, &error));
    EXPECT_EQ(error, kServiceNotVerified);
    EXPECT_TRUE(log.Has("IPC client start refused: server process " +
                        std::to_string(corvane::testing::ThisProcessId()) +
                        " is not the tunnel service"));
    serve.join();
    EXPECT_TRUE(client_gone.load());
    EXPECT_EQ(received.load(), 0u);
    impostor->Interrupt();
  }

  // The real service: started through the manager, and its process is the pipe's server.
  std::string error;
  ASSERT_TRUE(client.EnsureServiceRunning(&error)) << error;
  EXPECT_TRUE(client.IsServiceRunning());
  ASSERT_TRUE(client.Ping(&error)) << error;
  StatusPayload status;
  status.running = true;
  ASSERT_TRUE(client.QueryStatus(&status, &error)) << error;
  EXPECT_FALSE(status.running);
  const auto stop_sent = std::chrono::steady_clock::now();
  EXPECT_TRUE(client.Stop(&error)) << error << " after "
                                   << std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - stop_sent)
                                          .count()
                                   << " ms";
  EXPECT_TRUE(log.Has("IPC client ping ok"));
}

// A service that runs but serves no pipe (the service host fixture) stands for a service whose
// pipe died: the client restarts it through the manager (a new process) before its start request,
// which then fails as the pipe is still not there.
TEST(TunnelServiceClientScm, RestartsARunningServiceWhosePipeIsDead) {
  corvane::testing::TempDirectory temp;
  const std::wstring name = UniqueServiceName(L"CorvaneDeadPipeTest");
  TemporaryService service(
      name, L"\"" + platform::win32::Utf8ToWide(FixtureProgram("corvane_service_fixture")).value() +
                L"\" " + name + L" stop:0 \"" + (temp.path() / "service.log").wstring() + L"\"");
  if (!service.installed() && service.error() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "installing a service needs an administrator";
  }
  ASSERT_TRUE(service.installed()) << service.error();
  ASSERT_TRUE(StartServiceW(service.handle(), 0, nullptr)) << GetLastError();
  const auto first = service.WaitForState(SERVICE_RUNNING, 30s);
  ASSERT_TRUE(first.has_value());

  platform::win32::Win32IpcTransport transport;
  platform::win32::Win32ServiceManager manager;
  Logged log;
  TunnelServiceTiming timing;
  timing.pipe_wait = 200ms;
  TunnelServiceClient client(
      {transport, "\\\\.\\pipe\\CorvaneDeadPipeTest-" + std::to_string(GetCurrentProcessId()),
       manager,
       [&log](std::string_view line) {
         std::lock_guard<std::mutex> lock(log.mutex);
         log.lines.emplace_back(line);
       },
       [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
       platform::win32::WideToUtf8(name)},
      timing);
  std::string error;
  EXPECT_FALSE(client.StartWithEnsure("{}", false, &error));
  EXPECT_EQ(error, kServiceNotResponding);
  EXPECT_TRUE(log.Has("IPC client start: service running but pipe dead, restarting: " +
                      std::string(kServiceNotResponding)));
  EXPECT_TRUE(
      log.Has("IPC client start failed, retrying once: " + std::string(kServiceNotResponding)));
  // Stopped and started again: running, in a process of its own.
  const auto second = service.WaitForState(SERVICE_RUNNING, 0ms);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(second->dwProcessId, first->dwProcessId);
}

// A service installed for demand start and stopped has no pipe until somebody starts it: a status
// request is answered at once, as the manager reports the service stopped, not after the pipe
// wait; nothing starts the service.
TEST(TunnelServiceClientScm, AStoppedServiceIsNotWaitedFor) {
  const std::wstring name = UniqueServiceName(L"CorvaneStoppedTest");
  TemporaryService service(
      name, L"\"" + platform::win32::Utf8ToWide(FixtureProgram("CorvaneTunnel")).value() + L"\"");
  if (!service.installed() && service.error() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "installing a service needs an administrator";
  }
  ASSERT_TRUE(service.installed()) << service.error();

  platform::win32::Win32IpcTransport transport;
  platform::win32::Win32ServiceManager manager;
  Logged log;
  TunnelServiceClient client(
      {transport, "\\\\.\\pipe\\CorvaneStoppedTest-" + std::to_string(GetCurrentProcessId()),
       manager,
       [&log](std::string_view line) {
         std::lock_guard<std::mutex> lock(log.mutex);
         log.lines.emplace_back(line);
       },
       [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
       platform::win32::WideToUtf8(name)});
  ASSERT_TRUE(client.IsServiceInstalled());
  ASSERT_TRUE(client.IsServiceStopped());
  std::string error;
  EXPECT_FALSE(client.QueryStatus(nullptr, &error));
  EXPECT_EQ(error, kServiceNotResponding);
  EXPECT_TRUE(log.Has("IPC client status not sent: the tunnel service is not running (error " +
                      std::to_string(ERROR_FILE_NOT_FOUND) + ")"));
  EXPECT_FALSE(
      log.Has("IPC client status WaitNamedPipe failed: " + std::to_string(ERROR_FILE_NOT_FOUND)));
  EXPECT_TRUE(client.IsServiceStopped());
}

}  // namespace
}  // namespace corvane::ipc
