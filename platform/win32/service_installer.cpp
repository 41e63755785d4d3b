#include "win32/service_installer.h"

#include <aclapi.h>
#include <sddl.h>

#include <array>
#include <chrono>
#include <memory>
#include <thread>

#include "win32/wide_text.h"

namespace corvane::platform::win32 {
namespace {

using Outcome = InstallResult::Outcome;

// A stopping service gets this long before the removal goes ahead anyway (the service manager
// then removes it once it has stopped).
constexpr std::chrono::seconds kStopBound{20};
constexpr std::chrono::milliseconds kStopPoll{250};

// The service manager restarts a crashed service after these pauses (the third for every later
// crash) and forgets the count after a day without one.
constexpr std::array<DWORD, 3> kRestartDelaysMs = {5000, 5000, 30000};
constexpr DWORD kFailureCountResetSeconds = 24 * 60 * 60;

// The service's access list. The system keeps the rights Windows gives it by default and the
// administrators keep every right. Windows' default leaves signed-in users query rights only,
// so the application of an unelevated user could neither start the service after a boot nor
// restart one whose pipe died: interactive users (S-1-5-4, which also holds UAC-filtered
// administrators) may query, start, stop and interrogate it. Stopping gives them nothing new:
// any user may already end a session through the pipe.
constexpr wchar_t kServiceAccessList[] =
    L"D:(A;;CCLCSWRPWPDTLOCRRC;;;SY)(A;;CCDCLCSWRPWPDTLOCRSDRCWDWO;;;BA)(A;;LCRPWPLO;;;IU)";

InstallResult Failed(const char* step, DWORD error) {
  InstallResult result;
  result.outcome = Outcome::kFailed;
  result.step = step;
  result.system_error = error;
  return result;
}

InstallResult WithOutcome(Outcome outcome, std::string path = {}) {
  InstallResult result;
  result.outcome = outcome;
  result.path = std::move(path);
  return result;
}

std::string SidText(PSID sid) {
  wchar_t* text = nullptr;
  if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
  std::string converted = WideToUtf8(text);
  LocalFree(text);
  return converted;
}

std::string FolderOf(const std::string& path) {
  const std::size_t separator = path.find_last_of("\\/");
  return separator == std::string::npos ? std::string() : path.substr(0, separator);
}

bool WaitUntilStopped(SC_HANDLE service) {
  const auto deadline = std::chrono::steady_clock::now() + kStopBound;
  for (;;) {
    SERVICE_STATUS status{};
    if (QueryServiceStatus(service, &status) && status.dwCurrentState == SERVICE_STOPPED)
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(kStopPoll);
  }
}

// Gives the new service its access list through `set_security`; the system error on failure.
DWORD SecureService(SC_HANDLE service, Win32ServiceInstaller::SetSecurityFunction set_security) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kServiceAccessList, SDDL_REVISION_1,
                                                            &descriptor, nullptr)) {
    return GetLastError();
  }
  const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  if (!set_security(service, DACL_SECURITY_INFORMATION, descriptor)) return GetLastError();
  return ERROR_SUCCESS;
}

}  // namespace

std::string InstallingAdministrator() {
  BYTE administrators[SECURITY_MAX_SID_SIZE];
  DWORD size = sizeof administrators;
  BOOL member = FALSE;
  if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, administrators, &size) ||
      !CheckTokenMembership(nullptr, administrators, &member) || !member) {
    return {};
  }
  return ProcessAccount();
}

std::string ProcessAccount() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::string sid;
  alignas(TOKEN_USER) BYTE buffer[sizeof(TOKEN_USER) + SECURITY_MAX_SID_SIZE];
  DWORD needed = 0;
  if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &needed))
    sid = SidText(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid);
  CloseHandle(token);
  return sid;
}

