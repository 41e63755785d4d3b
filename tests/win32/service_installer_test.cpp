// Registering and removing a service through the Service Control Manager, and the folder check
// that keeps a system service out of folders ordinary users can change. The tests give folders and
// files the access lists Windows' own folders carry, and the one an unsafe folder has.
#include "win32/service_installer.h"

#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>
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

bool HasEntry(const ObjectSecurity& security, const std::string& trustee, std::uint32_t rights) {
  for (const AccessEntry& entry : security.entries) {
    if (entry.allows && entry.trustee == trustee && (entry.rights & rights) == rights) return true;
  }
  return false;
}

TEST(ObjectSecurityBackend, ReadsTheOwnerAndTheAccessListBack) {
  const std::string administrator = InstallingAdministrator();
  ASSERT_EQ(administrator.rfind("S-1-5-", 0), 0u) << "the tests run as an administrator";

  SecuredCopy safe(kSafeFolder, kSafeFile, Program());
  ASSERT_TRUE(safe.secured()) << GetLastError();
  std::uint32_t error = 0;
  for (const std::string& path : {safe.folder(), safe.image()}) {
    const std::optional<ObjectSecurity> security = ReadObjectSecurity(path, error);
    ASSERT_TRUE(security) << error;
    EXPECT_TRUE(security->owner == "S-1-5-32-544" || security->owner == administrator)
        << security->owner;
    ASSERT_TRUE(security->has_access_list);
    EXPECT_TRUE(HasEntry(*security, "S-1-5-18", FILE_ALL_ACCESS)) << path;
    EXPECT_FALSE(OrdinaryUsersMayChange(*security, administrator)) << path;
  }

  SecuredCopy open(kUsersModifyFolder, kUsersModifyFile, Program());
  ASSERT_TRUE(open.secured()) << GetLastError();
  for (const std::string& path : {open.folder(), open.image()}) {
    const std::optional<ObjectSecurity> security = ReadObjectSecurity(path, error);
    ASSERT_TRUE(security) << error;
    EXPECT_TRUE(HasEntry(*security, "S-1-1-0", FILE_WRITE_DATA)) << path;
    EXPECT_TRUE(OrdinaryUsersMayChange(*security, administrator)) << path;
  }

  EXPECT_FALSE(ReadObjectSecurity(safe.folder() + "\\absent", error));
  EXPECT_EQ(error, static_cast<std::uint32_t>(ERROR_FILE_NOT_FOUND));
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
    EXPECT_EQ(recovery->lpsaActions[0].Delay, 5000u);
  } else {
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_LEVEL));
    std::cout << "recovery actions cannot be read back on this system\n";
  }
  service.Reset(nullptr);

  EXPECT_EQ(installer.Install({name, "again", "again", safe.image()}).outcome,
            Outcome::kAlreadyInstalled);
  EXPECT_EQ(installer.Uninstall(name).outcome, Outcome::kDone);
  EXPECT_EQ(installer.Uninstall(name).outcome, Outcome::kNotInstalled);
  ScHandle gone(OpenServiceW(manager.get(), Utf8ToWide(name)->c_str(), SERVICE_QUERY_STATUS));
  EXPECT_FALSE(gone.valid());
}

TEST(ServiceInstallerBackend, AFolderOrProgramUsersCanChangeInstallsNothing) {
  SecuredCopy open_folder(kUsersModifyFolder, kSafeFile, Program());
  SecuredCopy open_file(kSafeFolder, kUsersModifyFile, Program());
  ASSERT_TRUE(open_folder.secured() && open_file.secured()) << GetLastError();
  const struct {
    const SecuredCopy& copy;
    std::string unsafe_path;
  } cases[] = {{open_folder, open_folder.folder()}, {open_file, open_file.image()}};
  for (const auto& c : cases) {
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
