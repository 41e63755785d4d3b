// CorvaneTunnel killed from outside while a proxy-mode session runs, under the Service Control
// Manager with the real core (the xray.exe front over v2ray.exe) laid out as shipped: the
// children it started are gone within a second, and the next start of the service replays its
// journal, with the user's proxy setting read back from the system. Uses the product's fixed
// pipe name and the machine's own proxy setting and journal folder, so it runs alone.
#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_traffic.h"
#include "corvane/platform/platform.h"
#include "eventually.h"
#include "process_tree.h"
#include "scm_test_helpers.h"
#include "test_environment.h"
#include "vpn_ipc_client.h"
#include "win32/handles.h"
#include "win32/ipc_transport.h"
#include "win32/service_manager.h"
#include "win32/wide_text.h"
#include "win32/wininet_system_proxy.h"

namespace corvane::ipc {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::ProxyOption;
using platform::win32::UniqueHandle;
using testing::win32::TemporaryService;

constexpr auto kPatient = 60s;
// How long a killed service's children may take to go.
constexpr auto kChildrenEnd = 1000ms;

template <typename Condition>
bool Eventually(Condition condition) {
  return testing::Eventually(condition, kPatient, 50ms);
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The proxy setting's server text while it sends traffic to a proxy; "" while it is direct;
// nullopt when it cannot be read.
std::optional<std::string> ProxyServer() {
  const std::optional<std::vector<ProxyOption>> options =
      platform::win32::WinInetSystemProxy().Query();
  if (!options || options->size() < 2) return std::nullopt;
  if (((*options)[0].flags & platform::kProxyTypeProxy) == 0) return std::string();
  return (*options)[1].text;
}

bool SetProxy(std::uint32_t flags, const std::string& server) {
  return platform::win32::WinInetSystemProxy().Apply({{ProxyOption::Kind::kFlags, flags, ""},
                                                      {ProxyOption::Kind::kProxyServer, 0, server},
                                                      {ProxyOption::Kind::kProxyBypass, 0, ""}});
}

// A process that was running, named by id and creation time so that a reused id is not taken
// for it.
struct Running {
  DWORD pid = 0;
  std::uint64_t created = 0;
  bool Alive() const { return created != 0 && testing::win32::ProcessCreationTime(pid) == created; }
};

// The processes below `root` (children, their children, ...) that run now.
std::vector<Running> Descendants(const Running& root) {
  std::vector<Running> found;
  std::vector<Running> parents{root};
  while (!parents.empty()) {
    const Running parent = parents.back();
    parents.pop_back();
    for (DWORD child : testing::win32::ChildrenOf(parent.pid, parent.created)) {
      const Running running{child, testing::win32::ProcessCreationTime(child)};
      if (running.created == 0) continue;
      found.push_back(running);
      parents.push_back(running);
    }
  }
  return found;
}

class TunnelServiceUncleanExit : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::win32::Win32IpcTransport transport;
    const platform::ConnectResult other = transport.Connect(transport.DefaultEndpoint(), 0ms);
    ASSERT_TRUE(other.connection == nullptr && other.system_error != ERROR_PIPE_BUSY)
        << "another CorvaneTunnel serves the pipe";
    // Laid out as shipped: the service's program with the core in the xray folder beside it.
    const fs::path bin = fs::path(
        platform::win32::Utf8ToWide(platform::DefaultPlatform().paths.ExecutableDirectory())
            .value());
    fs::copy(bin / "CorvaneTunnel.exe", folder_.path() / "CorvaneTunnel.exe");
    fs::copy(bin / "stand_ins", folder_.path() / "xray", fs::copy_options::recursive);
    const std::string data = platform::DefaultPlatform().paths.ServiceDataDirectory();
    ASSERT_FALSE(data.empty());
    journal_ = fs::path(platform::win32::Utf8ToWide(data).value()) / "proxy-session.journal";
    const std::string log = platform::DefaultPlatform().paths.TunnelLog().current_file;
    log_ = fs::path(platform::win32::Utf8ToWide(log).value());
    ASSERT_TRUE(SetProxy(platform::kProxyTypeDirect, ""));

    service_.emplace(name_, L"\"" + (folder_.path() / "CorvaneTunnel.exe").wstring() + L"\"");
    if (!service_->installed() && service_->error() == ERROR_ACCESS_DENIED) {
      GTEST_SKIP() << "installing a service needs an administrator";
    }
    ASSERT_TRUE(service_->installed()) << service_->error();
  }

  void TearDown() override {
    service_.reset();
    SetProxy(platform::kProxyTypeDirect, "");
  }

  // A proxy-mode session through the pipe, as the plugin starts it; true once the user's proxy
  // setting points at it.
  void StartProxySession() {
    std::string error;
    ASSERT_TRUE(client_.StartWithEnsure(Config(), true, &error)) << error;
    ASSERT_TRUE(Eventually([&] { return ProxyServer() == "socks=" + Ours(); }))
        << ProxyServer().value_or("<unreadable>");
    // The undo was on the disk before the setting was made.
    const std::string journal = ReadFile(journal_);
    EXPECT_NE(journal.find("\nsystem-proxy-clear " + std::to_string(socks_)), std::string::npos)
        << journal;
  }

  // The service's process as the manager reports it.
  Running ServiceProcess() {
    SERVICE_STATUS_PROCESS status{};
    if (!service_->Query(status) || status.dwCurrentState != SERVICE_RUNNING) return {};
    return {status.dwProcessId, testing::win32::ProcessCreationTime(status.dwProcessId)};
  }