namespace {

ObjectSecurity SecurityFrom(PSID owner, PACL list) {
  ObjectSecurity security;
  security.owner = SidText(owner);
  security.has_access_list = list != nullptr;
  for (DWORD i = 0; list != nullptr && i < list->AceCount; ++i) {
    void* raw = nullptr;
    if (!GetAce(list, i, &raw)) continue;
    const auto* header = static_cast<const ACE_HEADER*>(raw);
    AccessEntry entry;
    entry.inherit_only = (header->AceFlags & INHERIT_ONLY_ACE) != 0;
    if (header->AceType == ACCESS_ALLOWED_ACE_TYPE) {
      const auto* ace = static_cast<const ACCESS_ALLOWED_ACE*>(raw);
      entry.rights = ace->Mask;
      entry.trustee = SidText(const_cast<DWORD*>(&ace->SidStart));
    } else if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      const auto* ace = static_cast<const ACCESS_DENIED_ACE*>(raw);
      entry.allows = false;
      entry.rights = ace->Mask;
      entry.trustee = SidText(const_cast<DWORD*>(&ace->SidStart));
    } else {
      // Object and conditional entries do not appear on files; should one grant anything, it is
      // counted as a grant to someone unknown, which refuses rather than trusts.
      entry.rights = ~0u;
      entry.trustee = "unknown";
    }
    security.entries.push_back(std::move(entry));
  }
  return security;
}

constexpr SECURITY_INFORMATION kOwnerAndList =
    OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

// `query` is one of the system's two ways to read a file's owner and access list (by name or by
// handle); both return a descriptor that owns what they point into.
template <typename Query>
std::optional<ObjectSecurity> ReadSecurity(const Query& query, std::uint32_t& error) {
  PSID owner = nullptr;
  PACL list = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD status = query(&owner, &list, &descriptor);
  if (status != ERROR_SUCCESS) {
    error = status;
    return std::nullopt;
  }
  const std::unique_ptr<void, decltype(&LocalFree)> owned(descriptor, &LocalFree);
  return SecurityFrom(owner, list);
}

}  // namespace

std::optional<ObjectSecurity> ReadObjectSecurity(const std::string& path, std::uint32_t& error) {
  const std::optional<std::wstring> wide = Utf8ToWide(path);
  if (!wide) {
    error = ERROR_INVALID_PARAMETER;
    return std::nullopt;
  }
  return ReadSecurity(
      [&](PSID* owner, PACL* list, PSECURITY_DESCRIPTOR* descriptor) {
        return GetNamedSecurityInfoW(wide->c_str(), SE_FILE_OBJECT, kOwnerAndList, owner, nullptr,
                                     list, nullptr, descriptor);
      },
      error);
}

std::optional<ObjectSecurity> ReadHandleSecurity(HANDLE object, std::uint32_t& error) {
  return ReadSecurity(
      [&](PSID* owner, PACL* list, PSECURITY_DESCRIPTOR* descriptor) {
        return GetSecurityInfo(object, SE_FILE_OBJECT, kOwnerAndList, owner, nullptr, list, nullptr,
                               descriptor);
      },
      error);
}

Win32ServiceInstaller::Win32ServiceInstaller() : set_security_(&SetServiceObjectSecurity) {}

SecurityReading Win32ServiceInstaller::ReadSecurity(const std::string& path) {
  SecurityReading reading;
  std::uint32_t error = 0;
  std::optional<ObjectSecurity> security = ReadObjectSecurity(path, error);
  if (security) {
    reading.status = SecurityReading::Status::kRead;
    reading.security = std::move(*security);
  } else if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
    reading.status = SecurityReading::Status::kAbsent;
  } else {
    reading.system_error = error;
  }
  return reading;
}

