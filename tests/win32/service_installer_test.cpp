// Registering and removing a service through the Service Control Manager, and the folder check
// that keeps a system service out of folders ordinary users can change. The tests give folders and
// files the access lists Windows' own folders carry, and the one an unsafe folder has.
#include "win32/service_installer.h"

#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <algorithm>
#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "scm_test_helpers.h"
#include "secured_folder.h"
#include "test_environment.h"
#include "win32/wide_text.h"
#include "win32_test_helpers.h"

namespace corvane::platform::win32 {
namespace {

namespace fs = std::filesystem;
using corvane::testing::FixtureProgram;
using corvane::testing::win32::ScHandle;
using corvane::testing::win32::UniqueServiceName;
using Outcome = InstallResult::Outcome;
using corvane::testing::win32::kSafeFile;
using corvane::testing::win32::kSafeFolder;
using corvane::testing::win32::kUsersModifyFile;
using corvane::testing::win32::kUsersModifyFolder;
using corvane::testing::win32::SecuredCopy;

std::string Program() { return FixtureProgram("corvane_test_child"); }

// True when an allowing entry for the trustee grants every bit of rights, so a broader grant
// passes: FILE_ALL_ACCESS contains FILE_WRITE_DATA. Denying entries are skipped, and an empty list
// gives false.
bool HasEntry(const ObjectSecurity& security, const std::string& trustee, std::uint32_t rights) {
  for (const AccessEntry& entry : security.entries) {
    if (entry.allows && entry.trustee == trustee && (entry.rights & rights) == rights) return true;
  }
  return false;
}

TEST(ObjectSecurityBackend, ReadsTheOwnerAndTheAccessListBack) {
  const std::string administrator = InstallingAdministrator();
  // The account's SID string is needed further down, both as a possible owner and as the
  // administrator handed to OrdinaryUsersMayChange.
  ASSERT_EQ(administrator.rfind("S-1-5-", 0), 0u) << "the tests run as an administrator";

  // The folder and the program get the protected lists from kSafeFolder and kSafeFile, and both
  // are judged the same way in the loop.
  SecuredCopy safe(kSafeFolder, kSafeFile, Program());
  ASSERT_TRUE(safe.secured()) << GetLastError();
  std::uint32_t error = 0;
  for (const std::string& path : {safe.folder(), safe.image()}) {
    const std::optional<ObjectSecurity> security = ReadObjectSecurity(path, error);
    ASSERT_TRUE(security) << error;
    // The owner set is the administrators group, but the reading may also name this account, so
    // either is accepted.
    EXPECT_TRUE(security->owner == "S-1-5-32-544" || security->owner == administrator)
        << security->owner;
    ASSERT_TRUE(security->has_access_list);
    // The system's FA grant reads back as FILE_ALL_ACCESS, which HasEntry checks as a whole mask.
    EXPECT_TRUE(HasEntry(*security, "S-1-5-18", FILE_ALL_ACCESS)) << path;
    EXPECT_FALSE(OrdinaryUsersMayChange(*security, administrator)) << path;
  }

  // This copy lives in a TempDirectory of its own, so it exists alongside the safe one. Its grant
  // to everyone includes FILE_WRITE_DATA.
  SecuredCopy open(kUsersModifyFolder, kUsersModifyFile, Program());
  ASSERT_TRUE(open.secured()) << GetLastError();
  for (const std::string& path : {open.folder(), open.image()}) {
    const std::optional<ObjectSecurity> security = ReadObjectSecurity(path, error);
    ASSERT_TRUE(security) << error;
    EXPECT_TRUE(HasEntry(*security, "S-1-1-0", FILE_WRITE_DATA)) << path;
    EXPECT_TRUE(OrdinaryUsersMayChange(*security, administrator)) << path;
  }

  // The path was never created, so reading it gives nullopt and leaves the system error in error.
  EXPECT_FALSE(ReadObjectSecurity(safe.folder() + "\\absent", error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));

  // Through the port: what is not there is absent, whether the file or its folder is missing.
  Win32ServiceInstaller installer;
  // The installer's ReadSecurity wraps the same reading into a status and the security it read.
  const SecurityReading read = installer.ReadSecurity(safe.image());
  ASSERT_EQ(read.status, SecurityReading::Status::kRead);
  EXPECT_TRUE(HasEntry(read.security, "S-1-5-18", FILE_ALL_ACCESS));
  EXPECT_EQ(installer.ReadSecurity(safe.folder() + "\\absent").status,
            SecurityReading::Status::kAbsent);
  // A missing folder above the file is also kAbsent, not a separate failure.
  EXPECT_EQ(installer.ReadSecurity(safe.folder() + "\\xray\\wintun.dll").status,
            SecurityReading::Status::kAbsent);
}

// What the installer hands to the set-security call, evaluated as an access check evaluates a
// token's groups against an access list: entries in order, a denial holds for the rights no
// earlier entry granted.
struct HandedOver {
  // Counts the calls; the tests expect exactly one per Install.
  int calls = 0;
  SECURITY_INFORMATION information = 0;
  // Kept in list order, because GrantedTo's result depends on that order.
  std::vector<std::pair<std::string, std::pair<bool, DWORD>>> entries;  // trustee, allows, rights
  bool has_list = false;

