#include "corvane/platform/service_installer.h"

#include <cerrno>

#include "posix/service_installer.h"

namespace corvane::platform::posix {

// There is no service manager to register with: the service runs with --console here.
InstallResult UnsupportedServiceInstaller::Install(const ServiceDefinition&) {
  InstallResult result;
  result.outcome = InstallResult::Outcome::kUnsupported;
  return result;
}

InstallResult UnsupportedServiceInstaller::Uninstall(const std::string&) {
  InstallResult result;
  result.outcome = InstallResult::Outcome::kUnsupported;
  return result;
}

SecurityReading UnsupportedServiceInstaller::ReadSecurity(const std::string&) {
  SecurityReading reading;
  reading.status = SecurityReading::Status::kFailed;
  reading.system_error = ENOTSUP;
  return reading;
}

}  // namespace corvane::platform::posix