InstallResult Win32ServiceInstaller::Install(const ServiceDefinition& definition) {
  const std::optional<std::wstring> image = Utf8ToWide(definition.image_path);
  const std::optional<std::wstring> name = Utf8ToWide(definition.name);
  const std::optional<std::wstring> display = Utf8ToWide(definition.display_name);
  std::optional<std::wstring> description = Utf8ToWide(definition.description);
  if (!image || !name || !display || !description || definition.image_path.empty())
    return Failed("the service's definition", ERROR_INVALID_PARAMETER);

  for (const std::string& path : {FolderOf(definition.image_path), definition.image_path}) {
    std::uint32_t error = 0;
    const std::optional<ObjectSecurity> security = ReadObjectSecurity(path, error);
    if (!security) {
      InstallResult result = Failed("GetNamedSecurityInfoW", error);
      result.path = path;
      return result;
    }
    if (OrdinaryUsersMayChange(*security, InstallingAdministrator()))
      return WithOutcome(Outcome::kUnsafeFolder, path);
  }
  const LayoutVerdict verdict = JudgeLayout(
      definition.also_judged, [this](const std::string& path) { return ReadSecurity(path); },
      InstallingAdministrator());
  if (verdict.outcome == LayoutVerdict::Outcome::kUnsafe)
    return WithOutcome(Outcome::kUnsafeFolder, verdict.path);
  if (verdict.outcome == LayoutVerdict::Outcome::kUnreadable) {
    InstallResult result = Failed("GetNamedSecurityInfoW", verdict.system_error);
    result.path = verdict.path;
    return result;
  }

  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CREATE_SERVICE));
  if (!manager) return Failed("OpenSCManagerW", GetLastError());
  const std::wstring command_line = L"\"" + *image + L"\"";
  // Start access as well: the service manager accepts restart actions only from a handle that
  // may start the service.
  UniqueServiceHandle service(CreateServiceW(
      manager.get(), name->c_str(), display->c_str(),
      SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_QUERY_STATUS | DELETE | WRITE_DAC,
      SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, command_line.c_str(),
      nullptr, nullptr, nullptr, nullptr, nullptr));
  if (!service) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_EXISTS || error == ERROR_DUPLICATE_SERVICE_NAME)
      return WithOutcome(Outcome::kAlreadyInstalled);
    return Failed("CreateServiceW", error);
  }

  SERVICE_DESCRIPTIONW described{description->data()};
  std::array<SC_ACTION, kRestartDelaysMs.size()> actions{};
  for (std::size_t i = 0; i < actions.size(); ++i)
    actions[i] = SC_ACTION{SC_ACTION_RESTART, kRestartDelaysMs[i]};
  SERVICE_FAILURE_ACTIONSW failure_actions{kFailureCountResetSeconds, nullptr, nullptr,
                                           static_cast<DWORD>(actions.size()), actions.data()};
  const char* failed_step = nullptr;
  DWORD error = SecureService(service.get(), set_security_);
  if (error != ERROR_SUCCESS) {
    failed_step = "SetServiceObjectSecurity";
  } else if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &described)) {
    failed_step = "ChangeServiceConfig2W (description)";
  } else if (!ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS,
                                    &failure_actions)) {
    failed_step = "ChangeServiceConfig2W (recovery actions)";
  }
  if (failed_step != nullptr) {
    if (error == ERROR_SUCCESS) error = GetLastError();
    DeleteService(service.get());
    return Failed(failed_step, error);
  }
  return WithOutcome(Outcome::kDone);
}

InstallResult Win32ServiceInstaller::Uninstall(const std::string& name) {
  const std::optional<std::wstring> wide_name = Utf8ToWide(name);
  if (!wide_name) return Failed("the service's name", ERROR_INVALID_PARAMETER);
  UniqueServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
  if (!manager) return Failed("OpenSCManagerW", GetLastError());
  UniqueServiceHandle service(OpenServiceW(manager.get(), wide_name->c_str(),
                                           SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE));
  if (!service) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_DOES_NOT_EXIST) return WithOutcome(Outcome::kNotInstalled);
    return Failed("OpenServiceW", error);
  }
  SERVICE_STATUS status{};
  if (QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED) {
    SERVICE_STATUS ignored{};
    ControlService(service.get(), SERVICE_CONTROL_STOP, &ignored);
    WaitUntilStopped(service.get());
  }
  if (!DeleteService(service.get())) {
    const DWORD error = GetLastError();
    if (error == ERROR_SERVICE_MARKED_FOR_DELETE) return WithOutcome(Outcome::kNotInstalled);
    return Failed("DeleteService", error);
  }
  return WithOutcome(Outcome::kDone);
}

}  // namespace corvane::platform::win32
