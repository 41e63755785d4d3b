#pragma once

#include <string>

#include "corvane/platform/service_installer.h"

// CorvaneTunnel --install and --uninstall: registering the program as the tunnel service and
// removing it again.
namespace corvane::service {

struct InstallationReport {
  int exit_code = 1;
  std::string message;  // one or more lines, each ending in a line feed
};

// The service's registration: the running program, under the service's fixed name.
platform::ServiceDefinition TunnelServiceDefinition(const std::string& image_path);

InstallationReport InstallTunnelService(platform::ServiceInstaller& installer,
                                        const std::string& image_path);
InstallationReport UninstallTunnelService(platform::ServiceInstaller& installer);

}  // namespace corvane::service
