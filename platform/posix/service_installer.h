#pragma once

#include "corvane/platform/service_installer.h"

namespace corvane::platform::posix {

class UnsupportedServiceInstaller final : public ServiceInstaller {
 public:
  InstallResult Install(const ServiceDefinition& definition) override;
  InstallResult Uninstall(const std::string& name) override;
  // Owners and access lists are Windows' (string SIDs); nothing here can be judged by them, so
  // every reading fails, and a layout check refuses rather than trusts.
  SecurityReading ReadSecurity(const std::string& path) override;
};

}  // namespace corvane::platform::posix
