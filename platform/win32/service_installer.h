#pragma once

#include <windows.h>

#include <cstdint>
#include <optional>
#include <string>

#include "corvane/platform/service_installer.h"

namespace corvane::platform::win32 {

// Owns a handle of the Service Control Manager or of one service.
class UniqueServiceHandle {
 public:
  explicit UniqueServiceHandle(SC_HANDLE handle = nullptr) : handle_(handle) {}
  UniqueServiceHandle(const UniqueServiceHandle&) = delete;
  UniqueServiceHandle& operator=(const UniqueServiceHandle&) = delete;
  ~UniqueServiceHandle() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr; }

 private:
  SC_HANDLE handle_;
};

// The owner and access list of a file or folder; nullopt, with the system error, when they cannot
// be read.
std::optional<ObjectSecurity> ReadObjectSecurity(const std::string& path, std::uint32_t& error);
// The same, through an open handle (opened with READ_CONTROL), so the object judged is the one
// that handle holds whatever its name now leads to.
std::optional<ObjectSecurity> ReadHandleSecurity(HANDLE object, std::uint32_t& error);

// The account running this process as a string SID, when it is an administrator (elevated); empty
// otherwise.
std::string InstallingAdministrator();
// The account running this process as a string SID; empty when its token cannot be read.
std::string ProcessAccount();

class Win32ServiceInstaller final : public ServiceInstaller {
 public:
  // SetServiceObjectSecurity's shape, so that tests can see exactly which access list a new
  // service is given (Wine's service manager grants every right whatever the list says).
  using SetSecurityFunction = BOOL(WINAPI*)(SC_HANDLE service, SECURITY_INFORMATION information,
                                            PSECURITY_DESCRIPTOR descriptor);

  Win32ServiceInstaller();
  explicit Win32ServiceInstaller(SetSecurityFunction set_security) : set_security_(set_security) {}

  InstallResult Install(const ServiceDefinition& definition) override;
  InstallResult Uninstall(const std::string& name) override;
  SecurityReading ReadSecurity(const std::string& path) override;

 private:
  SetSecurityFunction set_security_;
};

}  // namespace corvane::platform::win32
