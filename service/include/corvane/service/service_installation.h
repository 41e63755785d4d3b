#pragma once

#include <string>
#include <vector>

#include "corvane/platform/service_installer.h"

// CorvaneTunnel --install and --uninstall: registering the program as the tunnel service and
// removing it again.
namespace corvane::service {

struct InstallationReport {
  int exit_code = 1;
  std::string message;  // one or more lines, each ending in a line feed
};

// What the service runs or loads with the system's rights, each folder before what it holds: the
// program's folder, the program, and its xray folder with the core, tun2socks (run with full
// rights) and wintun.dll (loaded into the service itself).
std::vector<std::string> TunnelServiceLayout(const std::string& image_path);

// The service's registration: the running program, under the service's fixed name, with the
// rest of its layout to be judged.
platform::ServiceDefinition TunnelServiceDefinition(const std::string& image_path);

// The layout judged again as the service starts (files can change after the installation): empty
// when it is safe, otherwise the message every session is refused with. The owner of the program
// is trusted besides the system's own accounts: it can already rewrite the program's access list,
// so trusting it for the rest gives no one anything new, and the installation accepted it.
std::string ServiceLayoutRefusal(platform::ServiceInstaller& installer,
                                 const std::string& image_path);

InstallationReport InstallTunnelService(platform::ServiceInstaller& installer,
                                        const std::string& image_path);
InstallationReport UninstallTunnelService(platform::ServiceInstaller& installer);

}  // namespace corvane::service
