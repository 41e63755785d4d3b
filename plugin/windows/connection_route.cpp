#include "connection_route.h"

#include "corvane/engine/vpn_engine.h"
#include "vpn_ipc_client.h"

namespace corvane::plugin {
namespace {

class EngineRoute : public ConnectionRoute {
 public:
  bool NeedsElevation() const override { return true; }
  bool Start(const std::string& configuration, bool proxy_only, std::string& error) override {
    return VpnEngine::Instance().Start(configuration, proxy_only, &error);
  }
  void Stop() override { VpnEngine::Instance().Stop(); }
  void Disconnect() override {
    VpnEngine::Instance().Stop();
    VpnEngine::Instance().ForceCleanup();
  }
};

class ServiceRoute : public ConnectionRoute {
 public:
  bool NeedsElevation() const override { return false; }
  bool Start(const std::string& configuration, bool proxy_only, std::string& error) override {
    return ipc::VpnIpcClient::StartWithEnsure(configuration, proxy_only, &error);
  }
  // A stop that fails leaves nothing to undo here: the service's session is its own.
  void Stop() override { ipc::VpnIpcClient::Stop(nullptr); }
  void Disconnect() override { ipc::VpnIpcClient::Stop(nullptr); }
};

}  // namespace

std::unique_ptr<ConnectionRoute> InProcessRoute() { return std::make_unique<EngineRoute>(); }

std::unique_ptr<ConnectionRoute> TunnelServiceRoute() { return std::make_unique<ServiceRoute>(); }

bool ShouldUseTunnelService() { return ipc::VpnIpcClient::IsServiceInstalled(); }

std::unique_ptr<ConnectionRoute> ChooseRoute() {
  return ShouldUseTunnelService() ? TunnelServiceRoute() : InProcessRoute();
}

}  // namespace corvane::plugin
