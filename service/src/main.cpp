// CorvaneTunnel: the tunnel service program.
#include <iostream>
#include <string>
#include <vector>

#include "corvane/engine/vpn_engine.h"
#include "corvane/engine/wintun_holder.h"
#include "corvane/platform/platform.h"
#include "corvane/service/tunnel_service_host.h"

int main(int argc, char** argv) {
  corvane::platform::Platform& system = corvane::platform::DefaultPlatform();
  corvane::service::TunnelServiceDependencies dependencies{
      system.ipc,
      system.ipc.DefaultEndpoint(),
      system.service_host,
      []() -> corvane::VpnEngine& { return corvane::VpnEngine::Instance(); },
      []() -> corvane::AdapterKeeper& { return corvane::WintunHolder::Instance(); },
      system.ipc.EndpointRestrictsPeers()
          ? corvane::service::PeerPolicy()
          : corvane::service::TrustedPeerPolicy(system.files, system.paths.ExecutableDirectory()),
  };
  corvane::service::TunnelServiceHost host(std::move(dependencies));
  return host.Main(std::vector<std::string>(argv + 1, argv + argc), std::wcin, std::wcout);
}
