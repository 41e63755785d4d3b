// What a child launched with restricted rights or ending with its parent gets from the Win32
// launcher, read back from the child itself: its token's privileges and groups, and its job.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "corvane/platform/command_line.h"
#include "other_process.h"
#include "process_tree.h"
#include "test_environment.h"
#include "win32/handles.h"
#include "win32/process_launcher.h"
#include "win32_test_helpers.h"

namespace corvane::platform::win32 {
namespace {

using std::chrono::milliseconds;

// A child that runs until it is ended; ended when the object goes.
struct RunningChild {
  explicit RunningChild(LaunchRequest request) {
    request.command_line =
        QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) + " sleep:60000";
    launched = Win32ProcessLauncher().Launch(request);
    if (launched.process) {
      handle = UniqueHandle(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, launched.process->Id()));
    }
  }
  ~RunningChild() {
    if (launched.process) {
      launched.process->Terminate(1);
      launched.process->WaitForExit(milliseconds(20000));
    }
  }
  LaunchOutcome launched;
  UniqueHandle handle;
};

std::vector<unsigned char> TokenInformation(HANDLE process, TOKEN_INFORMATION_CLASS kind) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  DWORD size = 0;
  GetTokenInformation(token.get(), kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token.get(), kind, buffer.data(), size, &size)) return {};
  return buffer;
}

std::vector<std::wstring> PrivilegeNames(HANDLE process) {
  std::vector<std::wstring> names;
  const std::vector<unsigned char> buffer = TokenInformation(process, TokenPrivileges);
  if (buffer.empty()) return {L"<unreadable>"};
  const auto* privileges = reinterpret_cast<const TOKEN_PRIVILEGES*>(buffer.data());
  for (DWORD i = 0; i < privileges->PrivilegeCount; ++i) {
    LUID luid = privileges->Privileges[i].Luid;
    wchar_t name[128];
    DWORD length = 128;
    names.push_back(LookupPrivilegeNameW(nullptr, &luid, name, &length) ? name : L"<unknown>");
  }
  return names;
}

// The attributes of the Administrators group in the process's token; nullopt when absent.
std::optional<DWORD> AdministratorsAttributes(HANDLE process) {
  const std::vector<unsigned char> buffer = TokenInformation(process, TokenGroups);
  if (buffer.empty()) return std::nullopt;
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof sid;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &sid_size))
    return std::nullopt;
  const auto* groups = reinterpret_cast<const TOKEN_GROUPS*>(buffer.data());
  for (DWORD i = 0; i < groups->GroupCount; ++i) {
    if (EqualSid(groups->Groups[i].Sid, sid)) return groups->Groups[i].Attributes;
  }
  return std::nullopt;
}

std::string Narrow(const std::vector<std::wstring>& names) {
  std::string text;
  for (const std::wstring& name : names) {
    for (wchar_t c : name) text.push_back(c < 0x80 ? static_cast<char>(c) : '?');
    text += ' ';
  }
  return text;
}

TEST(Win32ProcessRights, ARestrictedChildHasNoPrivilegeButChangeNotifyAndAdministratorsDenyOnly) {
  // This process's own token is the baseline the child is cut down from: an administrator's
  // (every process is one under Wine), with its group enabled.
  const std::optional<DWORD> own = AdministratorsAttributes(GetCurrentProcess());
  ASSERT_TRUE(own.has_value());
  EXPECT_NE(*own & SE_GROUP_ENABLED, 0u);

  LaunchRequest request;
  request.restricted_rights = true;
  RunningChild child(request);
  ASSERT_NE(child.launched.process, nullptr) << child.launched.system_error;
  ASSERT_TRUE(child.handle);
  const std::vector<std::wstring> privileges = PrivilegeNames(child.handle.get());
  for (const std::wstring& name : privileges) {
    EXPECT_EQ(name, L"SeChangeNotifyPrivilege") << Narrow(privileges);
  }
  const std::optional<DWORD> administrators = AdministratorsAttributes(child.handle.get());
  ASSERT_TRUE(administrators.has_value());
  EXPECT_NE(*administrators & SE_GROUP_USE_FOR_DENY_ONLY, 0u) << std::hex << *administrators;
  EXPECT_EQ(*administrators & SE_GROUP_ENABLED, 0u) << std::hex << *administrators;
}

