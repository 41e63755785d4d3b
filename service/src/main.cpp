// CorvaneTunnel: the tunnel service program.
#include <iostream>
#include <string>
#include <vector>

#include "corvane/engine/vpn_engine.h"
#include "corvane/platform/platform.h"
#include "corvane/service/tunnel_service_host.h"

namespace {

// The persistent adapter arrives with the TUN session's Wintun holder; until then there is none
// to keep, and the service says so in its log at start-up.
class NoPersistentAdapter final : public corvane::service::PersistentAdapter {
 public:
  bool EnsurePersistentAdapter() override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  corvane::platform::Platform& system = corvane::platform::DefaultPlatform();
  static NoPersistentAdapter adapter;
  corvane::service::TunnelServiceDependencies dependencies{
      system.ipc,
      system.ipc.DefaultEndpoint(),
      system.service_host,
      []() -> corvane::VpnEngine& { return corvane::VpnEngine::Instance(); },
      []() -> corvane::service::PersistentAdapter& { return adapter; },
      system.ipc.EndpointRestrictsPeers()
          ? corvane::service::PeerPolicy()
          : corvane::service::TrustedPeerPolicy(system.paths.ExecutableDirectory()),
  };
  corvane::service::TunnelServiceHost host(std::move(dependencies));
  return host.Main(std::vector<std::string>(argv + 1, argv + argc), std::wcin, std::wcout);
}
