#include "connection_route.h"

#include "corvane/engine/vpn_engine.h"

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

}  // namespace

std::unique_ptr<ConnectionRoute> InProcessRoute() { return std::make_unique<EngineRoute>(); }

// The tunnel service's route is not built yet: every connection runs in process.
bool ShouldUseTunnelService() { return false; }

std::unique_ptr<ConnectionRoute> ChooseRoute() { return InProcessRoute(); }

}  // namespace corvane::plugin
