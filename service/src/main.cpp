// CorvaneTunnel: the tunnel service program.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "corvane/engine/process_journals.h"
#include "corvane/engine/vpn_engine.h"
#include "corvane/engine/wintun_holder.h"
#include "corvane/platform/platform.h"
#include "corvane/service/service_installation.h"
#include "corvane/service/tunnel_service_host.h"

int main(int argc, char** argv) {
  corvane::platform::Platform& system = corvane::platform::DefaultPlatform();
  const std::vector<std::string> arguments(argv + 1, argv + argc);
  if (arguments.size() == 1 && (arguments[0] == "--install" || arguments[0] == "--uninstall")) {
    // Narrow output only: these runs never touch the wide streams the service's modes use.
    const corvane::service::InstallationReport report =
        arguments[0] == "--install"
            ? corvane::service::InstallTunnelService(system.service_installer,
                                                     system.paths.ExecutablePath())
            : corvane::service::UninstallTunnelService(system.service_installer);
    std::fputs(report.message.c_str(), report.exit_code == 0 ? stdout : stderr);
    return report.exit_code;
  }
  // The service's journals live in its own data folder. What a run of the service that ended
  // without its clean-up left on the machine is undone when the engine is created, before the
  // pipe takes its first request: that is after the service has reached the Service Control
  // Manager, whose wait for a starting process a long replay could otherwise outlast.
  corvane::SetProcessJournalOwner(corvane::JournalOwner::kService);
  corvane::service::TunnelServiceDependencies dependencies{
      system.ipc,
      system.ipc.DefaultEndpoint(),
      system.service_host,
      []() -> corvane::VpnEngine& { return corvane::VpnEngine::ServiceInstance(); },
      []() -> corvane::AdapterKeeper& { return corvane::WintunHolder::Instance(); },
      system.ipc.EndpointRestrictsPeers()
          ? corvane::service::PeerPolicy()
          : corvane::service::TrustedPeerPolicy(system.files, system.paths.ExecutableDirectory()),
      [&system] {
        return corvane::service::ServiceLayoutRefusal(system.service_installer,
                                                      system.paths.ExecutablePath());
      },
  };
  corvane::service::TunnelServiceHost host(std::move(dependencies));
  return host.Main(arguments, std::wcin, std::wcout);
}
