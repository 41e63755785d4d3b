// What a child launched with restricted rights or ending with its parent gets from the Win32
// launcher, read back from the child itself: its token's privileges, groups and integrity level,
// what its token may do to its parent, what it can still read, and its job.
#include <gtest/gtest.h>

#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "account_only_folder.h"
#include "corvane/platform/command_line.h"
#include "mandatory_integrity.h"
#include "other_process.h"
#include "process_tree.h"
#include "test_environment.h"
#include "win32/handles.h"
#include "win32/process_launcher.h"
#include "win32/restricted_token.h"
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

std::vector<unsigned char> TokenInformationOf(HANDLE token, TOKEN_INFORMATION_CLASS kind) {
  DWORD size = 0;
  GetTokenInformation(token, kind, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !GetTokenInformation(token, kind, buffer.data(), size, &size)) return {};
  return buffer;
}

std::vector<unsigned char> TokenInformation(HANDLE process, TOKEN_INFORMATION_CLASS kind) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return {};
  const UniqueHandle token(raw);
  return TokenInformationOf(token.get(), kind);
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

// The RID of the token's integrity level; nullopt when it cannot be read.
std::optional<DWORD> IntegrityLevelOfToken(HANDLE token) {
  const std::vector<unsigned char> buffer = TokenInformationOf(token, TokenIntegrityLevel);
  if (buffer.empty()) return std::nullopt;
  return testing::win32::LevelOf(
      reinterpret_cast<const TOKEN_MANDATORY_LABEL*>(buffer.data())->Label.Sid);
}

std::optional<DWORD> IntegrityLevelOfProcess(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_QUERY, &raw)) return std::nullopt;
  const UniqueHandle token(raw);
  return IntegrityLevelOfToken(token.get());
}

// Whether this system keeps a level set on a token: a copy of this process's token is lowered to
// Low and read back. Windows keeps it; Wine (8.0) accepts the call and goes on reporting the
// level it reports for every token. nullopt when a step failed, which answers neither way.
std::optional<bool> SystemKeepsIntegrityLevels() {
  HANDLE own = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY, &own)) {
    return std::nullopt;
  }
  const UniqueHandle own_token(own);
  HANDLE copy = nullptr;
  if (!DuplicateTokenEx(own_token.get(), TOKEN_QUERY | TOKEN_ADJUST_DEFAULT, nullptr,
                        SecurityImpersonation, TokenPrimary, &copy)) {
    return std::nullopt;
  }
  const UniqueHandle copy_token(copy);
  BYTE low[SECURITY_MAX_SID_SIZE];
  DWORD low_size = sizeof low;
  if (!CreateWellKnownSid(WinLowLabelSid, nullptr, low, &low_size)) return std::nullopt;
  TOKEN_MANDATORY_LABEL label{};
  label.Label.Sid = low;
  label.Label.Attributes = SE_GROUP_INTEGRITY;
  if (!SetTokenInformation(copy_token.get(), TokenIntegrityLevel, &label,
                           static_cast<DWORD>(sizeof label) + low_size)) {
    return std::nullopt;
  }
  const std::optional<DWORD> level = IntegrityLevelOfToken(copy_token.get());
  if (!level) return std::nullopt;
  return *level == SECURITY_MANDATORY_LOW_RID;
}

// An impersonation copy of the process's token, which is what AccessCheck judges.
UniqueHandle ImpersonationTokenOf(HANDLE process) {
  HANDLE raw = nullptr;
  if (!OpenProcessToken(process, TOKEN_DUPLICATE | TOKEN_QUERY, &raw)) return UniqueHandle();
  const UniqueHandle primary(raw);
  HANDLE copy = nullptr;
  if (!DuplicateTokenEx(primary.get(), TOKEN_QUERY, nullptr, SecurityImpersonation,
                        TokenImpersonation, &copy)) {
    return UniqueHandle();
  }
  return UniqueHandle(copy);
}

// This process's own security descriptor, label included, as Windows keeps it for the process
// object; freed with LocalFree.
struct OwnDescriptor {
  OwnDescriptor() {
    read = GetSecurityInfo(GetCurrentProcess(), SE_KERNEL_OBJECT,
                           OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION |
                               DACL_SECURITY_INFORMATION | LABEL_SECURITY_INFORMATION,
                           nullptr, nullptr, nullptr, nullptr, &descriptor) == ERROR_SUCCESS;
  }
  ~OwnDescriptor() { LocalFree(descriptor); }
  OwnDescriptor(const OwnDescriptor&) = delete;
  OwnDescriptor& operator=(const OwnDescriptor&) = delete;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  bool read = false;
};

// What AccessCheck grants the token on the descriptor for a process object; nullopt when the
// check itself failed.
std::optional<ACCESS_MASK> ProcessAccessGranted(PSECURITY_DESCRIPTOR descriptor, HANDLE token,
                                                ACCESS_MASK desired) {
  GENERIC_MAPPING mapping = testing::win32::kProcessRightsMapping;
  PRIVILEGE_SET privileges{};
  DWORD privileges_size = sizeof privileges;
  DWORD granted = 0;
  BOOL allowed = FALSE;
  if (!AccessCheck(descriptor, token, desired, &mapping, &privileges, &privileges_size, &granted,
                   &allowed)) {
    return std::nullopt;
  }
  return allowed ? granted : 0;
}