  // For entries [deny X to G, allow X|Y to G] and groups {G}: denied becomes X, then granted
  // becomes (X|Y)&~X = Y. Allow X then deny X leaves X granted. Entries whose trustee is in none
  // of the groups are skipped.
  DWORD GrantedTo(const std::vector<std::string>& groups) const {
    DWORD granted = 0;
    DWORD denied = 0;
    for (const auto& [trustee, entry] : entries) {
      if (std::find(groups.begin(), groups.end(), trustee) == groups.end()) continue;
      if (entry.first) {
        granted |= entry.second & ~denied;
      } else {
        denied |= entry.second & ~granted;
      }
    }
    return granted;
  }
};
// Globals, because ScriptedSetSecurity is a plain function pointer with no context. Each test
// resets both before it builds its installer.
HandedOver handed_over;
bool refuse_set_security = false;

// Handed to the installer in place of the set-security call. It records the list it is given, then
// succeeds, or fails with ERROR_ACCESS_DENIED while refuse_set_security is set.
BOOL WINAPI ScriptedSetSecurity(SC_HANDLE, SECURITY_INFORMATION information,
                                PSECURITY_DESCRIPTOR descriptor) {
  ++handed_over.calls;
  handed_over.information = information;
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL list = nullptr;
  // Without a present, non-null list, has_list stays false and entries stays empty, which the
  // tests assert against.
  if (GetSecurityDescriptorDacl(descriptor, &present, &list, &defaulted) && present && list) {
    handed_over.has_list = true;
    for (DWORD i = 0; i < list->AceCount; ++i) {
      void* raw = nullptr;
      if (!GetAce(list, i, &raw)) continue;
      const auto* header = static_cast<const ACE_HEADER*>(raw);
      // Allowed and denied entries share their layout.
      const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      wchar_t* sid = nullptr;
      // If the conversion fails, sid stays null and the trustee becomes "?", which matches no
      // group.
      ConvertSidToStringSidW(const_cast<DWORD*>(&ace->SidStart), &sid);
      const std::string trustee = sid ? WideToUtf8(sid) : "?";
      LocalFree(sid);
      // Other entry types are recorded under a trustee that no group carries, so GrantedTo skips
      // them.
      if (header->AceType == ACCESS_ALLOWED_ACE_TYPE || header->AceType == ACCESS_DENIED_ACE_TYPE)
        handed_over.entries.push_back(
            {trustee, {header->AceType == ACCESS_ALLOWED_ACE_TYPE, ace->Mask}});
      else
        handed_over.entries.push_back({"unexpected entry type", {true, ~0u}});
    }
  }
  // The list is recorded before the refusal, so a refused call is still counted and inspected.
  if (refuse_set_security) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

TEST(ServiceInstallerBackend, SignedInUsersMayStartStopAndQueryTheServiceAndNothingMore) {
  SecuredCopy safe(kSafeFolder, kSafeFile, Program());
  ASSERT_TRUE(safe.secured()) << GetLastError();
  const std::string name = WideToUtf8(UniqueServiceName(L"CorvaneAccessTest"));
  // Clears the record and the refusal flag left by an earlier test.
  handed_over = {};
  refuse_set_security = false;
  Win32ServiceInstaller installer(&ScriptedSetSecurity);
  struct Removal {
    Win32ServiceInstaller& installer;
    std::string name;
    // Runs at scope end, even after a skip or a failed assertion, since the registration outlives
    // the test process.
    ~Removal() { installer.Uninstall(name); }
  } removal_at_end{installer, name};
  // The xray folder and its files are not there yet: nothing to judge, nothing refused.
  const std::string xray = safe.folder() + "\\xray";
  const InstallResult installed = installer.Install(
      {name, name, "A test's service.", safe.image(), {xray, xray + "\\tun2socks.exe"}});
  if (installed.outcome == Outcome::kFailed && installed.system_error == ERROR_ACCESS_DENIED)
    GTEST_SKIP() << "installing a service needs an administrator";
  ASSERT_EQ(installed.outcome, Outcome::kDone) << installed.step << " " << installed.system_error;

  // Exactly one call, and only with DACL information, so the owner and other parts of the
  // service's security are not replaced.
  ASSERT_EQ(handed_over.calls, 1);
  EXPECT_EQ(handed_over.information, static_cast<SECURITY_INFORMATION>(DACL_SECURITY_INFORMATION));
  ASSERT_TRUE(handed_over.has_list);
  const DWORD user_rights =
      SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | SERVICE_INTERROGATE;
  // An arbitrary account SID that appears in no entry, so only the groups listed with it decide
  // what it gets.
  const std::string some_user = "S-1-5-21-1004336348-1177238915-682003330-1001";
  const struct {
    const char* who;
    std::vector<std::string> groups;
    DWORD rights;
  } cases[] = {
      {"interactive users", {"S-1-5-4"}, user_rights},
      // A signed-in user's token, and an administrator's filtered by UAC (administrators only
      // for denial, so not listed): everyone, users, interactive, authenticated users, local.
      {"a signed-in user",
       {some_user, "S-1-1-0", "S-1-5-32-545", "S-1-5-4", "S-1-5-11", "S-1-2-0"},
       user_rights},
      // Over the network, or as a service of its own: nothing.
      {"a network logon", {some_user, "S-1-1-0", "S-1-5-32-545", "S-1-5-2", "S-1-5-11"}, 0},
      {"administrators", {"S-1-5-32-544"}, SERVICE_ALL_ACCESS},
      // Windows' own default for the system account.
      {"the system",
       {"S-1-5-18"},
       SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | SERVICE_ENUMERATE_DEPENDENTS | SERVICE_START |
           SERVICE_STOP | SERVICE_PAUSE_CONTINUE | SERVICE_INTERROGATE |
           SERVICE_USER_DEFINED_CONTROL | READ_CONTROL},
  };
  // Each token's group set is evaluated through GrantedTo, and the mask it actually got is printed
  // in hex on a mismatch.
  for (const auto& c : cases)
    EXPECT_EQ(handed_over.GrantedTo(c.groups), c.rights)
        << c.who << std::hex << " 0x" << handed_over.GrantedTo(c.groups);
}

TEST(ServiceInstallerBackend, AServiceWhoseAccessListCannotBeSetIsRemovedAgain) {
  SecuredCopy safe(kSafeFolder, kSafeFile, Program());
  ASSERT_TRUE(safe.secured()) << GetLastError();
  const std::string name = WideToUtf8(UniqueServiceName(L"CorvaneAccessRefused"));
  handed_over = {};
  // Set before the installer is built, so the single set-security call fails.
  refuse_set_security = true;
  Win32ServiceInstaller installer(&ScriptedSetSecurity);
  const InstallResult installed = installer.Install({name, name, "refused", safe.image()});
  // Cleared straight away, so no later failure can leave the refusal on for other tests.
  refuse_set_security = false;
  // Failing at CreateServiceW means the account may not create services at all.
  if (installed.outcome == Outcome::kFailed && installed.step == "CreateServiceW")
    GTEST_SKIP() << "installing a service needs an administrator";
  EXPECT_EQ(installed.outcome, Outcome::kFailed);
  EXPECT_EQ(installed.step, "SetServiceObjectSecurity");
  EXPECT_EQ(installed.system_error, static_cast<std::uint32_t>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(handed_over.calls, 1);
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(OpenServiceW(manager.get(), Utf8ToWide(name)->c_str(), SERVICE_QUERY_STATUS));
  // The installer's failure path deleted the service it had just created.
  EXPECT_FALSE(service.valid()) << "nothing is left registered";
}

TEST(ServiceInstallerBackend, AnXrayFolderUsersCanChangeInstallsNothing) {
  SecuredCopy safe(kSafeFolder, kSafeFile, Program());
  ASSERT_TRUE(safe.secured()) << GetLastError();
  // The xray folder sits inside the safe folder, so the refusal must name xray and not its parent.
  const fs::path xray = fs::path(*Utf8ToWide(safe.folder())) / "xray";
  ASSERT_TRUE(fs::create_directory(xray));
  // Back to a list the test's clean-up can remove, whatever happens.
  struct Reopen {
    fs::path path;
    // Declared before the list is opened, so the permissive list is restored even if an assertion
    // returns early.
    ~Reopen() { corvane::testing::win32::Secure(path, L"D:(A;OICI;FA;;;WD)"); }
  } reopen_at_end{xray};
  ASSERT_TRUE(corvane::testing::win32::Secure(xray, kUsersModifyFolder)) << GetLastError();
  const std::string xray_path = WideToUtf8(xray.wstring());
  const std::string name = WideToUtf8(UniqueServiceName(L"CorvaneUnsafeXray"));
  Win32ServiceInstaller installer;
  const InstallResult refused = installer.Install(
      {name, "unsafe", "unsafe", safe.image(), {xray_path, xray_path + "\\tun2socks.exe"}});
  EXPECT_EQ(refused.outcome, Outcome::kUnsafeFolder) << refused.step;
  // The path reported is the UTF-8 form of the offending folder.
  EXPECT_EQ(refused.path, xray_path);
  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(OpenServiceW(manager.get(), Utf8ToWide(name)->c_str(), SERVICE_QUERY_STATUS));
  EXPECT_FALSE(service.valid()) << "nothing was registered";
}

TEST(ServiceInstallerBackend, RegistersWhatItSaysAndRemovesIt) {
  SecuredCopy safe(kSafeFolder, kSafeFile, Program());
  ASSERT_TRUE(safe.secured()) << GetLastError();
  const std::string name = WideToUtf8(UniqueServiceName(L"CorvaneInstallTest"));
  Win32ServiceInstaller installer;
  // Removed again whatever the test's outcome (display names, too, must be unique).
  struct Removal {
    Win32ServiceInstaller& installer;
    std::string name;
    ~Removal() { installer.Uninstall(name); }
  } removal_at_end{installer, name};
  const InstallResult installed =
      installer.Install({name, name, "A test's service.", safe.image()});
  if (installed.outcome == Outcome::kFailed && installed.system_error == ERROR_ACCESS_DENIED)
    GTEST_SKIP() << "installing a service needs an administrator";
  ASSERT_EQ(installed.outcome, Outcome::kDone) << installed.step << " " << installed.system_error;

  ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  ScHandle service(OpenServiceW(manager.get(), Utf8ToWide(name)->c_str(), SERVICE_QUERY_CONFIG));
  ASSERT_TRUE(service.valid()) << GetLastError();
  std::vector<BYTE> buffer(8192);
  DWORD needed = 0;
  ASSERT_TRUE(QueryServiceConfigW(service.get(),
                                  reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buffer.data()),
                                  static_cast<DWORD>(buffer.size()), &needed))
      << GetLastError();
  const auto* config = reinterpret_cast<const QUERY_SERVICE_CONFIGW*>(buffer.data());
  // The image path is registered in quotes, with no arguments.
  EXPECT_EQ(WideToUtf8(config->lpBinaryPathName), "\"" + safe.image() + "\"");
  EXPECT_EQ(config->dwServiceType, static_cast<DWORD>(SERVICE_WIN32_OWN_PROCESS));
  EXPECT_EQ(config->dwStartType, static_cast<DWORD>(SERVICE_DEMAND_START));
  EXPECT_EQ(WideToUtf8(config->lpServiceStartName), "LocalSystem");
  EXPECT_EQ(WideToUtf8(config->lpDisplayName), name);

  ASSERT_TRUE(QueryServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, buffer.data(),
                                   static_cast<DWORD>(buffer.size()), &needed))
      << GetLastError();
  EXPECT_EQ(WideToUtf8(reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data())->lpDescription),
            "A test's service.");
  // Wine stores recovery actions but cannot read them back (invalid level); Windows can.
  if (QueryServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, buffer.data(),
                           static_cast<DWORD>(buffer.size()), &needed)) {
    const auto* recovery = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
    ASSERT_EQ(recovery->cActions, 3u);
    for (DWORD i = 0; i < recovery->cActions; ++i)
      EXPECT_EQ(recovery->lpsaActions[i].Type, SC_ACTION_RESTART) << i;
    // Only the first restart's delay is checked, as 5000 ms.
    EXPECT_EQ(recovery->lpsaActions[0].Delay, 5000u);
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    std::cout << "recovery actions cannot be read back on this system\n";
  }
  // Closes the query handle before the uninstall below, since an open handle keeps a deleted
  // service registered until it is closed.
  service.Reset(nullptr);

