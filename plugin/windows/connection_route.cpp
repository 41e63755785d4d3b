#include "connection_route.h"

#include <chrono>
#include <thread>
#include "corvane/engine/process_journals.h"
#include "corvane/engine/vpn_engine.h"

#include "user_proxy.h"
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

// The service's proxy-mode session sets the proxy setting of the service's own account, which
// the user's programs never read: the user's own setting is pointed at the session's SOCKS port
// here, as soon as the service names it, and taken back whenever the session ends.
constexpr std::chrono::seconds kSocksPortWait{10};
constexpr std::chrono::milliseconds kSocksPortPoll{250};

constexpr char kNoSocksPort[] =
    "Corvane tunnel service did not report the proxy port of the connection.";
constexpr char kUserProxyRefused[] = "Could not point the system proxy setting at the connection.";

// The session's SOCKS port once the service reports it; 0 when the session ended or the service
// named none within the bound.
std::uint16_t AwaitSocksPort() {
  const auto deadline = std::chrono::steady_clock::now() + kSocksPortWait;
  for (;;) {
    ipc::StatusPayload status;
    if (ipc::VpnIpcClient::QueryStatus(&status, nullptr)) {
      if (!status.running) return 0;
      if (status.socks_port != 0) return status.socks_port;
    }
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(kSocksPortPoll);
  }
}

class ServiceRoute : public ConnectionRoute {
 public:
  bool NeedsElevation() const override { return false; }
  bool Start(const std::string& configuration, bool proxy_only, std::string& error) override {
    // What an earlier plugin process left in the user's settings when it ended without its
    // clean-up goes first.
    ReplayLeftoverJournals();
    // Whatever ran before is gone: a TUN session needs no proxy, a proxy session sets its own.
    ProcessUserProxy().Clear();
    if (!ipc::VpnIpcClient::StartWithEnsure(configuration, proxy_only, &error)) return false;
    if (!proxy_only) return true;
    const std::uint16_t port = AwaitSocksPort();
    if (port != 0 && ProcessUserProxy().Apply(port)) return true;
    // Shown connected, the user's programs would still go direct.
    error = port == 0 ? kNoSocksPort : kUserProxyRefused;
    ipc::VpnIpcClient::Stop(nullptr);
    return false;
  }
  // A stop that fails leaves nothing else to undo here: the service's session is its own.
  void Stop() override {
    ipc::VpnIpcClient::Stop(nullptr);
    ProcessUserProxy().Clear();
  }
  void Disconnect() override { Stop(); }
};

}  // namespace

std::unique_ptr<ConnectionRoute> InProcessRoute() { return std::make_unique<EngineRoute>(); }

std::unique_ptr<ConnectionRoute> TunnelServiceRoute() { return std::make_unique<ServiceRoute>(); }

bool ShouldUseTunnelService() { return ipc::VpnIpcClient::IsServiceInstalled(); }

std::unique_ptr<ConnectionRoute> ChooseRoute() {
  return ShouldUseTunnelService() ? TunnelServiceRoute() : InProcessRoute();
}

}  // namespace corvane::plugin