// What the core would need to make itself SYSTEM again through the service's process.
constexpr ACCESS_MASK kTakeOver = PROCESS_VM_WRITE | PROCESS_CREATE_THREAD | PROCESS_DUP_HANDLE;

TEST(Win32ProcessRights, ARestrictedChildRunsBelowItsParentsIntegrityLevel) {
  const std::optional<bool> keeps_levels = SystemKeepsIntegrityLevels();
  ASSERT_TRUE(keeps_levels.has_value()) << GetLastError();
  if (!*keeps_levels) {
    GTEST_SKIP() << "this system keeps no integrity level set on a token (Wine reports High for "
                    "every token); the level is judged by ItsLevelKeepsItFromWritingIntoItsParent";
  }
  const std::optional<DWORD> own = IntegrityLevelOfProcess(GetCurrentProcess());
  ASSERT_TRUE(own.has_value());
  LaunchRequest request;
  request.restricted_rights = true;
  RunningChild child(request);
  ASSERT_NE(child.launched.process, nullptr) << child.launched.system_error;
  ASSERT_TRUE(child.handle);
  const std::optional<DWORD> level = IntegrityLevelOfProcess(child.handle.get());
  ASSERT_TRUE(level.has_value());
  EXPECT_EQ(*level, kRestrictedChildIntegrityLevel);
  EXPECT_LT(*level, *own);
}

TEST(Win32ProcessRights, AccessCheckDeniesARestrictedChildWritingIntoItsParent) {
  // Windows refuses these by the child's level (and, for a parent that is not SYSTEM, by the
  // access list too); Wine reads no labels, so there only the access list decides: it grants
  // the Administrators, which the child holds for denying only. This process's own token is the
  // control: the same descriptor grants it everything asked.
  const OwnDescriptor own;
  ASSERT_TRUE(own.read);
  LaunchRequest request;
  request.restricted_rights = true;
  RunningChild child(request);
  ASSERT_NE(child.launched.process, nullptr) << child.launched.system_error;
  ASSERT_TRUE(child.handle);
  const UniqueHandle child_token = ImpersonationTokenOf(child.handle.get());
  const UniqueHandle own_token = ImpersonationTokenOf(GetCurrentProcess());
  ASSERT_TRUE(child_token);
  ASSERT_TRUE(own_token);
  const std::optional<ACCESS_MASK> child_granted =
      ProcessAccessGranted(own.descriptor, child_token.get(), kTakeOver);
  ASSERT_TRUE(child_granted.has_value()) << GetLastError();
  EXPECT_EQ(*child_granted & kTakeOver, 0u) << std::hex << *child_granted;
  const std::optional<ACCESS_MASK> own_granted =
      ProcessAccessGranted(own.descriptor, own_token.get(), kTakeOver);
  ASSERT_TRUE(own_granted.has_value()) << GetLastError();
  EXPECT_EQ(*own_granted & kTakeOver, kTakeOver) << std::hex << *own_granted;
}

TEST(Win32ProcessRights, ItsLevelKeepsItFromWritingIntoItsParent) {
  // Windows' rule for the level restricted children get, against this process's label as this
  // system reports it (Wine reports none, which Windows reads as Medium closed to writing;
  // Windows labels a process with its creator's level, closed to reading and writing). This
  // process's own level passes the same rule: the refusal comes from the child's level.
  const OwnDescriptor own;
  ASSERT_TRUE(own.read);
  const std::optional<testing::win32::MandatoryLabel> label =
      testing::win32::LabelOf(own.descriptor);
  EXPECT_EQ(testing::win32::RightsLeftByLabel(kRestrictedChildIntegrityLevel, label, kTakeOver,
                                              testing::win32::kProcessRightsMapping),
            0u);
  const std::optional<DWORD> own_level = IntegrityLevelOfProcess(GetCurrentProcess());
  ASSERT_TRUE(own_level.has_value());
  EXPECT_EQ(testing::win32::RightsLeftByLabel(*own_level, label, kTakeOver,
                                              testing::win32::kProcessRightsMapping),
            kTakeOver);
}

TEST(Win32ProcessRights, ARestrictedChildReadsAFileOnlyItsAccountMayRead) {
  // As the core reads the configuration the service wrote into a folder closed to all but its
  // account: that account is the child's user too, and an unlabelled file is closed to writing
  // from below, not to reading.
  const testing::win32::AccountOnlyFolder folder("corvane-restricted-read");
  ASSERT_TRUE(folder.secured());
  const std::string content = R"({"inbounds": []})";
  ASSERT_TRUE(folder.Write("config.json", content));
  LaunchRequest request(QuoteWindowsArgument(testing::FixtureProgram("corvane_test_child")) + " " +
                            QuoteWindowsArgument("read:" + folder.Utf8("config.json")),
                        OutputCapture::kStdoutOnly);
  request.restricted_rights = true;
  LaunchOutcome launched = Win32ProcessLauncher().Launch(request);
  ASSERT_NE(launched.process, nullptr) << launched.system_error;
  const testing::win32::ChildGuard guard(launched.process.get());
  std::unique_ptr<OutputPipe> out = launched.process->TakeStdout();
  ASSERT_NE(out, nullptr);
  const testing::win32::Drained read = testing::win32::Drain(*out);
  EXPECT_TRUE(read.ended);
  EXPECT_EQ(read.text, content);
  ASSERT_TRUE(launched.process->WaitForExit(milliseconds(20000)));
  EXPECT_EQ(launched.process->ExitCode(), 0u);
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