  // A second Install under the same service name is judged by that name, even with a different
  // display name.
  EXPECT_EQ(installer.Install({name, "again", "again", safe.image()}).outcome,
            Outcome::kAlreadyInstalled);
  EXPECT_EQ(installer.Uninstall(name).outcome, Outcome::kDone);
  // Uninstalling twice gives kNotInstalled the second time, not a failure.
  EXPECT_EQ(installer.Uninstall(name).outcome, Outcome::kNotInstalled);
  ScHandle gone(OpenServiceW(manager.get(), Utf8ToWide(name)->c_str(), SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone.valid());
}

TEST(ServiceInstallerBackend, AFolderOrProgramUsersCanChangeInstallsNothing) {
  // One copy has an open folder and a safe program, the other the reverse, so refused.path must
  // name whichever part is open.
  SecuredCopy open_folder(kUsersModifyFolder, kSafeFile, Program());
  SecuredCopy open_file(kSafeFolder, kUsersModifyFile, Program());
  ASSERT_TRUE(open_folder.secured() && open_file.secured()) << GetLastError();
  const struct {
    const SecuredCopy& copy;
    std::string unsafe_path;
  } cases[] = {{open_folder, open_folder.folder()}, {open_file, open_file.image()}};
  for (const auto& c : cases) {
    // A fresh name for each case, so a registration left behind by one case cannot turn the next
    // into kAlreadyInstalled.
    const std::string name = WideToUtf8(UniqueServiceName(L"CorvaneUnsafeTest"));
    Win32ServiceInstaller installer;
    const InstallResult refused = installer.Install({name, "unsafe", "unsafe", c.copy.image()});
    EXPECT_EQ(refused.outcome, Outcome::kUnsafeFolder) << refused.step;
    EXPECT_EQ(refused.path, c.unsafe_path);
    ScHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    ScHandle service(OpenServiceW(manager.get(), Utf8ToWide(name)->c_str(), SERVICE_QUERY_STATUS));
    EXPECT_FALSE(service.valid()) << "nothing was registered";
  }
}

}  // namespace
}  // namespace corvane::platform::win32
