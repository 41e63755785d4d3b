// CorvaneTunnel.exe as Windows runs it: installed and started through the Service Control
// Manager, talked to over its pipe and stopped again; and in console mode. Both use the product's
// fixed pipe name, so this program runs alone (RUN_SERIAL).
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "scm_test_helpers.h"
#include "secured_folder.h"
#include "test_environment.h"
#include "win32/ipc_transport.h"
#include "win32/process_launcher.h"
#include "win32/wide_text.h"
#include "win32_test_helpers.h"

namespace corvane::platform::win32 {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Status = IoResult::Status;
using corvane::testing::FixtureProgram;
using corvane::testing::win32::Drain;
using corvane::testing::win32::Quoted;
using corvane::testing::win32::ScHandle;
using corvane::testing::win32::TemporaryService;
using corvane::testing::win32::TestHandle;
using corvane::testing::win32::UniqueServiceName;

constexpr auto kPatient = 30s;
constexpr std::uint32_t kPing = 1;
constexpr std::uint32_t kStatus = 4;
constexpr std::uint32_t kUnknown = 99;
constexpr std::uint32_t kLongestPayload = 16777216;
// No reply of this protocol comes near this; a larger length means the stream is out of step.
constexpr std::uint32_t kLongestPlausibleReply = 65536;

Deadline In(std::chrono::milliseconds duration) { return Clock::now() + duration; }

std::string LittleEndian(std::uint32_t value) {
  std::string bytes(4, '\0');
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

// The header alone, with whatever length it claims.
std::string Header(std::uint32_t command, std::uint32_t length) {
  return LittleEndian(command) + LittleEndian(length);
}

std::string Request(std::uint32_t command, const std::string& payload = "") {
  return Header(command, static_cast<std::uint32_t>(payload.size())) + payload;
}

bool WriteAll(IpcConnection& connection, std::string_view data, Deadline deadline) {
  while (!data.empty()) {
    const IoResult written = connection.Write(std::span<const char>(data), deadline);
    if (written.status != Status::kDone || written.bytes == 0) return false;
    data.remove_prefix(written.bytes);
  }
  return true;
}

struct Chunk {
  std::string bytes;
  Status last = Status::kError;
};

Chunk ReadExactly(IpcConnection& connection, std::size_t size, Deadline deadline) {
  Chunk chunk;
  char buffer[4096];
  while (chunk.bytes.size() < size) {
    const std::size_t wanted = std::min(sizeof(buffer), size - chunk.bytes.size());
    const IoResult read = connection.Read(std::span<char>(buffer, wanted), deadline);
    chunk.last = read.status;
    if (read.status != Status::kDone) return chunk;
    chunk.bytes.append(buffer, read.bytes);
  }
  chunk.last = Status::kDone;
  return chunk;
}

// The reply's text; nullopt when the service closed the connection without replying. A reply cut
// short or out of step comes back as a description, so that the comparison shows it.
std::optional<std::string> ReadReply(IpcConnection& connection) {
  const Deadline deadline = In(kPatient);
  const Chunk header = ReadExactly(connection, 4, deadline);
  if (header.bytes.empty() && header.last == Status::kEnd) return std::nullopt;
  if (header.bytes.size() != 4) return "<header cut short>";
  std::uint32_t length = 0;
  for (int i = 3; i >= 0; --i) length = (length << 8) | static_cast<unsigned char>(header.bytes[i]);
  if (length > kLongestPlausibleReply) return "<implausible length " + std::to_string(length) + ">";
  const Chunk text = ReadExactly(connection, length, deadline);
  if (text.bytes.size() != length) return "<reply cut short: " + text.bytes + ">";
  return text.bytes;
}

std::optional<std::string> Exchange(const std::string& request) {
  Win32IpcTransport transport;
  ConnectResult connected = transport.Connect(transport.DefaultEndpoint(), kPatient);
  if (!connected.connection)
    return "<no connection: " + std::to_string(connected.system_error) + ">";
  if (!WriteAll(*connected.connection, request, In(kPatient))) return "<request not taken>";
  return ReadReply(*connected.connection);
}

// Another CorvaneTunnel (an installed service, a console run) would answer in this test's place.
bool PipeIsServedElsewhere() {
  Win32IpcTransport transport;
  const ConnectResult connected = transport.Connect(transport.DefaultEndpoint(), 0ms);
  return connected.connection != nullptr || connected.system_error == ERROR_PIPE_BUSY;
}

bool PipeIsGone() {
  Win32IpcTransport transport;
  const ConnectResult connected = transport.Connect(transport.DefaultEndpoint(), 0ms);
  return connected.connection == nullptr &&
         connected.system_error == static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND);
}

struct ExchangeCase {
  const char* name;
  std::string request;
  std::optional<std::string> reply;  // nullopt: the connection closes without one
};

const std::vector<ExchangeCase>& Exchanges() {
  static const std::vector<ExchangeCase> cases = {
      {"Ping", Request(kPing), "OK"},
      {"Status", Request(kStatus), "OK running=0 tunnel=0 up=0 down=0"},
      {"UnknownCommand", Request(kUnknown, "abc"), "ERR:Unknown command."},
      {"HighestCommandNumber", Request(0xFFFFFFFFu), "ERR:Unknown command."},
      // The payload is read in full before the answer, at the largest size allowed.
      {"LongestPayload", Request(kUnknown, std::string(kLongestPayload, 'p')),
       "ERR:Unknown command."},
      {"OversizedLength", Header(kPing, kLongestPayload + 1), std::nullopt},
      {"LargestLength", Header(kPing, 0xFFFFFFFFu), std::nullopt},
      // After refusals, the service still answers.
      {"PingAgain", Request(kPing), "OK"},
  };
  return cases;
}

struct SilentCase {
  const char* name;
  std::string sent;  // what the silent client sends before it falls silent
};

const std::vector<SilentCase>& SilentClients() {
  static const std::vector<SilentCase> cases = {
      {"SendsNothing", ""},
      {"StopsInTheHeader", Header(kPing, 0).substr(0, 3)},
      {"StopsInThePayload", Header(kUnknown, 10) + "abcd"},
  };
  return cases;
}

// A client that falls silent is dropped after its deadline while the next one waits, and the
// next one is then served.
void CheckSilentClient(const SilentCase& c) {
  SCOPED_TRACE(c.name);
  Win32IpcTransport transport;
  ConnectResult silent = transport.Connect(transport.DefaultEndpoint(), kPatient);
  ASSERT_NE(silent.connection, nullptr) << silent.system_error;
  ASSERT_TRUE(WriteAll(*silent.connection, c.sent, In(kPatient)));

  std::optional<std::string> reply;
  const auto started = Clock::now();
  std::thread next([&] { reply = Exchange(Request(kPing)); });
  // The silent client is cut off without a reply.
  const Chunk rest = ReadExactly(*silent.connection, 1, In(kPatient));
  next.join();
  EXPECT_EQ(rest.last, Status::kEnd);
  EXPECT_EQ(rest.bytes, "");
  EXPECT_EQ(reply, std::optional<std::string>("OK"));
  EXPECT_LT(Clock::now() - started, kPatient);
}

std::wstring TunnelProgram() { return Utf8ToWide(FixtureProgram("CorvaneTunnel")).value(); }

TEST(TunnelServiceScm, ServesItsPipeFromStartToStop) {
  ASSERT_FALSE(PipeIsServedElsewhere()) << "another CorvaneTunnel serves the pipe";
  TemporaryService service(UniqueServiceName(L"CorvaneTunnelTest"),
                           L"\"" + TunnelProgram() + L"\"");
  if (!service.installed() && service.error() == ERROR_ACCESS_DENIED) {
    GTEST_SKIP() << "installing a service needs an administrator";
  }
  ASSERT_TRUE(service.installed()) << service.error();
  ASSERT_TRUE(StartServiceW(service.handle(), 0, nullptr)) << GetLastError();
  const std::optional<SERVICE_STATUS_PROCESS> running =
      service.WaitForState(SERVICE_RUNNING, kPatient);
  ASSERT_TRUE(running.has_value());
  EXPECT_EQ(running->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(running->dwControlsAccepted & SERVICE_ACCEPT_STOP,
            static_cast<DWORD>(SERVICE_ACCEPT_STOP));
  // Held from now on, so that the end of this very process can be awaited after the stop.
  TestHandle process(OpenProcess(SYNCHRONIZE, FALSE, running->dwProcessId));
  ASSERT_TRUE(process.valid()) << GetLastError();

  for (const ExchangeCase& c : Exchanges()) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.request), c.reply);
  }
  for (const SilentCase& c : SilentClients()) CheckSilentClient(c);

  SERVICE_STATUS status{};
  const auto stop_sent = Clock::now();
  // The control handler must return promptly: Wine's manager gives up on it after 10 s with
  // ERROR_SERVICE_REQUEST_TIMEOUT, Windows' after 30 s.
  EXPECT_TRUE(ControlService(service.handle(), SERVICE_CONTROL_STOP, &status))
      << GetLastError() << " after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - stop_sent).count()
      << " ms";
  // Wine's ControlService returns only once the handler has, so stop pending may never be seen.
  const std::optional<SERVICE_STATUS_PROCESS> stopped =
      service.WaitForState(SERVICE_STOPPED, kPatient);
  ASSERT_TRUE(stopped.has_value());
  EXPECT_EQ(stopped->dwWin32ExitCode, static_cast<DWORD>(NO_ERROR));
  // Reporting the stop is not the end: the program must then also exit by itself.
  EXPECT_EQ(WaitForSingleObject(process.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
  // The listener went with the service.
  const auto deadline = Clock::now() + kPatient;
  while (!PipeIsGone() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(PipeIsGone());
}

using corvane::testing::win32::ChildGuard;

std::string ConsoleCommand() { return Quoted(FixtureProgram("CorvaneTunnel")) + " --console"; }

TEST(TunnelServiceConsole, EndsByItselfWhenStandardInputIsClosed) {
  ASSERT_FALSE(PipeIsServedElsewhere()) << "another CorvaneTunnel serves the pipe";
  Win32ProcessLauncher launcher;
  // Without an input pipe the child's standard input is the null device: closed from the start.
  LaunchOutcome launched =
      launcher.Launch(LaunchRequest(ConsoleCommand(), OutputCapture::kStdoutOnly));
  ASSERT_NE(launched.process, nullptr) << launched.system_error;
  ChildGuard guard(launched.process.get());
  std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
  ASSERT_NE(out, nullptr);
  const std::string text = Drain(*out).text;
  ASSERT_TRUE(launched.process->WaitForExit(kPatient));
  EXPECT_EQ(launched.process->ExitCode(), 0u);
  EXPECT_NE(text.find("console mode"), std::string::npos) << text;
  EXPECT_TRUE(PipeIsGone());
}

TEST(TunnelServiceConsole, ServesThePipeUntilEnterIsPressed) {
  ASSERT_FALSE(PipeIsServedElsewhere()) << "another CorvaneTunnel serves the pipe";
  Win32ProcessLauncher launcher;
  LaunchOutcome launched =
      launcher.Launch(LaunchRequest(ConsoleCommand(), OutputCapture::kStdoutOnly, true));
  ASSERT_NE(launched.process, nullptr) << launched.system_error;
  ChildGuard guard(launched.process.get());
  std::unique_ptr<InputPipe> in = launched.process->TakeStdin();
  std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
  ASSERT_NE(in, nullptr);
  ASSERT_NE(out, nullptr);

  // Connect waits for the listener to appear.
  EXPECT_EQ(Exchange(Request(kPing)), std::optional<std::string>("OK"));
  EXPECT_TRUE(launched.process->IsRunning());
  ASSERT_TRUE(in->Write("\r\n"));
  const std::string text = Drain(*out).text;
  ASSERT_TRUE(launched.process->WaitForExit(kPatient));
  EXPECT_EQ(launched.process->ExitCode(), 0u);
  EXPECT_NE(text.find("Press Enter to stop"), std::string::npos) << text;
  EXPECT_TRUE(PipeIsGone());
}

// The program's own installation, as an administrator runs it: --install, a start through the
// Service Control Manager, an exchange over the pipe, --uninstall; and what a second run of each
// and an unsafe folder get.
struct ProgramRun {
  std::uint32_t exit_code = 999;
  std::string output;
};

ProgramRun RunProgram(const std::string& image, const std::string& argument) {
  Win32ProcessLauncher launcher;
  LaunchOutcome launched =
      launcher.Launch(LaunchRequest(Quoted(image) + " " + argument, OutputCapture::kMerged));
  ProgramRun run;
  if (!launched.process) return run;
  ChildGuard guard(launched.process.get());
  run.output = Drain(*launched.process->TakeStdout()).text;
  // Console text: lines end in CR LF.
  std::erase(run.output, '\r');
  if (launched.process->WaitForExit(kPatient))
    run.exit_code = launched.process->ExitCode().value_or(998);
  return run;
}

TEST(TunnelServiceInstallation, InstallStartServeAndUninstall) {
  ASSERT_FALSE(PipeIsServedElsewhere()) << "another CorvaneTunnel serves the pipe";
  using corvane::testing::win32::SecuredCopy;
  SecuredCopy copy(corvane::testing::win32::kSafeFolder, corvane::testing::win32::kSafeFile,
                   FixtureProgram("CorvaneTunnel"));
  ASSERT_TRUE(copy.secured()) << GetLastError();

  const ProgramRun installed = RunProgram(copy.image(), "--install");
  if (installed.exit_code == 1 && installed.output.find("system error 5.") != std::string::npos)
    GTEST_SKIP() << "installing a service needs an administrator";
  ASSERT_EQ(installed.exit_code, 0u) << installed.output;
  // Removed whatever happens from here on.
  struct Uninstall {
    std::string image;
    ~Uninstall() { RunProgram(image, "--uninstall"); }
  } uninstall_at_end{copy.image()};
  EXPECT_NE(installed.output.find("CorvaneTunnel is installed"), std::string::npos)
      << installed.output;

  const ProgramRun again = RunProgram(copy.image(), "--install");
  EXPECT_EQ(again.exit_code, 1u);
  EXPECT_EQ(again.output,
            "CorvaneTunnel is already installed; run --uninstall first to replace it.\n");

  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(
      OpenServiceW(manager.get(), L"CorvaneTunnel", SERVICE_START | SERVICE_QUERY_STATUS));
  ASSERT_TRUE(service.valid()) << GetLastError();
  ASSERT_TRUE(StartServiceW(service.get(), 0, nullptr)) << GetLastError();
  EXPECT_EQ(Exchange(Request(kPing)), std::optional<std::string>("OK"));

  const ProgramRun removed = RunProgram(copy.image(), "--uninstall");
  EXPECT_EQ(removed.exit_code, 0u) << removed.output;
  EXPECT_EQ(removed.output, "CorvaneTunnel is removed.\n");
  // The running service was stopped on the way: its pipe went with it.
  const auto deadline = Clock::now() + kPatient;
  while (!PipeIsGone() && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(PipeIsGone());

  const ProgramRun nothing = RunProgram(copy.image(), "--uninstall");
  EXPECT_EQ(nothing.exit_code, 1u);
  EXPECT_EQ(nothing.output, "CorvaneTunnel is not installed.\n");
}

TEST(TunnelServiceInstallation, AFolderEveryoneCanChangeIsRefused) {
  corvane::testing::win32::SecuredCopy copy(corvane::testing::win32::kUsersModifyFolder,
                                            corvane::testing::win32::kSafeFile,
                                            FixtureProgram("CorvaneTunnel"));
  ASSERT_TRUE(copy.secured()) << GetLastError();
  const ProgramRun refused = RunProgram(copy.image(), "--install");
  EXPECT_EQ(refused.exit_code, 1u);
  EXPECT_EQ(
      refused.output.rfind(
          "Refusing to install CorvaneTunnel: ordinary users can change " + copy.folder() + ",", 0),
      0u)
      << refused.output;
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(OpenServiceW(manager.get(), L"CorvaneTunnel", SERVICE_QUERY_STATUS));
  EXPECT_FALSE(service.valid()) << "nothing was registered";
}

}  // namespace
}  // namespace corvane::platform::win32
