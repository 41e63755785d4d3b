#pragma once

#include "corvane/platform/service_installer.h"

namespace corvane::platform::posix {

class UnsupportedServiceInstaller final : public ServiceInstaller {
 public:
  InstallResult Install(const ServiceDefinition& definition) override;
  InstallResult Uninstall(const std::string& name) override;
};

}  // namespace corvane::platform::posix