  // Kills the service's process from outside and checks that every process below it went
  // with it.
  void KillService() {
    const Running service = ServiceProcess();
    ASSERT_NE(service.created, 0u);
    const std::vector<Running> below = Descendants(service);
    ASSERT_FALSE(below.empty()) << "the session runs the core in a child";
    const UniqueHandle process(OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, service.pid));
    ASSERT_TRUE(process) << GetLastError();
    ASSERT_TRUE(TerminateProcess(process.get(), 9)) << GetLastError();
    ASSERT_EQ(WaitForSingleObject(process.get(), 30000), static_cast<DWORD>(WAIT_OBJECT_0));
    // Those seen before the kill, and any the service created in its last moment.
    const auto deadline = std::chrono::steady_clock::now() + kChildrenEnd;
    std::vector<DWORD> left;
    for (;;) {
      left = testing::win32::ChildrenOf(service.pid, service.created);
      for (const Running& child : below) {
        if (child.Alive()) left.push_back(child.pid);
      }
      if (left.empty() || std::chrono::steady_clock::now() >= deadline) break;
      std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(left.empty()) << left.size() << " of the service's processes outlived it";
    for (DWORD pid : left) {
      const UniqueHandle stray(OpenProcess(PROCESS_TERMINATE, FALSE, pid));
      if (stray) TerminateProcess(stray.get(), 9);
    }
    killed_ = service.pid;
  }

  // Starts the service again through the manager. Wine's manager notices the killed process
  // only after a while, and refuses a start as "already running" until then.
  void RestartService() {
    log_before_restart_ = fs::exists(log_) ? fs::file_size(log_) : 0;
    DWORD error = ERROR_SUCCESS;
    const bool started = Eventually([&] {
      if (StartServiceW(service_->handle(), 0, nullptr)) return true;
      error = GetLastError();
      return error != ERROR_SERVICE_ALREADY_RUNNING;
    });
    ASSERT_TRUE(started && error != ERROR_SERVICE_ALREADY_RUNNING) << error;
    const std::optional<SERVICE_STATUS_PROCESS> running =
        service_->WaitForState(SERVICE_RUNNING, kPatient);
    ASSERT_TRUE(running.has_value());
    EXPECT_NE(running->dwProcessId, killed_);
  }

  // What the service wrote to the tunnel log since its restart.
  std::string LogSinceRestart() const {
    const std::string text = ReadFile(log_);
    return text.size() > log_before_restart_ ? text.substr(log_before_restart_) : std::string();
  }

  std::string Ours() const { return "localhost:" + std::to_string(socks_); }

  std::string Config() const { return testing::SocksInboundConfig(socks_); }

  testing::TempDirectory folder_{"corvane-unclean-exit"};
  const std::wstring name_ = testing::win32::UniqueServiceName(L"CorvaneUncleanExitTest");
  std::optional<TemporaryService> service_;
  fs::path journal_;
  fs::path log_;
  std::uintmax_t log_before_restart_ = 0;
  DWORD killed_ = 0;
  const std::uint16_t socks_ = platform::DefaultPlatform().sockets.FindFreeLoopbackPort();

  platform::win32::Win32IpcTransport transport_;
  platform::win32::Win32ServiceManager manager_;
  std::mutex client_log_mutex_;
  std::vector<std::string> client_log_;
  TunnelServiceClient client_{
      {transport_, transport_.DefaultEndpoint(), manager_,
       [this](std::string_view line) {
         std::lock_guard<std::mutex> lock(client_log_mutex_);
         client_log_.emplace_back(line);
       },
       [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); },
       platform::win32::WideToUtf8(name_)}};
};

TEST_F(TunnelServiceUncleanExit, ChildrenEndWithTheServiceAndTheNextStartClearsOurProxySetting) {
  StartProxySession();
  KillService();
  ASSERT_EQ(ProxyServer(), "socks=" + Ours()) << "nothing undid the setting yet";
  ASSERT_TRUE(fs::exists(journal_));

  RestartService();
  const std::string restored =
      "Restored after an unclean exit: system proxy set back to a "
      "direct connection (it pointed at " +
      Ours() + ")\r\n";
  EXPECT_TRUE(Eventually([&] { return LogSinceRestart().find(restored) != std::string::npos; }))
      << LogSinceRestart();
  EXPECT_EQ(ProxyServer(), "");
  // Removed after the replay's last line.
  EXPECT_TRUE(Eventually([&] { return !fs::exists(journal_); }));
}

TEST_F(TunnelServiceUncleanExit, ASettingTheUserChangedSinceIsLeftAsItIs) {
  StartProxySession();
  KillService();
  // The user points the setting at a proxy of their own before the service comes back.
  ASSERT_TRUE(
      SetProxy(platform::kProxyTypeProxy | platform::kProxyTypeDirect, "proxy.example.org:3128"));

  RestartService();
  const std::string left =
      "Left as it is after an unclean exit: the system proxy no longer points at " + Ours() +
      "\r\n";
  EXPECT_TRUE(Eventually([&] { return LogSinceRestart().find(left) != std::string::npos; }))
      << LogSinceRestart();
  EXPECT_EQ(ProxyServer(), "proxy.example.org:3128");
  EXPECT_TRUE(Eventually([&] { return !fs::exists(journal_); }));
}

}  // namespace
}  // namespace corvane::ipc