TEST(Win32ProcessRights, AChildWithoutTheOptionHasTheCallersToken) {
  RunningChild child{LaunchRequest()};
  ASSERT_NE(child.launched.process, nullptr) << child.launched.system_error;
  ASSERT_TRUE(child.handle);
  EXPECT_EQ(PrivilegeNames(child.handle.get()).size(), PrivilegeNames(GetCurrentProcess()).size());
  const std::optional<DWORD> administrators = AdministratorsAttributes(child.handle.get());
  ASSERT_TRUE(administrators.has_value());
  EXPECT_NE(*administrators & SE_GROUP_ENABLED, 0u);
}

TEST(Win32ProcessOwnership, AnOwnedChildRunsInsideAJobAndAnotherDoesNot) {
  LaunchRequest owned_request;
  owned_request.ends_with_parent = true;
  RunningChild owned(owned_request);
  RunningChild plain{LaunchRequest()};
  ASSERT_TRUE(owned.handle);
  ASSERT_TRUE(plain.handle);
  BOOL in_job = FALSE;
  ASSERT_TRUE(IsProcessInJob(owned.handle.get(), nullptr, &in_job));
  EXPECT_TRUE(in_job);
  BOOL own_in_job = FALSE;
  ASSERT_TRUE(IsProcessInJob(GetCurrentProcess(), nullptr, &own_in_job));
  ASSERT_TRUE(IsProcessInJob(plain.handle.get(), nullptr, &in_job));
  EXPECT_EQ(in_job, own_in_job) << "a plain child is only where its parent is";
}

// Reads the parent's lines until `count` child ids were printed; false when the output ended or
// 20 s passed first.
bool AwaitLaunches(OutputPipe& out, int count) {
  std::string text;
  char buffer[256];
  const auto deadline = std::chrono::steady_clock::now() + milliseconds(20000);
  while (std::chrono::steady_clock::now() < deadline) {
    if (std::count(text.begin(), text.end(), '\n') >= count) return true;
    const ReadResult read = out.Read(buffer, milliseconds(200));
    if (read.status == ReadResult::Status::kData) text.append(buffer, read.size);
    if (read.status == ReadResult::Status::kEnd || read.status == ReadResult::Status::kError) break;
  }
  return std::count(text.begin(), text.end(), '\n') >= count;
}

TEST(Win32ProcessOwnership, NoChildOutlivesAParentKilledInTheMiddleOfLaunching) {
  // The parent does nothing but launch owned children, so a kill lands inside some launch: a
  // child that existed outside the job for a moment (created, then put in) could be left behind.
  // Each round kills after a different number of launches.
  for (int round = 1; round <= 5; ++round) {
    LaunchOutcome launched = Win32ProcessLauncher().Launch(LaunchRequest(
        QuoteWindowsArgument(testing::FixtureProgram("corvane_launching_parent")) +
            " owned-stream " + QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) +
            " sleep:60000",
        OutputCapture::kStdoutOnly));
    ASSERT_NE(launched.process, nullptr) << launched.system_error;
    const testing::win32::ChildGuard guard(launched.process.get());
    const DWORD parent = launched.process->Id();
    const std::uint64_t parent_created = testing::win32::ProcessCreationTime(parent);
    ASSERT_NE(parent_created, 0u);
    std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
    ASSERT_NE(out, nullptr);
    ASSERT_TRUE(AwaitLaunches(*out, round));
    ASSERT_TRUE(launched.process->Terminate(9));
    ASSERT_TRUE(launched.process->WaitForExit(milliseconds(20000)));
    const std::vector<DWORD> left =
        testing::win32::ChildrenLeftAfter(parent, parent_created, milliseconds(1000));
    for (DWORD child : left) testing::EndProcessById(child);
    EXPECT_TRUE(left.empty()) << "round " << round << ": " << left.size() << " left";
  }
}

}  // namespace
}  // namespace corvane::platform::win32
